// Sealing and opening a full 536-byte wire, beside the raw AES-256-GCM call
// on one 512-byte block (key expanded once, nonce set per message); signing
// with the device key and verifying its signature, beside OpenSSL's own
// (randomised) P-256 signing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "state/device.hpp"
#include "links/envelope.hpp"

namespace {

using namespace kivo_assist;

// A fixed key, bytes 1, 2, 3 and so on, shared by the sealer, the openers and the raw cipher.
const envelope::Key kKey = [] {
  envelope::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
// The largest payload the envelope accepts, filled with one repeated byte.
const std::vector<std::uint8_t> kPayload(envelope::kMaxPayload, 0x5a);

void BM_Envelope__baseline(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is expanded once here; the loop passes only a nonce, with cipher and key null, so each
  // message pays for the nonce and the data alone.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  std::array<std::uint8_t, 512> block{};
  // The output mirrors a wire: 8 bytes ahead, 512 bytes of ciphertext at offset 8, and a 16-byte
  // tag at 520, for 8 + 512 + 16 = 536.
  std::array<std::uint8_t, 536> out{};
  std::array<std::uint8_t, 12> nonce{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // The first 4 nonce bytes stay zero and bytes 4 to 11 hold the counter, most significant
    // first; counter 1 gives nonce[11] = 1 with all others zero.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data() + 8, &len, block.data(), 512);
    EVP_EncryptFinal_ex(ctx, out.data() + 8 + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 520);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_Envelope__baseline);

void BM_Envelope__seal(benchmark::State& state) {
  envelope::Sealer sealer(kKey);
  for (auto _ : state) {
    auto wire = sealer.seal(kPayload);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_Envelope__seal);

void BM_Envelope__open(benchmark::State& state) {
  // Openers accept each counter once: open a run of fresh wires, and make a
  // new opener (outside the timing) when the run is used up.
  constexpr std::size_t kRun = 4096;
  envelope::Sealer sealer(kKey);
  std::vector<envelope::Wire> wires;
  // All wires are sealed before timing starts, one after another from a single sealer; the
  // dereference assumes every seal succeeded.
  for (std::size_t i = 0; i < kRun; ++i) wires.push_back(*sealer.seal(kPayload));
  auto opener = std::make_unique<envelope::Opener>(kKey);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kRun) {
      state.PauseTiming();
      opener = std::make_unique<envelope::Opener>(kKey);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = opener->open(wires[next++]);
    // Aborting keeps a failed open from being timed as a quick result.
    if (!opened.ok()) std::abort();
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_Envelope__open);

constexpr std::string_view kBody =
    R"({"v":1,"device_id":"0123456789abcdef0123456789abcdef","connection_id":"c","nonce":"n",)"
    R"("grant_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
    R"("accepted":true,"reason":null,"view_only":false})";

// OpenSSL's own P-256 signing of the same signed text, with a random nonce.
void BM_Sign__baseline(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  std::string text = "kivo-assist/1 verdict\n" + std::string(kBody);
  // 80 bytes covers the longest DER-encoded P-256 ECDSA signature, which is 72 bytes.
  std::array<std::uint8_t, 80> sig;
  for (auto _ : state) {
    // A new context each iteration puts the per-signature setup inside the timing.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = sig.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Sign__baseline);

void BM_Sign__device_key(benchmark::State& state) {
  // The key is generated once, outside the loop, so only signing is timed.
  auto key = device::DeviceKey::generate();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign("verdict", kBody));
}
BENCHMARK(BM_Sign__device_key);

// Verifying a device-key signature (as the service would) through EVP.
void BM_Sign__verify(benchmark::State& state) {
  auto key = device::DeviceKey::generate();
  // The raw signature is read as r in its first 32 bytes and s in the next 32.
  auto raw = *device::unb64url(key.sign("verdict", kBody));
  std::vector<std::uint8_t> spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                    0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                    0x07, 0x03, 0x42, 0x00};
  auto point = *device::unb64url(key.public_b64());
  spki.insert(spki.end(), point.begin(), point.end());
  // d2i_PUBKEY moves the pointer it is given, so a copy is passed rather than the vector's own
  // pointer.
  const std::uint8_t* p = spki.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // r || s as a DER SEQUENCE of two INTEGERs.
  auto der_int = [](const std::uint8_t* v) {
    std::size_t i = 0;
    while (i < 31 && v[i] == 0) ++i;
    // A set top bit would make the INTEGER read as negative, so a zero byte goes first; the vector
    // starts zeroed. For r = 00 00 9f and so on, i = 2, the content is 1 + 30 bytes, out[1] = 31
    // and out.size() = 33.
    const bool pad = (v[i] & 0x80) != 0;
    std::vector<std::uint8_t> out(2 + (pad ? 1 : 0) + (32 - i));
    out[0] = 0x02;
    out[1] = static_cast<std::uint8_t>(out.size() - 2);
    std::copy(v + i, v + 32, out.begin() + 2 + (pad ? 1 : 0));
    return out;
  };
  auto r = der_int(raw.data()), s = der_int(raw.data() + 32);
  // Each INTEGER is at most 35 bytes, so their sum stays under 128 and fits a one-byte length.
  std::vector<std::uint8_t> der = {0x30, static_cast<std::uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  std::string text = "kivo-assist/1 verdict\n" + std::string(kBody);
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    int rc = EVP_DigestVerify(md, der.data(), der.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size());
    EVP_MD_CTX_free(md);
    // A failed verification aborts, so a bad conversion cannot be timed as a quick rejection.
    if (rc != 1) std::abort();
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Sign__verify);

}  // namespace
