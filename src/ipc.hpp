// ipc: the messages that cross the process links and their field codecs.
//
// bytes and key32 are the two byte-field codecs of every message: URL-safe
// Base64 without padding, read back with the errors "not base64url" and
// "not a 32 byte key". Message declarations use the types codec::Bytes and
// codec::Key32, which the codec reads and writes through these.
//
// Thread rules: values and pure functions.
#pragma once

#include "codec.hpp"

namespace kivo_assist::ipc {

using Bytes = codec::Bytes;
using Key32 = codec::Key32;

namespace bytes {
inline void write(std::string& out, std::span<const std::uint8_t> b) { codec::write_bytes(out, b); }
inline Result<Bytes> read(const codec::Json& j) { return codec::read_bytes(j); }
}  // namespace bytes

namespace key32 {
inline void write(std::string& out, const Key32& k) { codec::write_bytes(out, k); }
inline Result<Key32> read(const codec::Json& j) { return codec::read_key32(j); }
}  // namespace key32

}  // namespace kivo_assist::ipc
