// device: the Mac's identity towards the service, and the system's Base64
// helpers.
//
// DeviceKey is the device's P-256 signing key. The state folder makes one
// with generate() or loads the stored 32-byte scalar with from_secret() once,
// when the verifier starts; afterwards the decision core, the doorbell and
// the service client share it (std::shared_ptr<const DeviceKey>) and only
// read its texts and sign with it. Signatures are ECDSA P-256/SHA-256 with
// the deterministic nonce of RFC 6979 over "kivo-assist/1 ", the context
// word, a newline and the body; the same body always signs the same way.
// The secret scalar is wiped when the key is dropped.
//
// b64url / unb64url are the one URL-safe Base64 of the system (RFC 4648
// section 5, no padding) used for every byte string in messages, records,
// signed bodies, tokens and the frame region's name. unb64url accepts only
// what b64url makes. b64 is standard Base64 with padding, used only for the
// frame key handed to the media role.
//
// Thread rules: everything here is a pure function or an immutable value,
// safe from any thread; generate() and random_token() draw from the system's
// random source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace kivo_assist::device {

std::string b64url(std::span<const std::uint8_t> bytes);
// nullopt for any text b64url would not make; callers word their own error.
std::optional<std::vector<std::uint8_t>> unb64url(std::string_view text);

// Standard alphabet ("+", "/") with "=" padding.
std::string b64(std::span<const std::uint8_t> bytes);

// 32 secret bytes (a P-256 scalar, big-endian) that are overwritten with
// zeros when dropped. Moving copies the bytes and wipes the source.
class Secret32 {
 public:
  Secret32() = default;
  Secret32(Secret32&& other) noexcept;
  Secret32& operator=(Secret32&& other) noexcept;
  Secret32(const Secret32&) = delete;
  Secret32& operator=(const Secret32&) = delete;
  ~Secret32();

  std::array<std::uint8_t, 32> bytes{};
};

class DeviceKey {
 public:
  // A new key: 32 random bytes, drawn again until they read as 1 <= d < n.
  static DeviceKey generate();
  // The stored form: exactly 32 bytes big-endian with 1 <= d < n. Anything
  // else fails with "device key is not a P-256 scalar" (shorter inputs too).
  static Result<DeviceKey> from_secret(std::span<const std::uint8_t> secret);

  DeviceKey(DeviceKey&&) noexcept;
  DeviceKey& operator=(DeviceKey&&) noexcept;
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;
  ~DeviceKey();

  // b64url of the uncompressed point 0x04 || X || Y: 87 characters.
  const std::string& public_b64() const { return public_b64_; }
  // device_id_of the same 65 bytes: 32 lowercase hex characters.
  const std::string& device_id() const { return device_id_; }
  // The stored form of the secret scalar, for the state folder's key file.
  Secret32 secret() const;

  // b64url of r || s (86 characters) over
  // "kivo-assist/1 " + context + "\n" + body.
  std::string sign(std::string_view context, std::string_view body) const;
  // The ECDSA step under sign(): r || s, each 32 bytes big-endian, for a
  // SHA-256 digest; the nonce is RFC 6979's, s is left as computed.
  std::array<std::uint8_t, 64> sign_digest(std::span<const std::uint8_t, 32> digest) const;

  struct Scalar;  // the secret scalar with its public point (device_key.cpp)

 private:
  explicit DeviceKey(std::unique_ptr<Scalar> key);

  std::unique_ptr<Scalar> key_;
  std::string public_b64_;
  std::string device_id_;
};

// Each byte as two lowercase hex digits.
std::string hex(std::span<const std::uint8_t> bytes);
// hex of the SHA-256 digest: 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);
// hex of the first 16 bytes of SHA-256 of a 65-byte public point.
std::string device_id_of(std::span<const std::uint8_t> point);
// The same computation over a passkey's DER SubjectPublicKeyInfo.
std::string owner_fingerprint_of(std::span<const std::uint8_t> spki_der);
// hex of the first 16 bytes of SHA-256 of "kivo-assist/1 account\n" + uid.
std::string account_fingerprint_of(std::string_view uid);
// 16 random bytes as b64url: 22 characters.
std::string random_token();

}  // namespace kivo_assist::device
