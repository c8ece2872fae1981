// device: the Mac's identity towards the service.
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
// The signed bodies are declared here for the codec: codec::encode of a blob
// is the text that is signed and sent beside its signature; the three array
// bodies are signed only (their values travel as separate fields).
//
// The Base64 helpers (b64url, unb64url, b64) belong to this module too but
// live in base/b64.hpp, beneath the codec that writes byte strings with them.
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

#include "base/b64.hpp"
#include "base/codec.hpp"
#include "base/result.hpp"

namespace kivo_assist::device {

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


// One recent connection as the connections log reports it; granted_to is
// empty for a refused connection.
struct RecentEntry {
  std::uint64_t at = 0;  // wall-clock ms since the Unix epoch
  std::string granted_to;
  bool accepted = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("at", &RecentEntry::at), codec::field("granted_to", &RecentEntry::granted_to),
                      codec::field("accepted", &RecentEntry::accepted)};
  }
  bool operator==(const RecentEntry&) const = default;
};

// The hello of an own ring, signed with "helper_hello". `recent` holds at
// most 5 entries (the log's recent list).
struct HelloBlob {
  std::string device_id;
  std::string nonce;
  std::string helper_ecdh_pub;  // b64url of the ring key's 65-byte point
  std::uint64_t counter = 0;    // accepted connections in the log
  std::vector<RecentEntry> recent;
  static constexpr auto fields() {
    return std::tuple{codec::field("device_id", &HelloBlob::device_id), codec::field("nonce", &HelloBlob::nonce),
                      codec::field("helper_ecdh_pub", &HelloBlob::helper_ecdh_pub),
                      codec::field("counter", &HelloBlob::counter), codec::field("recent", &HelloBlob::recent)};
  }
};

// The hello of an attended ring, signed with "attended_hello".
struct AttendedHelloBlob {
  std::uint32_t v = 1;
  std::string kind = "attended";
  std::string device_id;
  std::string owner_uid;
  std::string nonce;
  std::string helper_ecdh_pub;
  static constexpr auto fields() {
    return std::tuple{codec::field("v", &AttendedHelloBlob::v), codec::field("kind", &AttendedHelloBlob::kind),
                      codec::field("device_id", &AttendedHelloBlob::device_id),
                      codec::field("owner_uid", &AttendedHelloBlob::owner_uid),
                      codec::field("nonce", &AttendedHelloBlob::nonce),
                      codec::field("helper_ecdh_pub", &AttendedHelloBlob::helper_ecdh_pub)};
  }
};

// The verdict on a grant of the paired account, signed with "verdict".
struct VerdictBlob {
  std::uint32_t v = 1;
  std::string device_id;
  std::string connection_id;
  std::string nonce;
  std::string grant_sha256;  // sha256_hex of the grant text as received
  bool accepted = false;
  std::optional<std::string> reason;  // null when accepted, else the refusal token
  bool view_only = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("v", &VerdictBlob::v), codec::field("device_id", &VerdictBlob::device_id),
                      codec::field("connection_id", &VerdictBlob::connection_id),
                      codec::field("nonce", &VerdictBlob::nonce),
                      codec::field("grant_sha256", &VerdictBlob::grant_sha256),
                      codec::field("accepted", &VerdictBlob::accepted), codec::field("reason", &VerdictBlob::reason),
                      codec::field("view_only", &VerdictBlob::view_only)};
  }
};

// The verdict on an attended grant, signed with "attended_verdict".
struct AttendedVerdictBlob {
  std::uint32_t v = 1;
  std::string kind = "attended";
  std::string device_id;
  std::string connection_id;
  std::string nonce;
  std::string grant_sha256;
  bool accepted = false;
  std::optional<std::string> reason;
  bool view_only = false;
  std::string granted_to;
  static constexpr auto fields() {
    using B = AttendedVerdictBlob;
    return std::tuple{codec::field("v", &B::v),
                      codec::field("kind", &B::kind),
                      codec::field("device_id", &B::device_id),
                      codec::field("connection_id", &B::connection_id),
                      codec::field("nonce", &B::nonce),
                      codec::field("grant_sha256", &B::grant_sha256),
                      codec::field("accepted", &B::accepted),
                      codec::field("reason", &B::reason),
                      codec::field("view_only", &B::view_only),
                      codec::field("granted_to", &B::granted_to)};
  }
};

// The three signed array bodies. pair_open: ["public_b64","name","macos",
// "secret"], signed with "pair_open"; pair_poll: ["pair_id",now_ms], signed
// with "pair_poll"; hello_token: ["device_id","nonce"], signed with
// "hello_token".
std::string pair_open_body(std::string_view public_b64, std::string_view device_name, std::string_view platform,
                           std::string_view pairing_secret);
std::string pair_poll_body(std::string_view pair_id, std::uint64_t now_ms);
std::string hello_token_body(std::string_view device_id, std::string_view nonce);

}  // namespace kivo_assist::device
