// intents: the controller's input grammar.
//
// Once the session gate has opened and unpadded a controller wire, its
// payload is UTF-8 JSON: an array of objects, each naming one intent in "t":
//
//   [{"t":"move","x":0.5,"y":0.25},{"t":"click","x":0.5,"y":0.25,"b":"left"},
//    {"t":"wheel","dx":0,"dy":3},{"t":"key","k":"a","mods":["cmd","shift"]},
//    {"t":"text","s":"hi"},{"t":"renew"},{"t":"end"},{"t":"lock"},{"t":"noop"}]
//
// parse_intents never fails as a whole: a payload that is not one JSON array
// gives an empty list, and an element that breaks the grammar gives an
// Unparsable entry in its place (the gate skips it). Names ("t" values,
// buttons, modifiers, keys) match exactly, byte for byte, in lower case.
// Pointer fractions are clamped to [0, 1]; wheel steps are rounded (halves
// away from zero) and clamped to [-10,000, 10,000]; a number must be finite.
// Members other than the grammar's are ignored; a grammar member that
// appears twice in one object is ambiguous and counts as unusable (a second
// "t" or "mods" makes the element Unparsable, a second "dx" reads as 0).
//
// Callers: the session gate (every opened wire), the mouse planner and the
// injector (the intents it admits).
//
// Thread rules: pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.hpp"

namespace kivo_assist::intents {

enum class Button : std::uint8_t { Left, Right, Middle };
enum class Modifier : std::uint8_t { Shift, Cmd, Ctrl, Alt };

inline constexpr std::array<std::string_view, 3> kButtonWords = {"left", "right", "middle"};
inline constexpr std::array<std::string_view, 4> kModifierWords = {"shift", "cmd", "ctrl", "alt"};

// x and y are fractions of the main display's width and height, from its
// top-left corner, each in [0, 1].
struct Move {
  double x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
struct Press {
  double x = 0, y = 0;
  Button button = Button::Left;
  bool operator==(const Press&) const = default;
};
struct Release {
  double x = 0, y = 0;
  Button button = Button::Left;
  bool operator==(const Release&) const = default;
};
struct Click {
  double x = 0, y = 0;
  Button button = Button::Left;
  bool operator==(const Click&) const = default;
};
// Whole lines, each in [-10,000, 10,000]; positive dy scrolls down, positive
// dx right.
struct Wheel {
  std::int32_t dx = 0, dy = 0;
  bool operator==(const Wheel&) const = default;
};
// A macOS virtual key code (US layout) and the modifiers in the order given,
// repeats kept.
struct Key {
  std::uint16_t code = 0;
  std::vector<Modifier> mods;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string s;
  bool operator==(const Text&) const = default;
};
struct Renew {
  bool operator==(const Renew&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
struct Lock {
  bool operator==(const Lock&) const = default;
};
struct Noop {
  bool operator==(const Noop&) const = default;
};
struct Unparsable {
  bool operator==(const Unparsable&) const = default;
};

using Intent = std::variant<Move, Press, Release, Click, Wheel, Key, Text, Renew, End, Lock, Noop, Unparsable>;

// The payload of one opened wire: one intent per array element, in order;
// empty when the payload is not valid JSON or not an array.
std::vector<Intent> parse_intents(std::span<const std::uint8_t> payload);
std::vector<Intent> parse_intents(std::string_view payload);

// The same into `out` (cleared first), reusing its storage: the gate's way,
// which allocates nothing for a wire of pointer intents once `out` has room.
void parse_intents_into(std::span<const std::uint8_t> payload, std::vector<Intent>& out);

// One array element; Unparsable stands for every way of breaking the grammar.
Intent parse_intent(const codec::Json& value);

// The member `name` of `object` as a fraction: a finite number clamped to
// [0, 1]; nothing when it is missing, repeated, not a number or not finite.
std::optional<double> unit(const codec::Json& object, std::string_view name);

// The member `name` as whole wheel steps: rounded with halves away from
// zero and clamped to [-10,000, 10,000]; 0 when unusable.
std::int32_t whole(const codec::Json& object, std::string_view name);

struct Pointer {
  double x = 0, y = 0;
  Button button = Button::Left;
  bool operator==(const Pointer&) const = default;
};
// "x", "y" (finite numbers, clamped) and "b" ("left", "right", "middle") of
// a press, release or click.
std::optional<Pointer> pointer(const codec::Json& object);

// The virtual key code of a key name of the 63-name table; nothing for any
// other name ("A", "Return", "f13").
std::optional<std::uint16_t> key_code(std::string_view name);

// The table itself, in its groups' order: letters, digits, editing and
// navigation, function keys.
extern const std::array<std::pair<std::string_view, std::uint16_t>, 63> kKeyCodes;

// The virtual key code that the injector turns into a Caps Lock toggle.
inline constexpr std::uint16_t kCapsLockCode = 57;

// The text of a JSON number (as the readers checked it) as the nearest
// 64-bit float: a value beyond the float range is infinite (and so
// unusable), one too small for it is zero. Nothing for a text that no
// number conversion takes.
std::optional<double> number_value(std::string_view text);

namespace testing {
// parse_intents by way of the house's JSON tree (codec::parse, then
// parse_intent per element). parse_intents reads the payload in one pass
// without building a tree; the two must always agree (the fuzz target
// checks it).
std::vector<Intent> parse_intents_via_tree(std::string_view payload);
}  // namespace testing

}  // namespace kivo_assist::intents
