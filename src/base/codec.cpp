#include "base/codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/b64.hpp"

namespace kivo_assist::codec {

// ---------------------------------------------------------------------------
// Json

Json Json::boolean(bool b) {
  Json j;
  j.kind_ = Kind::Bool;
  j.bool_ = b;
  return j;
}
Json Json::string(std::string s) {
  Json j;
  j.kind_ = Kind::String;
  j.text_ = std::move(s);
  return j;
}
Json Json::number_text(std::string text) {
  Json j;
  j.kind_ = Kind::Number;
  j.text_ = std::move(text);
  return j;
}
Json Json::from_u64(std::uint64_t v) { return number_text(std::to_string(v)); }
Json Json::from_i64(std::int64_t v) { return number_text(std::to_string(v)); }
Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}
Json Json::object(std::vector<Member> members) {
  Json j;
  j.kind_ = Kind::Object;
  j.members_ = std::move(members);
  return j;
}

bool Json::is_integer() const {
  return kind_ == Kind::Number && text_.find_first_of(".eE") == std::string::npos;
}

std::optional<std::uint64_t> Json::as_u64() const {
  if (!is_integer()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> Json::as_i64() const {
  if (!is_integer()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Json::as_double() const {
  if (kind_ != Kind::Number) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

const Json* Json::find(std::string_view name) const {
  for (const auto& [k, v] : members_)
    if (k == name) return &v;
  return nullptr;
}

std::size_t Json::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      members_.begin(), members_.end(), [&](const Member& m) { return m.first == name; }));
}

const Json* Json::find_once(std::string_view name) const {
  const Json* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k != name) continue;
    if (found != nullptr) return nullptr;
    found = &v;
  }
  return found;
}

// ---------------------------------------------------------------------------
// UTF-8

std::size_t utf8_sequence(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto cont = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------------------------
// Parser

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Json> document() {
    skip_ws();
    auto v = value(0);
    if (!v.ok()) return v;
    skip_ws();
    if (pos_ != s_.size()) return err("trailing characters");
    return v;
  }

 private:
  Error err(std::string_view what) const {
    return fail("json: " + std::string(what) + " at byte " + std::to_string(pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Json> value(int depth) {
    if (depth > kMaxDepth) return err("nested too deeply");
    if (pos_ >= s_.size()) return err("unexpected end");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        auto s = string();
        if (!s.ok()) return s.take_error();
        return Json::string(std::move(s).value());
      }
      case 't':
        if (literal("true")) return Json::boolean(true);
        return err("bad literal");
      case 'f':
        if (literal("false")) return Json::boolean(false);
        return err("bad literal");
      case 'n':
        if (literal("null")) return Json::null();
        return err("bad literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return err("unexpected character");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Result<Json> number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !digit(s_[pos_])) return err("bad number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return err("bad number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return err("bad number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    return Json::number_text(std::string(s_.substr(start, pos_ - start)));
  }

  Result<unsigned> hex4() {
    if (s_.size() - pos_ < 4) return err("bad escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return err("bad escape");
    }
    return v;
  }

  Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return err("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return err("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return err("bad escape");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto hi = hex4();
            if (!hi.ok()) return hi.take_error();
            unsigned cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!literal("\\u")) return err("lone surrogate");
              auto lo = hex4();
              if (!lo.ok()) return lo.take_error();
              if (*lo < 0xDC00 || *lo > 0xDFFF) return err("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, static_cast<char32_t>(cp));
            break;
          }
          default: return err("bad escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      std::size_t n = utf8_sequence(s_.substr(pos_));
      if (n == 0) return err("invalid UTF-8");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  Result<Json> array(int depth) {
    ++pos_;
    std::vector<Json> items;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Json::array(std::move(items));
    }
    while (true) {
      skip_ws();
      auto v = value(depth + 1);
      if (!v.ok()) return v;
      items.push_back(std::move(v).value());
      skip_ws();
      if (pos_ >= s_.size()) return err("unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Json::array(std::move(items));
      }
      return err("expected , or ]");
    }
  }

  Result<Json> object(int depth) {
    ++pos_;
    std::vector<Json::Member> members;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Json::object(std::move(members));
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return err("expected a member name");
      auto name = string();
      if (!name.ok()) return name.take_error();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return err("expected :");
      ++pos_;
      skip_ws();
      auto v = value(depth + 1);
      if (!v.ok()) return v;
      members.emplace_back(std::move(name).value(), std::move(v).value());
      skip_ws();
      if (pos_ >= s_.size()) return err("unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Json::object(std::move(members));
      }
      return err("expected , or }");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Json> parse(std::string_view text) { return Parser(text).document(); }

// ---------------------------------------------------------------------------
// Writer

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // A byte that starts no valid UTF-8 sequence becomes U+FFFD, so that
      // every reader (this one included) can read what was written.
      std::size_t n = utf8_sequence(text.substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, n));
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const Json& value, bool sorted) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case Json::Kind::Number: out += value.text(); break;
    case Json::Kind::String: write_string(out, value.text()); break;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, e, sorted);
      }
      out.push_back(']');
      break;
    }
    case Json::Kind::Object: {
      std::vector<const Json::Member*> order;
      order.reserve(value.members().size());
      for (const auto& m : value.members()) order.push_back(&m);
      if (sorted)
        std::stable_sort(order.begin(), order.end(),
                         [](const Json::Member* a, const Json::Member* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const Json::Member* m : order) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m->first);
        out.push_back(':');
        write_json(out, m->second, sorted);
      }
      out.push_back('}');
      break;
    }
  }
}

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  out += device::b64url(bytes);
  out.push_back('"');
}

Result<Bytes> read_bytes(const Json& value) {
  if (!value.is_string()) return fail("not base64url");
  auto b = device::unb64url(value.text());
  if (!b) return fail("not base64url");
  return std::move(*b);
}

Result<Key32> read_key32(const Json& value) {
  if (!value.is_string()) return fail("not a 32 byte key");
  auto b = device::unb64url(value.text());
  if (!b || b->size() != 32) return fail("not a 32 byte key");
  Key32 key{};
  std::memcpy(key.data(), b->data(), 32);
  return key;
}

namespace detail {

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<std::size_t>(p - buf));
  out += t;
  // A whole number keeps a fraction so that it reads back as a float.
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

Error wrong_kind(std::string_view expected) {
  return fail("expected " + std::string(expected));
}

Error unknown_word(std::string_view got, std::span<const std::string_view> words) {
  std::string text = "unknown word `";
  text.append(got).append("`, expected one of ");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text.append(", ");
    text.append("`").append(words[i]).append("`");
  }
  return fail(std::move(text));
}

Error missing(std::string_view what) { return fail("missing field `" + std::string(what) + "`"); }

Error repeated(std::string_view what) { return fail("duplicate field `" + std::string(what) + "`"); }

Result<const Json*> pick(const Json& object, std::string_view name, std::string_view alias,
                         Regime regime) {
  const Json* found = nullptr;
  std::size_t seen = 0;
  for (const auto& [k, v] : object.members()) {
    if (k == name || (!alias.empty() && k == alias)) {
      ++seen;
      found = &v;
    }
  }
  if (seen > 1 && regime == Regime::Strict) return repeated(name);
  return found;
}

}  // namespace detail

}  // namespace kivo_assist::codec
