// The link messages as the other processes see them: exact bodies, an
// independent writer giving the same bytes, and what a reader accepts.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "state/device.hpp"
#include "links/ipc.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using namespace ipc;

// Fills every byte from first, stepping by 7 and wrapping at 256, so key_of(1) starts 1, 8, 15 and
// different first values give distinct keys.
Key32 key_of(std::uint8_t first) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i * 7);
  return k;
}

// Byte i is i * 31 + 5 taken mod 256, a reproducible payload that is neither empty nor uniform.
Bytes wire_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 5);
  return b;
}

// The exact encoding of a default Snapshot: every member is written in a fixed order, and absent
// optional values appear as null rather than being left out.
const char* kEmptySnapshot =
    R"({"power":"unpaired","account":null,"fingerprint":null,"doorbell":false,"session":null,)"
    R"("pair":{"stage":"none"},"keep_awake":false,"screen_allowed":null,"input_allowed":null,"note":null,)"
    R"("assist_id":null,"attended":{"help_only":false,"ask":null,"presence":false,"sheet":null,)"
    R"("supporters":[],"stopped":[],"pair_blocked_until":null,"refused":0}})";

// A snapshot with every optional value present, texts that need escaping and
// characters beyond ASCII.
Snapshot full_snapshot() {
  Snapshot s;
  s.power = PowerView::HelpOnly;
  // Embedded quotes and multibyte UTF-8 bytes exercise escaping and pass-through of non-ASCII
  // text.
  s.account = "Dana \"D\" Levi \xd7\x93\xd7\xa0\xd7\x94";
  s.fingerprint = "0123456789abcdef0123456789abcdef";
  s.doorbell = true;
  s.session = SessionView{"c0ffee", "Ada\\Lovelace", true, true, SessionKind::Attended, 42};
  s.pair = stage::Review{"acct\tlabel", "fp", "Dana\xe2\x80\x99s Mac"};
  s.keep_awake = true;
  s.screen_allowed = true;
  s.input_allowed = false;
  // Control bytes, DEL, a slash and a newline check how the writer escapes each one.
  s.note = std::string("line\x01one\x7f/\n");
  s.assist_id = "123456789";
  s.attended.help_only = true;
  s.attended.ask = AskView{"a1", AskStage::Lookalike, "Bob \xf0\x9f\x98\x80", true, false, true, true};
  s.attended.presence = true;
  s.attended.sheet = store::Sheet{"Bob", 1700000000000, 1700000360000, true};
  s.attended.supporters = {SupporterView{"u1", "Bobby", "Bob", store::LastSession{1700000000000, 6, false}, 3},
                           SupporterView{"u2", "Eve", "Eve", std::nullopt, 0}};
  s.attended.stopped = {StoppedView{"u9", "Mallory"}};
  // The largest unsigned 64 and 32 bit values, so numbers must survive writing and reading without
  // loss.
  s.attended.pair_blocked_until = 18446744073709551615ull;
  s.attended.refused = 4294967295u;
  return s;
}

TEST(LinkMessages, BodiesAsWritten) {
  Start start{key_of(1), key_of(2), false, 1234, false};
  // The 44 letter frame key explains the fixed 91 in the join size below: the body with an empty
  // url, token and key is 47 bytes, and 47 + 44 = 91.
  Join join{"wss://media.example/rtc", "tok.en", std::string(44, 'A')};
  struct Case {
    std::string body;
    std::string expected;  // empty: only the size is fixed
    std::size_t size;
  };
  const Case cases[] = {
      {codec::encode(VerifierToAgent{Wake{}}), R"({"m":"wake"})", 12},
      {codec::encode(VerifierToAgent{AskPermissions{}}), R"({"m":"ask_permissions"})", 23},
      {codec::encode(VerifierToMedia{Leave{}}), R"({"m":"leave"})", 13},
      {codec::encode(MediaToVerifier{Joined{}}), R"({"m":"joined"})", 14},
      {codec::encode(MediaToVerifier{JoinFailed{}}), R"({"m":"join_failed"})", 19},
      {codec::encode(MediaToVerifier{Left{}}), R"({"m":"left"})", 12},
      {codec::encode(VerifierToAgent{End{session::EndReason::LocalEnd}}), R"({"m":"end","reason":"local_end"})", 32},
      {codec::encode(AgentToVerifier{Picture{true}}), R"({"m":"picture","running":true})", 30},
      {codec::encode(AgentToVerifier{Permissions{true, false}}),
       R"({"m":"permissions","screen":true,"input":false})", 47},
      {codec::encode(AgentToMedia{Size{1920, 1080}}), R"({"m":"size","width":1920,"height":1080})", 39},
      {codec::encode(AgentToMedia{Frame{2, 1920, 1080, 7680, 33000}}),
       R"({"m":"frame","slot":2,"width":1920,"height":1080,"stride":7680,"ts_us":33000})", 77},
      {codec::encode(AgentToVerifier{Ended{session::EndReason::BannerCovered}}),
       R"({"m":"ended","reason":"banner_covered"})", 39},
      {codec::encode(VerifierToAgent{start}),
       R"({"m":"start","input_key":")" + device::b64url(start.input_key) + R"(","state_key":")" +
           device::b64url(start.state_key) +
           R"(","view_only":false,"since_issue_ms":1234,"attended":false})",
       186},
      {codec::encode(AgentToMedia{Sealed{wire_of(536)}}), "", 739},
      {codec::encode(MediaToAgent{Sealed{wire_of(536)}}), "", 739},
      {codec::encode(VerifierToMedia{join}),
       R"({"m":"join","url":"wss://media.example/rtc","token":"tok.en","frame_key":")" + join.frame_key + R"("})",
       91 + join.url.size() + join.token.size()},
      {codec::encode(UiCommand{cmd::SheetSeen{}}), R"({"m":"sheet_seen"})", 18},
      {codec::encode(UiCommand{cmd::KeepAwake{false}}), R"({"m":"keep_awake","on":false})", 29},
      {codec::encode(UiCommand{cmd::OpenSettings{Permission::Accessibility}}),
       R"({"m":"open_settings","permission":"accessibility"})", 50},
      {codec::encode(Snapshot{}), kEmptySnapshot, 340},
  };
  // Every body must match its size. A sealed body checks only its size: a 24 byte envelope plus
  // 715 base64url characters for 536 bytes without padding, 739 in all.
  for (const Case& c : cases) {
    if (!c.expected.empty()) {
      EXPECT_EQ(c.body, c.expected);
    }
    EXPECT_EQ(c.body.size(), c.size) << c.body;
  }
}

// Every command kind: its wire word, in the order of the kinds, and a
// round trip of a value with non-default fields.
TEST(LinkMessages, TheTwentyTwoCommandsRoundTrip) {
  const std::vector<std::pair<UiCommand, std::string>> table = {
      {cmd::Off{}, R"({"m":"off"})"},
      {cmd::TurnOn{}, R"({"m":"turn_on"})"},
      {cmd::Pair{}, R"({"m":"pair"})"},
      {cmd::Arm{}, R"({"m":"arm"})"},
      {cmd::CancelPair{}, R"({"m":"cancel_pair"})"},
      {cmd::EndSession{}, R"({"m":"end_session"})"},
      {cmd::KeepAwake{true}, R"({"m":"keep_awake","on":true})"},
      {cmd::BannerShown{}, R"({"m":"banner_shown"})"},
      {cmd::OpenSettings{Permission::ScreenRecording}, R"({"m":"open_settings","permission":"screen_recording"})"},
      {cmd::ScreenLocked{true}, R"({"m":"screen_locked","locked":true})"},
      {cmd::AskShown{"c1"}, R"({"m":"ask_shown","connection_id":"c1"})"},
      {cmd::AskAnswer{"c1", AskAnswer::SeeAndControl, true},
       R"({"m":"ask_answer","connection_id":"c1","answer":"see_and_control","pointer":true})"},
      {cmd::AskClose{"c2"}, R"({"m":"ask_close","connection_id":"c2"})"},
      {cmd::StopThem{"c3"}, R"({"m":"stop_them","connection_id":"c3"})"},
      {cmd::PresenceHere{}, R"({"m":"presence_here"})"},
      {cmd::Rename{"u1", "N\xc3\xa9w \"name\""}, "{\"m\":\"rename\",\"uid\":\"u1\",\"name\":\"N\xc3\xa9w \\\"name\\\"\"}"},
      {cmd::Forget{"u2"}, R"({"m":"forget","uid":"u2"})"},
      {cmd::StopSupporter{"u3"}, R"({"m":"stop_supporter","uid":"u3"})"},
      {cmd::Unblock{"u4"}, R"({"m":"unblock","uid":"u4"})"},
      {cmd::SheetSeen{}, R"({"m":"sheet_seen"})"},
      {cmd::CommitHelpOnly{}, R"({"m":"commit_help_only"})"},
      {cmd::Quit{}, R"({"m":"quit"})"},
  };
  // The table length must equal the number of UiCommand alternatives, so a new command kind fails
  // here until it gets a row.
  ASSERT_EQ(table.size(), std::variant_size_v<UiCommand>);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [command, body] = table[i];
    // Each row's index must match its alternative's position, which keeps the table in declaration
    // order.
    EXPECT_EQ(command.index(), i) << body;
    EXPECT_EQ(codec::encode(command), body);
    auto back = codec::decode<UiCommand>(body);
    ASSERT_TRUE(back.ok()) << body << ": " << back.error().text;
    EXPECT_EQ(*back, command) << body;
  }
  // The answer words in their order.
  for (auto [answer, word] : {std::pair{AskAnswer::Deny, "deny"}, std::pair{AskAnswer::Allow, "allow"},
                              std::pair{AskAnswer::Back, "back"}, std::pair{AskAnswer::SeeOnly, "see_only"}}) {
    // The answer member comes last here, so reading must not depend on member order.
    auto back = codec::decode<UiCommand>(std::string(R"({"m":"ask_answer","connection_id":"","pointer":false,)") +
                                         R"("answer":")" + word + R"("})");
    ASSERT_TRUE(back.ok()) << word;
    EXPECT_EQ(std::get<cmd::AskAnswer>(*back).answer, answer);
  }
}

// The same values written by an independent JSON writer give the same bytes.
TEST(LinkMessages, AnIndependentWriterGivesTheSameBytes) {
  // Values at their limits: the largest unsigned 64 and 32 bit numbers, the smallest signed 64 bit
  // time, control characters, backslashes and non-ASCII text.
  std::vector<std::string> bodies = {
      codec::encode(VerifierToAgent{Start{key_of(9), key_of(200), true, 18446744073709551615ull, true}}),
      codec::encode(AgentToMedia{Frame{4294967295u, 1, 2, 3, -9223372036854775807ll - 1}}),
      codec::encode(AgentToMedia{Sealed{wire_of(536)}}),
      codec::encode(VerifierToMedia{Join{"wss://h/\u00e9?a=1&b=\"2\"", "t\x1f", "AAAA+/==" }}),
      codec::encode(UiCommand{cmd::Rename{"u\x08", "\xe2\x80\xae\\x\r\n\t\x0c"}}),
      codec::encode(Snapshot{}),
      codec::encode(full_snapshot()),
  };
  // Expected equals the input, so the script's output must reproduce every line exactly.
  std::string input, expected, theirs;
  for (const auto& b : bodies) {
    input += b + "\n";
    expected += b + "\n";
  }
  // The helper must return 0, and it leaves the script's output in theirs.
  ASSERT_EQ(testing::run_with_input(testing::python("compact_json.py"), input, theirs), 0);
  EXPECT_EQ(theirs, expected);
}

// Turns a decode failure into nullopt and drops the error text, for tables that only ask whether a
// text is accepted.
template <class T>
std::optional<T> reads(const std::string& text) {
  auto r = codec::decode<T>(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

TEST(LinkMessages, CrewReadingTable) {
  const std::string k = device::b64url(key_of(3));
  const std::string start_fields[] = {R"("input_key":")" + k + "\"", R"("state_key":")" + k + "\"",
                                      R"("view_only":true)", R"("since_issue_ms":5)"};
  // Builds a start message from the four required fields, leaving out the one at index skip; -1
  // keeps them all, and attended is never included.
  auto start_without = [&](int skip) {
    std::string s = R"({"m":"start")";
    for (int i = 0; i < 4; ++i)
      if (i != skip) s += "," + start_fields[i];
    return s + "}";
  };
  struct Case {
    std::string text;
    std::function<bool(const std::string&)> holds;  // nullptr: must be refused
  };
  // Makes a predicate for one expected value: the text must decode as VerifierToAgent, hold that
  // value's alternative and compare equal to it.
  auto is = [](auto expected) {
    using V = decltype(expected);
    return [expected](const std::string& t) {
      auto m = reads<VerifierToAgent>(t);
      return m && std::holds_alternative<V>(*m) && std::get<V>(*m) == expected;
    };
  };
  // Unknown members are ignored even when a nested one is called m, members may come in any order,
  // and whitespace may surround the object. A repeated member, a tag in the wrong case or not a
  // string, a missing tag, a value that is not an object, and an end without a valid lower-case
  // reason are refused. A start without attended reads it as false, while since_issue_ms must be a
  // non-negative integer and view_only a boolean.
  const std::vector<Case> to_agent = {
      {R"({"m":"wake","x":[1,{"m":2}]})", is(Wake{})},
      {R"({"x":null,"m":"wake"})", is(Wake{})},
      {R"( {"m":"ask_permissions"} )", is(AskPermissions{})},
      {R"({"m":"wake","m":"wake"})", nullptr},
      {R"({"m":"Wake"})", nullptr},
      {R"({"m":1})", nullptr},
      {R"({"x":"wake"})", nullptr},
      {R"(["wake"])", nullptr},
      {R"("wake")", nullptr},
      {R"({"m":"end"})", nullptr},
      {R"({"m":"end","reason":"off","reason":"off"})", nullptr},
      {R"({"m":"end","reason":4})", nullptr},
      {R"({"m":"end","reason":"Off"})", nullptr},
      {R"({"reason":"screen_locked","extra":1,"m":"end"})", is(End{session::EndReason::ScreenLocked})},
      {start_without(-1), is(Start{key_of(3), key_of(3), true, 5, false})},
      {start_without(-1).substr(0, start_without(-1).size() - 1) + R"(,"attended":true})",
       is(Start{key_of(3), key_of(3), true, 5, true})},
      {start_without(0), nullptr},
      {start_without(1), nullptr},
      {start_without(2), nullptr},
      {start_without(3), nullptr},
      {R"({"m":"start","input_key":")" + k + "A\"," + start_fields[1] + "," + start_fields[2] + "," +
           start_fields[3] + "}",
       nullptr},
      {R"({"m":"start",)" + start_fields[0] + "," + start_fields[1] + R"(,"view_only":1,"since_issue_ms":5})",
       nullptr},
      {R"({"m":"start",)" + start_fields[0] + "," + start_fields[1] + R"(,"view_only":true,"since_issue_ms":-1})",
       nullptr},
      {R"({"m":"start",)" + start_fields[0] + "," + start_fields[1] + R"(,"view_only":true,"since_issue_ms":5.0})",
       nullptr},
      {R"({"m":"sealed","wire":"AAAA"})", nullptr},  // not an agent message
  };
  // Rows with a predicate are also checked against the decoded value, so a text that reads as the
  // wrong message still fails.
  for (const auto& c : to_agent) {
    bool ok = reads<VerifierToAgent>(c.text).has_value();
    if (c.holds) EXPECT_TRUE(ok && c.holds(c.text)) << c.text;
    else EXPECT_FALSE(ok) << c.text;
  }

  // A 44-character key names the key codec's own error.
  auto long_key = codec::decode<VerifierToAgent>(R"({"m":"start","input_key":")" + k + "A\"," + start_fields[1] +
                                                 "," + start_fields[2] + "," + start_fields[3] + "}");
  // k plus one letter is 44 characters, where 32 bytes take 43, and the failure must carry the key
  // reader's own text rather than a generic refusal.
  ASSERT_FALSE(long_key.ok());
  EXPECT_EQ(long_key.error().text, "not a 32 byte key");

  // Frames: negative time reads, a negative or too large slot does not.
  auto frame = reads<AgentToMedia>(R"({"m":"frame","slot":4294967295,"width":0,"height":9,"stride":0,"ts_us":-5})");
  // The largest 32 bit slot and a negative time are accepted, and a zero width or stride is not
  // checked.
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<Frame>(*frame), (Frame{4294967295u, 0, 9, 0, -5}));
  // Refused: a negative slot, one past the 32 bit range, a slot written as 5.0, and a missing
  // time.
  for (const char* bad : {R"({"m":"frame","slot":-1,"width":0,"height":9,"stride":0,"ts_us":1})",
                          R"({"m":"frame","slot":4294967296,"width":0,"height":9,"stride":0,"ts_us":1})",
                          R"({"m":"frame","slot":5.0,"width":0,"height":9,"stride":0,"ts_us":1})",
                          R"({"m":"frame","slot":1,"width":0,"height":9,"stride":0})"})
    EXPECT_FALSE(reads<AgentToMedia>(bad)) << bad;

  // Sealed wires: any length reads (the consumer checks it), padding does not.
  auto empty = reads<MediaToAgent>(R"({"m":"sealed","wire":""})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<Sealed>(*empty).wire.empty());
  auto padded = codec::decode<MediaToAgent>(R"({"m":"sealed","wire":"AA=="})");
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.error().text, "not base64url");
  // A size message is not among the media-to-agent kinds, so it is refused even though it is well
  // formed.
  EXPECT_FALSE(reads<MediaToAgent>(R"({"m":"size","width":1,"height":1})"));

  // The frame key is carried as text, whatever it holds.
  auto join = reads<VerifierToMedia>(R"({"m":"join","url":"u","token":"t","frame_key":"not base64 at all!"})");
  ASSERT_TRUE(join);
  EXPECT_EQ(std::get<Join>(*join).frame_key, "not base64 at all!");
  // Without frame_key the join is refused, so the member is required even though its content is
  // never checked.
  EXPECT_FALSE(reads<VerifierToMedia>(R"({"m":"join","url":"u","token":"t"})"));

  // The extra reason member is ignored, since left carries no fields.
  auto left = reads<MediaToVerifier>(R"({"m":"left","reason":"off"})");
  ASSERT_TRUE(left);
  EXPECT_TRUE(std::holds_alternative<Left>(*left));
  auto perms = reads<AgentToVerifier>(R"({"input":true,"screen":false,"m":"permissions"})");
  ASSERT_TRUE(perms);
  // Members arrive input first, yet the result is built screen first, so fields are matched by
  // name.
  EXPECT_EQ(std::get<Permissions>(*perms), (Permissions{false, true}));
}

TEST(LinkMessages, CommandReadingTable) {
  struct Case {
    const char* text;
    std::optional<UiCommand> expected;  // nullopt: must be refused
  };
  // Extra members are ignored. Refused: a required field that is missing, mistyped, quoted, null
  // or repeated; an unknown word for answer, permission or tag; a missing or repeated m; and an
  // answer without pointer. Empty strings are accepted.
  const Case cases[] = {
      {R"({"m":"off","on":true})", cmd::Off{}},
      {R"({"on":true,"m":"keep_awake"})", cmd::KeepAwake{true}},
      {R"({"m":"keep_awake"})", std::nullopt},
      {R"({"m":"keep_awake","on":1})", std::nullopt},
      {R"({"m":"keep_awake","on":"true"})", std::nullopt},
      {R"({"m":"keep_awake","on":true,"on":true})", std::nullopt},
      {R"({"m":"ask_answer","connection_id":"c","answer":"maybe","pointer":true})", std::nullopt},
      {R"({"m":"ask_answer","connection_id":"c","answer":1,"pointer":true})", std::nullopt},
      {R"({"m":"ask_answer","connection_id":"c","answer":"deny"})", std::nullopt},
      {R"({"m":"open_settings","permission":"camera"})", std::nullopt},
      {R"({"m":"reboot"})", std::nullopt},
      {R"({"on":true})", std::nullopt},
      {R"({"m":"quit","m":"off"})", std::nullopt},
      {R"({"m":"rename","uid":"","name":""})", cmd::Rename{"", ""}},
      {R"({"m":"rename","uid":"u"})", std::nullopt},
      {R"({"m":"forget","uid":7})", std::nullopt},
      {R"({"m":"screen_locked","locked":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = reads<UiCommand>(c.text);
    // Comparing optionals checks that refused rows give nullopt and that accepted rows give the
    // exact command.
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(LinkMessages, CommandEqualityAndCopy) {
  UiCommand a = cmd::OpenSettings{Permission::ScreenRecording};
  UiCommand b = cmd::OpenSettings{Permission::Accessibility};
  EXPECT_NE(a, b);
  EXPECT_EQ(UiCommand{cmd::Quit{}}, UiCommand{cmd::Quit{}});
  EXPECT_NE(UiCommand{cmd::Quit{}}, UiCommand{cmd::Off{}});
  // Commands that differ only in pointer are unequal, and so are different alternatives with the
  // same fields.
  EXPECT_NE(UiCommand(cmd::AskAnswer{"c", AskAnswer::Allow, true}),
            UiCommand(cmd::AskAnswer{"c", AskAnswer::Allow, false}));
  EXPECT_NE(UiCommand(cmd::Forget{"u"}), UiCommand(cmd::Unblock{"u"}));

  // A copy owns its texts: changing the original leaves the copy as it was.
  UiCommand original = cmd::Rename{"uid-1", std::string(100, 'n')};
  UiCommand copy = original;
  EXPECT_EQ(copy, original);
  std::get<cmd::Rename>(original).name[0] = 'X';
  EXPECT_NE(copy, original);
  EXPECT_EQ(std::get<cmd::Rename>(copy).name, std::string(100, 'n'));
}

TEST(LinkMessages, SnapshotReadingTable) {
  // The four members that must be present; every other member takes its default Snapshot value
  // when absent.
  const std::string minimal = R"({"power":"off","doorbell":true,"pair":{"stage":"none"},"keep_awake":false})";
  auto min = reads<Snapshot>(minimal);
  ASSERT_TRUE(min);
  Snapshot expected;
  expected.power = PowerView::Off;
  expected.doorbell = true;
  EXPECT_EQ(*min, expected);
  // Drops one required member at a time by parsing the text, copying the other members and writing
  // it back, so each variant is otherwise valid and must be refused.
  for (const char* key : {"power", "doorbell", "pair", "keep_awake"}) {
    auto j = codec::parse(minimal);
    std::vector<codec::Json::Member> members;
    for (const auto& m : j->members())
      if (m.first != key) members.push_back(m);
    std::string text;
    codec::write_json(text, codec::Json::object(members));
    EXPECT_FALSE(reads<Snapshot>(text)) << "without " << key;
  }

  // Views read inside a snapshot, so the same rules hold at every depth.
  auto with = [](const std::string& member) {
    return R"({"power":"armed","doorbell":false,"pair":{"stage":"none"},"keep_awake":true,)" + member + "}";
  };
  const std::string sheet = R"({"name":"B","start":1,"end":2,"view_only":true})";
  const std::string supporter = R"({"uid":"u","name":"n","verified_name":"v","last":null,"sessions":2})";
  const std::string attended_tail = R"("sheet":)" + sheet + R"(,"supporters":[)" + supporter +
                                    R"(],"stopped":[{"uid":"s","name":"S"}],"pair_blocked_until":9)";

  // With no kind member the session reads as Own, and its last field stays empty.
  auto session = reads<Snapshot>(with(R"("session":{"connection_id":"c","account":"a","view_only":false,"picture":true})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session, (SessionView{"c", "a", false, true, SessionKind::Own, std::nullopt}));

  // The ask has no member for its last flag, which reads as false.
  auto ask = reads<Snapshot>(with(R"("attended":{"help_only":true,"ask":{"connection_id":"c","stage":"choose",)"
                                  R"("name":"n","control_asked":true,"stop_offered":false,"via_code":true},)"
                                  R"("presence":false,)" + attended_tail + R"(,"refused":3})"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->attended.ask, (AskView{"c", AskStage::Choose, "n", true, false, true, false}));
  EXPECT_EQ(ask->attended.sheet, (store::Sheet{"B", 1, 2, true}));
  EXPECT_EQ(ask->attended.supporters, (std::vector<SupporterView>{{"u", "n", "v", std::nullopt, 2}}));
  EXPECT_EQ(ask->attended.pair_blocked_until, 9u);
  EXPECT_EQ(ask->attended.refused, 3u);

  // Reads a snapshot around one pair value and returns only the pair, or nullopt if the snapshot
  // is refused.
  auto pair_of = [&](const std::string& pair) -> std::optional<PairView> {
    auto s = reads<Snapshot>(R"({"power":"off","doorbell":false,"keep_awake":false,"pair":)" + pair + "}");
    if (!s) return std::nullopt;
    return s->pair;
  };
  // The pair is chosen by its stage member wherever it stands; opening ignores the url that
  // waiting would carry.
  EXPECT_EQ(pair_of(R"({"url":"https://x/p","stage":"waiting"})"), PairView{stage::Waiting{"https://x/p"}});
  EXPECT_EQ(pair_of(R"({"stage":"opening","url":"https://x/p"})"), PairView{stage::Opening{}});
  EXPECT_EQ(pair_of(R"({"stage":"failed","reason":"expired"})"), PairView{stage::Failed{"expired"}});
  EXPECT_EQ(pair_of(R"({"device_name":"d","stage":"review","account":"a","fingerprint":"f"})"),
            PairView{(stage::Review{"a", "f", "d"})});

  // Refused, in order: a session without picture or with an unknown kind, attended without
  // refused, a supporter without last and sessions, a sheet without view_only, a negative refused
  // count, a repeated note, a text where a boolean belongs, an unknown power word, a review
  // without device_name, an unknown stage, a pair tagged by m, and a pair that is not an object.
  const std::vector<std::string> refused = {
      with(R"("session":{"connection_id":"c","account":"a","view_only":false})"),
      with(R"("session":{"connection_id":"c","account":"a","view_only":false,"picture":true,"kind":"other"})"),
      with(R"("attended":{"help_only":true,"presence":false,)" + attended_tail + "}"),
      with(R"("attended":{"help_only":true,"presence":false,"sheet":null,"supporters":[{"uid":"u","name":"n",)"
           R"("verified_name":"v"}],"stopped":[],"refused":0})"),
      with(R"("attended":{"help_only":true,"presence":false,"sheet":{"name":"B","start":1,"end":2},)"
           R"("supporters":[],"stopped":[],"refused":0})"),
      with(R"("attended":{"help_only":true,"presence":false,"supporters":[],"stopped":[],"refused":-1})"),
      with(R"("note":"a","note":"a")"),
      with(R"("screen_allowed":"yes")"),
      with(R"("power":"on")"),
      R"({"power":"off","doorbell":false,"keep_awake":false,"pair":{"stage":"review","account":"a",)"
      R"("fingerprint":"f"}})",
      R"({"power":"off","doorbell":false,"keep_awake":false,"pair":{"stage":"paired"}})",
      R"({"power":"off","doorbell":false,"keep_awake":false,"pair":{"m":"none"}})",
      R"({"power":"off","doorbell":false,"keep_awake":false,"pair":"none"})",
  };
  for (const auto& text : refused) EXPECT_FALSE(reads<Snapshot>(text)) << text;

  // Every field of full_snapshot, including escapes and extreme numbers, must survive encoding and
  // reading unchanged.
  auto full = reads<Snapshot>(codec::encode(full_snapshot()));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, full_snapshot());
}

TEST(LinkMessages, AskStageDisplayNames) {
  EXPECT_EQ(display_name(AskStage::Ask), "Ask");
  EXPECT_EQ(display_name(AskStage::Choose), "Choose");
  EXPECT_EQ(display_name(AskStage::Lookalike), "Lookalike");
  EXPECT_EQ(display_name(AskStage::Declined), "Declined");
}

TEST(SnapshotFilter, SendsOnlyChangesWhileAnInterfaceRuns) {
  // pass takes a snapshot and whether an interface runs, and returns the snapshot to send or
  // nothing; here the first one goes out and an identical repeat does not.
  SnapshotFilter filter;
  const Snapshot base = full_snapshot();
  ASSERT_TRUE(filter.pass(base, true));
  EXPECT_FALSE(filter.pass(base, true));

  // Fields the interface never shows still count, and so does list order.
  std::vector<std::function<void(Snapshot&)>> changes = {
      [](Snapshot& s) { s.attended.refused -= 1; },
      [](Snapshot& s) { s.session->picture = false; },
      [](Snapshot& s) { std::swap(s.attended.supporters[0], s.attended.supporters[1]); },
      [](Snapshot& s) { s.session->minutes_left = std::nullopt; },
      [](Snapshot& s) {
        // Flips view_only only for supporters that have a last session, since the other has none.
        for (auto& supporter : s.attended.supporters)
          if (supporter.last) supporter.last->view_only = !supporter.last->view_only;
      },
      [](Snapshot& s) { std::get<stage::Review>(s.pair).device_name += "!"; },
      [](Snapshot& s) { s.pair = stage::None{}; },
      [](Snapshot& s) { s.attended.sheet->end += 1; },
  };
  // Each change starts from the last sent snapshot, so it is the only difference the filter can
  // see, and every one must be sent whole.
  Snapshot last = base;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Snapshot next = last;
    changes[i](next);
    ASSERT_NE(next, last) << i;
    auto sent = filter.pass(next, true);
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(*sent, next);
    last = next;
  }

  // With no interface nothing goes out and the last sent one stays.
  Snapshot other = last;
  other.note = "changed";
  // Without an interface nothing is returned and last_sent is not updated, so the unchanged last
  // is still held back and other still goes out afterwards.
  EXPECT_FALSE(filter.pass(other, false));
  EXPECT_EQ(filter.last_sent(), last);
  EXPECT_FALSE(filter.pass(last, true));
  EXPECT_TRUE(filter.pass(other, true));

  // A new interface gets the next snapshot even when it equals the last sent.
  filter.forget();
  // After forget nothing is held: a pass without an interface still sends and records nothing, and
  // the next pass with one sends even a snapshot equal to the earlier one.
  EXPECT_FALSE(filter.pass(other, false));
  EXPECT_FALSE(filter.last_sent());
  auto again = filter.pass(other, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, other);
}

}  // namespace
}  // namespace kivo_assist
