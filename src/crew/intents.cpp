#include "crew/intents.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kivo_assist::intents {

const std::array<std::pair<std::string_view, std::uint16_t>, 63> kKeyCodes = {{
    // letters
    {"a", 0}, {"b", 11}, {"c", 8}, {"d", 2}, {"e", 14}, {"f", 3}, {"g", 5}, {"h", 4}, {"i", 34},
    {"j", 38}, {"k", 40}, {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35}, {"q", 12},
    {"r", 15}, {"s", 1}, {"t", 17}, {"u", 32}, {"v", 9}, {"w", 13}, {"x", 7}, {"y", 16}, {"z", 6},
    // digits
    {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26},
    {"8", 28}, {"9", 25},
    // editing and navigation
    {"return", 36}, {"tab", 48}, {"space", 49}, {"backspace", 51}, {"escape", 53},
    {"capslock", 57}, {"delete", 117}, {"home", 115}, {"end", 119}, {"pageup", 116},
    {"pagedown", 121}, {"left", 123}, {"right", 124}, {"down", 125}, {"up", 126},
    // function keys
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98},
    {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
}};

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of a number's first significant digit (1.5e3 -> 3,
// 0.02 -> -2); used only when the float conversion is out of range, where
// its sign tells overflow from underflow.
long decimal_magnitude(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long magnitude = 0;
  bool found = false;
  long int_digits_after = 0;  // integer digits after the first significant one
  for (; i < text.size() && digit(text[i]); ++i) {
    if (found) ++int_digits_after;
    else if (text[i] != '0') found = true;
  }
  if (found) magnitude = int_digits_after;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long position = 0;
    for (; i < text.size() && digit(text[i]); ++i) {
      ++position;
      if (!found && text[i] != '0') {
        found = true;
        magnitude = -position;
      }
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long exponent = 0;
    for (; i < text.size() && digit(text[i]); ++i)
      exponent = std::min<long>(exponent * 10 + (text[i] - '0'), 1'000'000'000L);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// ---------------------------------------------------------------------------
// The grammar works on the members it names, captured from either reader:
// each as absent, repeated, or its kind with what the grammar needs of it.

struct Slot {
  enum class Kind : std::uint8_t { Absent, Repeated, Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Absent;
  // A number's text, or a string's decoded text (in the payload or in the
  // reader's store).
  std::string_view text;
  // An array: whether every element was a modifier (the "mods" member's
  // are collected in Members::mod_list).
  bool all_modifiers = true;
};

struct Members {
  Slot t, x, y, b, dx, dy, k, mods, s;
  std::vector<Modifier> mod_list;

  Slot* slot(std::string_view name) {
    if (name.size() == 1) {
      switch (name[0]) {
        case 't': return &t;
        case 'x': return &x;
        case 'y': return &y;
        case 'b': return &b;
        case 'k': return &k;
        case 's': return &s;
        default: return nullptr;
      }
    }
    if (name == "dx") return &dx;
    if (name == "dy") return &dy;
    if (name == "mods") return &mods;
    return nullptr;
  }
};

std::optional<double> finite_number(const Slot& slot) {
  if (slot.kind != Slot::Kind::Number) return std::nullopt;
  auto v = number_value(slot.text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

double clamp_unit(double v) {
  if (!(v > 0)) return 0.0;  // also turns -0.0 into 0.0
  if (v > 1) return 1.0;
  return v;
}

std::optional<double> unit_of(const Slot& slot) {
  auto v = finite_number(slot);
  if (!v) return std::nullopt;
  return clamp_unit(*v);
}

std::int32_t whole_of(const Slot& slot) {
  auto v = finite_number(slot);
  if (!v) return 0;
  double r = std::round(*v);
  if (r < -10'000) r = -10'000;
  if (r > 10'000) r = 10'000;
  return static_cast<std::int32_t>(r);
}

template <std::size_t N>
std::optional<std::size_t> word_index(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return i;
  return std::nullopt;
}

std::optional<Pointer> pointer_of(const Members& m) {
  auto x = unit_of(m.x);
  auto y = unit_of(m.y);
  if (!x || !y || m.b.kind != Slot::Kind::String) return std::nullopt;
  auto b = word_index(kButtonWords, m.b.text);
  if (!b) return std::nullopt;
  return Pointer{*x, *y, static_cast<Button>(*b)};
}

Intent intent_of(Members& m) {
  if (m.t.kind != Slot::Kind::String) return Unparsable{};
  const std::string_view kind = m.t.text;
  if (kind == "move") {
    auto x = unit_of(m.x);
    auto y = unit_of(m.y);
    if (!x || !y) return Unparsable{};
    return Move{*x, *y};
  }
  if (kind == "press" || kind == "release" || kind == "click") {
    auto p = pointer_of(m);
    if (!p) return Unparsable{};
    if (kind == "press") return Press{p->x, p->y, p->button};
    if (kind == "release") return Release{p->x, p->y, p->button};
    return Click{p->x, p->y, p->button};
  }
  if (kind == "wheel") return Wheel{whole_of(m.dx), whole_of(m.dy)};
  if (kind == "key") {
    if (m.k.kind != Slot::Kind::String) return Unparsable{};
    auto code = key_code(m.k.text);
    if (!code) return Unparsable{};
    switch (m.mods.kind) {
      case Slot::Kind::Absent:
      case Slot::Kind::Null: return Key{*code, {}};
      case Slot::Kind::Array:
        if (!m.mods.all_modifiers) return Unparsable{};
        return Key{*code, std::move(m.mod_list)};
      default: return Unparsable{};
    }
  }
  if (kind == "text") {
    if (m.s.kind != Slot::Kind::String) return Unparsable{};
    return Text{std::string(m.s.text)};
  }
  if (kind == "lock") return Lock{};
  if (kind == "renew") return Renew{};
  if (kind == "end") return End{};
  if (kind == "noop") return Noop{};
  return Unparsable{};
}

// ---------------------------------------------------------------------------
// Reader 1: a codec::Json tree.

Slot::Kind kind_of(const codec::Json& v) {
  switch (v.kind()) {
    case codec::Json::Kind::Null: return Slot::Kind::Null;
    case codec::Json::Kind::Bool: return Slot::Kind::Bool;
    case codec::Json::Kind::Number: return Slot::Kind::Number;
    case codec::Json::Kind::String: return Slot::Kind::String;
    case codec::Json::Kind::Array: return Slot::Kind::Array;
    case codec::Json::Kind::Object: return Slot::Kind::Object;
  }
  return Slot::Kind::Null;
}

// `mods`: where an array's modifiers go (the "mods" member only).
void capture(Slot& slot, const codec::Json& v, std::vector<Modifier>* mods) {
  if (slot.kind != Slot::Kind::Absent) {
    slot.kind = Slot::Kind::Repeated;
    return;
  }
  slot.kind = kind_of(v);
  if (v.is_number() || v.is_string()) slot.text = v.text();
  if (v.is_array()) {
    for (const auto& item : v.items()) {
      auto m = item.is_string() ? word_index(kModifierWords, item.text()) : std::nullopt;
      if (!m) {
        slot.all_modifiers = false;
        break;
      }
      if (mods) mods->push_back(static_cast<Modifier>(*m));
    }
  }
}

Slot slot_of(const codec::Json& object, std::string_view name) {
  Slot slot;
  if (!object.is_object()) return slot;
  for (const auto& [key, value] : object.members())
    if (key == name) capture(slot, value, nullptr);
  return slot;
}

// ---------------------------------------------------------------------------
// Reader 2: one pass over the payload that checks it is exactly one JSON
// value as codec::parse takes it (the same rules and nesting limit) and
// captures the grammar's members of each element, without a tree.

constexpr int kMaxDepth = 128;  // as codec::parse

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // False when the payload is not one JSON array; `out` then holds
  // whatever was read before the fault.
  bool intents(std::vector<Intent>& out) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '[') return value(0) && false;
    ++pos_;
    if (closes_at_once(']')) return end();
    while (true) {
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '{') {
        Members m;
        if (!object(1, &m)) return false;
        out.push_back(intent_of(m));
      } else {
        if (!value(1)) return false;
        out.push_back(Unparsable{});
      }
      const Next next = after_item(']');
      if (next == Next::More) continue;
      return next == Next::Closed && end();
    }
  }

 private:
  bool end() {
    skip_ws();
    return pos_ == s_.size();
  }

  // After an item of an array or object: another follows, the list closes
  // with `close`, or the text is not JSON.
  enum class Next : std::uint8_t { More, Closed, Bad };
  Next after_item(char close) {
    skip_ws();
    if (pos_ >= s_.size()) return Next::Bad;
    if (s_[pos_] == ',') {
      ++pos_;
      return Next::More;
    }
    if (s_[pos_] != close) return Next::Bad;
    ++pos_;
    return Next::Closed;
  }
  // An empty array or object, just opened.
  bool closes_at_once(char close) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Any value, checked and skipped; captured into `slot` when given.
  bool value(int depth, Slot* slot = nullptr) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    Slot::Kind kind;
    switch (c) {
      case '{':
        kind = Slot::Kind::Object;
        if (!object(depth, nullptr)) return false;
        break;
      case '[':
        kind = Slot::Kind::Array;
        if (!array(depth, nullptr)) return false;
        break;
      case '"':
        kind = Slot::Kind::String;
        if (slot) {
          if (!string_view(slot->text)) return false;
        } else if (!string(nullptr)) {
          return false;
        }
        break;
      case 't':
        kind = Slot::Kind::Bool;
        if (!literal("true")) return false;
        break;
      case 'f':
        kind = Slot::Kind::Bool;
        if (!literal("false")) return false;
        break;
      case 'n':
        kind = Slot::Kind::Null;
        if (!literal("null")) return false;
        break;
      default: {
        kind = Slot::Kind::Number;
        const std::size_t start = pos_;
        if (!number()) return false;
        if (slot) slot->text = s_.substr(start, pos_ - start);
        break;
      }
    }
    if (slot) slot->kind = kind;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    return true;
  }

  bool hex4(unsigned& v) {
    if (s_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string, checked; decoded onto the end of `out` when given.
  bool string(std::string* out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned lo = 0;
              if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (out) codec::append_utf8(*out, static_cast<char32_t>(cp));
            continue;
          }
          default: return false;
        }
        if (out) out->push_back(plain);
        continue;
      }
      if (c < 0x80) {
        // A run of plain characters at once.
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        if (out) out->append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const std::size_t n = codec::utf8_sequence(s_.substr(pos_));
      if (n == 0) return false;
      if (out) out->append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // A string, checked, as a view: into the payload when it holds no
  // escape, else into the reader's own store, where it is decoded. The
  // store takes room for the whole payload at once (decoding never makes a
  // string longer), so it never moves and earlier views stay valid.
  bool string_view(std::string_view& out) {
    const std::size_t start = pos_ + 1;
    std::size_t end = start;
    while (end < s_.size()) {
      const auto d = static_cast<unsigned char>(s_[end]);
      if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
      ++end;
    }
    if (end < s_.size() && s_[end] == '"') {
      out = s_.substr(start, end - start);
      pos_ = end + 1;
      return true;
    }
    if (decoded_.capacity() < s_.size()) decoded_.reserve(s_.size());
    const std::size_t from = decoded_.size();
    if (!string(&decoded_)) return false;
    out = std::string_view(decoded_).substr(from);
    return true;
  }

  // An array; its modifiers captured into `slot` when given.
  // REQUIRES: `slot` only with `mods` (the "mods" member's).
  bool array(int depth, Slot* slot, std::vector<Modifier>* mods = nullptr) {
    ++pos_;
    if (closes_at_once(']')) return true;
    std::string word;
    while (true) {
      skip_ws();
      if (mods && slot->all_modifiers && pos_ < s_.size() && s_[pos_] == '"') {
        word.clear();
        if (depth + 1 > kMaxDepth || !string(&word)) return false;
        auto m = word_index(kModifierWords, word);
        if (m) mods->push_back(static_cast<Modifier>(*m));
        else slot->all_modifiers = false;
      } else {
        if (!value(depth + 1)) return false;
        if (slot) slot->all_modifiers = false;
      }
      const Next next = after_item(']');
      if (next == Next::More) continue;
      return next == Next::Closed;
    }
  }

  // An object; the grammar's members captured into `m` when given.
  bool object(int depth, Members* m) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    if (closes_at_once('}')) return true;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string_view name;
      if (m ? !string_view(name) : !string(nullptr)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      skip_ws();
      Slot* slot = m ? m->slot(name) : nullptr;
      if (slot && slot->kind != Slot::Kind::Absent) {
        if (!value(depth + 1)) return false;
        slot->kind = Slot::Kind::Repeated;
      } else if (slot != nullptr && slot == &m->mods && pos_ < s_.size() && s_[pos_] == '[') {
        if (depth + 1 > kMaxDepth || !array(depth + 1, slot, &m->mod_list)) return false;
        slot->kind = Slot::Kind::Array;
      } else if (!value(depth + 1, slot)) {
        return false;
      }
      const Next next = after_item('}');
      if (next == Next::More) continue;
      return next == Next::Closed;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string decoded_;
};

}  // namespace

// Plain decimals of at most 15 digits (the controller's usual 0.5123): the
// digits as an integer and a power of ten are both exact doubles, so one
// division gives the correctly rounded value.
std::optional<double> short_decimal(std::string_view text) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = text.front() == '-' ? 1 : 0;
  std::uint64_t digits = 0;
  int count = 0, decimals = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9' || ++count > 15) return std::nullopt;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (point) ++decimals;
  }
  if (count == 0 || (point && decimals == 0)) return std::nullopt;
  const double v = static_cast<double>(digits) / kPow10[decimals];
  return text.front() == '-' ? -v : v;
}

std::optional<double> number_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto v = short_decimal(text)) return v;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  const bool negative = text.front() == '-';
  if (decimal_magnitude(text) > 0)
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return negative ? -0.0 : 0.0;
}

std::optional<double> unit(const codec::Json& object, std::string_view name) {
  return unit_of(slot_of(object, name));
}

std::int32_t whole(const codec::Json& object, std::string_view name) { return whole_of(slot_of(object, name)); }

std::optional<Pointer> pointer(const codec::Json& object) {
  Members m;
  m.x = slot_of(object, "x");
  m.y = slot_of(object, "y");
  m.b = slot_of(object, "b");
  return pointer_of(m);
}

std::optional<std::uint16_t> key_code(std::string_view name) {
  for (const auto& [key, code] : kKeyCodes)
    if (key == name) return code;
  return std::nullopt;
}

Intent parse_intent(const codec::Json& value) {
  if (!value.is_object()) return Unparsable{};
  Members m;
  for (const auto& [key, v] : value.members())
    if (Slot* slot = m.slot(key)) capture(*slot, v, slot == &m.mods ? &m.mod_list : nullptr);
  return intent_of(m);
}

void parse_intents_into(std::span<const std::uint8_t> payload, std::vector<Intent>& out) {
  out.clear();
  Scanner scanner(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!scanner.intents(out)) out.clear();
}

std::vector<Intent> parse_intents(std::span<const std::uint8_t> payload) {
  std::vector<Intent> out;
  parse_intents_into(payload, out);
  return out;
}

std::vector<Intent> parse_intents(std::string_view payload) {
  return parse_intents(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

namespace testing {
std::vector<Intent> parse_intents_via_tree(std::string_view payload) {
  auto parsed = codec::parse(payload);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<Intent> out;
  out.reserve(parsed->items().size());
  for (const auto& item : parsed->items()) out.push_back(parse_intent(item));
  return out;
}
}  // namespace testing

}  // namespace kivo_assist::intents
