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

// The member so named when it appears exactly once.
const codec::Json* member(const codec::Json& object, std::string_view name) {
  return object.find_once(name);
}

std::optional<double> finite_number(const codec::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  auto v = number_value(value->text());
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

double clamp_unit(double v) {
  if (!(v > 0)) return 0.0;  // also turns -0.0 into 0.0
  if (v > 1) return 1.0;
  return v;
}

template <std::size_t N>
std::optional<std::size_t> word_index(const std::array<std::string_view, N>& words, const codec::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == value->text()) return i;
  return std::nullopt;
}

Intent key_intent(const codec::Json& object) {
  const codec::Json* k = member(object, "k");
  if (k == nullptr || !k->is_string()) return Unparsable{};
  auto code = key_code(k->text());
  if (!code) return Unparsable{};
  Key key{*code, {}};
  if (object.count("mods") > 1) return Unparsable{};
  const codec::Json* mods = object.find("mods");
  if (mods != nullptr && !mods->is_null()) {
    if (!mods->is_array()) return Unparsable{};
    key.mods.reserve(mods->items().size());
    for (const auto& item : mods->items()) {
      auto m = word_index(kModifierWords, &item);
      if (!m) return Unparsable{};
      key.mods.push_back(static_cast<Modifier>(*m));
    }
  }
  return key;
}

}  // namespace

std::optional<double> number_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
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
  auto v = finite_number(member(object, name));
  if (!v) return std::nullopt;
  return clamp_unit(*v);
}

std::int32_t whole(const codec::Json& object, std::string_view name) {
  auto v = finite_number(member(object, name));
  if (!v) return 0;
  double r = std::round(*v);
  if (r < -10'000) r = -10'000;
  if (r > 10'000) r = 10'000;
  return static_cast<std::int32_t>(r);
}

std::optional<Pointer> pointer(const codec::Json& object) {
  auto x = unit(object, "x");
  auto y = unit(object, "y");
  auto b = word_index(kButtonWords, member(object, "b"));
  if (!x || !y || !b) return std::nullopt;
  return Pointer{*x, *y, static_cast<Button>(*b)};
}

std::optional<std::uint16_t> key_code(std::string_view name) {
  for (const auto& [key, code] : kKeyCodes)
    if (key == name) return code;
  return std::nullopt;
}

Intent parse_intent(const codec::Json& value) {
  if (!value.is_object()) return Unparsable{};
  const codec::Json* t = member(value, "t");
  if (t == nullptr || !t->is_string()) return Unparsable{};
  const std::string& kind = t->text();
  if (kind == "move") {
    auto x = unit(value, "x");
    auto y = unit(value, "y");
    if (!x || !y) return Unparsable{};
    return Move{*x, *y};
  }
  if (kind == "press" || kind == "release" || kind == "click") {
    auto p = pointer(value);
    if (!p) return Unparsable{};
    if (kind == "press") return Press{p->x, p->y, p->button};
    if (kind == "release") return Release{p->x, p->y, p->button};
    return Click{p->x, p->y, p->button};
  }
  if (kind == "wheel") return Wheel{whole(value, "dx"), whole(value, "dy")};
  if (kind == "key") return key_intent(value);
  if (kind == "text") {
    const codec::Json* s = member(value, "s");
    if (s == nullptr || !s->is_string()) return Unparsable{};
    return Text{s->text()};
  }
  if (kind == "lock") return Lock{};
  if (kind == "renew") return Renew{};
  if (kind == "end") return End{};
  if (kind == "noop") return Noop{};
  return Unparsable{};
}

std::vector<Intent> parse_intents(std::string_view payload) {
  auto parsed = codec::parse(payload);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<Intent> out;
  out.reserve(parsed->items().size());
  for (const auto& item : parsed->items()) out.push_back(parse_intent(item));
  return out;
}

std::vector<Intent> parse_intents(std::span<const std::uint8_t> payload) {
  return parse_intents(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace kivo_assist::intents
