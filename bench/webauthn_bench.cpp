// Checking one valid passkey assertion, beside the bare P-256 verification
// of the same signature through OpenSSL that it cannot avoid.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "verifier/webauthn.hpp"

namespace {

using namespace kivo_assist;
using Bytes = std::vector<std::uint8_t>;

// One owner key, grant, signed assertion and origin list, built once on first use and only read by
// both benchmarks.
struct Fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::string grant = R"({"v":1,"connection_id":"00112233445566778899aabbccddeeff","nonce":"q3JtHkz0V1yHpl8n4S2bAw"})";
  Bytes signed_bytes;  // authenticator data, then the client data's hash
  Bytes signature;
  codec::Json assertion;
  std::optional<webauthn::PublicKey> owner;
  // Two origin pairs sharing the rp id kivo.test, plus a list holding only the first origin.
  webauthn::Origins origins{{{"https://kivo.test", "kivo.test"}, {"https://app.kivo.test", "kivo.test"}},
                            {"https://kivo.test"}};

  Fixture() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
    Bytes hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(grant.data()), grant.size(), hash.data());
    std::string client = R"({"type":"webauthn.get","challenge":")" + device::b64url(hash) +
                         R"(","origin":"https://kivo.test","crossOrigin":false})";
    // Authenticator data of 32 + 1 + 4 = 37 bytes: the rp id's SHA-256, then byte 32 set to 0x05,
    // and a counter of zero.
    Bytes auth(37, 0);
    std::string rp = "kivo.test";
    SHA256(reinterpret_cast<const unsigned char*>(rp.data()), rp.size(), auth.data());
    auth[32] = 0x05;
    signed_bytes = auth;
    // The buffer grows by 32 bytes and the client data's hash is written straight into that tail,
    // after the 37 bytes of authenticator data.
    signed_bytes.resize(auth.size() + SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(client.data()), client.size(), signed_bytes.data() + auth.size());

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 80;
    signature.resize(len);
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx, signature.data(), &len, signed_bytes.data(), signed_bytes.size());
    signature.resize(len);
    EVP_MD_CTX_free(ctx);

    unsigned char* der = nullptr;
    int der_len = i2d_PUBKEY(key.get(), &der);
    // The owner key is built from the DER SPKI that i2d_PUBKEY allocated; that buffer is freed
    // only after owner_key has read it.
    owner = webauthn::owner_key(Bytes(der, der + der_len));
    OPENSSL_free(der);

    Bytes client_bytes(client.begin(), client.end());
    // The assertion carries the client data, authenticator data and signature, each
    // base64url-encoded, with no credential id.
    assertion = codec::Json::object({
        {"client_data_json", codec::Json::string(device::b64url(client_bytes))},
        {"authenticator_data", codec::Json::string(device::b64url(auth))},
        {"signature", codec::Json::string(device::b64url(signature))},
    });
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Only what OpenSSL needs: a fresh digest context, one verification of the same signature over the
// same bytes, and its release.
void BM_Assertion__baseline(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.key.get());
    int ok = EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(), f.signed_bytes.data(),
                              f.signed_bytes.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("baseline signature does not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Assertion__baseline);

void BM_Assertion__verify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Checks the grant text against the assertion, the owner key and the origins, including the
    // same signature the baseline verifies; the difference in time is the check's own work.
    Result<void> r = webauthn::verify_assertion(f.grant, f.assertion, f.owner, f.origins);
    if (!r.ok()) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Assertion__verify);

}  // namespace
