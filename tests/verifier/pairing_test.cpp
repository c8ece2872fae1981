// The pairing checks: which account ids are refused, how a label is kept,
// and which passkeys of a list become owners (tables of elements, each
// kept or skipped, and the 20-element window).
#include "verifier/pairing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "state/device.hpp"

namespace kivo_assist::pairing {
namespace {

// The origins handed to every check here; in the tables below a passkey is kept only when its
// rp_id is kivo.test, and one naming app.kivo.test is skipped even though that host appears as an
// origin.
const webauthn::Origins test_origins{
    {webauthn::OriginPair{"https://kivo.test", "kivo.test"}, webauthn::OriginPair{"https://app.kivo.test", "kivo.test"}},
    {"https://kivo.test"},
};

// Makes a fresh EC key on the named curve and returns its DER SubjectPublicKeyInfo; with a null
// output pointer i2d_PUBKEY allocates the buffer, so it is copied out before being freed with
// OPENSSL_free.
std::vector<std::uint8_t> spki_of(const char* curve) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// One key shared by every passkey built below; its unpadded base64url text is the accepted form,
// since the row with the padded base64 of the same bytes is refused.
const std::vector<std::uint8_t> p256 = spki_of("P-256");
const std::string p256_text = device::b64url(p256);

// Quotes and escapes the text as a JSON string literal, so the result can be spliced straight into
// hand-built JSON.
std::string json_text(std::string_view text) {
  std::string out;
  codec::write_string(out, text);
  return out;
}

// One passkey element; each argument is the member's JSON text (or absent
// when empty).
std::string passkey(const std::string& credential_id, const std::string& rp_id = json_text("kivo.test"),
                    const std::string& alg = "-7", const std::string& public_key = json_text(p256_text)) {
  std::string out = "{";
  // An empty value leaves the member out entirely; the comma goes in only once something follows
  // the opening brace, so passkey("") yields an element with no credential_id at all.
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (out.size() > 1) out += ',';
    out += json_text(name) + ':' + value;
  };
  add("credential_id", credential_id);
  add("rp_id", rp_id);
  add("alg", alg);
  add("public_key", public_key);
  return out + "}";
}

// A parse failure is recorded against the test along with the offending text, and an empty Json is
// returned so that the remaining rows still run.
codec::Json json(const std::string& text) {
  Result<codec::Json> parsed = codec::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : codec::Json();
}

// Credential ids in result order, so that both the skipped elements and the order of the kept ones
// can be compared.
std::vector<std::string> ids_of(const std::vector<store::Owner>& owners) {
  std::vector<std::string> ids;
  for (const store::Owner& o : owners) ids.push_back(o.credential_id);
  return ids;
}

TEST(OwnersFrom, KeepsOnlyPasskeysThisMacCanVerify) {
  struct Row {
    const char* name;
    std::string element;
    bool kept;
  };
  // The length boundary: an id of exactly 1024 characters is kept and one of 1025 is not.
  const std::string long_id(1024, 'A');
  const std::vector<Row> rows = {
      {"plain", passkey(json_text("cred-1_OK")), true},
      {"1,024-character id", passkey(json_text(long_id)), true},
      {"1,025-character id", passkey(json_text(long_id + "B")), false},
      {"empty id", passkey(json_text("")), false},
      {"id with a plus sign", passkey(json_text("ab+c")), false},
      {"id with a slash", passkey(json_text("ab/c")), false},
      {"id with an equals sign", passkey(json_text("abc=")), false},
      {"numeric id", passkey("12"), false},
      {"no id", passkey(""), false},
      {"other relying party", passkey(json_text("other-rp"), json_text("app.kivo.test")), false},
      {"RSA alg", passkey(json_text("rsa"), json_text("kivo.test"), "-257"), false},
      {"alg as text", passkey(json_text("alg-text"), json_text("kivo.test"), json_text("-7")), false},
      {"alg as a fraction", passkey(json_text("alg-frac"), json_text("kivo.test"), "-7.0"), false},
      {"no alg", passkey(json_text("no-alg"), json_text("kivo.test"), ""), false},
      {"padded key", passkey(json_text("padded"), json_text("kivo.test"), "-7", json_text(device::b64(p256))), false},
      {"P-384 key", passkey(json_text("p384"), json_text("kivo.test"), "-7", json_text(device::b64url(spki_of("P-384")))),
       false},
      {"no key", passkey(json_text("no-key"), json_text("kivo.test"), "-7", ""), false},
      {"id twice", R"({"credential_id":"a","credential_id":"b","rp_id":"kivo.test","alg":-7,"public_key":")" +
                       p256_text + "\"}",
       false},
      {"not an object", json_text("cred-1"), false},
      {"same id again, still kept", passkey(json_text("cred-1_OK")), true},
  };
  // The whole table has to fit inside the window, or the last rows would be dropped for their
  // position rather than for their content.
  ASSERT_LE(rows.size(), max_passkeys);
  std::string list = "[";
  std::vector<std::string> want;
  for (const Row& row : rows) {
    if (list.size() > 1) list += ',';
    list += row.element;
    // The expected ids are read back from each kept element, so the two "cred-1_OK" rows give two
    // entries: a repeated id is not merged.
    if (row.kept) want.push_back(codec::parse(row.element)->find("credential_id")->text());
  }
  // All rows in one list: the unusable elements are skipped one by one and never make the whole
  // list fail, and the kept owners keep list order.
  std::optional<std::vector<store::Owner>> owners = owners_from(json(list + "]"), "uid-1", "Dana", test_origins);
  ASSERT_TRUE(owners.has_value());
  EXPECT_EQ(ids_of(*owners), want);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row on its own must still yield a value, as the input is a list, holding one owner or
    // none.
    std::optional<std::vector<store::Owner>> one = owners_from(json("[" + row.element + "]"), "u", "l", test_origins);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->size(), row.kept ? 1u : 0u);
  }
}

TEST(OwnersFrom, FillsEveryFieldOfTheOwner) {
  std::optional<std::vector<store::Owner>> owners =
      owners_from(json("[" + passkey(json_text("cred")) + "]"), "uid-7", "Dana\tCohen", test_origins);
  ASSERT_TRUE(owners.has_value());
  ASSERT_EQ(owners->size(), 1u);
  // The label comes back with its tab removed ("Dana\tCohen" becomes "DanaCohen"), and the
  // fingerprint is taken from the raw key bytes, not from the text.
  store::Owner want{"cred", p256_text, device::owner_fingerprint_of(p256), "uid-7", "DanaCohen", "kivo.test"};
  EXPECT_EQ((*owners)[0], want);
}

TEST(OwnersFrom, ReadsOnlyTheFirstTwentyElements) {
  // Passkeys named k0, k1 and so on, with an RSA one (alg -257) at bad_index; 99 places none in
  // any list here.
  auto list_of = [](std::size_t count, std::size_t bad_index) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) list += ',';
      list += i == bad_index ? passkey(json_text("bad"), json_text("kivo.test"), "-257") : passkey(json_text("k" + std::to_string(i)));
    }
    return json(list + "]");
  };
  struct Row {
    std::size_t count, bad_index, owners;
  };
  // 25 good gives 20; a bad element at index 2 of 25 gives 19, since elements past the twentieth
  // are never read to fill its place; 21 with the bad one at index 19 gives 19; an empty list
  // gives an empty vector, not nothing.
  for (const Row& row : std::vector<Row>{{25, 99, 20}, {25, 2, 19}, {20, 99, 20}, {21, 19, 19}, {0, 99, 0}}) {
    SCOPED_TRACE(std::to_string(row.count) + " passkeys, bad at " + std::to_string(row.bad_index));
    std::optional<std::vector<store::Owner>> owners = owners_from(list_of(row.count, row.bad_index), "u", "l", test_origins);
    ASSERT_TRUE(owners.has_value());
    EXPECT_EQ(owners->size(), row.owners);
    if (!owners->empty()) {
      EXPECT_EQ(owners->front().credential_id, "k0");
    }
  }
  // An object, null, or a string that merely reads "[]" is not a list, and yields no value at all.
  for (const char* not_a_list : {R"({"0":1})", "null", R"("[]")"}) {
    EXPECT_FALSE(owners_from(json(not_a_list), "u", "l", test_origins).has_value()) << not_a_list;
  }
}

TEST(CheckFinished, RefusesAccountIdsThatAreNotShortPrintableAscii) {
  struct Row {
    std::string pairing;
    bool ok;
  };
  // 128 characters is the most allowed; '!' and '~' are the ends of the accepted range, while
  // space, DEL, tab, non-ASCII text, a non-string, a missing uid, a repeated uid and a top-level
  // array are each refused.
  const std::vector<Row> rows = {
      {R"({"uid":"u-1"})", true},
      {R"({"uid":")" + std::string(128, '~') + "\"}", true},
      {R"({"uid":"!"})", true},
      {R"({"uid":")" + std::string(129, 'a') + "\"}", false},
      {R"({"uid":""})", false},
      {R"({"uid":"a b"})", false},
      {R"({"uid":"a\u007f"})", false},
      {R"({"uid":"a\tb"})", false},
      {R"({"uid":"d\u00e9j\u00e0"})", false},
      {R"({"uid":42})", false},
      {R"({"uid":null})", false},
      {R"({"account_label":"Dana"})", false},
      {R"({"uid":"u-1","uid":"u-2"})", false},
      {R"(["uid","u-1"])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pairing);
    Result<VerifiedPair> pair = check_finished(json(row.pairing), test_origins);
    EXPECT_EQ(pair.ok(), row.ok);
    if (!pair.ok()) {
      EXPECT_EQ(pair.error().text, "wrong_pairing");
    }
  }
}

TEST(CheckFinished, KeepsTheAccountWithWhateverPasskeysAreUsable) {
  // After the tab is dropped 149 characters remain, and the kept label is cut to 120 (60 x then 60
  // y), so dropping comes before cutting: cutting first would leave only 119.
  std::string label = std::string(60, 'x') + "\t" + std::string(89, 'y');  // 150 characters
  // The RSA passkey is skipped and "good" kept, the unknown "extra" member is ignored, and members
  // may appear in any order.
  std::string text = R"({"passkeys":[)" + passkey(json_text("rsa"), json_text("kivo.test"), "-257") + "," + passkey(json_text("good")) +
                     R"(],"extra":{"ignored":true},"uid":"acct-9","account_label":)" + json_text(label) + "}";
  Result<VerifiedPair> pair = check_finished(json(text), test_origins);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->uid, "acct-9");
  std::string cleaned = std::string(60, 'x') + std::string(60, 'y');
  EXPECT_EQ(pair->account_label, cleaned);
  EXPECT_EQ(pair->account_fingerprint, device::account_fingerprint_of("acct-9"));
  ASSERT_EQ(ids_of(pair->owners), std::vector<std::string>{"good"});
  EXPECT_EQ(pair->owners[0].uid, "acct-9");
  EXPECT_EQ(pair->owners[0].account_label, cleaned);

  // A missing or non-list passkeys member and a non-string label do not refuse the pairing: it
  // goes through with no owners and an empty label.
  for (const char* without : {R"({"uid":"acct-9"})", R"({"uid":"acct-9","passkeys":{"a":1},"account_label":7})",
                              R"({"uid":"acct-9","passkeys":null})"}) {
    SCOPED_TRACE(without);
    Result<VerifiedPair> bare = check_finished(json(without), test_origins);
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->owners.empty());
    EXPECT_EQ(bare->account_label, "");
  }
}

}  // namespace
}  // namespace kivo_assist::pairing
