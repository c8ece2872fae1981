/*
 * Tests the attended-session verifier against fixed cases and against an external model. The
 * checks cover display names, lower-casing, look-alike skeletons, controller keys, account ids,
 * whole grants checked against a ring and a nonce book, and the Mac's own admission rules. Corpus
 * is seeded, so the same random names and pairs are built on every run. They are sent hex-encoded
 * to a Python model, whose line-by-line answers must match ours exactly. GrantCheck issues this
 * ring's attended nonce before each test, and token() reduces each check_grant result to "ok" or
 * its error text.
 */
#include "verifier/attended.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "state/device.hpp"
#include "verifier/nonces.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using attended::alike;
using attended::clean_name;
using attended::skeleton;

// ---------------------------------------------------------------------------
// Display names.

TEST(CleanName, JudgesNamesAsPeopleWriteThem) {
  // Each case pairs a name with whether clean_name must accept it.
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"Dana Levi", true},
      {"J. R.", true},
      {"דנה לוי", true},
      {"O'Neil", true},
      {"Itamar", true},            // "it" inside a longer word
      {"Анна-Мария", true},
      {"Ελένη Παπαδοπούλου", true},
      {"محمد علي", true},
      {"Zoë O’Brien", true},       // U+2019 as apostrophe
      {"ג׳ורג׳ו", true},           // geresh inside the name
      {"Jo", true},
      {"Dana  Levi", false},       // two spaces in a row
      {"Dana2", false},
      {"IT Desk", false},
      {"İT Desk", false},          // capital I with dot above is still "it"
      {"Kİvo Fan", false},
      {"The Support-Team", false},
      {"J", false},
      {"Dаna", false},             // Cyrillic small a among Latin letters
      {"דנה Levi", false},
      {" Dana", false},            // must start with a letter
      {"Dana ", false},            // must end with a letter or a full stop
      {"Dana'", false},
      {".Dana", false},
      {"Dana_Levi", false},
      {"Dana\tLevi", false},
      {"צוות תמיכה", false},       // a reserved Hebrew word
      {"תמיכהלי", true},           // inside a longer word it does not count
      {"Mr.Admin", false},         // cut at the full stop
      {"APPLE Fan", false},        // lower-cased before comparing
      {"Kivo’s Friend", false},    // cut at U+2019
      {"Helpdesker", true},
      {"ÀÉÎ", true},
      {"a×b", false},              // U+00D7 lies between two Latin ranges
      {"Ωmega", false},            // Greek first letter, Latin after it
  };
  // An accepted name must come back byte for byte, so clean_name only judges a name and never
  // rewrites it.
  for (const Case& c : cases) {
    const auto got = clean_name(c.name);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.name);
    }
  }
}

// The limit is 40 characters, not 40 bytes: 40 two-byte Hebrew letters (80 bytes) pass and 41
// fail, the same as 40 against 41 ASCII letters.
TEST(CleanName, CountsCharactersNotBytes) {
  std::string hebrew40;
  for (int i = 0; i < 40; ++i) hebrew40 += "ש";  // two bytes each
  EXPECT_TRUE(clean_name(hebrew40));
  EXPECT_FALSE(clean_name(hebrew40 + "ש"));
  EXPECT_TRUE(clean_name(std::string(40, 'a')));
  EXPECT_FALSE(clean_name(std::string(41, 'a')));
  // A single character is refused, as "J" is in the cases above.
  EXPECT_FALSE(clean_name("ש"));
}

// Each input holds a byte sequence that is not valid UTF-8 somewhere in it. All three functions
// must refuse the whole text rather than work on the readable part.
TEST(CleanName, RefusesTextThatIsNotUtf8) {
  for (const char* bad : {"Dana\xC3", "Dana\xC3\x28", "D\xC1\x81na", "Dan\xED\xA0\x80", "Dana\xF4\x90\x80\x80",
                          "Da\x80na", "Dana\xFF", "Dana\xE0\x80\xA1"}) {
    // PrintToString shows the raw bytes escaped, so a failure message stays readable.
    EXPECT_FALSE(clean_name(bad)) << ::testing::PrintToString(std::string(bad));
    EXPECT_FALSE(skeleton(bad));
    // Even a text compared with itself is not alike when it is broken, so invalid input outranks
    // identity.
    EXPECT_FALSE(alike(bad, bad));
  }
}

// Capital sigma lowers to the final form only at the end of a word. In "ΣΑΣ" the first Σ becomes σ
// and the last becomes ς, and in "ΟΔΟΣ ΟΔΟΣ" each word ends with ς.
TEST(Lowercase, UsesTheFullMappingWithFinalSigma) {
  EXPECT_EQ(attended::lowercase("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");
  EXPECT_EQ(attended::lowercase("ΣΑΣ"), "σας");
  // Capital I with dot above compares as a plain "i" (the full mapping would
  // add a combining dot that hides reserved words and look-alikes).
  EXPECT_EQ(attended::lowercase("İSTANBUL"), "istanbul");
  EXPECT_EQ(attended::lowercase("ÀNNA"), "ànna");
  // Broken UTF-8 gives no value at all, while the empty text gives an empty string, so the two
  // outcomes stay distinct.
  EXPECT_FALSE(attended::lowercase("A\xC3"));
  EXPECT_EQ(attended::lowercase(""), std::optional<std::string>(""));
}

// Each pair is judged in both orders, so alike must be symmetric.
TEST(Alike, CatchesTheClassicLookAlikes) {
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  };
  const Case cases[] = {
      {"Rnike", "Mike", true},     // "m" read as "rn"
      {"Ivan", "lvan", true},      // capital I and small l
      {"\xD0\x9C" "ark", "Mark", true},  // Cyrillic capital EM
      {"ANNA", "anna", true},
      {"Dana", "Dana", true},
      {"Dana", "Dina", false},
      {"Dana", "Dana ", false},
      {"ג׳ורג׳", "ג'ורג'", true},   // geresh and apostrophe
      {"O’Neil", "O'Neil", true},
      {"Σοφία", "Σοφια", false},
      {"ΟΔΟΣ", "οδος", true},      // final sigma on both sides
      {"ΟΔΟΣ", "οδοσ", false},
      {"Dİana", "Diana", true},    // capital I with dot above
      {"", "", true},              // the empty text lowers to itself
      {"", "Dana", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alike(c.a, c.b), c.alike) << c.a << " / " << c.b;
    EXPECT_EQ(alike(c.b, c.a), c.alike) << c.b << " / " << c.a;
  }
}

// A single pass maps each character: "m" becomes "rn", and the "rn" it produces is not mapped
// again. I, |, 1 and l all become l, Greek and Cyrillic capital A become Latin A, and Hebrew
// letters stay as they are.
TEST(Skeleton, MapsEachCharacterOnce) {
  EXPECT_EQ(skeleton("mama"), "rnarna");
  EXPECT_EQ(skeleton("I|1l"), "llll");
  EXPECT_EQ(skeleton("\xCE\x91\xD0\x90"), "AA");  // Greek and Cyrillic capital A
  EXPECT_EQ(skeleton("אבג"), "אבג");
  EXPECT_EQ(skeleton(""), "");
}

// ---------------------------------------------------------------------------
// The independent model: names and pairs drawn from every script's ranges and
// their edges, confusables, reserved words inside longer words, final sigma,
// geresh and U+2019, and broken UTF-8.

std::string utf8(char32_t cp) {
  // Encodes one code point as UTF-8 through the same codec the production code uses.
  std::string out;
  codec::append_utf8(out, cp);
  return out;
}

// Copies a view into an owned string, so groups_ can be built from literals.
std::u32string u32(std::u32string_view s) { return std::u32string(s); }

// Builds the random test corpus from one seeded std::mt19937, so a given seed always yields the
// same names and pairs and any failure can be reproduced.
class Corpus {
 public:
  explicit Corpus(unsigned seed) : rng_(seed) {}

  // Each name draws its letters from one script pool. Its length is 1 to 43 steps (pick(43) yields
  // 0 to 42), so some names go past the 40-character limit. A reserved word adds several
  // characters in a single step.
  std::string name() {
    const auto& pool = scripts_[pick(scripts_.size())];
    const std::size_t length = 1 + pick(43);
    // Half the names keep to letters and punctuation, so that many pass.
    const bool tidy = pick(2) == 0;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      // Tidy names roll 0 to 73: letters for 0 to 61 and punctuation for 62 to 73. Other names
      // roll 0 to 99, which also reaches edges (6 in 100), confusables (6), specials (4), reserved
      // words (6), broken bytes (1) and letters from a random, possibly different script (3).
      const unsigned roll = static_cast<unsigned>(pick(tidy ? 74 : 100));
      if (roll < 62) {
        out += utf8(from_ranges(pool));
      } else if (roll < 74) {
        out += utf8(punctuation_[pick(punctuation_.size())]);
      } else if (roll < 80) {
        out += utf8(edges_[pick(edges_.size())]);
      } else if (roll < 86) {
        out += utf8(confusable());
      } else if (roll < 90) {
        out += utf8(specials_[pick(specials_.size())]);
      } else if (roll < 96) {
        out += reserved_[pick(reserved_.size())];
      } else if (roll < 97) {
        out += broken_[pick(broken_.size())];
      } else {
        out += utf8(from_ranges(scripts_[pick(scripts_.size())]));
      }
    }
    return out;
  }

  // Two texts made to look alike or nearly so.
  std::pair<std::string, std::string> pair() {
    std::string a, b;
    const std::size_t length = 1 + pick(8);
    for (std::size_t i = 0; i < length; ++i) {
      const auto& group = groups_[pick(groups_.size())];
      a += utf8(group[pick(group.size())]);
      b += utf8(group[pick(group.size())]);
    }
    if (pick(8) == 0) b += utf8(U'a' + static_cast<char32_t>(pick(26)));
    if (pick(16) == 0) b += broken_[pick(broken_.size())];
    return {a, b};
  }

 private:
  // Returns a uniform value in 0 to n-1. n must be at least 1, and every caller passes the size of
  // a non-empty container.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Picks a range first and then a point within it, both ends included. A one-point range is
  // therefore drawn as often as a wide one, which puts extra weight on the sparse parts of a
  // script.
  char32_t from_ranges(const std::vector<std::pair<char32_t, char32_t>>& ranges) {
    const auto& r = ranges[pick(ranges.size())];
    return r.first + static_cast<char32_t>(pick(r.second - r.first + 1));
  }

  char32_t confusable() {
    const auto& group = groups_[pick(groups_.size())];
    return group[pick(group.size())];
  }

  std::mt19937 rng_;
  // Each inner list holds one script's inclusive code-point ranges. A name uses only one list,
  // except for the rare cross-script roll.
  const std::vector<std::vector<std::pair<char32_t, char32_t>>> scripts_{
      {{U'A', U'Z'}, {U'a', U'z'}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x24F}, {0x1E00, 0x1EFF}},
      {{0x5D0, 0x5EA}, {0x5EF, 0x5F2}},
      {{0x400, 0x481}, {0x48A, 0x52F}},
      {{0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1}, {0x3A3, 0x3CE}},
      {{0x621, 0x63A}, {0x641, 0x64A}, {0x671, 0x6D3}},
  };
  // Just outside or at the edge of a range.
  const std::vector<char32_t> edges_{0x40,  0x5B,  0x60,  0x7B,  0xBF,  0xD7,  0xF7,  0x250,  0x1DFF, 0x1F00,
                                     0x5CF, 0x5EB, 0x5EE, 0x5F3, 0x5F4, 0x3FF, 0x482, 0x489,  0x530,  0x385,
                                     0x387, 0x38B, 0x38D, 0x3A2, 0x3CF, 0x620, 0x63B, 0x640,  0x64B,  0x670,
                                     0x6D4, 0x5D0, 0x5EA, 0x400, 0x52F, 0x621, 0x6D3, 0x1E00, 0x1EFF, 0x24F};
  // The space is listed twice so that it comes up more often. '_', '2' and tab are included
  // because clean_name refuses them, as the cases above show.
  const std::vector<char32_t> punctuation_{U' ', U' ', U'\'', U'-', U'.', 0x05F3, 0x2019, U'_', U'2', U'\t'};
  // Characters whose lower case is special: final sigma, growth, no change.
  const std::vector<char32_t> specials_{0x3A3, 0x3C2, 0x130, 0x1E9E, 0x149, 0x1F0, 0x390, 0x3B0, 0x212A, 0x131};
  const std::vector<std::string> reserved_{
      "apple", "Microsoft", "GOOGLE", "kivo",    "Support", "help",   "HelpDesk", "bank", "Security", "police",
      "ADMIN", "it",        "It",     "iT",      "tech",    "Service", "official", "Verified",
      "אפל",   "מיקרוסופט", "גוגל",   "קיבו",    "תמיכה",   "מוקד",   "בנק",      "אבטחה", "משטרה", "מנהל",
      "מחשוב", "טכנאי",     "שירות",  "רשמי",    "מאומת",   "İt",     "Kİvo"};
  // Invalid UTF-8 byte runs, appended raw. Any name holding one must be refused and have no
  // skeleton.
  const std::vector<std::string> broken_{"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"};
  // Characters that look alike, grouped; each group also holds letters that
  // only nearly match so that both answers occur.
  const std::vector<std::u32string> groups_{
      u32(U"AΑАaαа"), u32(U"BΒВb"), u32(U"CϹСcϲс"), u32(U"EΕЕeе"), u32(U"HΗНhһ"), u32(U"JЈjј"),
      u32(U"KΚКkκк"), u32(U"MΜМmм"), u32(U"NΝnν"), u32(U"OΟОoοо0"), u32(U"PΡРpρр"), u32(U"SЅsѕ"),
      u32(U"TΤТtτ"), u32(U"XΧХxχх"), u32(U"YΥҮyυу"), u32(U"ZΖzζ"), u32(U"dԁ"), u32(U"iιіIΙІ1|lӀӏ"),
      u32(U"qԛ"), u32(U"wԝ"), u32(U"uυv"), u32(U"rn"), u32(U"ΣσςΟΔ"), u32(U"׳'’`"), u32(U"İi")};
};

// Writes two lower-case hex digits per byte, high nibble first, so byte 0xA3 becomes "a3". The
// line protocol can then carry spaces, newlines and broken UTF-8 unharmed.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Sends 20000 names as "N <hex>" lines and 20000 pairs as "P <hex> <hex>" lines. Our answers are
// "N <0|1> <skeleton hex or ->" and "P <0|1>", and the model must give the same lines in the same
// order.
TEST(SupporterNamesModel, AgreesWithTheIndependentModelOnAGeneratedCorpus) {
  Corpus corpus(20261212);
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 20000; ++i) names.push_back(corpus.name());
  for (int i = 0; i < 20000; ++i) pairs.push_back(corpus.pair());

  std::string input, ours;
  std::size_t accepted = 0, looked_alike = 0;
  for (const auto& n : names) {
    input += "N " + hex(n) + "\n";
    const bool ok = clean_name(n).has_value();
    accepted += ok;
    const auto sk = skeleton(n);
    // "-" marks a name with no skeleton, so refused broken text and a valid skeleton stay
    // distinguishable.
    ours += std::string("N ") + (ok ? "1" : "0") + " " + (sk ? hex(*sk) : "-") + "\n";
  }
  for (const auto& [a, b] : pairs) {
    input += "P " + hex(a) + " " + hex(b) + "\n";
    const bool same = alike(a, b);
    looked_alike += same;
    ours += std::string("P ") + (same ? "1" : "0") + "\n";
  }
  // The corpus reaches both answers often enough to mean something.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(looked_alike, 1000u);
  // The upper bound makes sure that not nearly every pair comes out alike.
  EXPECT_LT(looked_alike, 19000u);

  std::string theirs;
  // The model script must exit with status 0, and its whole output is collected in theirs.
  ASSERT_EQ(testing::run_with_input(testing::python("supporter_names.py"), input, theirs), 0);
  std::istringstream our_lines(ours), their_lines(theirs), in_lines(input);
  std::string mine, model, asked;
  int disagreements = 0;
  // Walks the input line by line and counts every disagreement, but reports only the first 10 in
  // detail so the log stays short.
  while (std::getline(in_lines, asked)) {
    std::getline(our_lines, mine);
    ASSERT_TRUE(std::getline(their_lines, model)) << "model answered too few lines";
    if (mine != model && ++disagreements <= 10) ADD_FAILURE() << asked << "\n ours:  " << mine << "\n model: " << model;
  }
  EXPECT_EQ(disagreements, 0);
}

// ---------------------------------------------------------------------------
// Keys and account ids.

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The P-256 base point, and the same x with the other valid y.
const std::string kPointG =
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kPointMinusG =
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";

// Encodes a hex point as base64url text, the form the grant carries.
std::string key_text(const std::string& hex_point) { return device::b64url(from_hex(hex_point)); }

// Builds a JSON object with one member, so controller_key can be fed any single value.
codec::Json object_with(std::string_view member, codec::Json value) {
  return codec::Json::object({{std::string(member), std::move(value)}});
}

// Only a 65-byte uncompressed point on the curve is accepted. The base point and its negation
// share x and differ only in y, and both pass. Compressed and hybrid prefixes, a wrong length,
// added padding, the standard base64 alphabet and a non-string value are all refused.
TEST(ControllerKey, TakesOnlyAnUncompressedPointOnTheCurve) {
  std::string off_curve = kPointG;
  // Changing the last hex digit alters only y's final byte, which leaves the point off the curve.
  off_curve.back() = '6';
  struct Case {
    const char* what;
    codec::Json value;
    const std::string* point;  // the key read, or none
  };
  const Case cases[] = {
      {"base point", codec::Json::string(key_text(kPointG)), &kPointG},
      {"its negation", codec::Json::string(key_text(kPointMinusG)), &kPointMinusG},
      {"off the curve", codec::Json::string(key_text(off_curve)), nullptr},
      {"compressed", codec::Json::string(key_text("03" + kPointG.substr(2, 64))), nullptr},
      {"hybrid prefix", codec::Json::string(key_text("06" + kPointG.substr(2))), nullptr},
      {"one byte short", codec::Json::string(key_text(kPointG.substr(0, 128))), nullptr},
      {"one byte long", codec::Json::string(key_text(kPointG + "00")), nullptr},
      {"padded", codec::Json::string(key_text(kPointG) + "="), nullptr},
      {"standard alphabet", codec::Json::string(device::b64(from_hex(kPointG))), nullptr},
      {"not a string", codec::Json::from_u64(4), nullptr},
  };
  for (const Case& c : cases) {
    const auto key = attended::controller_key(object_with("controller_ecdh_pub", c.value));
    ASSERT_EQ(key.has_value(), c.point != nullptr) << c.what;
    if (key) {
      // The key returned is the full 65 bytes, including the leading 0x04.
      EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), from_hex(*c.point)) << c.what;
    }
  }
  // A missing member gives no key.
  EXPECT_FALSE(attended::controller_key(codec::Json::object({})));
}

// An id must be 1 to 128 bytes of visible ASCII. Space, DEL, non-ASCII bytes and non-string values
// are all refused.
TEST(PrintableUid, OneTo128VisibleAsciiBytes) {
  struct Case {
    codec::Json value;
    bool valid;
  };
  const Case cases[] = {
      {codec::Json::string("a"), true},
      {codec::Json::string(std::string(128, '~')), true},
      {codec::Json::string("!user@example"), true},
      {codec::Json::string(""), false},
      {codec::Json::string(std::string(129, 'a')), false},
      {codec::Json::string("a b"), false},
      {codec::Json::string("a\x7F"), false},
      {codec::Json::string("caf\xC3\xA9"), false},
      {codec::Json::from_u64(7), false},
      {codec::Json::null(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attended::printable_uid(c.value).has_value(), c.valid) << c.value.text();
  }
}

// ---------------------------------------------------------------------------
// Grant checks.

constexpr std::uint64_t kIssued = 5'000'000;
const std::string kNonce = "n0nce-of-the-ring-123";
// The fields are, in order, the nonce, the room, the device id and the owner's uid, which the
// grant members below copy.
const attended::RingFacts kRing{kNonce, "assist-room-0123456789abcdef0123456789abcdef",
                                "00112233445566778899aabbccddeeff", "owner-account"};

// A grant as members of raw JSON text, so that a case can replace or drop
// any one of them with any value.
struct GrantText {
  // The default members form a grant that passes. Each value is raw JSON text, so a case can put
  // in a value of the wrong type.
  std::vector<std::pair<std::string, std::string>> members{
      {"v", "2"},
      {"kind", "\"attended\""},
      {"nonce", "\"" + kNonce + "\""},
      {"device_id", "\"" + kRing.device_id + "\""},
      {"scope", "\"device\""},
      {"granted_to", "\"supporter-7\""},
      {"view_only", "false"},
      {"room", "\"" + kRing.room + "\""},
      {"controller_ecdh_pub", "\"" + key_text(kPointG) + "\""},
      {"supporter_name", "\"Dana Levi\""},
  };
  // Replaces the first member with this name, or appends a new one. A raw value such as `true,
  // "view_only":false` can slip a duplicate member into the text.
  GrantText& set(const std::string& name, const std::string& raw) {
    for (auto& m : members) {
      if (m.first == name) {
        m.second = raw;
        return *this;
      }
    }
    members.emplace_back(name, raw);
    return *this;
  }
  // Removes every member with this name.
  GrantText& drop(const std::string& name) {
    std::erase_if(members, [&](const auto& m) { return m.first == name; });
    return *this;
  }
  // Joins members with commas and no spaces. A comma goes in only once out holds more than the
  // opening brace.
  std::string text() const {
    std::string out = "{";
    for (const auto& [name, raw] : members) out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":" + raw);
    return out + "}";
  }
};

class GrantCheck : public ::testing::Test {
 protected:
  // Each test starts with kNonce issued as an attended nonce at kIssued.
  GrantCheck() { book.issue_attended(kNonce, kIssued); }

  // The default time falls inside the nonce's lifetime, and the default assertion is null, the
  // only value that passes.
  std::string token(const std::string& text, std::uint64_t now = kIssued + 1000,
                    const codec::Json& assertion = codec::Json::null()) {
    const auto r = attended::check_grant(text, assertion, kRing, book, now, supporters);
    return r.ok() ? "ok" : r.error().text;
  }

  nonces::NonceBook book;
  std::vector<store::Supporter> supporters;
};

// The first check runs at kIssued + 60'000, the last accepted instant. Only another account is
// remembered, so known is false. The same nonce is then accepted again, so check_grant alone does
// not spend it.
TEST_F(GrantCheck, AcceptsAWellFormedFreshGrant) {
  supporters.push_back({"someone-else", "Other", "Other", 1, std::nullopt, 0});
  const auto r = attended::check_grant(GrantText().set("view_only", "true").text(), codec::Json::null(), kRing,
                                       book, kIssued + 60'000, supporters);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->granted_to, "supporter-7");
  EXPECT_EQ(r->name, "Dana Levi");
  EXPECT_TRUE(r->view_only);
  EXPECT_FALSE(r->known);
  const auto g = from_hex(kPointG);
  EXPECT_TRUE(std::equal(g.begin(), g.end(), r->controller_key.begin()));

  // Remembering supporter-7 turns known true. view_only follows the grant's member, false by
  // default.
  supporters.push_back({"supporter-7", "Dana Levi", "Dana", 1, std::nullopt, 0});
  const auto again = attended::check_grant(GrantText().text(), codec::Json::null(), kRing, book, kIssued, supporters);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->known);
  EXPECT_FALSE(again->view_only);
}

// Each case breaks one member, and the token names the first step that fails. Parsing and
// duplicates come first, then the nonce, then the presence of kind, then the other grant members,
// then the name. Presence of assertion, granted_by or supporter_pub fails whatever its value. v
// must be exactly the integer 2. device_id is compared case-sensitively.
TEST_F(GrantCheck, EachMalformedMemberFailsItsOwnStep) {
  struct Case {
    const char* what;
    std::string text;
    const char* token;
  };
  const std::string owner = "\"" + kRing.owner_uid + "\"";
  const Case cases[] = {
      {"an array", "[" + GrantText().text() + "]", "grant_not_json"},
      {"cut short", "{\"v\":2", "grant_not_json"},
      {"no kind", GrantText().drop("kind").text(), "wrong_kind"},
      {"kind null", GrantText().set("kind", "null").text(), "wrong_grant"},
      {"kind own", GrantText().set("kind", "\"own\"").text(), "wrong_grant"},
      {"granted to the paired account", GrantText().set("granted_to", owner).text(), "wrong_grant"},
      {"granted_to with a space", GrantText().set("granted_to", "\"a b\"").text(), "wrong_grant"},
      {"granted_to of 129 bytes", GrantText().set("granted_to", "\"" + std::string(129, 'u') + "\"").text(), "wrong_grant"},
      {"granted_to of 128 bytes", GrantText().set("granted_to", "\"" + std::string(128, 'u') + "\"").text(), "ok"},
      {"no granted_to", GrantText().drop("granted_to").text(), "wrong_grant"},
      {"v 2.0", GrantText().set("v", "2.0").text(), "wrong_grant"},
      {"v 2e0", GrantText().set("v", "2e0").text(), "wrong_grant"},
      {"v \"2\"", GrantText().set("v", "\"2\"").text(), "wrong_grant"},
      {"v 1", GrantText().set("v", "1").text(), "wrong_grant"},
      {"no v", GrantText().drop("v").text(), "wrong_grant"},
      {"another device", GrantText().set("device_id", "\"00112233445566778899aabbccddeefF\"").text(), "wrong_grant"},
      {"scope account", GrantText().set("scope", "\"account\"").text(), "wrong_grant"},
      {"view_only as text", GrantText().set("view_only", "\"false\"").text(), "wrong_grant"},
      {"no view_only", GrantText().drop("view_only").text(), "wrong_grant"},
      {"another room", GrantText().set("room", "\"assist-room-ffffffffffffffffffffffffffffffff\"").text(), "wrong_grant"},
      {"no controller key", GrantText().drop("controller_ecdh_pub").text(), "wrong_grant"},
      {"assertion member null", GrantText().set("assertion", "null").text(), "wrong_grant"},
      {"granted_by", GrantText().set("granted_by", "\"cred\"").text(), "wrong_grant"},
      {"supporter_pub", GrantText().set("supporter_pub", "false").text(), "wrong_grant"},
      {"name Dana2", GrantText().set("supporter_name", "\"Dana2\"").text(), "bad_name"},
      {"name not a string", GrantText().set("supporter_name", "7").text(), "bad_name"},
      {"no name", GrantText().drop("supporter_name").text(), "bad_name"},
      {"an ignored extra member", GrantText().set("colour", "[1,{}]").text(), "ok"},
      // The first failing step decides.
      {"no kind and a bad name", GrantText().drop("kind").set("supporter_name", "\"J\"").text(), "wrong_kind"},
      {"wrong scope and a bad name", GrantText().set("scope", "1").set("supporter_name", "\"J\"").text(), "wrong_grant"},
      {"another nonce and no kind", GrantText().set("nonce", "\"other\"").drop("kind").text(), "wrong_nonce"},
      // One member twice: readers could disagree on its value.
      {"view_only twice", GrantText().set("view_only", "true, \"view_only\":false").text(), "grant_not_json"},
      {"an unread member twice", GrantText().set("colour", "1, \"colour\":2").text(), "ok"},
      {"nonce twice", GrantText().set("nonce", "\"" + kNonce + "\", \"nonce\":\"x\"").text(), "grant_not_json"},
  };
  for (const Case& c : cases) EXPECT_EQ(token(c.text), c.token) << c.what << ": " << c.text;
  // A non-null assertion argument, even an empty object or false, fails as wrong_grant.
  EXPECT_EQ(token(GrantText().text(), kIssued, codec::Json::object({})), "wrong_grant");
  EXPECT_EQ(token(GrantText().text(), kIssued, codec::Json::boolean(false)), "wrong_grant");
}

// The limit is 4096 bytes of grant text, and 4097 is refused as not JSON.
TEST_F(GrantCheck, SizeLimitIsCountedInBytes) {
  // Pad an ignored member so that the whole text is exactly the limit.
  const auto padded = [](std::size_t total) {
    // Measures the text with an empty pad first, then fills the pad to reach the total. For
    // example, a bare text of 400 bytes would get 3696 x's for 4096.
    GrantText g;
    g.set("pad", "\"\"");
    const std::size_t bare = g.text().size();
    return g.set("pad", "\"" + std::string(total - bare, 'x') + "\"").text();
  };
  EXPECT_EQ(padded(4096).size(), 4096u);
  EXPECT_EQ(token(padded(4096)), "ok");
  EXPECT_EQ(token(padded(4097)), "grant_not_json");
}

// 60'000 after issue is the last good instant, and 60'001 is expired. A nonce that is not a string
// or is missing counts as wrong.
TEST_F(GrantCheck, NonceMustBeThisRingsUnspentFreshAttendedOne) {
  EXPECT_EQ(token(GrantText().text(), kIssued + 60'000), "ok");
  EXPECT_EQ(token(GrantText().text(), kIssued + 60'001), "nonce_expired");
  EXPECT_EQ(token(GrantText().set("nonce", "\"other\"").text()), "wrong_nonce");
  EXPECT_EQ(token(GrantText().set("nonce", "7").text()), "wrong_nonce");
  EXPECT_EQ(token(GrantText().drop("nonce").text()), "wrong_nonce");

  // Burned: reused, even when it is not this ring's nonce either.
  book.burn("other", kIssued);
  EXPECT_EQ(token(GrantText().set("nonce", "\"other\"").text()), "nonce_reused");
  book.burn(kNonce, kIssued + 10);
  EXPECT_EQ(token(GrantText().text()), "nonce_reused");

  // Issued for an own ring, or never issued.
  book = nonces::NonceBook();
  ASSERT_TRUE(book.issue(kNonce, kIssued));
  EXPECT_EQ(token(GrantText().text()), "wrong_nonce");
  book = nonces::NonceBook();
  EXPECT_EQ(token(GrantText().text()), "wrong_nonce");
}

// ---------------------------------------------------------------------------
// The Mac's own rules.

store::Supporter supporter(std::string uid, std::string verified_name, std::string name) {
  return {std::move(uid), std::move(verified_name), std::move(name), 1, std::nullopt, 0};
}

// Only uid, name and known are set, and the other Checked fields keep their defaults.
attended::Checked checked(std::string uid, std::string name, bool known = false) {
  attended::Checked c;
  c.granted_to = std::move(uid);
  c.name = std::move(name);
  c.known = known;
  return c;
}

// Minutes from the last 24 hours are summed for this supporter alone, and a sum of 180 or more is
// refused. 120 + 59 = 179 passes, while 120 + 60 = 180 does not. An entry exactly one day old
// falls outside the window, one a unit newer falls inside, and entries stamped in the future still
// count. UINT64_MAX + 2 would wrap to 1 under plain addition, yet it is refused.
TEST(MacRules, DailyLimitCountsTheLast24HoursOfThisSupporter) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  constexpr std::uint64_t day = 86'400'000;
  struct Case {
    const char* what;
    std::vector<store::HoursEntry> hours;
    bool refused;
  };
  const Case cases[] = {
      {"120 + 59", {{"s", now - 1000, 120}, {"s", now - day + 1, 59}}, false},
      {"120 + 60", {{"s", now - 1000, 120}, {"s", now - day + 1, 60}}, true},
      {"180 at once", {{"s", now, 180}}, true},
      {"exactly a day old", {{"s", now - 1000, 120}, {"s", now - day, 60}}, false},
      {"another supporter's", {{"s", now - 1000, 120}, {"t", now - 1000, 60}}, false},
      {"stamped in the future", {{"s", now + 5000, 180}}, true},
      {"huge counts do not wrap", {{"s", now, UINT64_MAX}, {"s", now, 2}}, true},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    store::AttendedBook book;
    book.hours = c.hours;
    const auto token = attended::mac_rules(checked("s", "Dana Levi", true), {}, {}, book, now);
    EXPECT_EQ(token, c.refused ? std::optional<std::string_view>("daily_limit") : std::nullopt) << c.what;
  }
}

// The never list is checked first and blocks even a known supporter. The daily limit comes next.
// The look-alike check applies last, and only to an unknown supporter of another account, matching
// either the remembered verified name or the remembered name.
TEST(MacRules, NeverListFirstThenLimitThenLookAlikes) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  const std::vector<store::Supporter> remembered{supporter("mike-1", "Mike Cohen", "Mike")};
  const std::vector<store::NeverEntry> never{{"stopped", "", 1}};
  store::AttendedBook full;
  // "stopped" is also over the limit, so "blocked" shows that the never list wins.
  full.hours = {{"stopped", now, 500}, {"busy", now, 500}};
  const auto rule = [&](const attended::Checked& c, const std::vector<store::Supporter>& s) {
    const auto t = attended::mac_rules(c, s, never, full, now);
    return t ? std::string(*t) : std::string("admitted");
  };
  EXPECT_EQ(rule(checked("stopped", "Mike", true), remembered), "blocked");
  EXPECT_EQ(rule(checked("busy", "Mike", false), remembered), "daily_limit");
  EXPECT_EQ(rule(checked("new-1", "Rnike", false), remembered), "lookalike");
  EXPECT_EQ(rule(checked("new-1", "Rnike Cohen", false), remembered), "lookalike");  // the verified name
  EXPECT_EQ(rule(checked("new-1", "Dana", false), remembered), "admitted");
  EXPECT_EQ(rule(checked("new-1", "Rnike", true), remembered), "admitted");  // a known supporter
  EXPECT_EQ(rule(checked("mike-1", "Mike", false), remembered), "admitted");  // its own account
  EXPECT_EQ(rule(checked("new-1", "Rnike", false), {}), "admitted");
}

// Returns the first remembered entry, in list order, whose verified name or name is alike and
// whose uid differs from the one given. "lvan" for ivan-1 skips ivan-1 and finds ivan-2 through
// its verified name "Ivan". "Vanya" matches only ivan-1, which is excluded as the same account.
TEST(LookalikeOf, FirstRememberedSupporterOfAnotherAccount) {
  const std::vector<store::Supporter> remembered{supporter("ivan-1", "Ivan Petrov", "Vanya"),
                                                 supporter("ivan-2", "Ivan", "lvan"),
                                                 supporter("ivan-3", "lvan", "Ivan")};
  const auto first = attended::lookalike_of("lvan", "ivan-1", remembered);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uid, "ivan-2");
  EXPECT_EQ(attended::lookalike_of("IVAN PETROV", "x", remembered)->uid, "ivan-1");
  EXPECT_FALSE(attended::lookalike_of("Vanya", "ivan-1", remembered));
  EXPECT_FALSE(attended::lookalike_of("Boris", "x", remembered));
}

}  // namespace
}  // namespace kivo_assist
