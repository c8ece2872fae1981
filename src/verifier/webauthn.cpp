#include "verifier/webauthn.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "state/device.hpp"
#include "base/ossl.hpp"

#if !defined(KA_RP_ID) || !defined(KA_WEB_ORIGIN) || !defined(KA_WEB_ORIGIN_2) || !defined(KA_TOP_ORIGIN)
#error "build constants missing: configure with cmake/constants.cmake"
#endif

namespace kivo_assist::webauthn {

namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(const void* data, std::size_t size) {
  Digest out{};
  SHA256(static_cast<const unsigned char*>(data), size, out.data());
  return out;
}

bool is_string(const codec::Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->text() == text;
}

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> p256_order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Reads one DER INTEGER that is a valid ECDSA scalar (1 <= v < n) in its
// only DER form: short length, no superfluous leading zero, not negative.
bool read_scalar(std::span<const std::uint8_t>& in) {
  if (in.size() < 2 || in[0] != 0x02) return false;
  std::size_t len = in[1];
  if (len == 0 || len >= 0x80 || in.size() < 2 + len) return false;
  std::span<const std::uint8_t> v = in.subspan(2, len);
  in = in.subspan(2 + len);
  if (v[0] & 0x80) return false;                        // negative
  if (v[0] == 0x00) {
    if (v.size() == 1) return false;                    // zero
    if (!(v[1] & 0x80)) return false;                   // non-minimal
    v = v.subspan(1);
  }
  if (v.size() > p256_order.size()) return false;
  std::array<std::uint8_t, 32> padded{};
  std::copy(v.begin(), v.end(), padded.end() - static_cast<std::ptrdiff_t>(v.size()));
  return std::lexicographical_compare(padded.begin(), padded.end(), p256_order.begin(), p256_order.end());
}

// A DER SEQUENCE of two scalars and nothing after it.
bool is_p256_der_signature(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  std::size_t len = der[1];
  if (len >= 0x80 || der.size() != 2 + len) return false;
  std::span<const std::uint8_t> body = der.subspan(2);
  return read_scalar(body) && read_scalar(body) && body.empty();
}

bool verifies(EVP_PKEY* key, std::span<const std::uint8_t> der,
              std::span<const std::uint8_t> authenticator_data, const Digest& client_hash) {
  ossl::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  if (EVP_DigestVerifyUpdate(ctx.get(), authenticator_data.data(), authenticator_data.size()) != 1 ||
      EVP_DigestVerifyUpdate(ctx.get(), client_hash.data(), client_hash.size()) != 1) {
    return false;
  }
  // 0 is a wrong signature, a negative answer a malformed one: only 1 passes.
  return EVP_DigestVerifyFinal(ctx.get(), der.data(), der.size()) == 1;
}

// The bytes are a SubjectPublicKeyInfo written exactly as DER writes it,
// whose point is in the plain (4) or compressed (2, 3) form.
bool canonical_spki(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> spki(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())), X509_PUBKEY_free);
  if (!spki || p != der.data() + der.size()) return false;
  const unsigned char* point = nullptr;
  int point_len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &point, &point_len, nullptr, spki.get()) != 1 || point_len < 1) return false;
  if (point[0] != 0x02 && point[0] != 0x03 && point[0] != 0x04) return false;
  unsigned char* again = nullptr;
  const int again_len = i2d_X509_PUBKEY(spki.get(), &again);
  const bool same = again_len > 0 && static_cast<std::size_t>(again_len) == der.size() &&
                    std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_free(again);
  return same;
}

}  // namespace

const Origins& build_origins() {
  static const Origins origins{
      {OriginPair{KA_WEB_ORIGIN, KA_RP_ID}, OriginPair{KA_WEB_ORIGIN_2, KA_RP_ID}},
      {KA_TOP_ORIGIN},
  };
  return origins;
}

std::optional<PublicKey> owner_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key || p != der.data() + der.size()) return std::nullopt;
  // One key, one text: an owner's fingerprint is the hash of these bytes,
  // so only the DER form is taken (nothing that reads the same key from
  // other bytes, such as a long-form length), and the point must be plain
  // or compressed (the hybrid forms 6 and 7 are refused, as RFC 5480 says).
  if (!canonical_spki(der)) return std::nullopt;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::nullopt;
  char group[32] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    return std::nullopt;
  }
  ossl::Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  return PublicKey(std::move(key));
}

std::optional<std::vector<std::uint8_t>> field(const codec::Json& object, std::string_view name) {
  const codec::Json* value = object.find_once(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return device::unb64url(value->text());
}

bool frame_allowed(const codec::Json& client_data, std::span<const std::string> top_origins) {
  std::size_t seen = client_data.count("crossOrigin");
  if (seen == 0) return true;
  if (seen > 1) return false;
  const codec::Json& cross = *client_data.find("crossOrigin");
  if (cross.is_null() || (cross.is_bool() && !cross.as_bool())) return true;
  if (!cross.is_bool()) return false;
  const codec::Json* top = client_data.find_once("topOrigin");
  if (top == nullptr || !top->is_string()) return false;
  return std::find(top_origins.begin(), top_origins.end(), top->text()) != top_origins.end();
}

Result<void> verify_assertion(std::string_view grant, const codec::Json& assertion,
                              const std::optional<PublicKey>& owner, const Origins& origins) {
  // 1. The client data: Base64 of a JSON object.
  std::optional<std::vector<std::uint8_t>> client_bytes = field(assertion, "client_data_json");
  if (!client_bytes) return fail("client_data_not_json");
  Result<codec::Json> parsed = codec::parse(
      std::string_view(reinterpret_cast<const char*>(client_bytes->data()), client_bytes->size()));
  if (!parsed.ok() || !parsed->is_object()) return fail("client_data_not_json");
  const codec::Json& client = *parsed;

  // 2 to 5. What the browser says about the ceremony.
  if (!is_string(client.find_once("type"), "webauthn.get")) return fail("wrong_type");
  const codec::Json* origin = client.find_once("origin");
  const OriginPair* pair = nullptr;
  if (origin != nullptr && origin->is_string()) {
    auto it = std::find_if(origins.pairs.begin(), origins.pairs.end(),
                           [&](const OriginPair& p) { return p.origin == origin->text(); });
    if (it != origins.pairs.end()) pair = &*it;
  }
  if (pair == nullptr) return fail("wrong_origin");
  if (!frame_allowed(client, origins.top_origins)) return fail("wrong_top_origin");
  Digest grant_hash = sha256(grant.data(), grant.size());
  if (!is_string(client.find_once("challenge"), device::b64url(grant_hash))) return fail("wrong_challenge");

  // 6 to 9. What the authenticator says: relying party and user flags.
  std::optional<std::vector<std::uint8_t>> auth = field(assertion, "authenticator_data");
  if (!auth || auth->size() < 37) return fail("short_authenticator_data");
  Digest rp_hash = sha256(pair->rp_id.data(), pair->rp_id.size());
  if (std::memcmp(auth->data(), rp_hash.data(), rp_hash.size()) != 0) return fail("wrong_rp_id");
  std::uint8_t flags = (*auth)[32];
  if (!(flags & 0x01)) return fail("user_not_present");
  if (!(flags & 0x04)) return fail("user_not_verified");

  // 10, 11. The signature over the authenticator data and the client data's hash.
  std::optional<std::vector<std::uint8_t>> signature = field(assertion, "signature");
  if (!signature || !is_p256_der_signature(*signature)) return fail("signature_not_der");
  if (!owner) return fail("bad_signature");
  Digest client_hash = sha256(client_bytes->data(), client_bytes->size());
  if (!verifies(owner->get(), *signature, *auth, client_hash)) return fail("bad_signature");
  return {};
}

}  // namespace kivo_assist::webauthn
