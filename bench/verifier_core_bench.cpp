// The decision core beside the cryptography it cannot avoid, in one run:
//   CoreRing:  an own ring answered (nonce, ring key, signed hello) beside
//              making the ring's key pair and signing the hello's text;
//   CoreGrant: an own grant decided (assertion verified, nonce burned, log
//              line appended, session keys derived, verdict signed) beside
//              the bare P-256 verification of the assertion, the key
//              agreement with its key derivation and the verdict's signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "verifier/verifier_core.hpp"
#include "verifier/webauthn.hpp"

namespace {

using namespace kivo_assist;
using Bytes = std::vector<std::uint8_t>;

const std::string kCid = "00112233445566778899aabbccddeeff";
const std::string kUid = "acct-bench";
constexpr std::uint64_t kStart = 1'000'000;

// Returns the 32-byte SHA-256 digest of the text's bytes; the fixture uses it for the grant's
// challenge, the relying party's id hash and the client data's hash.
Bytes sha256(std::string_view text) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// One state directory, verifier core and set of keys, built once on first use and shared by all
// four benchmarks; CoreRing__answered and CoreGrant__decided change the core's rings and nonces
// between iterations.
struct Fixture {
  std::filesystem::path root;
  std::optional<verifier_core::VerifierCore> core;
  // The owner's passkey, a P-256 key whose public half is registered as owner cred-1 and whose
  // private half signs the assertion below.
  std::shared_ptr<EVP_PKEY> passkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free};
  device::DeviceKey controller = device::DeviceKey::generate();
  // Its secret is put into the ring in CoreGrant__decided and into the baseline's key agreement,
  // so both derive session keys from the same pair of points.
  device::DeviceKey ring_key = device::DeviceKey::generate();
  std::string nonce = "q3JtHkz0V1yHpl8n4S2bAw";
  std::string grant;
  codec::Json assertion;
  Bytes signed_bytes;
  Bytes signature;
  Bytes controller_point;

  Fixture() {
    char dir[] = "/tmp/ka-core-bench-XXXXXX";
    root = ::mkdtemp(dir);
    store::StateDir state = *store::StateDir::open(root);
    (void)state.save_account(store::Account{kUid, "Bench", device::account_fingerprint_of(kUid)});
    (void)state.save_settings(store::Settings{true, false, false, false});
    // The account and settings saved just before are in the directory when the core opens it.
    core.emplace(std::move(*verifier_core::VerifierCore::open(state, "Bench Mac")));
    core->machine.ui_up = true;

    // With *der null, i2d_PUBKEY allocates the DER SubjectPublicKeyInfo itself; it is copied into
    // spki and then freed with OPENSSL_free.
    unsigned char* der = nullptr;
    const int der_len = i2d_PUBKEY(passkey.get(), &der);
    const Bytes spki(der, der + der_len);
    OPENSSL_free(der);
    const webauthn::OriginPair& origin = webauthn::build_origins().pairs.front();
    // The owner ties credential cred-1 to this key's SPKI and fingerprint, the bench account and
    // the rp id of the first built origin pair, the same pair the client data and authenticator
    // data below use.
    core->owners = {store::Owner{"cred-1", device::b64url(spki), device::owner_fingerprint_of(spki), kUid, "Bench",
                                 origin.rp_id}};

    controller_point = *device::unb64url(controller.public_b64());
    // The grant names this core's own device id, the fixture's nonce, the room of kCid, granted_by
    // cred-1 and the controller's public key, so every field lines up with the owner, the ring and
    // the nonce that CoreGrant__decided sets up.
    grant = R"({"v":1,"device_id":")" + core->device_key->device_id() + R"(","nonce":")" + nonce +
            R"(","scope":"device","granted_to":")" + kUid +
            R"(","granted_by":"cred-1","view_only":false,"room":"assist-room-)" + kCid +
            R"(","controller_ecdh_pub":")" + controller.public_b64() + R"("})";
    // The challenge is the b64url SHA-256 of the exact grant text, which ties the assertion to
    // those grant bytes.
    const std::string client = R"({"type":"webauthn.get","challenge":")" + device::b64url(sha256(grant)) +
                               R"(","origin":")" + origin.origin + R"(","crossOrigin":false})";
    Bytes auth = sha256(origin.rp_id);
    // After the 32-byte rp id hash come the one-byte flags and a four-byte signature counter of 1,
    // making 37 bytes of authenticator data.
    auth.insert(auth.end(), {0x05, 0, 0, 0, 1});
    // The signed message is the authenticator data followed by the client data's hash, as WebAuthn
    // assertions are signed.
    signed_bytes = auth;
    const Bytes client_hash = sha256(client);
    signed_bytes.insert(signed_bytes.end(), client_hash.begin(), client_hash.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // 80 bytes is room enough for a DER-encoded P-256 signature; EVP_DigestSign writes the real
    // length back into len, which then trims the buffer.
    std::size_t len = 80;
    signature.resize(len);
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, passkey.get());
    EVP_DigestSign(ctx, signature.data(), &len, signed_bytes.data(), signed_bytes.size());
    signature.resize(len);
    EVP_MD_CTX_free(ctx);
    assertion = codec::Json::object({
        {"credential_id", codec::Json::string("cred-1")},
        {"client_data_json", codec::Json::string(device::b64url(Bytes(client.begin(), client.end())))},
        {"authenticator_data", codec::Json::string(device::b64url(auth))},
        {"signature", codec::Json::string(device::b64url(signature))},
    });
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The cost of the ring's unavoidable cryptography: a fresh key pair each iteration plus the device
// key's signature over hello-shaped text.
void BM_CoreRing__baseline(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string body = R"({"device_id":")" + f.core->device_key->device_id() + R"(","nonce":")" + f.nonce +
                           R"(","helper_ecdh_pub":")" + f.ring_key.public_b64() + R"(","counter":0,"recent":[]})";
  for (auto _ : state) {
    const device::DeviceKey key = device::DeviceKey::generate();
    benchmark::DoNotOptimize(key.public_b64());
    benchmark::DoNotOptimize(f.core->device_key->sign("helper_hello", body));
  }
}
BENCHMARK(BM_CoreRing__baseline);

void BM_CoreRing__answered(benchmark::State& state) {
  Fixture& f = fixture();
  static std::uint64_t now = kStart;  // runs again keep moving forward
  for (auto _ : state) {
    now += 3'600'001;  // past the hourly budget of own rings
    verifier_core::RingAnswer answer = f.core->on_ring_of(kCid, "assist-room-" + kCid, false, false, now);
    if (const auto* code = std::get_if<verifier_core::RingRefusal>(&answer)) {
      state.SkipWithError(("ring refused with code " + std::to_string(int(*code))).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
    // Empties the ring map after each answer, so each iteration rings kCid with no ring left from
    // the one before.
    f.core->rings.clear();
  }
}
BENCHMARK(BM_CoreRing__answered);

void BM_CoreGrant__baseline(benchmark::State& state) {
  const Fixture& f = fixture();
  // Taken once outside the loop, so only the verification, the derivation and the signing are
  // timed.
  const device::Secret32 scalar = f.ring_key.secret();
  const std::string verdict = R"({"v":1,"device_id":")" + f.core->device_key->device_id() +
                              R"(","connection_id":")" + kCid + R"(","nonce":")" + f.nonce +
                              R"(","grant_sha256":")" + std::string(64, '0') +
                              R"(","accepted":true,"reason":null,"view_only":false})";
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.passkey.get());
    const int ok = EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(), f.signed_bytes.data(),
                                    f.signed_bytes.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("baseline signature does not verify");
    // Key agreement between the ring key's scalar and the controller's point, with the nonce's
    // bytes, as the grant decision does.
    Result<envelope::SessionKeys> keys = envelope::derive(
        scalar.bytes, f.controller_point,
        std::span(reinterpret_cast<const std::uint8_t*>(f.nonce.data()), f.nonce.size()));
    benchmark::DoNotOptimize(keys);
    benchmark::DoNotOptimize(f.core->device_key->sign("verdict", verdict));
  }
}
BENCHMARK(BM_CoreGrant__baseline);

void BM_CoreGrant__decided(benchmark::State& state) {
  Fixture& f = fixture();
  // Starts at kStart on every run and moves one step per iteration; the nonce book is rebuilt each
  // time, so no earlier issue lingers.
  std::uint64_t now = kStart;
  for (auto _ : state) {
    ++now;
    // A fresh ring for the one grant, as on_ring_of leaves it.
    f.core->nonces = nonces::NonceBook();
    (void)f.core->nonces.issue(f.nonce, now);
    verifier_core::Ring ring;
    ring.key = f.ring_key.secret();
    ring.nonce = f.nonce;
    ring.room = "assist-room-" + kCid;
    ring.issued_at = now;
    f.core->rings.emplace(kCid, std::move(ring));
    std::optional<verifier_core::GrantOutcome> out = f.core->on_grant(kCid, f.grant, f.assertion, now);
    // An empty outcome means no verdict; a refusal reports its reason text when there is one.
    if (!out || !out->accepted) state.SkipWithError(out && out->reason ? out->reason->c_str() : "no verdict");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CoreGrant__decided);

}  // namespace
