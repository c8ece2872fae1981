#include "attended.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support.hpp"

namespace kivo_assist {
namespace {

using attended::alike;
using attended::clean_name;
using attended::skeleton;

// ---------------------------------------------------------------------------
// Display names.

TEST(CleanName, JudgesNamesAsPeopleWriteThem) {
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
  for (const Case& c : cases) {
    const auto got = clean_name(c.name);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.name);
    }
  }
}

TEST(CleanName, CountsCharactersNotBytes) {
  std::string hebrew40;
  for (int i = 0; i < 40; ++i) hebrew40 += "ש";  // two bytes each
  EXPECT_TRUE(clean_name(hebrew40));
  EXPECT_FALSE(clean_name(hebrew40 + "ש"));
  EXPECT_TRUE(clean_name(std::string(40, 'a')));
  EXPECT_FALSE(clean_name(std::string(41, 'a')));
  EXPECT_FALSE(clean_name("ש"));
}

TEST(CleanName, RefusesTextThatIsNotUtf8) {
  for (const char* bad : {"Dana\xC3", "Dana\xC3\x28", "D\xC1\x81na", "Dan\xED\xA0\x80", "Dana\xF4\x90\x80\x80",
                          "Da\x80na", "Dana\xFF", "Dana\xE0\x80\xA1"}) {
    EXPECT_FALSE(clean_name(bad)) << ::testing::PrintToString(std::string(bad));
    EXPECT_FALSE(skeleton(bad));
    EXPECT_FALSE(alike(bad, bad));
  }
}

TEST(Lowercase, UsesTheFullMappingWithFinalSigma) {
  EXPECT_EQ(attended::lowercase("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");
  EXPECT_EQ(attended::lowercase("İ"), "i\xCC\x87");  // two characters
  EXPECT_EQ(attended::lowercase("ÀNNA"), "ànna");
  EXPECT_FALSE(attended::lowercase("A\xC3"));
}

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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alike(c.a, c.b), c.alike) << c.a << " / " << c.b;
    EXPECT_EQ(alike(c.b, c.a), c.alike) << c.b << " / " << c.a;
  }
}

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
  std::string out;
  codec::append_utf8(out, cp);
  return out;
}

std::u32string u32(std::u32string_view s) { return std::u32string(s); }

class Corpus {
 public:
  explicit Corpus(unsigned seed) : rng_(seed) {}

  std::string name() {
    const auto& pool = scripts_[pick(scripts_.size())];
    const std::size_t length = 1 + pick(43);
    // Half the names keep to letters and punctuation, so that many pass.
    const bool tidy = pick(2) == 0;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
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
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  char32_t from_ranges(const std::vector<std::pair<char32_t, char32_t>>& ranges) {
    const auto& r = ranges[pick(ranges.size())];
    return r.first + static_cast<char32_t>(pick(r.second - r.first + 1));
  }

  char32_t confusable() {
    const auto& group = groups_[pick(groups_.size())];
    return group[pick(group.size())];
  }

  std::mt19937 rng_;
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
  const std::vector<char32_t> punctuation_{U' ', U' ', U'\'', U'-', U'.', 0x05F3, 0x2019, U'_', U'2', U'\t'};
  // Characters whose lower case is special: final sigma, growth, no change.
  const std::vector<char32_t> specials_{0x3A3, 0x3C2, 0x130, 0x1E9E, 0x149, 0x1F0, 0x390, 0x3B0, 0x212A, 0x131};
  const std::vector<std::string> reserved_{
      "apple", "Microsoft", "GOOGLE", "kivo",    "Support", "help",   "HelpDesk", "bank", "Security", "police",
      "ADMIN", "it",        "It",     "iT",      "tech",    "Service", "official", "Verified",
      "אפל",   "מיקרוסופט", "גוגל",   "קיבו",    "תמיכה",   "מוקד",   "בנק",      "אבטחה", "משטרה", "מנהל",
      "מחשוב", "טכנאי",     "שירות",  "רשמי",    "מאומת",   "İt",     "Kİvo"};
  const std::vector<std::string> broken_{"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"};
  // Characters that look alike, grouped; each group also holds letters that
  // only nearly match so that both answers occur.
  const std::vector<std::u32string> groups_{
      u32(U"AΑАaαа"), u32(U"BΒВb"), u32(U"CϹСcϲс"), u32(U"EΕЕeе"), u32(U"HΗНhһ"), u32(U"JЈjј"),
      u32(U"KΚКkκк"), u32(U"MΜМmм"), u32(U"NΝnν"), u32(U"OΟОoοо0"), u32(U"PΡРpρр"), u32(U"SЅsѕ"),
      u32(U"TΤТtτ"), u32(U"XΧХxχх"), u32(U"YΥҮyυу"), u32(U"ZΖzζ"), u32(U"dԁ"), u32(U"iιіIΙІ1|lӀӏ"),
      u32(U"qԛ"), u32(U"wԝ"), u32(U"uυv"), u32(U"rn"), u32(U"ΣσςΟΔ"), u32(U"׳'’`"), u32(U"İi")};
};

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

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
  EXPECT_LT(looked_alike, 19000u);

  std::string theirs;
  ASSERT_EQ(testing::run_with_input(testing::python("supporter_names.py"), input, theirs), 0);
  std::istringstream our_lines(ours), their_lines(theirs), in_lines(input);
  std::string mine, model, asked;
  int disagreements = 0;
  while (std::getline(in_lines, asked)) {
    std::getline(our_lines, mine);
    ASSERT_TRUE(std::getline(their_lines, model)) << "model answered too few lines";
    if (mine != model && ++disagreements <= 10) ADD_FAILURE() << asked << "\n ours:  " << mine << "\n model: " << model;
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace kivo_assist
