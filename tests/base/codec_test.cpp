#include "base/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "state/device.hpp"
#include "links/ipc.hpp"
#include "base/session.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using codec::Json;
using codec::Regime;

// A small family of declarations shaped like the system's messages.
struct Wake {
  static constexpr std::string_view tag = "wake";
  bool operator==(const Wake&) const = default;
};
struct End {
  static constexpr std::string_view tag = "end";
  session::EndReason reason{};
  static constexpr auto fields() { return std::tuple{codec::field("reason", &End::reason)}; }
  bool operator==(const End&) const = default;
};
struct Start {
  static constexpr std::string_view tag = "start";
  codec::Key32 input_key{};
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  bool attended = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("input_key", &Start::input_key), codec::field("count", &Start::count),
                      codec::field("offset", &Start::offset),
                      codec::field("attended", &Start::attended).or_default()};
  }
  bool operator==(const Start&) const = default;
};
struct Sealed {
  static constexpr std::string_view tag = "sealed";
  codec::Bytes wire;
  static constexpr auto fields() { return std::tuple{codec::field("wire", &Sealed::wire)}; }
  bool operator==(const Sealed&) const = default;
};
using Message = std::variant<Wake, End, Start, Sealed>;

struct Last {
  std::uint64_t start = 0;
  bool view_only = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("start", &Last::start), codec::field("view_only", &Last::view_only)};
  }
  bool operator==(const Last&) const = default;
};
struct Person {
  std::string uid;
  std::uint64_t remembered_at = 0;
  std::optional<Last> last;
  std::uint64_t sessions = 0;
  std::vector<std::uint64_t> times;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &Person::uid),
                      codec::field("remembered_at", &Person::remembered_at).read_alias("pinned_at"),
                      codec::field("last", &Person::last),
                      codec::field("sessions", &Person::sessions).or_default(),
                      codec::field("times", &Person::times).or_default()};
  }
  bool operator==(const Person&) const = default;
};

// A record whose tagged event stands beside its own fields.
struct Off {
  static constexpr std::string_view tag = "off";
  static constexpr std::string_view tag_key = "event";
};
struct Renamed {
  static constexpr std::string_view tag = "renamed";
  static constexpr std::string_view tag_key = "event";
  std::string uid, name;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &Renamed::uid), codec::field("name", &Renamed::name)};
  }
};
struct Line {
  std::uint64_t at = 0;
  std::variant<Off, Renamed> event;
  static constexpr auto fields() { return std::tuple{codec::field("at", &Line::at), codec::flat(&Line::event)}; }
};

struct Place {
  std::string screen;
  double x = 0, y = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("screen", &Place::screen), codec::field("x", &Place::x),
                      codec::field("y", &Place::y)};
  }
};

TEST(CodecWrite, MessagesAreCompactInDeclarationOrder) {
  EXPECT_EQ(codec::encode(Message{Wake{}}), R"({"m":"wake"})");
  EXPECT_EQ(codec::encode(Message{End{session::EndReason::LocalEnd}}), R"({"m":"end","reason":"local_end"})");
  EXPECT_EQ(codec::encode(Message{End{session::EndReason::LocalEnd}}).size(), 32u);
  Start s;
  s.input_key.fill(0xff);
  s.count = 4294967295u;
  s.offset = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(codec::encode(Message{s}),
            R"({"m":"start","input_key":")" + std::string(42, '_') +
                R"(8","count":4294967295,"offset":-9223372036854775808,"attended":false})");
  Person p{"u", 7, std::nullopt, 0, {}};
  EXPECT_EQ(codec::encode(p), R"({"uid":"u","remembered_at":7,"last":null,"sessions":0,"times":[]})");
  Line l{12, Renamed{"a", "B c"}};
  EXPECT_EQ(codec::encode(l), R"({"at":12,"event":"renamed","uid":"a","name":"B c"})");
  EXPECT_EQ(codec::encode(Line{3, Off{}}), R"({"at":3,"event":"off"})");
}

TEST(CodecWrite, FloatsKeepAFractionAndNonFiniteIsNull) {
  EXPECT_EQ(codec::encode(Place{"Main", 1.0, 0.25}), R"({"screen":"Main","x":1.0,"y":0.25})");
  EXPECT_EQ(codec::encode(Place{"M", std::numeric_limits<double>::infinity(), 0.1}),
            R"({"screen":"M","x":null,"y":0.1})");
}

// Python's json.dumps(value, separators=(',', ':'), ensure_ascii=False) is
// an independent writer of the same compact form.
TEST(CodecWrite, StringEscapingMatchesAnIndependentWriter) {
  std::vector<std::string> texts;
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  texts.push_back(controls);
  texts.push_back("\"quoted\" \\ back/slash \x7f");
  texts.push_back("line\xe2\x80\xa8sep \xe2\x80\xa9 para");
  texts.push_back("\xd7\x93\xd7\xa0\xd7\x94 \xd7\x9c\xd7\x95\xd7\x99");  // Hebrew
  texts.push_back("\xf0\x9f\x98\x80 emoji and \xc3\xa9");
  texts.push_back("");
  std::string input, expected;
  for (const auto& t : texts) {
    Person p{t, 1, Last{2, true}, 3, {4, 5}};
    std::string ours = codec::encode(p);
    input += ours + "\n";
    expected += ours + "\n";
  }
  std::string theirs;
  ASSERT_EQ(testing::run_with_input(testing::python("compact_json.py"), input, theirs), 0);
  EXPECT_EQ(theirs, expected);
}

// A text that is not UTF-8 (a name cut inside a character, a byte from a
// system call) must still give JSON that a reader takes: otherwise the
// receiving end of a link refuses the message and closes the link.
TEST(CodecWrite, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  const std::string_view kFffd = "\xef\xbf\xbd";
  struct Case {
    std::string text, written;
  } cases[] = {
      {"Dana\xff", "Dana" + std::string(kFffd)},
      {"caf\xc3", "caf" + std::string(kFffd)},                           // cut inside a character
      {"\xe2\x82!", std::string(kFffd) + std::string(kFffd) + "!"},     // one for each byte
      {"\xed\xa0\x80", std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},  // a surrogate
      {"\xc0\xaf/", std::string(kFffd) + std::string(kFffd) + "/"},     // an overlong slash
      {"\x80\xd7\x93\xf0\x9f\x98\x80", std::string(kFffd) + "\xd7\x93\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    Person p{c.text, 1, std::nullopt, 0, {}};
    const std::string want = R"({"uid":")" + c.written + R"(","remembered_at":1,"last":null,"sessions":0,"times":[]})";
    EXPECT_EQ(codec::encode(p), want) << c.written;
    auto back = codec::decode<Person>(codec::encode(p));
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back->uid, c.written);
    EXPECT_EQ(codec::encode_sorted(p),
              R"({"last":null,"remembered_at":1,"sessions":0,"times":[],"uid":")" + c.written + R"("})");
  }
}

TEST(CodecRead, RoundTripsAndReadsTheTagAnywhere) {
  Start s;
  s.input_key[0] = 1;
  s.count = 9;
  s.offset = -3;
  s.attended = true;
  auto back = codec::decode<Message>(codec::encode(Message{s}));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(std::get<Start>(*back), s);

  auto moved = codec::decode<Message>(R"( {"reason":"off","x":[1,{"y":null}],"m":"end"} )");
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(std::get<End>(*moved).reason, session::EndReason::Off);

  auto unit = codec::decode<Message>(R"({"x":1,"m":"wake","reason":"nonsense"})");
  ASSERT_TRUE(unit.ok());
  EXPECT_TRUE(std::holds_alternative<Wake>(*unit));
}

struct Refusal {
  const char* text;
  const char* why;
};

TEST(CodecRead, RefusesWholeMessage) {
  const std::string key(43, 'A');
  const Refusal cases[] = {
      {R"({"m":"wake","m":"wake"})", "repeated tag"},
      {R"({"m":"Wake"})", "tag is case-sensitive"},
      {R"({"m":1})", "tag must be a string"},
      {R"({"reason":"off"})", "no tag"},
      {R"({"m":"end"})", "missing required field"},
      {R"({"m":"end","reason":"off","reason":"off"})", "repeated field"},
      {R"({"m":"end","reason":4})", "reason by number"},
      {R"({"m":"end","reason":"Expired"})", "word case"},
      {R"({"m":"end","reason":"hard-stop"})", "word with hyphen"},
      {R"({"m":"end","reason":"off "})", "word with blank"},
      {R"({"m":"end","reason":""})", "empty word"},
      {R"("wake")", "not an object"},
      {R"({"m":"wake"} x)", "trailing text"},
      {R"({"m":"wake"}{})", "two values"},
      {R"({"m":"wake",})", "trailing comma"},
      {R"({"m":"wake","x":01})", "leading zero inside skipped member"},
      {R"({"m":"wake","x":"\ud800"})", "lone surrogate inside skipped member"},
      {"{\"m\":\"wake\",\"x\":\"\xff\"}", "invalid UTF-8"},
      {"{\"m\":\"wake\",\"x\":\"a\tb\"}", "raw control character"},
      {"{\"m\":\"wake\"}\v", "vertical tab is not JSON whitespace"},
      {"", "empty text"},
  };
  for (const auto& c : cases) {
    auto r = codec::decode<Message>(c.text);
    EXPECT_FALSE(r.ok()) << c.why << ": " << c.text;
  }
}

TEST(CodecTuple, IsAnArrayOfExactlyItsValuesInOrder) {
  using Pair = std::tuple<std::string, std::uint64_t>;
  EXPECT_EQ(codec::encode(Pair{"p\"1", 18446744073709551615u}), R"(["p\"1",18446744073709551615])");
  EXPECT_EQ(codec::encode(std::tuple<std::string, std::optional<bool>>{"", std::nullopt}), R"(["",null])");
  auto back = codec::decode<Pair>(R"(["id",7])");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (Pair{"id", 7}));
  for (const char* text : {R"(["id"])", R"(["id",7,8])", R"([7,"id"])", R"({"0":"id","1":7})", R"(["id",-1])"})
    EXPECT_FALSE(codec::decode<Pair>(text).ok()) << text;
}

TEST(CodecRead, IntegersAreExactOverTheirRange) {
  auto count = [](const std::string& v) {
    return codec::decode<Message>(R"({"m":"start","input_key":")" + std::string(43, 'A') +
                                  R"(","count":)" + v + R"(,"offset":0})");
  };
  EXPECT_TRUE(count("4294967295").ok());
  EXPECT_TRUE(count("0").ok());
  for (const char* bad : {"4294967296", "-1", "5.0", "1e3", "1E0", "-0", "\"5\"", "null", "true"})
    EXPECT_FALSE(count(bad).ok()) << bad;

  auto u64 = [](const std::string& v) { return codec::decode<Last>(R"({"start":)" + v + R"(,"view_only":true})"); };
  EXPECT_EQ(u64("18446744073709551615")->start, 18446744073709551615ull);
  EXPECT_FALSE(u64("18446744073709551616").ok());
  EXPECT_FALSE(u64("1.0").ok());

  auto i64 = [](const std::string& v) {
    return codec::decode<Message>(R"({"m":"start","input_key":")" + std::string(43, 'A') +
                                  R"(","count":1,"offset":)" + v + "}");
  };
  EXPECT_EQ(std::get<Start>(*i64("-9223372036854775808")).offset, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<Start>(*i64("-0")).offset, 0);
  EXPECT_FALSE(i64("9223372036854775808").ok());
  EXPECT_FALSE(i64("-9223372036854775809").ok());
}

TEST(CodecRead, RecordsDefaultsOptionalsAndAliases) {
  auto p = codec::decode<Person>(R"({"uid":"u","pinned_at":5})");
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->remembered_at, 5u);
  EXPECT_FALSE(p->last.has_value());
  EXPECT_EQ(p->sessions, 0u);
  EXPECT_EQ(codec::encode(*p), R"({"uid":"u","remembered_at":5,"last":null,"sessions":0,"times":[]})");

  auto with_last = codec::decode<Person>(R"({"uid":"u","remembered_at":5,"last":{"start":1,"view_only":false}})");
  ASSERT_TRUE(with_last.ok());
  EXPECT_EQ(with_last->last, (Last{1, false}));

  const char* refused[] = {
      R"({"uid":"u","pinned_at":5,"remembered_at":5})",  // a field under both names
      R"({"uid":"u","remembered_at":5,"remembered_at":5})",
      R"({"remembered_at":5})",                     // missing required
      R"({"uid":"u","remembered_at":5,"sessions":null})",  // null only for optionals
      R"({"uid":"u","remembered_at":5,"times":[1,"2"]})",  // a bad element
      R"({"uid":"u","remembered_at":5,"last":{"start":1}})",  // bad nested record
      R"([])",
  };
  for (const char* t : refused) EXPECT_FALSE(codec::decode<Person>(t).ok()) << t;
}

TEST(CodecRead, LastWinsTakesTheLastOfRepeatedKeys) {
  const char* text = R"({"uid":"a","remembered_at":1,"uid":"b","pinned_at":2})";
  EXPECT_FALSE(codec::decode<Person>(text).ok());
  auto p = codec::decode<Person>(text, Regime::LastWins);
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->uid, "b");
  EXPECT_EQ(p->remembered_at, 2u);
}

TEST(CodecRead, FlatEventsReadBesideTheRecordFields) {
  auto l = codec::decode<Line>(R"({"name":"N","event":"renamed","note":1,"note":2,"at":9,"uid":"x"})");
  ASSERT_TRUE(l.ok()) << l.error().text;
  EXPECT_EQ(l->at, 9u);
  EXPECT_EQ(std::get<Renamed>(l->event).name, "N");
  EXPECT_FALSE(codec::decode<Line>(R"({"at":9,"event":"renamed","uid":"x"})").ok());
  EXPECT_FALSE(codec::decode<Line>(R"({"at":9,"event":"off","event":"off"})").ok());
  EXPECT_FALSE(codec::decode<Line>(R"({"at":9,"event":"Off"})").ok());
  EXPECT_FALSE(codec::decode<Line>(R"({"at":-1,"event":"off"})").ok());
  EXPECT_FALSE(codec::decode<Line>(R"({"at":1.5,"event":"off"})").ok());
}

TEST(CodecRead, FloatsTakeAnyFiniteNumber) {
  auto p = codec::decode<Place>(R"({"screen":"s","x":1,"y":-2.5e-1})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->x, 1.0);
  EXPECT_EQ(p->y, -0.25);
  EXPECT_FALSE(codec::decode<Place>(R"({"screen":"s","x":null,"y":0})").ok());
  EXPECT_FALSE(codec::decode<Place>(R"({"screen":"s","x":1e400,"y":0})").ok());
}

TEST(CodecRead, ByteFieldsAndTheirErrors) {
  auto sealed = [](const std::string& wire) { return codec::decode<Message>(R"({"m":"sealed","wire":")" + wire + R"("})"); };
  EXPECT_TRUE(std::get<Sealed>(*sealed("")).wire.empty());
  EXPECT_EQ(std::get<Sealed>(*sealed("AQID")).wire, (codec::Bytes{1, 2, 3}));
  EXPECT_EQ(sealed("AQ==").error().text, "not base64url");
  EXPECT_EQ(codec::decode<Message>(R"({"m":"sealed","wire":5})").error().text, "not base64url");

  auto start = [](const std::string& key) {
    return codec::decode<Message>(R"({"m":"start","input_key":")" + key + R"(","count":1,"offset":0})");
  };
  EXPECT_TRUE(start(std::string(43, 'A')).ok());
  EXPECT_EQ(start(std::string(42, 'A')).error().text, "not a 32 byte key");
  EXPECT_EQ(start(std::string(44, 'A')).error().text, "not a 32 byte key");
  EXPECT_EQ(start(std::string(42, 'A') + "B").error().text, "not a 32 byte key");  // stray low bits
  EXPECT_EQ(start("not base64 at all").error().text, "not a 32 byte key");
}

TEST(CodecSorted, OrdersMembersByName) {
  Person p{"u", 1, Last{2, true}, 0, {}};
  EXPECT_EQ(codec::encode_sorted(p),
            R"({"last":{"start":2,"view_only":true},"remembered_at":1,"sessions":0,"times":[],"uid":"u"})");
}

TEST(CodecJson, FreeFormValuesKeepOrderAndRepeats) {
  auto j = codec::parse(R"({"b":1,"a":[true,null,"x"],"b":2.5})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->count("b"), 2u);
  EXPECT_EQ(j->find("b")->as_u64(), 1u);
  EXPECT_FALSE(j->members()[2].second.is_integer());
  std::string out;
  codec::write_json(out, *j);
  EXPECT_EQ(out, R"({"b":1,"a":[true,null,"x"],"b":2.5})");
  std::string deep(200, '[');
  EXPECT_FALSE(codec::parse(deep + std::string(200, ']')).ok());
}

TEST(CodecJson, FindOnceRefusesRepeatedMembers) {
  auto j = codec::parse(R"({"b":1,"a":"x","b":2,"c":null})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->find_once("b"), nullptr);
  ASSERT_NE(j->find_once("a"), nullptr);
  EXPECT_EQ(j->find_once("a")->text(), "x");
  ASSERT_NE(j->find_once("c"), nullptr);
  EXPECT_TRUE(j->find_once("c")->is_null());
  EXPECT_EQ(j->find_once("d"), nullptr);
  auto array = codec::parse(R"(["a","a"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->find_once("a"), nullptr);
}

TEST(CodecUtf8, SequencesAsTheReaderTakesThem) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},       {"\xC2\x80", 2},         {"\xDF\xBF!", 2},      {"\xE0\xA0\x80", 3},
      {"\xEF\xBF\xBF", 3}, {"\xF0\x90\x80\x80", 4}, {"\xF4\x8F\xBF\xBF", 4},
      {"", 0},        {"\x80", 0},             {"\xC1\xBF", 0},       // lone continuation, overlong
      {"\xE0\x9F\xBF", 0}, {"\xED\xA0\x80", 0},     {"\xF0\x8F\xBF\xBF", 0},  // overlong, surrogate
      {"\xF4\x90\x80\x80", 0}, {"\xE2\x82", 0},     {"\xFF", 0},            // too big, cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec::utf8_sequence(c.bytes), c.length) << ::testing::PrintToString(std::string(c.bytes));
  }
  std::string out;
  for (char32_t cp : {U'a', char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) codec::append_utf8(out, cp);
  EXPECT_EQ(out, "a\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace kivo_assist
