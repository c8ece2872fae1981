// The device key, its identifiers and its signatures, checked against the
// published RFC 6979 vectors and against Python's ecdsa, cryptography and
// hashlib.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <set>
#include <thread>
#include <sstream>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

// Turns each pair of hex digits into one byte; a lone trailing digit is skipped.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Splits on newlines; a final line without one is kept, and a trailing newline adds no empty
// entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Serves as n, the exclusive upper bound for secrets: n is refused and n-1 accepted.
constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// RFC 6979 appendix A.2.5 (P-256).
constexpr std::string_view kVectorKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

// EXPECT_TRUE records a failure for a refused secret before value() is taken.
device::DeviceKey key_of(std::string_view hex_scalar) {
  auto k = device::DeviceKey::from_secret(unhex(hex_scalar));
  EXPECT_TRUE(k.ok());
  return std::move(k).value();
}

// Each SHA-256 digest must sign to the listed r followed by s, as 64 raw bytes with no wrapping,
// which shows that the nonces are deterministic.
TEST(DeviceKey, SignsTheRfc6979Vectors) {
  auto key = key_of(kVectorKey);
  // The public form decodes to 65 bytes: the 04 prefix, then the two 32-byte coordinates.
  EXPECT_EQ(*device::unb64url(key.public_b64()),
            unhex("0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                  "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"));
  struct Case {
    std::string_view message, r, s;
  } cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> digest;
    SHA256(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size(), digest.data());
    auto sig = key.sign_digest(digest);
    EXPECT_EQ(device::hex(sig), std::string(c.r) + std::string(c.s)) << c.message;
  }
}

// Only exactly 32 bytes holding a value from 1 to n-1 pass. Any other length fails even when the
// value would fit, as the 33-byte one with a leading zero shows, and every refusal uses the same
// error text.
TEST(DeviceKey, FromSecretAcceptsOnlyThe32ByteFormOfAScalar) {
  auto n = unhex(kOrder);
  auto n_minus_1 = n;
  // n ends in byte 0x51, so a step of one on the last byte gives n-1 and n+1 with no carry.
  n_minus_1.back() -= 1;
  auto n_plus_1 = n;
  n_plus_1.back() += 1;
  std::vector<std::uint8_t> one(32, 0);
  one.back() = 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> secret;
    bool accepted;
  } cases[] = {
      {"zero", std::vector<std::uint8_t>(32, 0), false},
      {"n", n, false},
      {"n+1", n_plus_1, false},
      {"all ff", std::vector<std::uint8_t>(32, 0xff), false},
      {"empty", {}, false},
      {"23 bytes", std::vector<std::uint8_t>(23, 7), false},
      {"24 bytes", std::vector<std::uint8_t>(24, 7), false},
      {"31 bytes", std::vector<std::uint8_t>(31, 7), false},
      {"33 bytes", std::vector<std::uint8_t>(33, 7), false},
      {"33 bytes, leading zero", [&] {
         auto v = one;
         v.insert(v.begin(), 0);
         return v;
       }(), false},
      {"one", one, true},
      {"n-1", n_minus_1, true},
  };
  for (const auto& c : cases) {
    auto k = device::DeviceKey::from_secret(c.secret);
    EXPECT_EQ(k.ok(), c.accepted) << c.what;
    if (!k.ok()) {
      EXPECT_EQ(k.error().text, "device key is not a P-256 scalar") << c.what;
    } else {
      // An accepted key returns the same 32 bytes it was built from.
      EXPECT_EQ(device::hex(k->secret().bytes), device::hex(c.secret)) << c.what;
    }
  }
}

// The stored 32 bytes rebuild a key with the same public form, id and signatures.
TEST(DeviceKey, StoredFormReloadsTheSameKey) {
  auto made = device::DeviceKey::generate();
  auto stored = made.secret();
  auto loaded = device::DeviceKey::from_secret(stored.bytes);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->public_b64(), made.public_b64());
  EXPECT_EQ(loaded->device_id(), made.device_id());
  EXPECT_EQ(loaded->sign("verdict", "{}"), made.sign("verdict", "{}"));

  // 65 bytes is 520 bits, and at 6 bits per character that rounds up to 87 unpadded base64url
  // characters.
  EXPECT_EQ(made.public_b64().size(), 87u);
  // The device id is the first 32 hex digits, half the SHA-256 of the raw point.
  EXPECT_EQ(made.device_id(), device::sha256_hex(*device::unb64url(made.public_b64())).substr(0, 32));
  EXPECT_NE(device::DeviceKey::generate().public_b64(), made.public_b64());
}

// Moving a Secret32 zeroes the source, so no key bytes remain in the moved-from object.
TEST(DeviceKey, SecretMovesWipeTheSource) {
  auto key = device::DeviceKey::generate();
  device::Secret32 a = key.secret();
  device::Secret32 b = std::move(a);
  EXPECT_EQ(a.bytes, (std::array<std::uint8_t, 32>{}));
  EXPECT_NE(b.bytes, (std::array<std::uint8_t, 32>{}));
}

// sign covers the context and the body joined by a newline, so any change to either, even a change
// of case, alters the signature.
TEST(DeviceKey, SignatureDependsOnEveryByteOfContextAndBody) {
  auto key = device::DeviceKey::generate();
  auto base = key.sign("verdict", "{\"v\":1}");
  // 64 bytes of r then s is 512 bits, which at 6 bits per character rounds up to 86 unpadded
  // characters.
  EXPECT_EQ(base.size(), 86u);
  EXPECT_EQ(key.sign("verdict", "{\"v\":1}"), base);
  EXPECT_NE(key.sign("verdict", "{\"v\":2}"), base);
  EXPECT_NE(key.sign("verdicT", "{\"v\":1}"), base);
  // The newline separates context and body: moving a character across it
  // changes the signed text.
  EXPECT_NE(key.sign("verdict{", "\"v\":1}"), base);
}

// Four threads sign with one const key at the same time; each thread counts mismatches in its own
// slot, so no counter is shared between them.
TEST(DeviceKey, SignsTheSameFromManyThreadsAtOnce) {
  const auto key = device::DeviceKey::generate();
  std::vector<std::string> expected;
  // The expected signatures are all made on this thread before any worker thread starts.
  for (int i = 0; i < 8; ++i) expected.push_back(key.sign("pair_poll", "[\"p\"," + std::to_string(i) + "]"));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round)
        for (int i = 0; i < 8; ++i)
          if (key.sign("pair_poll", "[\"p\"," + std::to_string(i) + "]") != expected[i]) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// One signing case for the Python oracle.
struct SignCase {
  std::string d, context, body, sig;
  // fields() names each member's JSON key for codec::encode and codec::decode.
  static constexpr auto fields() {
    return std::tuple{codec::field("d", &SignCase::d), codec::field("context", &SignCase::context),
                      codec::field("body", &SignCase::body), codec::field("sig", &SignCase::sig)};
  }
};
struct SignVerdict {
  std::string sig, public_b64, device_id;
  bool verified = false;
  static constexpr auto fields() {
    // The oracle reports the public key under the key "public".
    return std::tuple{codec::field("sig", &SignVerdict::sig), codec::field("public", &SignVerdict::public_b64),
                      codec::field("device_id", &SignVerdict::device_id),
                      codec::field("verified", &SignVerdict::verified)};
  }
};

// Every key signs every body. device_sign.py answers one line per case in the same order, with its
// own signature, public key and device id and whether our signature verified.
TEST(DeviceKey, MatchesPythonEcdsaAndVerifiesWithCryptography) {
  // The scalars are the RFC key, 1, and n with its last byte lowered to 0x50 (that is n-1),
  // followed by five fresh keys.
  std::vector<std::string> scalars = {std::string(kVectorKey),
                                      "0000000000000000000000000000000000000000000000000000000000000001",
                                      std::string(kOrder.substr(0, 62)) + "50"};
  for (int i = 0; i < 5; ++i) scalars.push_back(device::hex(device::DeviceKey::generate().secret().bytes));
  // An empty body, control bytes including NUL, non-ASCII text and a 5000-byte body check that
  // sign uses the body's exact bytes.
  const std::pair<const char*, std::string> bodies[] = {
      {"helper_hello", ""},
      {"verdict", R"({"v":1,"reason":null})"},
      {"pair_open", std::string("tab\tnl\ncr\r nul") + '\0' + "\x01\x1f end"},
      {"attended_hello", "שלום, עולם"},
      {"hello_token", "emoji 😀 and é and \u2028"},
      {"pair_poll", std::string(5000, 'x')},
  };
  std::vector<device::DeviceKey> keys;
  std::string input;
  for (const auto& d : scalars) {
    keys.push_back(key_of(d));
    for (const auto& [context, body] : bodies) {
      input += codec::encode(SignCase{d, context, body, keys.back().sign(context, body)});
      input += '\n';
    }
  }
  std::string output;
  ASSERT_EQ(testing::run_with_input(testing::python("device_sign.py"), input, output), 0);
  auto got = lines_of(output);
  // Exactly one answer per key and body, because the loop below walks both lists in step.
  ASSERT_EQ(got.size(), scalars.size() * std::size(bodies));
  std::size_t i = 0;
  for (std::size_t k = 0; k < scalars.size(); ++k) {
    for (const auto& [context, body] : bodies) {
      // Answers are read in the same key-then-body order in which the input was written.
      auto v = codec::decode<SignVerdict>(got[i++]);
      ASSERT_TRUE(v.ok()) << v.error().text;
      SCOPED_TRACE(std::string(context) + " with key " + scalars[k]);
      // The oracle's own signature must match ours exactly, not just verify.
      EXPECT_EQ(keys[k].sign(context, body), v->sig);
      EXPECT_TRUE(v->verified);
      EXPECT_EQ(keys[k].public_b64(), v->public_b64);
      EXPECT_EQ(keys[k].device_id(), v->device_id);
    }
  }
}

// One digest case for the hashlib oracle.
struct DigestCase {
  std::string kind, data;
  // Maps kind and data to their JSON keys for the oracle.
  static constexpr auto fields() {
    return std::tuple{codec::field("kind", &DigestCase::kind), codec::field("data", &DigestCase::data)};
  }
};

TEST(DeviceIds, MatchHashlib) {
  auto point = *device::unb64url(device::DeviceKey::generate().public_b64());
  // A fixed byte prefix placed before the 65-byte point gives the bytes that owner_fingerprint_of
  // hashes.
  std::vector<std::uint8_t> spki = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  spki.insert(spki.end(), point.begin(), point.end());
  std::vector<std::uint8_t> all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<std::uint8_t>(b));

  // device_id_of and owner_fingerprint_of share the kind "id", so the oracle derives both the same
  // way from different bytes; account data is plain text rather than hex.
  std::vector<std::pair<DigestCase, std::string>> cases = {
      {{"sha256", ""}, device::sha256_hex(std::string_view())},
      {{"sha256", device::hex(all_bytes)}, device::sha256_hex(all_bytes)},
      {{"id", device::hex(point)}, device::device_id_of(point)},
      {{"id", device::hex(spki)}, device::owner_fingerprint_of(spki)},
      {{"account", ""}, device::account_fingerprint_of("")},
      {{"account", "uid-42"}, device::account_fingerprint_of("uid-42")},
      {{"account", "חשבון😀"}, device::account_fingerprint_of("חשבון😀")},
  };
  std::string input;
  for (const auto& c : cases) input += codec::encode(c.first) + "\n";
  std::string output;
  ASSERT_EQ(testing::run_with_input(testing::python("digests.py"), input, output), 0);
  auto got = lines_of(output);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].second, got[i]) << cases[i].first.data;
}

// Output is lower case with two digits even below 16, and empty input gives empty output.
TEST(DeviceIds, HexIsLowercaseTwoDigitsPerByte) {
  EXPECT_EQ(device::hex(std::vector<std::uint8_t>{0x00, 0x0a, 0xab, 0xff, 0x10}), "000aabff10");
  EXPECT_EQ(device::hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(device::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// 16 random bytes make 22 unpadded base64url characters (128 bits at 6 per character rounds up to
// 22), and 200 distinct tokens show that none repeats.
TEST(DeviceIds, RandomTokensAre22UrlSafeCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = device::random_token();
    ASSERT_EQ(t.size(), 22u) << t;
    auto raw = device::unb64url(t);
    ASSERT_TRUE(raw.has_value()) << t;
    EXPECT_EQ(raw->size(), 16u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kivo_assist
