/*
 * Derives the text forms of the device's identity: lowercase hex, SHA-256 digests, ids, a random
 * token, and the array bodies that get signed. Device ids, owner fingerprints and account
 * fingerprints all take one path: SHA-256, then hex of the first 16 digest bytes. The account form
 * hashes a fixed prefix line before the uid, so its id differs from a hash of the bare uid. The
 * body builders hand tuples to codec::encode, whose element order is the order the signature
 * covers. No function keeps state between calls.
 */
#include "state/device.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace kivo_assist::device {

namespace {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d;
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string id_of(const std::array<std::uint8_t, 32>& digest) {
  // Keeps only the first half of the 32-byte digest, so every id is 32 hex characters.
  return hex(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: byte 0x3a gives "3a"; an empty span gives an empty string.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }
// The text's bytes are hashed exactly as given, with no trimming or re-encoding.
std::string sha256_hex(std::string_view text) { return sha256_hex(bytes_of(text)); }

std::string device_id_of(std::span<const std::uint8_t> point) { return id_of(sha256(point)); }

// The DER bytes are hashed whatever their length, so this can share device_id_of's computation
// unchanged.
std::string owner_fingerprint_of(std::span<const std::uint8_t> spki_der) { return device_id_of(spki_der); }

std::string account_fingerprint_of(std::string_view uid) {
  std::string text = "kivo-assist/1 account\n";
  text += uid;
  return id_of(sha256(bytes_of(text)));
}

std::string random_token() {
  std::array<std::uint8_t, 16> raw;
  // RAND_bytes fails only when the system's random source cannot seed it;
  // a token that is not random would be worse than stopping.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  return b64url(raw);
}

std::string pair_open_body(std::string_view public_b64, std::string_view device_name, std::string_view platform,
                           std::string_view pairing_secret) {
  // The argument order is the array order, so swapping two arguments changes the signed text and
  // the signature.
  return codec::encode(std::tuple<std::string, std::string, std::string, std::string>{
      public_b64, device_name, platform, pairing_secret});
}

std::string pair_poll_body(std::string_view pair_id, std::uint64_t now_ms) {
  // now_ms is encoded as a number, not as a string, in the second array slot.
  return codec::encode(std::tuple<std::string, std::uint64_t>{pair_id, now_ms});
}

std::string hello_token_body(std::string_view device_id, std::string_view nonce) {
  return codec::encode(std::tuple<std::string, std::string>{device_id, nonce});
}

}  // namespace kivo_assist::device
