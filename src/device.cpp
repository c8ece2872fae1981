/*
 * Encodes and decodes base64, hex and SHA-256 digests, and derives from them the identifiers and
 * random tokens used for devices, owners and accounts. It also lays out the bodies of the pairing
 * and hello requests. The private helpers `encode`, `url_value`, `sha256`, `bytes_of` and `id_of`
 * are shared by the public functions.
 */
#include "device.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace kivo_assist::device {

namespace {

constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time into a 24-bit value split into four 6-bit indices. A single trailing
// byte gives two characters and two trailing bytes give three: one byte 0xFF gives "/w" in the
// standard alphabet, with "==" appended when padding is asked for.
std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Any character outside the URL alphabet, including '=' padding and the standard alphabet's '+'
// and '/', gives -1, so `unb64url` rejects it.
int url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string b64url(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string b64(std::span<const std::uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }

std::optional<std::vector<std::uint8_t>> unb64url(std::string_view text) {
  // A length of 4n+1 leaves 6 stray bits that cannot end a byte; lengths of 4n+2 and 4n+3 carry
  // one and two trailing bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet emitted stay in `acc`, so it never holds more than 13 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left beyond the last whole byte must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

namespace {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d;
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps the first 16 of the digest's 32 bytes, so every identifier is 32 lowercase hex characters.
std::string id_of(const std::array<std::uint8_t, 32>& digest) {
  return hex(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // Lowercase, high nibble first: 0xAB gives "ab".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }
std::string sha256_hex(std::string_view text) { return sha256_hex(bytes_of(text)); }

std::string device_id_of(std::span<const std::uint8_t> point) { return id_of(sha256(point)); }

// An owner fingerprint is the same derivation as a device identifier, taken over the DER bytes.
std::string owner_fingerprint_of(std::span<const std::uint8_t> spki_der) { return device_id_of(spki_der); }

std::string account_fingerprint_of(std::string_view uid) {
  // The fixed first line keeps an account's hash distinct from that of the same bytes hashed bare.
  std::string text = "kivo-assist/1 account\n";
  text += uid;
  return id_of(sha256(bytes_of(text)));
}

std::string random_token() {
  std::array<std::uint8_t, 16> raw;
  // RAND_bytes fails only when the system's random source cannot seed it;
  // a token that is not random would be worse than stopping.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  // 16 bytes encode to 22 URL-safe characters with no padding.
  return b64url(raw);
}

std::string pair_open_body(std::string_view public_b64, std::string_view device_name, std::string_view platform,
                           std::string_view pairing_secret) {
  // The four fields are encoded as one tuple in this order; changing the order or types changes
  // the body.
  return codec::encode(std::tuple<std::string, std::string, std::string, std::string>{
      public_b64, device_name, platform, pairing_secret});
}

std::string pair_poll_body(std::string_view pair_id, std::uint64_t now_ms) {
  return codec::encode(std::tuple<std::string, std::uint64_t>{pair_id, now_ms});
}

std::string hello_token_body(std::string_view device_id, std::string_view nonce) {
  return codec::encode(std::tuple<std::string, std::string>{device_id, nonce});
}

}  // namespace kivo_assist::device
