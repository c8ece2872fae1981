/*
 * Holds the English and Hebrew string tables, indexed by position, and the helpers the view
 * builders use to turn them into display text. Templates are filled by named or positional
 * placeholders, and names are isolated for bidirectional text. Ids are cut into groups, and
 * initials are taken through ICU. Local dates and clock times come from millisecond timestamps
 * plus an offset. chars_of splits text into characters and keeps each invalid byte as a character
 * of its own, so grouping and initials never split a sequence. words() and month_names() pick a
 * table by the bool that lang_of derives from a language code.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>

#include "base/codec.hpp"
#include "ui/uiview.hpp"
#include "ui/uiview_text.hpp"

namespace kivo_assist::uiview {

// ---------------------------------------------------------------------------
// The two tables.

const Words kEnglish{{
    "People who can ask",  // 0
    "Rename...",  // 1
    "Forget",  // 2
    "Stop them asking",  // 3
    "Stopped",  // 4
    "Allow asking again",  // 5
    "Pair and Arm are available again {when}",  // 6
    "Off: nobody can ask to help",  // 7
    "On: people can ask to help, and you decide here",  // 8
    "Someone is asking to use this Mac",  // 9
    "{name} can control this Mac",  // 10
    "{name} can see this Mac",  // 11
    "{n} left",  // 12
    "1 minute left",  // 13
    "Quit Kivo",  // 14
    "{name} wants to help on this Mac",  // 15
    "Only allow someone you asked for help.",  // 16
    "{name} asked with your Assist ID. Only allow them if you asked for help.",  // 17
    "Allow",  // 18
    "Don't allow",  // 19
    "How can {name} help?",  // 20
    "Allow control",  // 21
    "Click and type here",  // 22
    "Not available yet",  // 23
    "View only",  // 24
    "See your screen",  // 25
    "Kivo needs permissions",  // 26
    "Fix permissions",  // 27
    "Start",  // 28
    "Cancel",  // 29
    "This is NOT the {name} who helped you before. Someone may be pretending.",  // 30
    "No session started",  // 31
    "If someone is pushing you to click Allow, hang up. A real helper can wait.",  // 32
    "Close",  // 33
    "Are you still at this Mac?",  // 34
    "{name} can still control it.",  // 35
    "{name} can still see it.",  // 36
    "If nobody answers within a minute, the session ends.",  // 37
    "End session",  // 38
    "I'm here",  // 39
    "Someone helped on this Mac",  // 40
    "{name} controlled this Mac {date} from {from} to {to}.",  // 41
    "{name} saw this Mac {date} from {from} to {to}.",  // 42
    "OK",  // 43
    "Rename",  // 44
    "Your own name for {name}. It is shown only on this Mac.",  // 45
    "Save",  // 46
    "Pair this computer",  // 47
    "Asking Kivo to open a pairing.",  // 48
    "Sign in and approve in the browser page that opened. Then come back here.",  // 49
    "Pair {name}",  // 50
    "Account {account} approved this pairing. Choose what it may do on this Mac.",  // 51
    "Compare this with the page. It is the only check:",  // 52
    "Only let people help me",  // 53
    "Nobody can connect unless you say yes here each time. Turn off in the Kivo menu stops the asking.",  // 54
    "This computer can be reached by account {account} at any time, without anyone here saying yes. If someone told you to install this, stop.",  // 55
    "Pair",  // 56
    "Before you arm this computer",  // 57
    "This lets {account} reach this Mac at any time without asking. Only do this for your own account, and only if you will connect to it yourself. If someone is telling you to choose this, don't.",  // 58
    "Back",  // 59
    "Pairing did not finish",  // 60
    "Nothing was changed. The check that stopped it: {reason}.",  // 61
}};

// In the Assist ID sentence the spaces on either side of "Assist" are
// no-break spaces (U+00A0); every other space is U+0020.
const Words kHebrew{{
    "אנשים שיכולים לבקש",  // 0
    "שינוי שם...",  // 1
    "לשכוח",  // 2
    "לחסום את הבקשות שלהם",  // 3
    "חסומים",  // 4
    "לאפשר בקשות שוב",  // 5
    "צימוד ו-Arm יהיו זמינים שוב {when}",  // 6
    "כבוי: אף אחד לא יכול לבקש לעזור",  // 7
    "פעיל: אפשר לבקש לעזור, ואתם מחליטים כאן",  // 8
    "מישהו מבקש להשתמש במחשב הזה",  // 9
    "ל-{name} יש שליטה במחשב הזה",  // 10
    "ל-{name} יש צפייה במחשב הזה",  // 11
    "נשארו {n}",  // 12
    "נשארה דקה אחת",  // 13
    "יציאה מ-Kivo",  // 14
    "{name} רוצה לעזור במחשב הזה",  // 15
    "מאשרים רק למי שביקשתם ממנו עזרה.",  // 16
    "הבקשה של {name} נשלחה עם מזהה" "\u00A0" "Assist" "\u00A0" "שלכם. מאשרים רק אם ביקשתם עזרה.",  // 17
    "לאשר",  // 18
    "לא לאשר",  // 19
    "איך לאפשר ל-{name} לעזור?",  // 20
    "לאפשר שליטה",  // 21
    "ללחוץ ולהקליד כאן",  // 22
    "עדיין לא זמין",  // 23
    "צפייה בלבד",  // 24
    "לראות את המסך שלכם",  // 25
    "Kivo צריך הרשאות",  // 26
    "תיקון ההרשאות",  // 27
    "התחלה",  // 28
    "ביטול",  // 29
    "זה לא אותו {name} שעזר לכם קודם. ייתכן שמישהו מתחזה.",  // 30
    "לא התחיל חיבור",  // 31
    "אם מישהו לוחץ עליכם ללחוץ על לאשר, מנתקים. מי שבאמת עוזר יכול לחכות.",  // 32
    "סגירה",  // 33
    "אתם עדיין ליד המחשב?",  // 34
    "ל-{name} עדיין יש שליטה בו.",  // 35
    "ל-{name} עדיין יש צפייה בו.",  // 36
    "אם אף אחד לא עונה תוך דקה, החיבור מסתיים.",  // 37
    "סיום החיבור",  // 38
    "אני כאן",  // 39
    "מישהו עזר במחשב הזה",  // 40
    "ל-{name} הייתה שליטה במחשב הזה {date} מ-{from} עד {to}.",  // 41
    "ל-{name} הייתה צפייה במחשב הזה {date} מ-{from} עד {to}.",  // 42
    "אישור",  // 43
    "שינוי שם",  // 44
    "השם שלכם ל-{name}. הוא מוצג רק במחשב הזה.",  // 45
    "שמירה",  // 46
    "צימוד המחשב הזה",  // 47
    "מבקשים מ-Kivo לפתוח צימוד.",  // 48
    "נכנסים ומאשרים בדף שנפתח בדפדפן. ואז חוזרים לכאן.",  // 49
    "צימוד {name}",  // 50
    "החשבון {account} אישר את הצימוד. בוחרים מה מותר לו במחשב הזה.",  // 51
    "משווים לקוד שבדף. זו הבדיקה היחידה:",  // 52
    "רק לאפשר לאנשים לעזור לי",  // 53
    "אף אחד לא יכול להתחבר בלי שתאשרו כאן בכל פעם. כיבוי בתפריט Kivo מפסיק את הבקשות.",  // 54
    "החשבון {account} יוכל להגיע למחשב הזה בכל זמן, בלי שמישהו כאן יאשר. אם מישהו אמר לכם להתקין את זה, עוצרים.",  // 55
    "צימוד",  // 56
    "לפני שבוחרים Arm this computer",  // 57
    "זה מאפשר לחשבון {account} להגיע למחשב הזה בכל זמן בלי לשאול. עושים את זה רק לחשבון שלכם, ורק אם אתם בעצמכם תתחברו אליו. אם מישהו אומר לכם לבחור בזה, לא בוחרים.",  // 58
    "חזרה",  // 59
    "הצימוד לא הסתיים",  // 60
    "שום דבר לא השתנה. הבדיקה שעצרה: {reason}.",  // 61
}};

namespace {

// Index 0 is January; day_month reads them at month - 1.
constexpr std::array<std::string_view, 12> kEnglishMonths{"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kHebrewMonths{"ינואר", "פברואר", "מרץ",     "אפריל",
                                                         "מאי",   "יוני",   "יולי",    "אוגוסט",
                                                         "ספטמבר", "אוקטובר", "נובמבר", "דצמבר"};

// Milliseconds in a day; every time in this file is a count of milliseconds.
constexpr std::int64_t kDayMs = 86'400'000;

// ICU's White_Space property, which covers no-break and other Unicode spaces as well as the ASCII
// blank.
bool white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

// The characters cut into groups of `size`, joined by one blank.
std::string grouped(const std::vector<text::Char>& chars, std::size_t size) {
  // A blank goes before every size-th character: seven characters in groups of 3 give "abc def g".
  // size must not be zero.
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && i % size == 0) out += ' ';
    out += chars[i].bytes;
  }
  return out;
}

// Full upper-casing of one character in the root locale.
std::string upper(const text::Char& c) {
  // A stray byte is replaced by the encoding of U+FFFD, so no lone invalid byte reaches the
  // output; a real U+FFFD in the text goes on to ICU.
  if (c.cp == 0xFFFD && c.bytes != "\xEF\xBF\xBD") return "\xEF\xBF\xBD";  // a stray byte
  UChar in[2];
  int32_t in_len = 0;
  // in holds the one code point as one UTF-16 unit or as a surrogate pair.
  U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c.cp));
  UChar out[16];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale applies no language rules; full upper-casing can grow a character, as ß
  // becomes SS. On ICU failure, or a result over 16 units, the character is kept as written.
  int32_t n = u_strToUpper(out, 16, in, in_len, "", &status);
  if (U_FAILURE(status) || n > 16) return std::string(c.bytes);
  std::string result;
  // Re-encode the UTF-16 result as UTF-8.
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(out, i, n, cp);
    codec::append_utf8(result, static_cast<char32_t>(cp));
  }
  return result;
}

std::string two_digits(std::int64_t v) {
  char buf[4];
  // Zero-pads to two digits; callers pass hours 0–23 and minutes 0–59.
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day counted from 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Floors the division for days before the shifted epoch.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the following year in the March-based count.
  return {y + (m <= 2), m, d};
}

// at + offset, without overflow for any pair: a time far in the future
// stays in the future.
__int128 local_of(std::uint64_t at, std::int64_t offset) {
  // Both values fit in 128 bits with room to spare, so the sum never wraps.
  return static_cast<__int128>(at) + static_cast<__int128>(offset);
}

std::int64_t day_of(__int128 local) {
  // Division truncates toward zero; stepping down on a negative remainder floors it, so local -1
  // ms is day -1, not day 0.
  __int128 q = local / kDayMs;
  if (local % kDayMs < 0) --q;
  return static_cast<std::int64_t>(q);
}

}  // namespace

namespace text {

// Each Char's bytes view points into s, so the text must outlive the result. There is at most one
// Char per byte, hence the reserve.
std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = codec::utf8_sequence(s);
    if (n == 0) {
      // A byte that starts no valid sequence becomes one character of its own.
      out.push_back({0xFFFD, s.substr(0, 1)});
      s.remove_prefix(1);
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[0]);
    // For an n-byte sequence the lead byte keeps 7 - n payload bits, and each continuation byte
    // adds 6. Example: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = U+00E9.
    char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    out.push_back({cp, s.substr(0, n)});
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace text

// false picks the English table.
const Words& words(bool hebrew) { return hebrew ? kHebrew : kEnglish; }

const std::array<std::string_view, 12>& month_names(bool hebrew) {
  return hebrew ? kHebrewMonths : kEnglishMonths;
}

// Encloses the name in U+2068 and U+2069, the first-strong isolate and pop directional isolate
// marks, three UTF-8 bytes each, hence the extra 6.
std::string wrapped(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 6);
  out += "\u2068";
  out += name;
  out += "\u2069";
  return out;
}

// Replaces each {key} with the value of the first pair with that key; inserted values are not
// scanned again. An unknown key or an unclosed brace is copied literally, and scanning resumes
// after the '{'. Example: "{n} left" with n = "5 minutes" gives "5 minutes left"; "{x}" with no x
// stays "{x}".
std::string fill(std::string_view tmpl, const Pairs& values) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(tmpl, i, open - i);
    const std::size_t close = tmpl.find('}', open + 1);
    const std::pair<std::string_view, std::string_view>* match = nullptr;
    if (close != std::string_view::npos) {
      const std::string_view key = tmpl.substr(open + 1, close - open - 1);
      for (const auto& pair : values) {
        if (pair.first == key) {
          match = &pair;
          break;
        }
      }
    }
    if (match) {
      out += match->second;
      i = close + 1;
    } else {
      out += '{';
      i = open + 1;
    }
  }
  // Text after the last placeholder is copied as it is.
  if (i < tmpl.size()) out.append(tmpl, i);
  return out;
}

// Fills each "{}" with the next value in order. Once the values run out, the rest of the text, any
// further "{}" included, is copied unchanged; surplus values are ignored.
std::string positional(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t at = tmpl.find("{}", i);
    if (at == std::string_view::npos || next == values.end()) break;
    out.append(tmpl, i, at - i);
    out += *next++;
    i = at + 2;
  }
  if (i < tmpl.size()) out.append(tmpl, i);
  return out;
}

// True for the Hebrew codes he and iw in any letter case, alone or followed by - or _ and more:
// "he-IL" and "IW_il" match, "hex" does not.
bool lang_of(std::string_view code) {
  std::string lower(code);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view he : {"he", "iw"}) {
    if (lower == he) return true;
    if (lower.size() > 2 && lower.compare(0, 2, he) == 0 && (lower[2] == '-' || lower[2] == '_')) return true;
  }
  return false;
}

// Drops all white space, then groups by three: "12 34 567" becomes "123 456 7".
std::string grouped_assist_id(std::string_view id) {
  std::vector<text::Char> kept;
  for (const text::Char& c : text::chars_of(id)) {
    if (!white_space(c.cp)) kept.push_back(c);
  }
  return grouped(kept, 3);
}

// Groups by four and removes nothing.
std::string grouped_fingerprint(std::string_view fingerprint) { return grouped(text::chars_of(fingerprint), 4); }

// Takes the first alphabetic character of each white-space-separated word, not necessarily its
// first character. It returns the upper case of the first and last of those. Example: "dana bat
// levi" gives "DL" and "(x) Bo" gives "XB". A name with no letters gives its first character
// upper-cased; an empty name gives nothing.
std::string initials(std::string_view name) {
  const std::vector<text::Char> chars = text::chars_of(name);
  // Pointers into chars, which lives until the function returns.
  std::vector<const text::Char*> found;
  bool in_word = false;
  bool word_has_letter = false;
  for (const text::Char& c : chars) {
    if (white_space(c.cp)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      word_has_letter = false;
    }
    if (!word_has_letter && u_hasBinaryProperty(static_cast<UChar32>(c.cp), UCHAR_ALPHABETIC)) {
      word_has_letter = true;
      found.push_back(&c);
    }
  }
  if (found.empty()) return chars.empty() ? std::string() : upper(chars.front());
  if (found.size() == 1) return upper(*found.front());
  return upper(*found.front()) + upper(*found.back());
}

// 1 uses the singular phrase; every other count, 0 included, fills the plural template.
std::string minutes_words(std::uint64_t n, bool hebrew) {
  if (n == 1) return std::string(lit::kOneMinute.in(hebrew));
  return positional(lit::kMinutes.in(hebrew), {std::to_string(n)});
}

// One minute has its own whole sentence; any other count puts minutes_words into the "{n} left"
// sentence.
std::string minutes_left_words(std::uint64_t n, bool hebrew) {
  const Words& t = words(hebrew);
  if (n == 1) return std::string(t[w::OneMinuteLeft]);
  const std::string minutes = minutes_words(n, hebrew);
  return fill(t[w::NLeft], {{"n", minutes}});
}

// Local day number counted from 1970-01-01, floored, so it holds before the epoch too.
std::int64_t local_day(std::uint64_t at, std::int64_t offset) { return day_of(local_of(at, offset)); }

std::string local_clock(std::uint64_t at, std::int64_t offset) {
  const __int128 local = local_of(at, offset);
  // day_of floors, so time_of_day lies in [0, kDayMs). Example: local 90,061,000 ms is day 1 with
  // 3,661,000 ms left, shown as "01:01"; seconds are dropped.
  const auto time_of_day = static_cast<std::int64_t>(local - static_cast<__int128>(day_of(local)) * kDayMs);
  return two_digits(time_of_day / 3'600'000) + ":" + two_digits((time_of_day / 60'000) % 60);
}

std::string day_month(std::uint64_t at, std::int64_t offset, bool hebrew) {
  const Civil date = civil_from_days(local_day(at, offset));
  // month runs 1..12, hence the - 1.
  return positional(lit::kDayMonth.in(hebrew), {std::to_string(date.day), month_names(hebrew)[date.month - 1]});
}

// d compares local days, not elapsed time: 0 reads as today, 1 as tomorrow, anything else, past
// days included, as day and month. Example: 00:10 on the next local day reads as tomorrow even
// when only 20 minutes away.
std::string day_and_time(std::uint64_t at, std::uint64_t now, std::int64_t offset, bool hebrew) {
  const std::string clock = local_clock(at, offset);
  const std::int64_t d = local_day(at, offset) - local_day(now, offset);
  if (d == 0) return positional(lit::kTodayAt.in(hebrew), {clock});
  if (d == 1) return positional(lit::kTomorrowAt.in(hebrew), {clock});
  return positional(lit::kOnAt.in(hebrew), {day_month(at, offset, hebrew), clock});
}

}  // namespace kivo_assist::uiview
