/*
 * Checks an attended grant's text and the supporter name it carries, then applies the local rules
 * to the result. check_grant parses the grant and refuses repeated members. It checks the nonce
 * against the ring and the NonceBook, then each fixed member, the controller key and the name, and
 * returns the facts as a Checked. mac_rules takes that Checked and applies the never list, a daily
 * minute limit and, for an unknown supporter, a lookalike test against those already remembered.
 * clean_name allows one of five scripts plus a few punctuation marks and no reserved word. alike
 * compares confusable skeletons of each text as written and lower-cased; any invalid UTF-8 fails a
 * text outright.
 */
#include "verifier/attended.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/ossl.hpp"
#include "state/device.hpp"
#include "verifier/nonces.hpp"

namespace kivo_assist::attended {
namespace {

// ---------------------------------------------------------------------------
// UTF-8 as the codec reads it; a text with any invalid sequence has no
// characters at all.

std::optional<std::u32string> decode(std::string_view text) {
  // Unlike chars_of, one invalid sequence makes the whole text nullopt, so every check below
  // refuses it.
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = codec::utf8_sequence(text);
    if (n == 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    out.push_back(cp);
    text.remove_prefix(n);
  }
  return out;
}

using codec::append_utf8;

// ---------------------------------------------------------------------------
// The five scripts a name may be written in, by code point.

enum class Script : std::uint8_t { Latin, Hebrew, Cyrillic, Greek, Arabic };

struct Range {
  char32_t first;
  char32_t last;
  Script script;
};

// A code point outside every range has no script, so clean_name refuses digits, symbols and marks
// other than the listed punctuation.
constexpr std::array kLetters{
    Range{U'A', U'Z', Script::Latin},          Range{U'a', U'z', Script::Latin},
    Range{0x00C0, 0x00D6, Script::Latin},      Range{0x00D8, 0x00F6, Script::Latin},
    Range{0x00F8, 0x024F, Script::Latin},      Range{0x1E00, 0x1EFF, Script::Latin},
    Range{0x05D0, 0x05EA, Script::Hebrew},     Range{0x05EF, 0x05F2, Script::Hebrew},
    Range{0x0400, 0x0481, Script::Cyrillic},   Range{0x048A, 0x052F, Script::Cyrillic},
    Range{0x0386, 0x0386, Script::Greek},      Range{0x0388, 0x038A, Script::Greek},
    Range{0x038C, 0x038C, Script::Greek},      Range{0x038E, 0x03A1, Script::Greek},
    Range{0x03A3, 0x03CE, Script::Greek},      Range{0x0621, 0x063A, Script::Arabic},
    Range{0x0641, 0x064A, Script::Arabic},     Range{0x0671, 0x06D3, Script::Arabic},
};

// Linear scan; the first range that holds cp gives the script.
std::optional<Script> script_of(char32_t cp) {
  for (const Range& r : kLetters) {
    if (cp >= r.first && cp <= r.last) return r.script;
  }
  return std::nullopt;
}

// The punctuation a name may hold; words are cut at each of them.
constexpr std::array<char32_t, 6> kPunctuation{U' ', U'\'', U'-', U'.', 0x05F3, 0x2019};

// Only these six code points count; any other non-letter fails clean_name.
bool is_punctuation(char32_t cp) {
  return std::find(kPunctuation.begin(), kPunctuation.end(), cp) != kPunctuation.end();
}

// Words no name may hold, compared with its lower-cased words.
constexpr std::array<std::string_view, 31> kReserved{
    "apple",    "microsoft", "google",   "kivo",   "support", "help",  "helpdesk", "bank",
    "security", "police",    "admin",    "it",     "tech",    "service", "official", "verified",
    "אפל",      "מיקרוסופט", "גוגל",     "קיבו",   "תמיכה",   "מוקד",  "בנק",      "אבטחה",
    "משטרה",    "מנהל",      "מחשוב",    "טכנאי",  "שירות",   "רשמי",  "מאומת",
};

// Splits the lower-cased text at each punctuation character and compares each word, the last one
// included, as UTF-8 with the table. Example: "it desk" and "it-desk" match on "it"; "items" does
// not.
bool holds_reserved_word(const std::u32string& lowered) {
  std::string word;
  const auto reserved = [&] { return std::find(kReserved.begin(), kReserved.end(), word) != kReserved.end(); };
  for (char32_t cp : lowered) {
    if (is_punctuation(cp)) {
      if (reserved()) return true;
      word.clear();
    } else {
      append_utf8(word, cp);
    }
  }
  return reserved();
}

// ---------------------------------------------------------------------------
// Characters easily taken for others, and what they are taken for.

struct Confusable {
  // One code point and the text it is taken for; the text may be longer than one character, as m
  // is read as rn.
  char32_t from;
  std::string_view to;
};

// Each entry maps one code point to the Latin text it passes for; '1', 'I' and '|' all become "l",
// and m becomes "rn".
constexpr std::array kConfusables{
    Confusable{0x0391, "A"}, Confusable{0x0410, "A"},                            //
    Confusable{0x0392, "B"}, Confusable{0x0412, "B"},                            //
    Confusable{0x03F9, "C"}, Confusable{0x0421, "C"},                            //
    Confusable{0x0395, "E"}, Confusable{0x0415, "E"},                            //
    Confusable{0x0397, "H"}, Confusable{0x041D, "H"},                            //
    Confusable{0x0408, "J"},                                                     //
    Confusable{0x039A, "K"}, Confusable{0x041A, "K"},                            //
    Confusable{0x039C, "M"}, Confusable{0x041C, "M"},                            //
    Confusable{0x039D, "N"},                                                     //
    Confusable{0x039F, "O"}, Confusable{0x041E, "O"},                            //
    Confusable{0x03A1, "P"}, Confusable{0x0420, "P"},                            //
    Confusable{0x0405, "S"},                                                     //
    Confusable{0x03A4, "T"}, Confusable{0x0422, "T"},                            //
    Confusable{0x03A7, "X"}, Confusable{0x0425, "X"},                            //
    Confusable{0x03A5, "Y"}, Confusable{0x04AE, "Y"},                            //
    Confusable{0x0396, "Z"},                                                     //
    Confusable{0x03B1, "a"}, Confusable{0x0430, "a"},                            //
    Confusable{0x03F2, "c"}, Confusable{0x0441, "c"},                            //
    Confusable{0x0501, "d"},                                                     //
    Confusable{0x0435, "e"},                                                     //
    Confusable{0x04BB, "h"},                                                     //
    Confusable{0x03B9, "i"}, Confusable{0x0456, "i"},                            //
    Confusable{0x0458, "j"},                                                     //
    Confusable{U'1', "l"},   Confusable{U'I', "l"},    Confusable{U'|', "l"},    //
    Confusable{0x0399, "l"}, Confusable{0x0406, "l"},  Confusable{0x04C0, "l"},  //
    Confusable{0x04CF, "l"},                                                     //
    Confusable{0x03BF, "o"}, Confusable{0x043E, "o"},                            //
    Confusable{0x03C1, "p"}, Confusable{0x0440, "p"},                            //
    Confusable{0x051B, "q"},                                                     //
    Confusable{U'm', "rn"},  Confusable{0x043C, "rn"},                           //
    Confusable{0x0455, "s"},                                                     //
    Confusable{0x03C5, "u"},                                                     //
    Confusable{0x03BD, "v"},                                                     //
    Confusable{0x051D, "w"},                                                     //
    Confusable{0x03C7, "x"}, Confusable{0x0445, "x"},                            //
    Confusable{0x0443, "y"},                                                     //
    Confusable{0x05F3, "'"}, Confusable{0x2019, "'"},                            //
};

// Replaces every listed code point by its target and keeps the rest, so texts that look alike
// share a skeleton: "Sam" and "Sarn" both become "Sarn".
std::string skeleton_of(const std::u32string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char32_t cp : text) {
    const auto hit = std::find_if(kConfusables.begin(), kConfusables.end(),
                                  [cp](const Confusable& c) { return c.from == cp; });
    if (hit != kConfusables.end()) {
      out.append(hit->to);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

// Full lower-case mapping through ICU's root locale (no language rules).
// ICU reports failure only for memory or buffer faults: nullopt then.
std::optional<std::u32string> lower_chars(const std::u32string& text) {
  // ICU is given no buffer for an empty text; its lower case is itself.
  if (text.empty()) return std::u32string();
  // ICU works on UTF-16, so each code point becomes one unit or a surrogate pair.
  std::vector<UChar> wide;
  wide.reserve(text.size() * 2);
  for (char32_t cp : text) {
    // Capital I with dot above lowers to "i" plus a combining dot, which
    // would let "İT Desk" past the reserved words and "Dİana" past a
    // remembered "Diana"; for these comparisons it is a plain "i".
    if (cp == 0x0130) cp = U'i';
    if (U_IS_BMP(cp)) {
      wide.push_back(static_cast<UChar>(cp));
    } else {
      wide.push_back(U16_LEAD(cp));
      wide.push_back(U16_TRAIL(cp));
    }
  }
  const auto wide_len = static_cast<int32_t>(wide.size());
  // A full mapping can grow the text; ask ICU for the size and map again
  // when the first guess is short.
  std::vector<UChar> lower(wide.size() + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t lower_len =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &status);
  // On overflow ICU returns the length it needs; one more unit leaves room for its terminator.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &status);
  }
  // Any remaining failure gives nullopt, and callers refuse the text.
  if (U_FAILURE(status)) return std::nullopt;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(lower_len));
  // Decode the UTF-16 result back to code points.
  for (int32_t i = 0; i < lower_len;) {
    UChar32 cp;
    U16_NEXT(lower.data(), i, lower_len, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string encode(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size() * 2);
  for (char32_t cp : chars) append_utf8(out, cp);
  return out;
}

}  // namespace

// nullopt for invalid UTF-8 or an ICU failure; otherwise the root-locale lower case, re-encoded as
// UTF-8.
std::optional<std::string> lowercase(std::string_view text) {
  const auto chars = decode(text);
  if (!chars) return std::nullopt;
  const auto lowered = lower_chars(*chars);
  if (!lowered) return std::nullopt;
  return encode(*lowered);
}

// Accepts 2 to 40 code points. The first must be a letter of one of the five scripts, and every
// other character a letter of that script or a listed punctuation mark. The last must be a letter
// or a period, no two spaces may stand together, and no word may be reserved. Example: "Dana Levi"
// passes; "Dana  Levi", "Dana Levi " and "Dana2" fail.
std::optional<std::string> clean_name(std::string_view name) {
  const auto chars = decode(name);
  if (!chars || chars->size() < 2 || chars->size() > 40) return std::nullopt;
  const auto script = script_of(chars->front());
  if (!script) return std::nullopt;
  const char32_t last = chars->back();
  if (last != U'.' && !script_of(last)) return std::nullopt;
  char32_t previous = 0;
  for (char32_t cp : *chars) {
    if (cp == U' ' && previous == U' ') return std::nullopt;
    previous = cp;
    // Mixing scripts fails: a Cyrillic letter inside a Latin name has a different script.
    if (!is_punctuation(cp) && script_of(cp) != script) return std::nullopt;
  }
  const auto lowered = lower_chars(*chars);
  // Reserved words are looked for in the lower case, so "HELP Desk" is refused too.
  if (!lowered || holds_reserved_word(*lowered)) return std::nullopt;
  // The name is returned as given, not lower-cased.
  return std::string(name);
}

// Skeleton of the text as written, without lowering; nullopt for invalid UTF-8.
std::optional<std::string> skeleton(std::string_view text) {
  const auto chars = decode(text);
  if (!chars) return std::nullopt;
  return skeleton_of(*chars);
}

// Two texts are alike when any of the four pairings of their written and lower-cased skeletons
// match; invalid text is never alike. Example: "DIANA" gives "DlANA" and "diana", and "diana"
// gives "diana" twice, so they are alike.
bool alike(std::string_view a, std::string_view b) {
  // The skeletons of a text as written and of its lower case.
  const auto forms = [](std::string_view text) -> std::optional<std::array<std::string, 2>> {
    const auto chars = decode(text);
    if (!chars) return std::nullopt;
    const auto lowered = lower_chars(*chars);
    if (!lowered) return std::nullopt;
    return std::array<std::string, 2>{skeleton_of(*chars), skeleton_of(*lowered)};
  };
  const auto of_a = forms(a);
  const auto of_b = forms(b);
  if (!of_a || !of_b) return false;
  for (const auto& x : *of_a) {
    for (const auto& y : *of_b) {
      if (x == y) return true;
    }
  }
  return false;
}

// Returns the first supporter, other than the one with this uid, whose verified name or own name
// is alike to name; a supporter never matches itself.
std::optional<store::Supporter> lookalike_of(std::string_view name, std::string_view uid,
                                             std::span<const store::Supporter> supporters) {
  for (const store::Supporter& s : supporters) {
    if (s.uid != uid && (alike(s.verified_name, name) || alike(s.name, name))) return s;
  }
  return std::nullopt;
}

// Accepts 1 to 128 bytes; any byte outside 0x21..0x7E, space and non-ASCII included, is refused.
std::optional<std::string> printable_uid(const codec::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.text();
  if (text.empty() || text.size() > 128) return std::nullopt;
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  return text;
}

// Reads controller_ecdh_pub as base64url and requires 65 bytes beginning 0x04, the uncompressed
// point form. The key is kept only if OpenSSL parses it as a point on the curve of the group from
// ossl::p256().
std::optional<P256Point> controller_key(const codec::Json& grant) {
  const codec::Json* member = grant.find("controller_ecdh_pub");
  if (!member || !member->is_string()) return std::nullopt;
  const auto bytes = device::unb64url(member->text());
  if (!bytes || bytes->size() != 65 || (*bytes)[0] != 0x04) return std::nullopt;

  // The group is built once for the process (building it per call costs
  // more than the check).
  const EC_GROUP* group = ossl::p256();
  // The point is freed on every return.
  const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group), &EC_POINT_free);
  if (!point) return std::nullopt;
  if (EC_POINT_oct2point(group, point.get(), bytes->data(), bytes->size(), nullptr) != 1) return std::nullopt;
  if (EC_POINT_is_on_curve(group, point.get(), nullptr) != 1) return std::nullopt;
  P256Point out;
  // The returned key is the bytes as received, not a re-encoding of the point.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

namespace {

// The grant members check_grant reads. A grant that repeats one of them is
// refused outright: readers that keep the first and readers that keep the
// last would see two different grants in one text.
constexpr std::array<std::string_view, 13> kReadMembers{
    "nonce", "kind",  "granted_to",          "v",              "device_id",  "scope",    "view_only",
    "room",  "controller_ecdh_pub", "supporter_name", "granted_by", "supporter_pub", "assertion"};

// False for a missing member or a non-string.
bool is_string(const codec::Json* member, std::string_view text) {
  return member && member->is_string() && member->text() == text;
}

}  // namespace

// Checks in a fixed order and stops at the first failure, whose code names the stage: size and
// JSON, repeated members, the nonce, each fixed member, the key and forbidden members, then the
// name. Only a grant that passes every step yields a Checked.
Result<Checked> check_grant(std::string_view grant_text, const codec::Json& assertion, const RingFacts& ring,
                            const nonces::NonceBook& book, std::uint64_t now,
                            std::span<const store::Supporter> supporters) {
  // Text over 4096 bytes is refused before parsing, with the same code as text that does not
  // parse.
  if (grant_text.size() > 4096) return fail("grant_not_json");
  auto parsed = codec::parse(grant_text);
  if (!parsed.ok() || !parsed->is_object()) return fail("grant_not_json");
  const codec::Json& grant = *parsed;
  // Only the members read below are checked for repeats; any other member may repeat.
  for (std::string_view name : kReadMembers) {
    if (grant.count(name) > 1) return fail("grant_not_json");
  }

  const codec::Json* nonce_member = grant.find("nonce");
  const std::string nonce = nonce_member && nonce_member->is_string() ? nonce_member->text() : std::string();
  // A spent nonce is reported as reused before anything else. The nonce must then equal the
  // ring's, be live and come from the attended pool, and finally still be fresh at now.
  if (book.is_spent(nonce)) return fail("nonce_reused");
  const auto entry = book.live_entry(nonce);
  if (nonce != ring.nonce || !entry || entry->pool != nonces::Pool::Attended) return fail("wrong_nonce");
  if (!book.is_fresh(nonce, now)) return fail("nonce_expired");

  const codec::Json* kind = grant.find("kind");
  // A missing kind has its own code; a present kind other than "attended" is a wrong grant.
  if (!kind) return fail("wrong_kind");
  if (!is_string(kind, "attended")) return fail("wrong_grant");

  const codec::Json* granted_to_member = grant.find("granted_to");
  const auto granted_to = granted_to_member ? printable_uid(*granted_to_member) : std::nullopt;
  // The grant may not be made out to the ring's owner.
  if (!granted_to || *granted_to == ring.owner_uid) return fail("wrong_grant");
  const codec::Json* v = grant.find("v");
  // v must read as the unsigned integer 2.
  if (!v || v->as_u64() != std::optional<std::uint64_t>(2)) return fail("wrong_grant");
  if (!is_string(grant.find("device_id"), ring.device_id)) return fail("wrong_grant");
  if (!is_string(grant.find("scope"), "device")) return fail("wrong_grant");
  const codec::Json* view_only = grant.find("view_only");
  if (!view_only || !view_only->is_bool()) return fail("wrong_grant");
  if (!is_string(grant.find("room"), ring.room)) return fail("wrong_grant");
  const auto key = controller_key(grant);
  // The controller key must parse, the assertion argument must be JSON null, and the grant may
  // carry none of granted_by, supporter_pub or assertion.
  if (!key || !assertion.is_null() || grant.find("granted_by") || grant.find("supporter_pub") ||
      grant.find("assertion")) {
    return fail("wrong_grant");
  }

  const codec::Json* name_member = grant.find("supporter_name");
  // A missing, non-string or unclean supporter_name fails as bad_name.
  const auto name = name_member && name_member->is_string() ? clean_name(name_member->text()) : std::nullopt;
  if (!name) return fail("bad_name");

  Checked out;
  out.granted_to = *granted_to;
  out.name = *name;
  out.controller_key = *key;
  out.view_only = view_only->as_bool();
  // known is true when granted_to is already among the remembered supporters; mac_rules then skips
  // the lookalike test.
  out.known = std::any_of(supporters.begin(), supporters.end(),
                          [&](const store::Supporter& s) { return s.uid == out.granted_to; });
  return out;
}

// Applies the local rules to a checked grant and returns the first reason to refuse, or nullopt:
// the never list first, then the daily minutes, then the lookalike test.
std::optional<std::string_view> mac_rules(const Checked& grant, std::span<const store::Supporter> supporters,
                                          std::span<const store::NeverEntry> never,
                                          const store::AttendedBook& book, std::uint64_t wall_now) {
  for (const store::NeverEntry& entry : never) {
    if (entry.uid == grant.granted_to) return "blocked";
  }

  // Minutes of this supporter's sessions that started within the last day
  // (an entry stamped in the future has age 0). The sum saturates: a
  // damaged book must not wrap it back under the limit.
  std::uint64_t minutes = 0;
  for (const store::HoursEntry& entry : book.hours) {
    if (entry.uid != grant.granted_to) continue;
    const std::uint64_t age = wall_now > entry.at ? wall_now - entry.at : 0;
    // Entries 86,400,000 ms old or older are left out; one exactly 86,399,999 ms old still counts.
    if (age > 86'399'999) continue;
    // Saturating add: once at UINT64_MAX the sum stays there.
    minutes = entry.minutes > UINT64_MAX - minutes ? UINT64_MAX : minutes + entry.minutes;
  }
  // 180 minutes or more in the last day refuses. Example: entries of 120 and 60 minutes sum to
  // 180, which is over 179.
  if (minutes > 179) return "daily_limit";

  // A supporter already remembered skips the lookalike test, as does a grant when no supporters
  // are remembered.
  if (grant.known || supporters.empty()) return std::nullopt;
  if (lookalike_of(grant.name, grant.granted_to, supporters)) return "lookalike";
  return std::nullopt;
}

}  // namespace kivo_assist::attended
