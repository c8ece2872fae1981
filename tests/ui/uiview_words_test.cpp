// The interface's texts and formatters: both text tables against a
// transcription read from the design tables, the filler against a small
// model, the calendar words against Python's datetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "support.hpp"
#include "ui/uiview.hpp"

namespace kivo_assist {
namespace {

using uiview::Literal;
namespace lit = uiview::lit;

// Lowercase hex, two digits per byte. An empty string gives "-" so that no token is ever empty and
// whitespace-separated fields keep their positions when passed to and from the scripts.
std::string hex(std::string_view s) {
  if (s.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex, with "-" back to empty. A trailing odd digit is ignored, because the loop needs
// two characters per byte.
std::string unhex(const std::string& h) {
  if (h == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// ---------------------------------------------------------------------------
// The tables.

// The design document that holds the text tables: the Markdown file in the
// shared folder beside this checkout with the table's heading row, if any.
std::string design_tables() {
  namespace fs = std::filesystem;
  // Filesystem errors are reported through ec rather than thrown. Any error ends the walk and
  // leads to the empty result.
  std::error_code ec;
  const fs::path shared = fs::path(KA_SOURCE_DIR) / ".." / "shared";
  for (fs::recursive_directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".md") continue;
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      // Only a line that begins with the table's heading row marks the file. The first matching
      // file in walk order wins.
      if (line.rfind("| # | English | Hebrew |", 0) == 0) return it->path().string();
    }
  }
  // An empty path means the tables were not found; the test below skips instead of failing.
  return "";
}

TEST(UiviewTables, MatchTheDesignTablesByteForByte) {
  const std::string kDesignTables = design_tables();
  if (kDesignTables.empty()) {
    GTEST_SKIP() << "the design tables are not beside this checkout (in ../shared); the byte-for-byte "
                    "comparison needs them";
  }
  std::string out;
  // The script prints one record per line: T for a text row, M for a month, L for a literal pair,
  // B for the banner row. The text fields are hex, so spaces inside texts cannot split fields.
  ASSERT_EQ(testing::run_with_input(testing::python("design_words.py") + " '" + kDesignTables + "'", "", out), 0);

  std::vector<std::pair<std::string, std::string>> literals;
  std::size_t texts = 0, months = 0, banner_rows = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "T" || kind == "M") {
      std::size_t i;
      std::string en, he;
      f >> i >> en >> he;
      if (kind == "T") {
        // The index is checked against kCount before it is used to read either table.
        ASSERT_LT(i, uiview::w::kCount);
        EXPECT_EQ(hex(uiview::kEnglish[i]), en) << "English text " << i;
        EXPECT_EQ(hex(uiview::kHebrew[i]), he) << "Hebrew text " << i;
        ++texts;
      } else {
        // Only twelve month rows exist, so the index must be below 12 before the month tables are
        // read.
        ASSERT_LT(i, 12u);
        EXPECT_EQ(hex(uiview::month_names(false)[i]), en) << "English month " << i;
        EXPECT_EQ(hex(uiview::month_names(true)[i]), he) << "Hebrew month " << i;
        ++months;
      }
    } else if (kind == "L") {
      std::string en, he;
      f >> en >> he;
      literals.emplace_back(unhex(en), unhex(he));
    } else if (kind == "B") {
      std::vector<std::string> en, he;
      std::string word;
      bool hebrew = false;
      while (f >> word) {
        // Words before "|" are English and words after it are Hebrew; each side must hold exactly
        // three.
        if (word == "|") {
          hebrew = true;
        } else {
          (hebrew ? he : en).push_back(unhex(word));
        }
      }
      ASSERT_EQ(en.size(), 3u);
      ASSERT_EQ(he.size(), 3u);
      EXPECT_EQ(lit::kOwnBanner.english, en[0]);
      EXPECT_EQ(lit::kControlling.english, en[1]);
      EXPECT_EQ(lit::kViewing.english, en[2]);
      EXPECT_EQ(lit::kControlling.hebrew, he[0]);
      EXPECT_EQ(lit::kViewing.hebrew, he[1]);
      // U+200F, U+2066, the account, U+2069, a blank, the verb, the tail.
      EXPECT_EQ(lit::kOwnBanner.hebrew, "\u200F\u2066{}\u2069 {}" + he[2]);
      ++banner_rows;
    }
  }
  // The counts catch rows that the script dropped or duplicated, which the per-row checks alone
  // would not notice.
  EXPECT_EQ(texts, 62u);
  EXPECT_EQ(months, 12u);
  EXPECT_EQ(banner_rows, 1u);

  const std::vector<Literal> ours{
      lit::kTitle,          lit::kFixScreen,       lit::kFixInput,    lit::kYourAssistId,  lit::kCopyAssistId,
      lit::kAccount,        lit::kAccountCode,     lit::kKeepAwake,   lit::kPairDots,      lit::kEndSessionMenu,
      lit::kTurnOff,        lit::kTurnOn,          lit::kBothNames,   lit::kInSessionWith, lit::kNotPaired,
      lit::kOff,            lit::kOneThingToFix,   lit::kThingsToFix, lit::kReady,         lit::kReaching,
      lit::kWaiting,        lit::kArmThisComputer, lit::kToday,       lit::kOnDate,        lit::kEndSessionBanner,
      lit::kCommaExtra,     lit::kOneMinute,       lit::kMinutes,     lit::kTodayAt,       lit::kTomorrowAt,
      lit::kOnAt,           lit::kDayMonth};
  std::vector<std::pair<std::string, std::string>> mine;
  for (const Literal& l : ours) mine.emplace_back(l.english, l.hebrew);
  // Both lists are sorted before comparison, so order does not matter but the number of each
  // literal does. A missing literal, an extra one or a duplicate still fails.
  std::sort(mine.begin(), mine.end());
  std::sort(literals.begin(), literals.end());
  EXPECT_EQ(mine, literals);
}

TEST(UiviewTables, OnlyTheAssistIdSentenceHoldsNoBreakSpaces) {
  const std::string nbsp = "\u00A0";
  for (std::size_t i = 0; i < uiview::w::kCount; ++i) {
    for (const uiview::Words* t : {&uiview::kEnglish, &uiview::kHebrew}) {
      const std::string_view text = (*t)[i];
      // Only the Hebrew Assist ID sentence may hold no-break spaces. Direction marks may appear in
      // no stored text, because they are added when names are inserted.
      const bool expected = t == &uiview::kHebrew && i == uiview::w::AskedWithAssistId;
      EXPECT_EQ(text.find(nbsp) != std::string_view::npos, expected) << i;
      for (std::string_view mark : {"\u200F", "\u2066", "\u2068", "\u2069"}) {
        EXPECT_EQ(text.find(mark), std::string_view::npos) << i;
      }
    }
  }
  EXPECT_NE(uiview::kHebrew[uiview::w::AskedWithAssistId].find("מזהה\u00A0Assist\u00A0שלכם"), std::string_view::npos);
  // words returns the tables themselves, which is why their addresses are compared.
  EXPECT_EQ(&uiview::words(true), &uiview::kHebrew);
  EXPECT_EQ(&uiview::words(false), &uiview::kEnglish);
}

// ---------------------------------------------------------------------------
// Filling.

TEST(UiviewFill, Cases) {
  struct Case {
    std::string tmpl;
    uiview::Pairs pairs;
    std::string want;
  };
  // These cases pin the fill rules. A key with no pair leaves its slot as it is. A brace opened
  // inside another slot starts a new slot. An unclosed brace stays literal. "{}" is the empty key.
  // The first pair for a key wins, and inserted values are never scanned again.
  const std::vector<Case> cases{
      {std::string(uiview::kEnglish[uiview::w::CanSee]), {{"name", "X"}}, "X can see this Mac"},
      {"{name} can see", {{"who", "X"}}, "{name} can see"},
      {"a{b{c}d", {{"c", "X"}}, "a{bXd"},
      {"ends in {", {{"", "X"}}, "ends in {"},
      {"{}", {{"", "E"}}, "E"},
      {"{n}{n}", {{"n", "1"}, {"n", "2"}}, "11"},  // the first pair of a key wins
      {"{a}", {{"a", "{b}"}, {"b", "no"}}, "{b}"},  // an inserted value is not scanned
      {"", {{"a", "x"}}, ""},
      {"}{}{", {}, "}{}{"},
  };
  for (const Case& c : cases) EXPECT_EQ(uiview::fill(c.tmpl, c.pairs), c.want) << c.tmpl;
}

TEST(UiviewFill, AgreesWithAModelOnGeneratedTemplates) {
  // A fixed seed makes the 600 generated templates the same on every run. The pieces and keys
  // include stray braces, nested slots, empty keys and non-ASCII text.
  std::mt19937 rng(20261212);
  const std::vector<std::string> pieces{"{", "}", "a", "b", "{a}", "{b}", "{}", "{a{b}", "x y", "\u05D0", "{{a}}"};
  const std::vector<std::string> keys{"a", "b", "", "a{b", "{a", "c"};
  const std::vector<std::string> values{"V", "", "{a}", "{}", "{", "}", "\u2068W\u2069"};
  std::vector<std::pair<std::string, uiview::Pairs>> cases;
  std::vector<std::vector<std::string>> storage;
  std::string input;
  for (int n = 0; n < 600; ++n) {
    std::string tmpl;
    // Each template joins up to seven pieces, and each case has up to three key and value pairs.
    for (int k = rng() % 8; k > 0; --k) tmpl += pieces[rng() % pieces.size()];
    std::vector<std::string> kv;
    for (int k = rng() % 4; k > 0; --k) {
      kv.push_back(keys[rng() % keys.size()]);
      kv.push_back(values[rng() % values.size()]);
    }
    // The raw keys and values are kept so that the pairs can be built in a second pass, after the
    // script input is complete.
    storage.push_back(kv);
    input += hex(tmpl);
    for (const std::string& s : kv) input += " " + hex(s);
    // Each input line holds the template's hex, then the hex of key and value alternately.
    input += "\n";
    cases.emplace_back(tmpl, uiview::Pairs{});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t k = 0; k + 1 < storage[i].size(); k += 2) {
      cases[i].second.emplace_back(storage[i][k], storage[i][k + 1]);
    }
  }
  std::string out;
  // The model prints one hex line per case, in input order, and fill must match it byte for byte.
  ASSERT_EQ(testing::run_with_input(testing::python("fill_model.py"), input, out), 0);
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(hex(uiview::fill(cases[i].first, cases[i].second)), line) << "template " << cases[i].first;
  }
  // Fewer lines than cases would otherwise pass unnoticed.
  EXPECT_EQ(i, cases.size());
}

TEST(UiviewFill, PositionalLiteralsNeverFillAnInsertedValue) {
  // Slots are filled left to right from the values. A value that itself holds "{}" is not filled
  // again.
  EXPECT_EQ(uiview::positional("{} ({})", {"a {} b", "V"}), "a {} b (V)");
  // When there are more slots than values, the extra slots stay "{}".
  EXPECT_EQ(uiview::positional("{} ({})", {"only"}), "only ({})");
  EXPECT_EQ(uiview::positional("Account: {}", {"{}{}"}), "Account: {}{}");
  EXPECT_EQ(uiview::positional("no slot", {"x"}), "no slot");
  // wrapped puts the isolate marks around a slot, so the value filled in later comes out isolated.
  EXPECT_EQ(uiview::wrapped("{}"), "\u2068{}\u2069");
}

// ---------------------------------------------------------------------------
// Small formatters.

TEST(UiviewFormat, LanguageCodes) {
  // A language code counts as Hebrew when it is "he" or "iw", in any case, either alone or
  // followed by "-" or "_".
  for (std::string_view code : {"he", "HE-il", "iw_IL", "iw", "He_x"}) EXPECT_TRUE(uiview::lang_of(code)) << code;
  // The rejected codes are longer prefixes, a leading dash, a dot suffix and a look-alike
  // non-ASCII capital. No case folding maps that capital to "i".
  for (std::string_view code : {"heb", "hebrew", "h", "", "en", "-he", "iw.UTF-8", "\xC4\xB0w"}) {
    EXPECT_FALSE(uiview::lang_of(code)) << code;
  }
  EXPECT_TRUE(uiview::lang_of("he-"));  // a bare separator still names Hebrew
}

TEST(UiviewFormat, Grouping) {
  // Assist IDs lose every White_Space character, then group in threes from the left. A leftover
  // digit stands alone at the end.
  EXPECT_EQ(uiview::grouped_assist_id(" 12 345 6789 "), "123 456 789");
  EXPECT_EQ(uiview::grouped_assist_id("1234567890"), "123 456 789 0");
  EXPECT_EQ(uiview::grouped_assist_id("12\u00A03\u30004\t5\n6"), "123 456");  // Unicode White_Space
  // Grouping counts characters, not bytes: four two-byte letters give a group of three and one of
  // one.
  EXPECT_EQ(uiview::grouped_assist_id("\u05D0\u05D1\u05D2\u05D3"), "\u05D0\u05D1\u05D2 \u05D3");
  EXPECT_EQ(uiview::grouped_assist_id(""), "");
  const std::string fp(32, 'a');
  const std::string g = uiview::grouped_fingerprint(fp);
  // 32 characters in groups of four give eight groups, which is seven spaces.
  EXPECT_EQ(std::count(g.begin(), g.end(), ' '), 7);
  EXPECT_EQ(g.substr(0, 10), "aaaa aaaa ");
  // Fingerprint grouping keeps an existing space as one of the four characters, so "ab c" forms
  // the first group.
  EXPECT_EQ(uiview::grouped_fingerprint("ab cdef"), "ab c def");  // nothing dropped
  EXPECT_EQ(uiview::grouped_fingerprint("\u00E9\u00E9\u00E9\u00E9\u00E9"), "\u00E9\u00E9\u00E9\u00E9 \u00E9");
  EXPECT_EQ(uiview::grouped_fingerprint("ab\xFF" "cd"), "ab\xFF" "c d");  // a stray byte is one character
}

TEST(UiviewFormat, Initials) {
  struct Case {
    std::string name, want;
  };
  // Each case pins one behaviour of initials: words split by Unicode spaces, full upper-casing
  // that may lengthen a letter, and the first alphabetic character of each word.
  const std::vector<Case> cases{
      {"ada lovelace king", "AK"},
      {"7 \u00BD", "7"},
      {"", ""},
      {"  ", " "},
      {"\u00E9lise", "\u00C9"},
      {"\u00DFa", "SS"},                       // full upper-casing: one character becomes two
      {"\uFB01ne day", "FID"},                 // the ligature fi
      {"\u01C6emal", "\u01C4"},                // dz: upper, not title case
      {"\u05D3\u05D5\u05D3 \u05DB\u05D4\u05DF", "\u05D3\u05DB"},
      {"\u3000x\u2003y\u00A0z", "XZ"},         // ideographic, em and no-break spaces separate words
      {"3d 42 -x", "DX"},                      // the first alphabetic character of each word
      {"i", "I"},                              // the root locale: no dotted capital I
      {"\xFF" " 1", "\xEF\xBF\xBD"},           // a stray byte stays one (replaced) character
      {"\xCC\x81" "a", "A"},                   // a combining mark is not alphabetic
  };
  for (const Case& c : cases) EXPECT_EQ(uiview::initials(c.name), c.want) << hex(c.name);
  // The very long first word checks that the length costs nothing beyond the two initials.
  EXPECT_EQ(uiview::initials(std::string(100000, 'q') + " z"), "QZ");
}

TEST(UiviewFormat, Minutes) {
  // Only 1 takes the singular; 0 is plural.
  EXPECT_EQ(uiview::minutes_words(0, false), "0 minutes");
  EXPECT_EQ(uiview::minutes_words(1, false), "1 minute");
  EXPECT_EQ(uiview::minutes_words(1, true), "דקה אחת");
  EXPECT_EQ(uiview::minutes_words(7, true), "7 דקות");
  // The largest count is written in full, with no overflow and no truncation.
  EXPECT_EQ(uiview::minutes_words(UINT64_MAX, false), "18446744073709551615 minutes");
  EXPECT_EQ(uiview::minutes_left_words(5, false), "5 minutes left");
  EXPECT_EQ(uiview::minutes_left_words(5, true), "נשארו 5 דקות");
  EXPECT_EQ(uiview::minutes_left_words(1, false), "1 minute left");
  EXPECT_EQ(uiview::minutes_left_words(1, true), "נשארה דקה אחת");
  EXPECT_EQ(uiview::minutes_left_words(0, false), "0 minutes left");
}

// ---------------------------------------------------------------------------
// Calendar words.

constexpr std::int64_t kHour = 3'600'000;
// One day in milliseconds. The local day boundaries below step by it.
constexpr std::int64_t kDay = 24 * kHour;

TEST(UiviewCalendar, Examples) {
  // 2026-03-05 07:05 UTC.
  const std::uint64_t at = 1772694300000ULL;
  EXPECT_EQ(uiview::day_month(at, 0, false), "5 March");
  EXPECT_EQ(uiview::day_month(at, 0, true), "5 במרץ");
  // day_and_time takes the time to describe, then now, the offset and Hebrew.
  EXPECT_EQ(uiview::day_and_time(at, at, 0, false), "today at 07:05");
  // Here now is one day before at, so at falls on the next local day, "tomorrow".
  EXPECT_EQ(uiview::day_and_time(at, at - kDay, 0, false), "tomorrow at 07:05");
  EXPECT_EQ(uiview::day_and_time(at, at - 2 * kDay, 0, false), "on 5 March at 07:05");
  // A time earlier than today has no word of its own and falls back to the date form.
  EXPECT_EQ(uiview::day_and_time(at, at + kDay, 0, false), "on 5 March at 07:05");
  EXPECT_EQ(uiview::day_and_time(at, at, 0, true), "היום ב-07:05");
  EXPECT_EQ(uiview::day_and_time(at, at - kDay, 0, true), "מחר ב-07:05");
  EXPECT_EQ(uiview::day_and_time(at, at + kDay, 0, true), "ב-5 במרץ ב-07:05");
  // Local midnight with a +2 h offset: one minute before it and one after.
  const std::uint64_t midnight = 1772748000000ULL;  // 2026-03-06 00:00 at UTC+2
  // One minute before local midnight, with now one minute after it, at is on the previous local
  // day, so it also gets the date form.
  EXPECT_EQ(uiview::day_and_time(midnight - 60'000, midnight + 60'000, 2 * kHour, false), "on 5 March at 23:59");
  EXPECT_EQ(uiview::day_and_time(midnight + 60'000, midnight - 60'000, 2 * kHour, false), "tomorrow at 00:01");
  // Before 1970 once the offset is applied.
  EXPECT_EQ(uiview::day_and_time(0, 0, -1, false), "today at 23:59");
  EXPECT_EQ(uiview::day_month(0, -1, false), "31 December");
  // 1000 ms at −5 h is 19:00 on the previous day; only the clock is shown.
  EXPECT_EQ(uiview::local_clock(1000, -5 * kHour), "19:00");
}

TEST(UiviewCalendar, AgreesWithPythonDatetime) {
  std::mt19937_64 rng(7);
  struct Case {
    std::uint64_t at, now;
    std::int64_t offset;
  };
  std::vector<Case> cases;
  const auto add = [&](std::int64_t local_at, std::int64_t local_now, std::int64_t offset) {
    // Both local times within years 1..9999, the wall times not negative.
    if (local_at - offset < 0 || local_now - offset < 0) return;
    cases.push_back({static_cast<std::uint64_t>(local_at - offset), static_cast<std::uint64_t>(local_now - offset),
                     offset});
  };
  const std::int64_t year1 = -62135596800000LL;    // 0001-01-01
  const std::int64_t year9999 = 253402214400000LL;  // 9999-12-31
  for (int n = 0; n < 400; ++n) {
    // Offsets are drawn from −14 h to +14 h. Local times cover about 126 years, starting four days
    // before the epoch.
    const std::int64_t offset = static_cast<std::int64_t>(rng() % (28 * kHour)) - 14 * kHour;
    const std::int64_t local = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(4'000'000'000'000LL)) -
                               static_cast<std::int64_t>(kDay * 4);
    // Now falls between one day before and two days after at, so today, tomorrow and the date form
    // all occur.
    add(local, local + static_cast<std::int64_t>(rng() % (3 * kDay)) - kDay, offset);
  }
  // These cases sit one minute on either side of local midnight at the epoch and at two later
  // days, with a positive and a negative offset.
  for (std::int64_t minute : {-1, 0, 1}) {  // around midnight, before and after 1970
    for (std::int64_t base : {0LL, 86'400'000LL * 20000, 86'400'000LL * 5}) {
      add(base + minute * 60'000, base - minute * 60'000, 3 * kHour);
      add(base + minute * 60'000, base + minute * 60'000 + kDay, -9 * kHour);
    }
  }
  // Far before 1970 through a large negative offset, and far in the future.
  add(year1 + 1, year1 + kDay, year1 / 2);
  add(year9999 - 1, year9999 - 1, 0);
  add(-1, -1, std::numeric_limits<std::int64_t>::min() / 4 + 123);

  std::string input;
  for (const Case& c : cases) input += std::to_string(c.at) + " " + std::to_string(c.now) + " " + std::to_string(c.offset) + "\n";
  std::string out;
  // For each case, the script prints the local day, the month from 1 to 12, the clock and the
  // difference in days.
  ASSERT_EQ(testing::run_with_input(testing::python("local_dates.py"), input, out), 0);
  std::istringstream lines(out);
  for (const Case& c : cases) {
    unsigned day, month;
    std::string clock;
    long long diff;
    ASSERT_TRUE(lines >> day >> month >> clock >> diff);
    const std::string date = std::to_string(day) + " " + std::string(uiview::month_names(false)[month - 1]);
    EXPECT_EQ(uiview::day_month(c.at, c.offset, false), date) << c.at << " " << c.offset;
    // A difference of 0 is today, 1 is tomorrow, and anything else, including negative
    // differences, is the date form.
    const std::string want = diff == 0   ? "today at " + clock
                             : diff == 1 ? "tomorrow at " + clock
                                         : "on " + date + " at " + clock;
    EXPECT_EQ(uiview::day_and_time(c.at, c.now, c.offset, false), want) << c.at << " " << c.now << " " << c.offset;
    // The Hebrew date puts the prefix letter straight onto the month name, after the day.
    const std::string he_date = std::to_string(day) + " ב" + std::string(uiview::month_names(true)[month - 1]);
    EXPECT_EQ(uiview::day_month(c.at, c.offset, true), he_date);
  }
}

TEST(UiviewCalendar, ExtremeTimesGiveWordsNotACrash) {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // The times are 0, the sign bit and the largest value, each combined with the extreme offsets.
  // Nothing may overflow, and the words must never be empty.
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1} << 63, UINT64_MAX}) {
    for (std::int64_t offset : {lo, std::int64_t{-1}, std::int64_t{0}, hi}) {
      const std::string clock = uiview::local_clock(at, offset);
      // The clock always has five characters and stays between 00:00 and 23:59.
      ASSERT_EQ(clock.size(), 5u) << at << " " << offset;
      EXPECT_LE(clock, "23:59");
      EXPECT_GE(clock, "00:00");
      EXPECT_FALSE(uiview::day_and_time(at, 0, offset, true).empty());
      EXPECT_FALSE(uiview::day_month(at, offset, false).empty());
    }
  }
  // A time far in the future stays in the future: not read as before 1970.
  EXPECT_GT(uiview::local_day(UINT64_MAX, 0), 0);
  EXPECT_EQ(uiview::day_and_time(UINT64_MAX, 0, 0, false).rfind("on ", 0), 0u);
}

TEST(UiviewAssistId, OnlyNineAsciiDigitsNotStartingWithZero) {
  // Both ends of the range are accepted: nine digits, the first not zero.
  EXPECT_EQ(uiview::assist_id_of("100000000"), "100000000");
  EXPECT_EQ(uiview::assist_id_of("999999999"), "999999999");
  // Rejected: a leading zero, empty, surrounding spaces, eight or ten digits, a letter, a sign,
  // and multibyte characters in place of ASCII digits.
  for (std::string_view bad : {"012345678", "", " 123456789", "123456789 ", "12345678", "1234567890", "12345678a",
                               "+12345678", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9",
                               "12345\xEF\xBC\x96" "78"}) {
    EXPECT_EQ(uiview::assist_id_of(bad), std::nullopt) << hex(bad);
  }
}

}  // namespace
}  // namespace kivo_assist
