// codec: the one JSON writer and reader of the system.
//
// Every message, record, log line and signed body is declared once as a
// plain struct with a static `fields()` list (names, read aliases, defaults),
// or as a std::variant of such structs, each naming its wire word in a static
// `tag`. This unit turns any declared value into compact JSON and reads it
// back, taking the whole value or nothing:
//
//   struct End {
//     static constexpr std::string_view tag = "end";
//     session::EndReason reason{};
//     static constexpr auto fields() { return std::tuple{codec::field("reason", &End::reason)}; }
//     bool operator==(const End&) const = default;
//   };
//   using VerifierToAgent = std::variant<Wake, AskPermissions, Start, End, Sealed>;
//   std::string text = codec::encode(VerifierToAgent{End{...}});
//   Result<VerifierToAgent> back = codec::decode<VerifierToAgent>(text);
//
// Field kinds follow the C++ type: bool; any integer type (exact JSON
// integers in the type's range; 1.0, 1e3 and -0 for unsigned are refused);
// double; std::string; codec::Bytes (URL-safe Base64, "not base64url");
// codec::Key32 ("not a 32 byte key"); std::optional<T> (null or a missing
// member reads as absent, absent is written as null); std::vector<T>;
// std::tuple<T...> (an array of exactly that many values, in order: the
// signed array bodies);
// enums that offer `codec_words(E)` by argument-dependent lookup (read and
// written as their words); nested records and tagged variants; codec::Json
// (any value, kept as it came). A type may also bring its own static
// `codec_write(std::string&, const T&)` and `codec_read(const Json&, Regime)`.
//
// A tagged variant's tag key is "m" unless its alternatives declare
// `static constexpr std::string_view tag_key`. A record field declared with
// codec::flat() holds a tagged variant whose tag and fields stand in the
// record's own object (the connections log's lines).
//
// Reading regimes: Strict (a repeated tag or known field makes the value
// unreadable; unknown members are skipped whatever they hold and however
// often they repeat) and LastWins (a repeated key counts once, with its last
// value). The writer puts members in declaration order, writes every field
// and escapes only '"', '\\' and U+0000..U+001F; a string's bytes that are
// not UTF-8 are written as U+FFFD, so that what is written always reads back.
//
// Thread rules: pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::codec {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

enum class Regime : std::uint8_t { Strict, LastWins };

// ---------------------------------------------------------------------------
// A parsed JSON value. Objects keep their members in arrival order,
// repeated names included; numbers keep their text so that integers are
// read exactly and 1.0 is never taken for an integer.
class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Json>;

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool b);
  static Json string(std::string s);
  // REQUIRES: `text` is a JSON number as RFC 8259 writes it.
  static Json number_text(std::string text);
  static Json from_u64(std::uint64_t v);
  static Json from_i64(std::int64_t v);
  static Json array(std::vector<Json> items);
  static Json object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // REQUIRES: is_bool().
  bool as_bool() const { return bool_; }
  // The decoded text of a string, or the text of a number as written.
  const std::string& text() const { return text_; }
  // REQUIRES: is_array().
  const std::vector<Json>& items() const { return items_; }
  // REQUIRES: is_object().
  const std::vector<Member>& members() const { return members_; }

  // A number without fraction or exponent.
  bool is_integer() const;
  // The exact value of an integer in range; nullopt otherwise.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any finite number.
  std::optional<double> as_double() const;

  // Object look-ups (nullptr / 0 when not an object).
  const Json* find(std::string_view name) const;  // the first member so named
  std::size_t count(std::string_view name) const;
  // The member so named when it appears exactly once; nullptr when absent
  // or repeated (a repeated member of a free-form value is ambiguous).
  const Json* find_once(std::string_view name) const;

  bool operator==(const Json&) const = default;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// Exactly one JSON value (RFC 8259: valid UTF-8, no lone surrogates, no
// unescaped control characters), with nothing but JSON whitespace around it.
Result<Json> parse(std::string_view text);

// Compact writing of a parsed value; `sorted` orders object members by
// their names' bytes (the service's request bodies).
void write_json(std::string& out, const Json& value, bool sorted = false);
// A JSON string literal with the system's escaping. Bytes that are not
// UTF-8 are written as U+FFFD, one for each byte.
void write_string(std::string& out, std::string_view text);

// UTF-8 as the reader takes it (no overlong form, no surrogate, nothing
// above U+10FFFF): the length of the valid sequence that starts `text`, or
// 0 when there is none.
std::size_t utf8_sequence(std::string_view text);
// REQUIRES: `cp` is a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// The two byte-field codecs (ipc::bytes and ipc::key32 are these).
void write_bytes(std::string& out, std::span<const std::uint8_t> bytes);
Result<Bytes> read_bytes(const Json& value);   // error "not base64url"
Result<Key32> read_key32(const Json& value);   // error "not a 32 byte key"

// ---------------------------------------------------------------------------
// Declarations.

enum class Need : std::uint8_t { Required, Default, Flat };

template <class C, class T>
struct Field {
  std::string_view name;
  T C::*member;
  Need need = Need::Required;
  std::string_view alias{};  // a second name accepted on reading, never written

  // A missing member keeps the value the struct was built with.
  constexpr Field or_default() const {
    Field f = *this;
    f.need = Need::Default;
    return f;
  }
  constexpr Field read_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member) {
  return Field<C, T>{name, member};
}
// A tagged variant whose tag and fields stand in the enclosing object.
template <class C, class T>
constexpr Field<C, T> flat(T C::*member) {
  return Field<C, T>{{}, member, Need::Flat};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
concept HasCustom = requires(std::string& out, const T& v, const Json& j) {
  T::codec_write(out, v);
  { T::codec_read(j, Regime::Strict) } -> std::same_as<Result<T>>;
};
template <class T>
concept IsRecord = requires { T::fields(); };
template <class T>
concept IsAlternative = requires {
  { T::tag } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTagKey = requires {
  { T::tag_key } -> std::convertible_to<std::string_view>;
};
template <class T>
concept IsWordEnum = std::is_enum_v<T> && requires(T e) {
  { codec_words(e) };
};
template <class T>
concept IsTagged = IsVariant<T>::value;

template <class T>
constexpr std::string_view tag_key_of() {
  if constexpr (HasTagKey<T>) return T::tag_key;
  else return "m";
}
template <class... Ts>
constexpr std::string_view variant_tag_key(std::variant<Ts...>*) {
  return tag_key_of<std::variant_alternative_t<0, std::variant<Ts...>>>();
}

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_double(std::string& out, double v);
Error wrong_kind(std::string_view expected);
Error unknown_word(std::string_view got, std::span<const std::string_view> words);
Error missing(std::string_view what);
Error repeated(std::string_view what);
// The members of `object` named `name` or `alias`; more than one under
// Strict is an error. Returns nullptr when none.
Result<const Json*> pick(const Json& object, std::string_view name, std::string_view alias,
                         Regime regime);

}  // namespace detail

template <class T>
void write_value(std::string& out, const T& v);
template <class T>
Result<T> read_value(const Json& j, Regime regime);

namespace detail {

template <class C>
void write_fields(std::string& out, const C& v, bool& first);

template <class V>
void write_tag_and_fields(std::string& out, const V& variant, bool& first) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if (!first) out.push_back(',');
        first = false;
        write_string(out, tag_key_of<A>());
        out.push_back(':');
        write_string(out, A::tag);
        if constexpr (IsRecord<A>) write_fields(out, alt, first);
      },
      variant);
}

template <class C>
void write_fields(std::string& out, const C& v, bool& first) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.need == Need::Flat) {
                if constexpr (IsTagged<std::decay_t<decltype(v.*(f.member))>>)
                  write_tag_and_fields(out, v.*(f.member), first);
              } else {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, f.name);
                out.push_back(':');
                write_value(out, v.*(f.member));
              }
            }(),
            ...);
      },
      C::fields());
}

template <class V, std::size_t I = 0>
Result<V> read_alternative(std::string_view word, const Json& object, Regime regime);

template <class C>
Result<void> read_fields(C& out, const Json& object, Regime regime) {
  Result<void> status;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!status.ok()) return;
              using T = std::decay_t<decltype(out.*(f.member))>;
              if (f.need == Need::Flat) {
                if constexpr (IsTagged<T>) {
                  auto r = read_value<T>(object, regime);
                  if (!r.ok()) status = r.take_error();
                  else out.*(f.member) = std::move(r).value();
                }
                return;
              }
              auto picked = pick(object, f.name, f.alias, regime);
              if (!picked.ok()) {
                status = picked.take_error();
                return;
              }
              const Json* m = *picked;
              if (m == nullptr) {
                if constexpr (IsOptional<T>::value) {
                  out.*(f.member) = std::nullopt;
                } else if (f.need != Need::Default) {
                  status = missing(f.name);
                }
                return;
              }
              auto r = read_value<T>(*m, regime);
              if (!r.ok()) status = r.take_error();
              else out.*(f.member) = std::move(r).value();
            }(),
            ...);
      },
      C::fields());
  return status;
}

template <class V, std::size_t I>
Result<V> read_alternative(std::string_view word, const Json& object, Regime regime) {
  if constexpr (I == std::variant_size_v<V>) {
    static constexpr auto words = [] {
      return []<std::size_t... K>(std::index_sequence<K...>) {
        return std::array<std::string_view, sizeof...(K)>{
            std::string_view(std::variant_alternative_t<K, V>::tag)...};
      }(std::make_index_sequence<std::variant_size_v<V>>{});
    }();
    return unknown_word(word, words);
  } else {
    using A = std::variant_alternative_t<I, V>;
    if (word != std::string_view(A::tag)) return read_alternative<V, I + 1>(word, object, regime);
    Result<V> out(std::in_place, std::in_place_index<I>);
    if constexpr (IsRecord<A>) {
      auto r = read_fields(std::get<I>(*out), object, regime);
      if (!r.ok()) return r.take_error();
    }
    return out;
  }
}

}  // namespace detail

// Writes any declared value as compact JSON.
template <class T>
void write_value(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (HasCustom<T>) {
    T::codec_write(out, v);
  } else if constexpr (std::is_same_v<T, Json>) {
    write_json(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    write_u64(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    write_i64(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_double(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Key32>) {
    write_bytes(out, v);
  } else if constexpr (IsWordEnum<T>) {
    auto words = codec_words(v);
    write_string(out, words[static_cast<std::size_t>(v)]);
  } else if constexpr (IsOptional<T>::value) {
    if (v) write_value(out, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_value(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsTuple<T>::value) {
    out.push_back('[');
    std::apply(
        [&](const auto&... e) {
          bool first = true;
          ((out += first ? "" : ",", first = false, write_value(out, e)), ...);
        },
        v);
    out.push_back(']');
  } else if constexpr (IsTagged<T>) {
    out.push_back('{');
    bool first = true;
    write_tag_and_fields(out, v, first);
    out.push_back('}');
  } else if constexpr (IsRecord<T>) {
    out.push_back('{');
    bool first = true;
    write_fields(out, v, first);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no codec declaration");
  }
}

// Reads any declared value from a parsed JSON value.
template <class T>
Result<T> read_value(const Json& j, Regime regime) {
  using namespace detail;
  if constexpr (HasCustom<T>) {
    return T::codec_read(j, regime);
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) return wrong_kind("a boolean");
    return j.as_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number() || !j.is_integer()) return wrong_kind("an integer");
    T value{};
    const std::string& t = j.text();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || p != t.data() + t.size()) return wrong_kind("an integer in range");
    return value;
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = j.as_double();
    if (!d) return wrong_kind("a finite number");
    return static_cast<T>(*d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrong_kind("a string");
    return j.text();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return read_bytes(j);
  } else if constexpr (std::is_same_v<T, Key32>) {
    return read_key32(j);
  } else if constexpr (IsWordEnum<T>) {
    auto words = codec_words(T{});
    if (!j.is_string()) return wrong_kind("a word");
    for (std::size_t i = 0; i < std::size(words); ++i)
      if (std::string_view(words[i]) == j.text()) return static_cast<T>(i);
    return unknown_word(j.text(), std::span<const std::string_view>(words));
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto r = read_value<typename T::value_type>(j, regime);
    if (!r.ok()) return r.take_error();
    return T{std::move(r).value()};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return wrong_kind("an array");
    T out;
    out.reserve(j.items().size());
    for (const Json& e : j.items()) {
      auto r = read_value<typename T::value_type>(e, regime);
      if (!r.ok()) return r.take_error();
      out.push_back(std::move(r).value());
    }
    return out;
  } else if constexpr (IsTuple<T>::value) {
    if (!j.is_array() || j.items().size() != std::tuple_size_v<T>) 
      return wrong_kind("an array of " + std::to_string(std::tuple_size_v<T>) + " values");
    T out;
    Result<void> status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!status.ok()) return;
            auto r = read_value<std::tuple_element_t<I, T>>(j.items()[I], regime);
            if (!r.ok()) status = r.take_error();
            else std::get<I>(out) = std::move(r).value();
          }(),
          ...);
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
    if (!status.ok()) return status.take_error();
    return out;
  } else if constexpr (IsTagged<T>) {
    if (!j.is_object()) return wrong_kind("an object");
    constexpr std::string_view key = variant_tag_key(static_cast<T*>(nullptr));
    auto picked = pick(j, key, {}, regime);
    if (!picked.ok()) return picked.take_error();
    const Json* tag = *picked;
    if (tag == nullptr) return missing(key);
    if (!tag->is_string()) return wrong_kind("a variant word");
    return read_alternative<T>(tag->text(), j, regime);
  } else if constexpr (IsRecord<T>) {
    if (!j.is_object()) return wrong_kind("an object");
    T out{};
    auto r = read_fields(out, j, regime);
    if (!r.ok()) return r.take_error();
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type has no codec declaration");
  }
}

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
std::string encode(const T& v) {
  std::string out;
  write_value(out, v);
  return out;
}

// The same value with every object's members ordered by name.
template <class T>
std::string encode_sorted(const T& v) {
  auto tree = parse(encode(v));
  std::string out;
  write_json(out, *tree, true);
  return out;
}

template <class T>
Result<T> from_json(const Json& j, Regime regime = Regime::Strict) {
  return read_value<T>(j, regime);
}

template <class T>
Result<T> decode(std::string_view text, Regime regime = Regime::Strict) {
  auto tree = parse(text);
  if (!tree.ok()) return tree.take_error();
  return read_value<T>(*tree, regime);
}

// The word of an enum value that offers codec_words.
template <detail::IsWordEnum E>
std::string_view word_of(E e) {
  return codec_words(e)[static_cast<std::size_t>(e)];
}

}  // namespace kivo_assist::codec
