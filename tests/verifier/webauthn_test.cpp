// Passkey assertions made by an independent authenticator (Python
// cryptography, tests/oracles/authenticator.py), each damaged in one place,
// must be refused by the step that owns that place, and a whole one must
// pass. Then the helpers on their own: field, frame_allowed, owner_key.
#include "verifier/webauthn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "support.hpp"

namespace kivo_assist::webauthn {
namespace {

const Origins test_origins{
    {OriginPair{"https://kivo.test", "kivo.test"}, OriginPair{"https://app.kivo.test", "kivo.test"}},
    {"https://kivo.test"},
};

// The text the controller's passkey signed over (its hash is the challenge).
const std::string grant =
    R"({"v":1,"connection_id":"00112233445566778899aabbccddeeff","nonce":"q3JtHkz0V1yHpl8n4S2bAw","view_only":false})";

// One assertion to make: what the authenticator is asked to do differently
// from a real one, and the answer expected ("" = accepted).
struct Case {
  // Shown by SCOPED_TRACE only; it is never sent to the authenticator.
  const char* name;
  const char* expect;
  // Sent as is. The braces mark where the authenticator puts its challenge, either plain, padded
  // or in the standard alphabet.
  std::string client_data{};  // empty: type, challenge, first origin, crossOrigin false
  // 0x05 sets both the present bit (0x01) and the verified bit (0x04). The cases with 0x04 and
  // 0x01 each drop one of them.
  int flags = 0x05;
  // 37 bytes is the shortest authenticator data WebAuthn defines: a 32-byte rp id hash, one flags
  // byte and a 4-byte counter. The 36-byte case is one short of it.
  int auth_len = 37;
  std::string rp_id = "kivo.test";
  // A name the authenticator script knows for how to write or damage the signature; "der" is the
  // well-formed one.
  std::string signature = "der";
  // When set, the challenge is the hash of this text instead of grant. The verifier still gets
  // grant, so any byte or blank of difference must fail.
  std::optional<std::string> challenge_of{};
  bool padded_client_data = false;
  // Names of members to leave out of the assertion object, for the "no ..." cases.
  std::vector<std::string> omit{};
  // Used only on the verifying side: false passes no key at all, and the authenticator is not
  // told.
  bool with_key = true;
};

const std::vector<Case> cases = {
    // Accepted.
    {.name = "plain", .expect = ""},
    {.name = "second origin, browser order, extra members", .expect = "",
     .client_data = R"({"challenge":"{challenge}","origin":"https://app.kivo.test","type":"webauthn.get","other_keys_can_be_added_here":"do not compare clientDataJSON against a template"})"},
    {.name = "cross-origin frame under the top origin", .expect = "",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://app.kivo.test","crossOrigin":true,"topOrigin":"https://kivo.test"})"},
    {.name = "escaped origin text", .expect = "",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https:\/\/kivo.test","crossOrigin":null})"},
    {.name = "more flags and extension bytes", .expect = "", .flags = 0x45, .auth_len = 120},
    {.name = "high s", .expect = "", .signature = "high_s"},
    // 1
    {.name = "padded client data", .expect = "client_data_not_json", .padded_client_data = true},
    {.name = "client data not JSON", .expect = "client_data_not_json", .client_data = "webauthn.get {challenge}"},
    {.name = "client data an array", .expect = "client_data_not_json",
     .client_data = R"(["webauthn.get","{challenge}","https://kivo.test"])"},
    {.name = "no client data", .expect = "client_data_not_json", .omit = {"client_data_json"}},
    // 2
    {.name = "type of another ceremony", .expect = "wrong_type",
     .client_data = R"({"type":"webauthn.create","challenge":"{challenge}","origin":"https://kivo.test"})"},
    {.name = "type with a trailing blank", .expect = "wrong_type",
     .client_data = R"({"type":"webauthn.get ","challenge":"{challenge}","origin":"https://kivo.test"})"},
    {.name = "no type", .expect = "wrong_type",
     .client_data = R"({"challenge":"{challenge}","origin":"https://kivo.test"})"},
    {.name = "type twice", .expect = "wrong_type",
     .client_data = R"({"type":"webauthn.get","type":"webauthn.get","challenge":"{challenge}","origin":"https://kivo.test"})"},
    // 3
    {.name = "foreign origin", .expect = "wrong_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://kivo.test.evil"})"},
    {.name = "origin with a trailing slash", .expect = "wrong_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://kivo.test/"})"},
    {.name = "plain http origin", .expect = "wrong_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"http://kivo.test"})"},
    {.name = "origin twice", .expect = "wrong_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://evil.test","origin":"https://kivo.test"})"},
    // 4
    {.name = "cross-origin without a top origin", .expect = "wrong_top_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://kivo.test","crossOrigin":true})"},
    {.name = "crossOrigin the string false", .expect = "wrong_top_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://kivo.test","crossOrigin":"false"})"},
    // 5
    {.name = "padded challenge", .expect = "wrong_challenge",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge_padded}","origin":"https://kivo.test"})"},
    {.name = "standard-alphabet challenge", .expect = "wrong_challenge",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge_std}","origin":"https://kivo.test"})"},
    {.name = "grant differing by one byte", .expect = "wrong_challenge",
     .challenge_of = R"({"v":1,"connection_id":"00112233445566778899aabbccddeeff","nonce":"q3JtHkz0V1yHpl8n4S2bAw","view_only":true })"},
    {.name = "grant differing by a blank", .expect = "wrong_challenge",
     .challenge_of = R"({"v":1, "connection_id":"00112233445566778899aabbccddeeff","nonce":"q3JtHkz0V1yHpl8n4S2bAw","view_only":false})"},
    {.name = "no challenge", .expect = "wrong_challenge",
     .client_data = R"({"type":"webauthn.get","origin":"https://kivo.test"})"},
    // 6
    {.name = "36 bytes of authenticator data", .expect = "short_authenticator_data", .auth_len = 36},
    {.name = "no authenticator data", .expect = "short_authenticator_data", .omit = {"authenticator_data"}},
    // 7
    {.name = "another relying party", .expect = "wrong_rp_id", .rp_id = "app.kivo.test"},
    // 8, 9
    {.name = "verified but not present", .expect = "user_not_present", .flags = 0x04},
    {.name = "present but not verified", .expect = "user_not_verified", .flags = 0x01},
    // 10
    {.name = "signature with a trailing byte", .expect = "signature_not_der", .signature = "trailing"},
    {.name = "non-minimal integer", .expect = "signature_not_der", .signature = "nonminimal"},
    {.name = "a third element in the sequence", .expect = "signature_not_der", .signature = "extra_inside"},
    {.name = "long-form length", .expect = "signature_not_der", .signature = "long_length"},
    {.name = "raw r and s", .expect = "signature_not_der", .signature = "raw"},
    {.name = "r zero", .expect = "signature_not_der", .signature = "r_zero"},
    {.name = "r equal to the group order", .expect = "signature_not_der", .signature = "r_is_order"},
    {.name = "no signature", .expect = "signature_not_der", .omit = {"signature"}},
    // 11
    {.name = "signed by another key", .expect = "bad_signature", .signature = "other_key"},
    {.name = "signed over other client data", .expect = "bad_signature", .signature = "other_data"},
    {.name = "no owner key", .expect = "bad_signature", .with_key = false},
    // The first failing step answers.
    {.name = "foreign origin and not present", .expect = "wrong_origin",
     .client_data = R"({"type":"webauthn.get","challenge":"{challenge}","origin":"https://evil.test"})",
     .flags = 0x00},
    {.name = "no owner key and a bad signature", .expect = "signature_not_der", .signature = "trailing",
     .with_key = false},
};

// Builds the JSON request for the authenticator: the grant, then one object per case in the cases
// order. client_data and challenge_of appear only when set; name, expect and with_key are never
// sent.
std::string request_text() {
  std::string out = "{\"grant\":";
  codec::write_string(out, grant);
  out += ",\"cases\":[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (i) out += ',';
    out += "{\"flags\":" + std::to_string(c.flags) + ",\"auth_len\":" + std::to_string(c.auth_len);
    out += ",\"rp_id\":";
    codec::write_string(out, c.rp_id);
    out += ",\"signature\":";
    codec::write_string(out, c.signature);
    if (!c.client_data.empty()) {
      out += ",\"client_data\":";
      codec::write_string(out, c.client_data);
    }
    if (c.challenge_of) {
      out += ",\"challenge_of\":";
      codec::write_string(out, *c.challenge_of);
    }
    // Always written, so the script gets an explicit false rather than a missing member.
    out += std::string(",\"padded_client_data\":") + (c.padded_client_data ? "true" : "false");
    out += ",\"omit\":[";
    for (std::size_t j = 0; j < c.omit.size(); ++j) {
      if (j) out += ',';
      codec::write_string(out, c.omit[j]);
    }
    // omit is always written, as [] when empty.
    out += "]}";
  }
  return out + "]}";
}

// The authenticator's answer, made once for the whole program.
const codec::Json& made() {
  // A function-local static, so the script runs once, on first use, however many tests read the
  // answer.
  static const codec::Json answer = [] {
    std::string output;
    // The request goes to authenticator.py on its standard input. Its output is printed with any
    // failure below.
    int status = testing::run_with_input(testing::python("authenticator.py"), request_text(), output);
    EXPECT_EQ(status, 0) << output;
    Result<codec::Json> parsed = codec::parse(output);
    EXPECT_TRUE(parsed.ok()) << output;
    // On a failed run or bad output the tests still go on, with an empty Json. Their later lookups
    // then find nothing and the ASSERTs fail there, not here.
    return parsed.ok() ? *parsed : codec::Json();
  }();
  return answer;
}

// Gives nullopt when the answer has no "keys" object or no such name, when the text is not
// unpadded base64url, or when owner_key refuses the bytes.
std::optional<PublicKey> key_named(std::string_view name) {
  const codec::Json* text = made().find("keys") ? made().find("keys")->find(name) : nullptr;
  if (text == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> der = device::unb64url(text->text());
  if (!der) return std::nullopt;
  return owner_key(*der);
}

TEST(VerifyAssertion, EachDamageIsRefusedByItsOwnStep) {
  const codec::Json* made_list = made().find("assertions");
  ASSERT_NE(made_list, nullptr);
  // The authenticator must answer every case, or the index pairing below would shift.
  ASSERT_EQ(made_list->items().size(), cases.size());
  std::optional<PublicKey> key = key_named("p256");
  ASSERT_TRUE(key.has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The same p256 key is used for every case unless the case asks for none.
    Result<void> r = verify_assertion(grant, made_list->items()[i], c.with_key ? key : std::nullopt, test_origins);
    // A success maps to "", so one comparison covers both accepted and refused cases.
    EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.expect);
  }
}

TEST(VerifyAssertion, AcceptedOnlyForTheOriginsAndGrantGiven) {
  const codec::Json& plain = made().find("assertions")->items().at(0);
  std::optional<PublicKey> key = key_named("p256");
  ASSERT_TRUE(verify_assertion(grant, plain, key, test_origins).ok());

  Origins other_rp = test_origins;
  // Only the rp id changes, so the origin step still passes and the rp id step is the one that
  // must answer.
  for (OriginPair& p : other_rp.pairs) p.rp_id = "other.test";
  EXPECT_EQ(verify_assertion(grant, plain, key, other_rp).error().text, "wrong_rp_id");
  Origins second_only{{test_origins.pairs[1]}, test_origins.top_origins};
  EXPECT_EQ(verify_assertion(grant, plain, key, second_only).error().text, "wrong_origin");
  // One extra newline changes the grant's hash, so the challenge no longer matches even though the
  // assertion itself is intact.
  EXPECT_EQ(verify_assertion(grant + "\n", plain, key, test_origins).error().text, "wrong_challenge");
  // The whole assertion wrapped in an array, so its client data cannot be found as an object
  // member.
  EXPECT_EQ(verify_assertion(grant, codec::Json::array({plain}), key, test_origins).error().text,
            "client_data_not_json");
}

TEST(Field, BytesOnlyFromOneUnpaddedUrlSafeString) {
  struct Row {
    const char* object;
    std::optional<std::vector<std::uint8_t>> want;
  };
  // Only a single "a" member holding unpadded URL-safe text yields bytes. For example, "-_8" is
  // 62, 63, 60 in six-bit groups: the bits 111110 111111 111100 give 0xFB 0xFF, and the last two
  // zero bits are dropped. Padding, the standard alphabet, a number, null, absence, a duplicate or
  // a non-object all give nullopt. An empty string gives empty bytes, not nullopt.
  const std::vector<Row> rows = {
      {R"({"a":"-_8"})", std::vector<std::uint8_t>{0xFB, 0xFF}},
      {R"({"b":1,"a":""})", std::vector<std::uint8_t>{}},
      {R"({"a":"-_8="})", std::nullopt},
      {R"({"a":"+/8"})", std::nullopt},
      {R"({"a":251})", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"({"b":"-_8"})", std::nullopt},
      {R"({"a":"-_8","a":"-_8"})", std::nullopt},
      {R"(["a","-_8"])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.object);
    Result<codec::Json> object = codec::parse(row.object);
    ASSERT_TRUE(object.ok());
    // field is handed the parsed value, so the array row tests the non-object path rather than a
    // parse failure.
    EXPECT_EQ(field(*object, "a"), row.want);
  }
}

TEST(FrameAllowed, OnlySameOriginOrUnderAnAcceptedTopOrigin) {
  struct Row {
    const char* client_data;
    bool allowed;
  };
  // A crossOrigin that is absent, null or false allows the frame whatever topOrigin says. True
  // needs one topOrigin that is among the accepted top origins. Any other crossOrigin type, and
  // any duplicated member, refuses it.
  const std::vector<Row> rows = {
      {R"({})", true},
      {R"({"crossOrigin":null})", true},
      {R"({"crossOrigin":false,"topOrigin":"https://evil.test"})", true},
      {R"({"topOrigin":"https://kivo.test","crossOrigin":true})", true},
      {R"({"crossOrigin":true})", false},
      {R"({"crossOrigin":true,"topOrigin":"https://app.kivo.test"})", false},
      {R"({"crossOrigin":true,"topOrigin":null})", false},
      {R"({"crossOrigin":true,"topOrigin":"https://kivo.test","topOrigin":"https://evil.test"})", false},
      {R"({"crossOrigin":"false"})", false},
      {R"({"crossOrigin":0})", false},
      {R"({"crossOrigin":[]})", false},
      {R"({"crossOrigin":{}})", false},
      {R"({"crossOrigin":false,"crossOrigin":true})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client_data);
    Result<codec::Json> object = codec::parse(row.client_data);
    ASSERT_TRUE(object.ok());
    // Only the top-origin list is passed; the origin pairs play no part here.
    EXPECT_EQ(frame_allowed(*object, test_origins.top_origins), row.allowed);
  }
}

TEST(OwnerKey, OnlyExactlyOneP256KeyOnTheCurve) {
  EXPECT_TRUE(key_named("p256").has_value());
  // Each of these names is made by the script as a damaged or other-curve key, and each must be
  // refused.
  for (const char* name : {"p256_trailing_byte", "p256_off_curve", "p256_truncated", "p256_infinity", "p384", "ed25519"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(key_named(name).has_value());
  }
  // Empty input must be refused, not read past.
  EXPECT_FALSE(owner_key({}).has_value());
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(owner_key(junk).has_value());
}

// One passkey, one text: other writings of the same key would give it a
// second owner fingerprint.
TEST(OwnerKey, OnlyTheDerFormWithAPlainPoint) {
  // The well-formed p256 key as the script wrote it, the base for every altered copy below.
  const std::vector<std::uint8_t> der = *device::unb64url(made().find("keys")->find("p256")->text());
  ASSERT_TRUE(owner_key(der).has_value());
  // The offsets used below assume this 91-byte layout, with the point's form byte at index 26.
  ASSERT_EQ(der.size(), 91u);
  ASSERT_EQ(der[26], 0x04);  // the point's form byte

  // The hybrid form: 6 or 7 by the parity of y (the one OpenSSL reads).
  std::vector<std::uint8_t> hybrid = der;
  // The last byte of der is the low byte of y. So this picks the hybrid form byte that matches y's
  // parity, the one a lenient reader would accept.
  hybrid[26] = static_cast<std::uint8_t>(0x06 | (der.back() & 1));
  EXPECT_FALSE(owner_key(hybrid).has_value());
  // Flips to the other hybrid byte, so both 0x06 and 0x07 are tried whatever y's parity.
  hybrid[26] ^= 1;
  EXPECT_FALSE(owner_key(hybrid).has_value());

  // The outer length in long form, and an inner one.
  std::vector<std::uint8_t> long_outer = {0x30, 0x81, 0x59};
  // 0x59 is 89, the length of der after its two-byte header (91 - 2). The content is unchanged;
  // only the length is written in long form.
  long_outer.insert(long_outer.end(), der.begin() + 2, der.end());
  EXPECT_FALSE(owner_key(long_outer).has_value());
  std::vector<std::uint8_t> long_inner(der.begin(), der.begin() + 2);
  // The inner header below grows from two bytes to three, so the outer short-form length goes up
  // by one to stay consistent.
  long_inner[1] += 1;
  long_inner.insert(long_inner.end(), {0x30, 0x81, 0x13});
  // der from index 4 skips the original two-byte inner header that 0x30 0x81 0x13 replaces; 0x13
  // is 19.
  long_inner.insert(long_inner.end(), der.begin() + 4, der.end());
  EXPECT_FALSE(owner_key(long_inner).has_value());
}

}  // namespace
}  // namespace kivo_assist::webauthn
