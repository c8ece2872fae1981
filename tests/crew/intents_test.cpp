// The controller's input grammar: what each payload becomes.
#include "crew/intents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace kivo_assist::intents {
namespace {

// Each Case pairs a raw payload with the intents parse_intents must return, one per top-level
// array element; an empty want covers both a refused payload and an empty array.
struct Case {
  std::string payload;
  std::vector<Intent> want;
};

// A parameterised fixture, so each Case in the table below runs and is reported as its own test
// instance.
class GrammarTable : public ::testing::TestWithParam<Case> {};

TEST_P(GrammarTable, ParsesAsTheGrammarSays) {
  // The payload is streamed into the failure message so that a mismatch names the input that
  // caused it.
  EXPECT_EQ(parse_intents(GetParam().payload), GetParam().want) << GetParam().payload;
}

// The value-initialised Unparsable, expected wherever one element breaks the grammar while its
// neighbours still parse.
const Unparsable kBad{};

// A broken element costs only its own slot, while broken JSON (trailing text, the raw byte \xff in
// a string) empties the whole result. Numbers trace as follows: x 2 and y -1 clamp to Move{1.0,
// 0.0}; wheel 2.5 rounds to 3 and -0.5 to -1; 1e400 overflows to infinity, which is unusable. A
// repeated "dx" zeroes only dx and keeps dy 3, but a repeated t, mods or x makes the intent
// Unparsable.
INSTANTIATE_TEST_SUITE_P(
    Intents, GrammarTable,
    ::testing::Values(
        // Pointer fractions are clamped.
        Case{R"([{"t":"move","x":2,"y":-1}])", {Move{1.0, 0.0}}},
        Case{R"( [ {"t":"move","x":0.25,"y":0.75} ] )", {Move{0.25, 0.75}}},
        // Not an array at the top, not JSON, empty.
        Case{R"({"t":"move","x":0.5,"y":0.5})", {}},
        Case{R"([{"t":"move","x":0.5,"y":0.5})", {}},
        Case{"[]", {}},
        Case{"", {}},
        Case{R"([{"t":"noop"}] [])", {}},
        Case{"[{\"t\":\"text\",\"s\":\"\xff\"}]", {}},
        // Elements that are not intents.
        Case{R"([1, "move", {"t":"MOVE"}, {"x":0.5}])", {kBad, kBad, kBad, kBad}},
        Case{R"([null, [], {"t":1}, {"t":"hover"}])", {kBad, kBad, kBad, kBad}},
        // Buttons and numbers are exact.
        Case{R"([{"t":"click","x":0.5,"y":0.5,"b":"Left"}])", {kBad}},
        Case{R"([{"t":"press","x":"0.5","y":0.5,"b":"left"}])", {kBad}},
        Case{R"([{"t":"press","x":0.5,"y":0.5}])", {kBad}},
        Case{R"([{"t":"move","x":0.5}])", {kBad}},
        Case{R"([{"t":"press","x":0.1,"y":0.2,"b":"left"},{"t":"release","x":1.5,"y":0.2,"b":"right"},)"
             R"({"t":"click","x":0,"y":1,"b":"middle"}])",
             {Press{0.1, 0.2, Button::Left}, Release{1.0, 0.2, Button::Right}, Click{0.0, 1.0, Button::Middle}}},
        // Wheel: rounded halves away from zero, clamped, 0 when unusable.
        Case{R"([{"t":"wheel"}])", {Wheel{0, 0}}},
        Case{R"([{"t":"wheel","dx":2.5,"dy":-20000}])", {Wheel{3, -10000}}},
        Case{R"([{"t":"wheel","dx":-0.5}])", {Wheel{-1, 0}}},
        Case{R"([{"t":"wheel","dx":"3","dy":true}])", {Wheel{0, 0}}},
        Case{R"([{"t":"wheel","dx":1e300,"dy":-1e300}])", {Wheel{10000, -10000}}},
        // Numbers beyond the float range are not finite: unusable.
        Case{R"([{"t":"wheel","dx":1e400,"dy":-1e400}])", {Wheel{0, 0}}},
        Case{R"([{"t":"move","x":1e400,"y":0.5}])", {kBad}},
        // Numbers below it are the nearest float, zero.
        Case{R"([{"t":"move","x":1e-400,"y":-1e-400}])", {Move{0.0, 0.0}}},
        Case{R"([{"t":"move","x":18446744073709551616,"y":-9223372036854775809}])", {Move{1.0, 0.0}}},
        // Keys and modifiers.
        Case{R"([{"t":"key","k":"a","mods":["cmd","cmd"]}])", {Key{0, {Modifier::Cmd, Modifier::Cmd}}}},
        Case{R"([{"t":"key","k":"q","mods":["ctrl","alt","shift"]}])",
             {Key{12, {Modifier::Ctrl, Modifier::Alt, Modifier::Shift}}}},
        Case{R"([{"t":"key","k":"a","mods":"cmd"}])", {kBad}},
        Case{R"([{"t":"key","k":"a","mods":["command"]}])", {kBad}},
        Case{R"([{"t":"key","k":"a","mods":["cmd",1]}])", {kBad}},
        Case{R"([{"t":"key","k":"a","mods":null}])", {Key{0, {}}}},
        Case{R"([{"t":"key","k":"capslock","mods":[]}])", {Key{57, {}}}},
        Case{R"([{"t":"key","k":"A"}])", {kBad}},
        Case{R"([{"t":"key","k":"f13"}])", {kBad}},
        Case{R"([{"t":"key"}])", {kBad}},
        // Text.
        Case{R"([{"t":"text","s":""}])", {Text{""}}},
        Case{R"([{"t":"text","s":"h\u00e9\n\"x\""}])", {Text{"h\xc3\xa9\n\"x\""}}},
        Case{R"([{"t":"text"}])", {kBad}},
        Case{R"([{"t":"text","s":null}])", {kBad}},
        // Unit intents; extra keys never matter.
        Case{R"([{"t":"end","x":1},{"t":"renew","t2":0},{"t":"lock"},{"t":"noop"}])",
             {End{}, Renew{}, Lock{}, Noop{}}},
        // Escaped names are the same names.
        Case{R"([{"\u0074":"\u006eoop"}])", {Noop{}}},
        // A grammar member given twice is ambiguous.
        Case{R"([{"t":"noop","t":"end"}])", {kBad}},
        Case{R"([{"t":"key","k":"a","mods":[],"mods":["cmd"]}])", {kBad}},
        Case{R"([{"t":"move","x":0.5,"x":0.6,"y":0.5}])", {kBad}},
        Case{R"([{"t":"wheel","dx":1,"dx":2,"dy":3}])", {Wheel{0, 3}}}));

// Looking up every table entry must give back that entry's own code, and the set catches
// duplicates: two equal names would leave fewer than 63 entries in it.
TEST(KeyTable, HoldsSixtyThreeDistinctNamesWithTheirCodes) {
  std::set<std::string_view> names;
  for (const auto& [name, code] : kKeyCodes) {
    names.insert(name);
    EXPECT_EQ(key_code(name), code);
  }
  EXPECT_EQ(names.size(), 63u);
  // A few codes that are easy to mix up.
  EXPECT_EQ(key_code("backspace"), 51);
  // Lookups are exact and case-sensitive, as the checks below show: "Return" and "" find nothing.
  EXPECT_EQ(key_code("delete"), 117);
  EXPECT_EQ(key_code("0"), 29);
  EXPECT_EQ(key_code("f12"), 111);
  EXPECT_EQ(key_code("capslock"), kCapsLockCode);
  EXPECT_EQ(key_code("Return"), std::nullopt);
  EXPECT_EQ(key_code(""), std::nullopt);
}

// Text is converted to the nearest double rather than failing on range. A 1 followed by 400 zeros
// becomes infinity, and a 1 after 400 fractional zeros becomes 0.0; only text that is not a number
// gives nullopt.
TEST(Numbers, FollowTheNearestFloat) {
  EXPECT_EQ(number_value("0.5"), 0.5);
  EXPECT_EQ(number_value("-3"), -3.0);
  EXPECT_EQ(number_value("1E2"), 100.0);
  EXPECT_TRUE(std::isinf(*number_value("1e309")));
  EXPECT_TRUE(std::isinf(*number_value("-123456789e301")));
  EXPECT_EQ(*number_value("0.0000000000000000001e-310"), 0.0);
  // A literal with 400 digits is built at run time, so the conversion must not depend on a
  // fixed-size digit buffer.
  EXPECT_EQ(*number_value(std::string("1") + std::string(400, '0')), INFINITY);
  EXPECT_EQ(*number_value("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(number_value("x"), std::nullopt);
}

TEST(LongPayloads, GiveOneIntentPerElement) {
  std::string payload = "[";
  // The comma is left out only before the first element, so the payload stays valid JSON.
  for (int i = 0; i < 60; ++i) payload += std::string(i ? "," : "") + R"({"t":"noop"})";
  payload += "]";
  // Sixty elements produce sixty intents, so no cap below that count trims the result.
  EXPECT_EQ(parse_intents(payload).size(), 60u);
  // Deep nesting is refused as a whole, without exhausting the stack.
  EXPECT_TRUE(parse_intents(std::string(100'000, '[') + std::string(100'000, ']')).empty());
}

}  // namespace
}  // namespace kivo_assist::intents

namespace kivo_assist::intents {
namespace {

// The one-pass reader and the house's JSON tree agree on every payload,
// also on malformed and near-miss ones.
TEST(Readers, OnePassAndTreeAgree) {
  // The fixed cases are hand-picked near-misses: surrogate pairs and lone surrogates, a raw tab
  // inside a string, malformed numbers, trailing commas, a byte order mark, byte sequences that
  // are not valid UTF-8, repeated keys, and nesting depths on either side of 128, both bare and
  // inside mods.
  std::vector<std::string> payloads = {
      R"([{"t":"move","x":0.5,"y":0.5}])", R"([{"t":"mo\u0076e","\u0078":0.5,"y":5e-1}])",
      R"([{"t":"key","k":"a","mods":["cmd",["x"]]}])", R"([{"t":"key","k":"a","mods":[{"a":1},"cmd"]}])",
      R"([{"t":"text","s":"\ud83d\ude00"}])", R"([{"t":"text","s":"\ud83d"}])", R"([{"t":"text","s":"\udc00"}])",
      "[{\"t\":\"text\",\"s\":\"\t\"}]", R"([01])", R"([1.])", R"([-])", R"([.5])", R"([1e])", R"([tru])",
      R"([{"t":"noop",}])", R"([{"t":"noop"},])", R"([{"t" "noop"}])", R"([{"t":"noop"}]x)", "\xef\xbb\xbf[]",
      " \n\t\r[ ] ", R"([{"t":"wheel","dx":-0,"dy":-0.0}])", R"([{"t":"move","x":0.1e1,"y":1E-1}])",
      "[\"\xc3\x28\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", R"([{"t":"release","b":"left","x":1,"y":0,"b":"left"}])",
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      "[" + std::string(127, '[') + R"({"t":"noop"})" + std::string(127, ']') + "]",
      "[{\"t\":\"key\",\"k\":\"a\",\"mods\":" + std::string(127, '[') + std::string(127, ']') + "}]",
      "[{\"t\":\"key\",\"k\":\"a\",\"mods\":" + std::string(128, '[') + std::string(128, ']') + "}]",
  };
  // A fixed seed makes the 2000 mutants identical on every run, so any disagreement reproduces.
  std::uint32_t seed = 548;
  const std::string alphabet = R"([]{}",:tmovexyb0.51-e\u lf"kd )";
  for (int i = 0; i < 2000; ++i) {
    std::string p = R"([{"t":"move","x":0.5,"y":0.5},{"t":"key","k":"a","mods":["cmd"]}])";
    for (int edits = 0; edits < 3; ++edits) {
      // This is a linear congruential step; uint32 arithmetic wraps modulo 2^32.
      seed = seed * 1664525u + 1013904223u;
      // The position comes from bits 8 and up and the character from bits 20 and up, because the
      // low bits of such a generator repeat quickly.
      const std::size_t at = (seed >> 8) % p.size();
      // Three single-character overwrites drawn from JSON punctuation and grammar letters keep
      // most mutants close to valid input instead of turning them into noise.
      p[at] = alphabet[(seed >> 20) % alphabet.size()];
    }
    payloads.push_back(p);
  }
  // The whole vector is compared, so the two readers must agree on each intent and on where every
  // Unparsable falls.
  for (const auto& p : payloads) EXPECT_EQ(parse_intents(p), testing::parse_intents_via_tree(p)) << p;
}

}  // namespace
}  // namespace kivo_assist::intents

namespace kivo_assist::intents {
namespace {

TEST(Helpers, ReadOneMemberOfAnObject) {
  // A single object carries a clamped value, an underflow, a string number, a repeated key, a
  // half-way value and an overflow, so each helper's refusal is tested against the same tree.
  auto object = *codec::parse(R"({"x":-0.25,"y":1e-400,"n":"0.5","r":1,"r":2,"w":-2.5,"b":"middle","z":1e999})");
  // unit clamps into [0, 1], so -0.25 becomes 0.0, and 1e-400 is already 0.0 as the nearest
  // double.
  EXPECT_EQ(unit(object, "x"), 0.0);
  EXPECT_EQ(unit(object, "y"), 0.0);
  EXPECT_EQ(unit(object, "n"), std::nullopt);
  EXPECT_EQ(unit(object, "r"), std::nullopt);  // repeated
  EXPECT_EQ(unit(object, "missing"), std::nullopt);
  // whole rounds half away from zero, so -2.5 becomes -3; an infinite value and a repeated key
  // both give 0, not nullopt.
  EXPECT_EQ(whole(object, "w"), -3);
  EXPECT_EQ(whole(object, "z"), 0);
  EXPECT_EQ(whole(object, "r"), 0);
  // x clamps from -0.25 to 0.0 and y underflows to 0.0; "b" supplies the button, and without it
  // pointer gives nullopt.
  EXPECT_EQ(pointer(object), (Pointer{0.0, 0.0, Button::Middle}));
  EXPECT_EQ(pointer(*codec::parse(R"({"x":0.5,"y":0.5})")), std::nullopt);
  EXPECT_EQ(parse_intent(*codec::parse(R"({"t":"click","x":0.5,"y":0.5,"b":"right"})")),
            Intent(Click{0.5, 0.5, Button::Right}));
  // An array in place of an object is Unparsable, even when it holds the right strings.
  EXPECT_EQ(parse_intent(*codec::parse(R"(["t","move"])")), Intent(Unparsable{}));
}

}  // namespace
}  // namespace kivo_assist::intents
