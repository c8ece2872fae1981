/*
 * Implements the session envelope with OpenSSL. derive() takes the x coordinate of the shared
 * P-256 point, runs one HKDF extract and three expands, and fills SessionKeys with the results.
 * Sealer and Opener each build one AES-256-GCM context keyed at construction, and each message
 * then resets only its nonce. The counter's eight wire bytes also serve as nonce bytes 4..11, so
 * the receiver rebuilds the nonce from the wire itself. Ciphertext fills bytes 8..519 and the tag
 * fills bytes 520..535. A caller opens a wire, then passes Opened::block to unpad.
 */
#include "links/envelope.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <limits>
#include <string_view>

#include "base/ossl.hpp"

namespace kivo_assist::envelope {

namespace {

using ossl::need;
using ossl::out_of_resources;

// OPENSSL_cleanse is used so the compiler cannot drop the zeroing as a dead store.
void wipe(Key& k) { OPENSSL_cleanse(k.data(), k.size()); }

// Big-endian: the lowest byte lands in out[7]; v = 0x0102 gives 00 00 00 00 00 00 01 02.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
// Inverse of put_u64: in[0] is the most significant byte.
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// The GCM nonce: four zero bytes, then the counter's eight wire bytes.
std::array<std::uint8_t, 12> nonce_of(const std::uint8_t* counter_bytes) {
  // Bytes 0..3 stay zero from value-initialisation; counter 1 gives eleven zero bytes, then 01.
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data() + 4, counter_bytes, 8);
  return n;
}

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once, on first use, and kept for the life of the process; the static local's
  // initialisation runs only once even across threads.
  static EVP_CIPHER* cipher = need(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher;
}

// A cipher context with the key expanded once; each message then sets only
// its nonce.
std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> keyed(std::span<const std::uint8_t, 32> key, bool encrypt) {
  std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> ctx(need(EVP_CIPHER_CTX_new()));
  // The IV is left null here, so only the key is set; seal and open then pass just the 12-byte
  // nonce, which is GCM's default IV length.
  if (EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    out_of_resources();
  return ctx;
}

// One HKDF-SHA256 step (extract or expand) through EVP_KDF.
void hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info,
          std::span<std::uint8_t> out) {
  static EVP_KDF* kdf = need(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  ossl::Owned<EVP_KDF_CTX> ctx(need(EVP_KDF_CTX_new(kdf)));
  // Non-const because the param constructor takes char*; length 0 lets OpenSSL measure the string.
  char digest[] = "SHA256";
  // Room for mode, digest, key, optional salt, optional info and the end marker.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  // An empty salt is left out: HKDF then uses zeros, which HMAC treats as
  // the same key.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  // The extract step passes no info, so only expand steps carry it.
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The output length comes from out.size(): 32 bytes for the PRK and for each key.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) out_of_resources();
}

}  // namespace

void CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

SessionKeys::SessionKeys(SessionKeys&& other) noexcept
    : frames(other.frames), input(other.input), state(other.state) {
  other.wipe_all();
}
// The self-move check matters: without it, wiping other would erase this object's own keys.
SessionKeys& SessionKeys::operator=(SessionKeys&& other) noexcept {
  if (this != &other) {
    frames = other.frames;
    input = other.input;
    state = other.state;
    other.wipe_all();
  }
  return *this;
}
SessionKeys::~SessionKeys() { wipe_all(); }

void SessionKeys::wipe_all() {
  wipe(frames);
  wipe(input);
  wipe(state);
}

Result<SessionKeys> derive(std::span<const std::uint8_t, 32> own_scalar, std::span<const std::uint8_t> peer_point,
                           std::span<const std::uint8_t> salt) {
  const EC_GROUP* group = ossl::p256();
  // The secure allocators keep the scalar and its temporaries apart from the ordinary heap.
  ossl::Owned<BN_CTX> ctx(need(BN_CTX_secure_new()));
  ossl::Owned<BIGNUM> d(need(BN_secure_new()));
  need(BN_bin2bn(own_scalar.data(), 32, d.get()));
  // Asks OpenSSL for constant-time paths when it multiplies by the secret scalar.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return fail("bad_key");

  ossl::Owned<EC_POINT> peer(need(EC_POINT_new(group)));
  // The length and 0x04 tests come first, so a 33-byte compressed point is refused even though
  // oct2point could parse it.
  if (peer_point.size() != 65 || peer_point[0] != 0x04 ||
      EC_POINT_oct2point(group, peer.get(), peer_point.data(), peer_point.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, peer.get()))
    return fail("bad_key");

  // Shared secret: the x coordinate of d * peer, 32 bytes big-endian.
  ossl::Owned<EC_POINT> product(need(EC_POINT_new(group)));
  ossl::Owned<BIGNUM> x(need(BN_secure_new()));
  Key shared{}, prk{};
  // Only x is fetched; y is not needed for the shared secret.
  if (EC_POINT_mul(group, product.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), shared.data(), 32) != 32)
    out_of_resources();

  SessionKeys keys;
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared, salt, {}, prk);
  // The info strings fix which key is which; the controller derives the same three, with input as
  // its sealing key.
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, "kivo-assist frames", keys.frames);
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, "kivo-assist input c2h", keys.input);
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, "kivo-assist input h2c", keys.state);
  wipe(shared);
  wipe(prk);
  return keys;
}

Sealer::Sealer(std::span<const std::uint8_t, 32> key) : ctx_(keyed(key, true)) {}

Result<Wire> Sealer::seal(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return fail("too_big");
  // The last counter value is never used: after it the next would wrap to
  // 0 and repeat a nonce under the same key.
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) return fail("seal_failed");

  // Zero-initialised, so every byte after the payload is zero, as unpad requires; a 3-byte payload
  // gives 00 03, the payload, then 507 zeros.
  Block block{};
  block[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  block[1] = static_cast<std::uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(block.data() + 2, payload.data(), payload.size());

  // All 536 bytes are written below: 8 counter, 512 ciphertext, 16 tag.
  Wire wire;
  put_u64(wire.data(), counter_);
  // The nonce is taken from the wire's own counter bytes, exactly as Opener rebuilds it.
  auto nonce = nonce_of(wire.data());
  int len = 0, tail = 0;
  // GCM is a stream mode, so Update must return all 512 bytes and Final must add none. The counter
  // is not sent as associated data, but it forms the nonce, so altering it fails the tag.
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), wire.data() + 8, &len, block.data(), kBlockSize) != 1 ||
      len != static_cast<int>(kBlockSize) || EVP_EncryptFinal_ex(ctx_.get(), wire.data() + 8 + len, &tail) != 1 ||
      tail != 0 || EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, wire.data() + 520) != 1)
    return fail("seal_failed");
  // The counter rises only after a complete seal.
  ++counter_;
  return wire;
}

Opener::Opener(std::span<const std::uint8_t, 32> key) : ctx_(keyed(key, false)) {}

Result<Opened> Opener::open(std::span<const std::uint8_t> wire) {
  if (wire.size() != kWireSize) return fail("short");
  auto nonce = nonce_of(wire.data());
  std::array<std::uint8_t, 16> tag;
  // The tag is copied out before decryption begins.
  std::memcpy(tag.data(), wire.data() + 520, 16);
  Opened out;
  int len = 0, tail = 0;
  // DecryptFinal compares the tag with CRYPTO_memcmp, in constant time.
  if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptUpdate(ctx_.get(), out.block.data(), &len, wire.data() + 8, kBlockSize) != 1 ||
      EVP_DecryptFinal_ex(ctx_.get(), out.block.data() + len, &tail) != 1) {
    // Update has already written unauthenticated plaintext into out.block, so it is wiped before
    // failing.
    OPENSSL_cleanse(out.block.data(), out.block.size());
    return fail("bad_tag");
  }
  out.counter = get_u64(wire.data());
  // No window: with last_ at 5, counter 5 is refused, 7 is accepted, and 6 is refused after it.
  if (out.counter <= last_) {
    OPENSSL_cleanse(out.block.data(), out.block.size());
    return fail("replayed");
  }
  last_ = out.counter;
  return out;
}

std::optional<std::span<const std::uint8_t>> unpad(std::span<const std::uint8_t> block) {
  if (block.size() != kBlockSize) return std::nullopt;
  // Big-endian length: 01 FE is 510 and passes; 01 FF is 511 and fails.
  std::size_t n = (std::size_t{block[0]} << 8) | block[1];
  if (n > kMaxPayload) return std::nullopt;
  // Every byte after the payload is looked at (no early exit), which lets
  // the compiler check many at once.
  std::uint8_t stray = 0;
  // With n = 510 the loop starts at 512 and checks nothing.
  for (std::size_t i = 2 + n; i < kBlockSize; ++i) stray |= block[i];
  if (stray != 0) return std::nullopt;
  // A view into the caller's block, valid only while that block lives.
  return block.subspan(2, n);
}

}  // namespace kivo_assist::envelope
