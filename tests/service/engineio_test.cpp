// The doorbell's text codec: every frame the service may send, and the two
// texts the device builds.
#include "service/engineio.hpp"

#include <gtest/gtest.h>

namespace kivo_assist::engineio {
namespace {

// Renders a Json value through codec::write_json, so parsed event data can be compared with one
// exact literal.
std::string text_of(const codec::Json& value) {
  std::string out;
  codec::write_json(out, value);
  return out;
}

TEST(EngineIo, ParsesEachFrameKind) {
  struct Case {
    std::string_view frame;
    Packet packet;
  };
  // The first digit picks the kind, and after a 4 the second digit does: 40, 41, 42 and 44 map to
  // packets, while a lone 4, 43, 3, 6 or an empty frame give Other. Open keeps a ping field only
  // if it is a non-negative integer within 64 bits; otherwise that field keeps its default, 20'000
  // for the timeout as the first row shows. Bad JSON, an array or a repeated key give plain
  // Open{}. An event needs a string name first, no namespace or ack id, and valid UTF-8; without a
  // second element its data is null.
  const Case cases[] = {
      {R"(0{"sid":"a","pingInterval":30000})", Open{30'000, 20'000}},
      {R"(0{"pingInterval":1000,"pingTimeout":500,"maxPayload":1e6})", Open{1'000, 500}},
      {"0", Open{}},
      {"0not json", Open{}},
      {R"(0{"pingInterval":"30000","pingTimeout":-1})", Open{}},
      {R"(0{"pingInterval":1.5,"pingTimeout":1e3})", Open{}},
      {R"(0{"pingInterval":18446744073709551615,"pingTimeout":18446744073709551616})",
       Open{18'446'744'073'709'551'615u, 20'000}},
      {R"(0{"pingInterval":1,"pingInterval":2})", Open{}},
      {R"(0[1,2])", Open{}},
      {"1", Close{}},
      {"1 anything", Close{}},
      {"2", Ping{}},
      {"2probe", Ping{}},
      {"3", Other{}},
      {"6", Other{}},
      {R"(40{"sid":"xyz"})", Connect{}},
      {R"(44{"message":"refused"})", ConnectError{}},
      {"41", Disconnect{}},
      {"4", Other{}},
      {"43[1]", Other{}},
      {R"(42["handshake_ok"])", Event{"handshake_ok", codec::Json::null()}},
      {R"(42[])", Other{}},
      {R"(42[1,{}])", Other{}},
      {R"(42{"a":1})", Other{}},
      {R"(42/admin,["x",{}])", Other{}},
      {R"(4217["x",{}])", Other{}},
      {R"(42["x",)", Other{}},
      {"", Other{}},
      {"\xc3\xa9", Other{}},
      {"42[\"a\xff\"]", Other{}},
  };
  for (const Case& c : cases) {
    // One loop runs every case, so the trace tags a failure with its frame.
    SCOPED_TRACE(std::string(c.frame));
    EXPECT_EQ(parse(c.frame), c.packet);
  }
}

TEST(EngineIo, EventKeepsItsSecondElementOnly) {
  // Elements after the second are dropped, and text_of checks that the data re-serializes byte for
  // byte, 2.5 included.
  Packet p = parse(R"(42["assist_device_ring",{"room":"r","n":[1,2.5]},"third"])");
  ASSERT_TRUE(std::holds_alternative<Event>(p));
  EXPECT_EQ(std::get<Event>(p).name, "assist_device_ring");
  EXPECT_EQ(text_of(std::get<Event>(p).data), R"({"room":"r","n":[1,2.5]})");
}

TEST(EngineIo, BuildsTheUrlAndTheConnectFrame) {
  EXPECT_EQ(socket_url("wss://assist.kivo.example"),
            "wss://assist.kivo.example/ws/?EIO=4&transport=websocket&source=device");
  EXPECT_EQ(connect_frame("tok-1"), R"(40{"device_token":"tok-1"})");
  // Quotes, backslashes and newlines in the token come out escaped.
  EXPECT_EQ(connect_frame("a\"b\\c\n"), R"(40{"device_token":"a\"b\\c\n"})");
  // The frame reads back as JSON with the same token.
  std::string frame = connect_frame("t\x01\"");
  // substr(2) strips the leading 40, leaving the JSON object; a control byte and a quote must
  // survive the round trip unchanged.
  Result<codec::Json> back = codec::parse(std::string_view(frame).substr(2));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->find("device_token")->text(), "t\x01\"");
}

}  // namespace
}  // namespace kivo_assist::engineio
