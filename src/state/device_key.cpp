// The device key's secret side: the P-256 scalar, its public point and
// deterministic signing.
//
// OpenSSL 3.0 cannot be asked for RFC 6979 nonces (it accepts the request and
// signs with a random nonce anyway), so the nonce is derived here with
// HMAC-SHA-256 and handed, as k^-1 and r, to ECDSA_do_sign_ex, which needs
// the legacy EC_KEY. Those deprecated calls stay in this file.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "state/device.hpp"
#include "base/ossl.hpp"

namespace kivo_assist::device {

namespace {

using ossl::need;
using ossl::out_of_resources;
using Ctx = ossl::Owned<BN_CTX>;
using Bn = ossl::Owned<BIGNUM>;
using Point = ossl::Owned<EC_POINT>;
using ossl::p256;

const BIGNUM* order() { return EC_GROUP_get0_order(p256()); }

Bn secret_bn() { return Bn(need(BN_secure_new())); }

Bn bn_of(std::span<const std::uint8_t> bytes) {
  Bn b = secret_bn();
  need(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get()));
  return b;
}

void bn_out(const BIGNUM* b, std::span<std::uint8_t, 32> out) {
  if (BN_bn2binpad(b, out.data(), 32) != 32) out_of_resources();
}

bool is_scalar(const BIGNUM* d) { return !BN_is_zero(d) && BN_cmp(d, order()) < 0; }

// HMAC-SHA-256 over the concatenation of `parts`; every buffer that held
// key material is wiped.
void hmac(const std::array<std::uint8_t, 32>& key, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::array<std::uint8_t, 32>& out) {
  std::array<std::uint8_t, 32 + 1 + 32 + 32> buf;
  std::size_t n = 0;
  for (auto part : parts) {
    std::memcpy(buf.data() + n, part.data(), part.size());
    n += part.size();
  }
  unsigned int len = 0;
  need(HMAC(EVP_sha256(), key.data(), 32, buf.data(), n, out.data(), &len) != nullptr ? 1 : 0);
  OPENSSL_cleanse(buf.data(), buf.size());
}

// RFC 6979 section 3.2 for a 256-bit order with HMAC-SHA-256 (qlen = hlen,
// so bits2int is the identity on a 32-byte block). next() yields the
// candidates in order, skipping those not in 1..n-1.
class NonceStream {
 public:
  NonceStream(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> h1) {
    std::memcpy(x_.data(), x.data(), 32);
    std::memcpy(h1_.data(), h1.data(), 32);
    v_.fill(0x01);
    k_.fill(0x00);
    const std::uint8_t zero = 0x00, one = 0x01;
    hmac(k_, {v_, {&zero, 1}, x_, h1_}, k_);
    hmac(k_, {v_}, v_);
    hmac(k_, {v_, {&one, 1}, x_, h1_}, k_);
    hmac(k_, {v_}, v_);
  }
  ~NonceStream() {
    OPENSSL_cleanse(x_.data(), 32);
    OPENSSL_cleanse(k_.data(), 32);
    OPENSSL_cleanse(v_.data(), 32);
  }

  Bn next() {
    for (;;) {
      if (started_) {
        const std::uint8_t zero = 0x00;
        hmac(k_, {v_, {&zero, 1}}, k_);
        hmac(k_, {v_}, v_);
      }
      started_ = true;
      hmac(k_, {v_}, v_);
      Bn k = bn_of(v_);
      if (is_scalar(k.get())) return k;
    }
  }

 private:
  std::array<std::uint8_t, 32> x_, h1_, v_, k_;
  bool started_ = false;
};

}  // namespace

struct DeviceKey::Scalar {
  EC_KEY* key = nullptr;  // d and d·G; EC_KEY_free clears d
  std::array<std::uint8_t, 65> point{};
  ~Scalar() { EC_KEY_free(key); }
};

namespace {

// REQUIRES: is_scalar(d).
std::unique_ptr<DeviceKey::Scalar> make_scalar(const BIGNUM* d) {
  auto s = std::make_unique<DeviceKey::Scalar>();
  s->key = need(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  Ctx ctx(need(BN_CTX_secure_new()));
  Point pub(need(EC_POINT_new(p256())));
  need(EC_POINT_mul(p256(), pub.get(), d, nullptr, nullptr, ctx.get()));
  need(EC_KEY_set_private_key(s->key, d));
  need(EC_KEY_set_public_key(s->key, pub.get()));
  if (EC_POINT_point2oct(p256(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, s->point.data(), 65, ctx.get()) != 65)
    out_of_resources();
  return s;
}

}  // namespace

Secret32::Secret32(Secret32&& other) noexcept : bytes(other.bytes) {
  OPENSSL_cleanse(other.bytes.data(), other.bytes.size());
}
Secret32& Secret32::operator=(Secret32&& other) noexcept {
  if (this != &other) {
    bytes = other.bytes;
    OPENSSL_cleanse(other.bytes.data(), other.bytes.size());
  }
  return *this;
}
Secret32::~Secret32() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

DeviceKey::DeviceKey(std::unique_ptr<Scalar> key)
    : key_(std::move(key)), public_b64_(b64url(key_->point)), device_id_(device_id_of(key_->point)) {}
DeviceKey::DeviceKey(DeviceKey&&) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&&) noexcept = default;
DeviceKey::~DeviceKey() = default;

DeviceKey DeviceKey::generate() {
  Secret32 draw;
  for (;;) {
    need(RAND_priv_bytes(draw.bytes.data(), 32));
    Bn d = bn_of(draw.bytes);
    if (is_scalar(d.get())) return DeviceKey(make_scalar(d.get()));
  }
}

Result<DeviceKey> DeviceKey::from_secret(std::span<const std::uint8_t> secret) {
  // Only the stored form is read: the state folder always writes 32 bytes,
  // so a shorter file is damaged rather than a number with its zeros cut.
  if (secret.size() != 32) return fail("device key is not a P-256 scalar");
  Bn d = bn_of(secret);
  if (!is_scalar(d.get())) return fail("device key is not a P-256 scalar");
  return DeviceKey(make_scalar(d.get()));
}

Secret32 DeviceKey::secret() const {
  Secret32 out;
  bn_out(EC_KEY_get0_private_key(key_->key), out.bytes);
  return out;
}

std::array<std::uint8_t, 64> DeviceKey::sign_digest(std::span<const std::uint8_t, 32> digest) const {
  Ctx ctx(need(BN_CTX_secure_new()));
  // z = e mod n, as 32 bytes: RFC 6979's bits2octets and ECDSA's message
  // value at once (the product below does not change when e is reduced).
  std::array<std::uint8_t, 32> z;
  {
    Bn e = bn_of(digest);
    need(BN_nnmod(e.get(), e.get(), order(), ctx.get()));
    bn_out(e.get(), z);
  }
  Secret32 x = secret();
  NonceStream nonces(x.bytes, z);

  Bn n_minus_2(need(BN_dup(order())));
  need(BN_sub_word(n_minus_2.get(), 2));
  Point kg(need(EC_POINT_new(p256())));
  Bn r = secret_bn(), kinv = secret_bn();
  ossl::Owned<ECDSA_SIG> sig;
  while (!sig) {
    Bn k = nonces.next();
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    need(EC_POINT_mul(p256(), kg.get(), k.get(), nullptr, nullptr, ctx.get()));
    need(EC_POINT_get_affine_coordinates(p256(), kg.get(), r.get(), nullptr, ctx.get()));
    need(BN_nnmod(r.get(), r.get(), order(), ctx.get()));
    if (BN_is_zero(r.get())) continue;
    // k^-1 = k^(n-2) mod n (n is prime), with a constant-time exponentiation.
    need(BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), order(), ctx.get(), nullptr));
    // NULL also for s = 0 (probability 2^-256), where RFC 6979 would move
    // on to the next candidate; treated as the allocation failure it
    // otherwise is.
    sig.reset(need(ECDSA_do_sign_ex(z.data(), 32, kinv.get(), r.get(), key_->key)));
  }
  std::array<std::uint8_t, 64> out;
  const BIGNUM *sr = nullptr, *ss = nullptr;
  ECDSA_SIG_get0(sig.get(), &sr, &ss);
  bn_out(sr, std::span<std::uint8_t, 32>(out.data(), 32));
  bn_out(ss, std::span<std::uint8_t, 32>(out.data() + 32, 32));
  return out;
}

std::string DeviceKey::sign(std::string_view context, std::string_view body) const {
  static constexpr std::string_view kPrefix = "kivo-assist/1 ";
  ossl::Owned<EVP_MD_CTX> md(need(EVP_MD_CTX_new()));
  std::array<std::uint8_t, 32> digest;
  need(EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr));
  need(EVP_DigestUpdate(md.get(), kPrefix.data(), kPrefix.size()));
  need(EVP_DigestUpdate(md.get(), context.data(), context.size()));
  need(EVP_DigestUpdate(md.get(), "\n", 1));
  need(EVP_DigestUpdate(md.get(), body.data(), body.size()));
  need(EVP_DigestFinal_ex(md.get(), digest.data(), nullptr));
  return b64url(sign_digest(digest));
}

}  // namespace kivo_assist::device
