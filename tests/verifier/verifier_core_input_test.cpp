// Input from outside (rings, grants and replies from the network, commands
// from the interface's process): each malformed one is refused without a
// crash, and the state folder keeps every record as it was.
#include <gtest/gtest.h>

#include <map>

#include "core_fixture.hpp"

namespace kivo_assist::verifier_core::testing {
namespace {

// Every file of the folder but the connections log, by name.
std::map<std::string, std::string> records_of(const std::filesystem::path& root) {
  // Every record's content is captured so the test can prove that none changed. The connections
  // log is left out because it is expected to grow.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "connections.log") out[name] = kivo_assist::testing::read_file(entry.path().string());
  }
  return out;
}

// The hostile texts are: empty, truncated, JSON that is not an object, 200 levels of nesting, a
// duplicate key, bytes that are not UTF-8, an embedded NUL (the length of 9 keeps it), a
// 100,000-digit number and 300,000 spaces.
std::vector<std::string> hostile_texts() {
  return {"",
          "{",
          "null",
          "[]",
          "\"text\"",
          std::string(200, '[') + std::string(200, ']'),
          "{\"v\":1,\"v\":1}",
          "{\"nonce\":\"\xff\xfe\"}",
          std::string("{\"a\":\"\0\"}", 9),
          "{\"nonce\":" + std::string(100'000, '1') + "}",
          std::string(300'000, ' ')};
}

TEST_F(CoreTest, MalformedGrantsAreRefusedAndChangeNoRecord) {
  VerifierCore core = ready_core();
  // Saving the supporter puts a real record in the folder, so the final comparison also covers a
  // file that exists.
  core.supporters.push_back(store::Supporter{"sup-1", "Dana Levi", "Dana Levi", kWall, std::nullopt, 0});
  core.save_supporters();
  const auto before = records_of(root_);
  const std::vector<codec::Json> assertions = {codec::Json::null(), json("{}"), json("[]"),
                                               json("{\"credential_id\":7,\"signature\":{}}")};
  unsigned n = 0;
  for (const std::string& grant : hostile_texts()) {
    for (const codec::Json& assertion : assertions) {
      // There are 11 texts, 4 assertions and 2 ring kinds, so the loop runs 88 cases, and each one
      // must produce a refused outcome.
      for (bool attended : {false, true}) {
        ++n;
        core.machine.ask.reset();  // each case asks anew
        ASSERT_TRUE(std::holds_alternative<Hello>(
            core.on_ring_of(cid(n), room_of(cid(n)), attended, false, kNow + n * 3'600'000)));
        const auto out = core.on_grant(cid(n), grant, assertion, kNow + n * 3'600'000);
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->reason.has_value());
        EXPECT_FALSE(out->accepted.has_value());
      }
    }
  }
  EXPECT_FALSE(core.machine.live.has_value());
  EXPECT_FALSE(core.machine.ask.has_value());
  EXPECT_TRUE(core.rings.empty());
  EXPECT_EQ(records_of(root_), before);
  // Each refused grant writes exactly one log line, so the count equals the number of cases.
  EXPECT_EQ(log_records().size(), n);  // one refused line each
}

TEST_F(CoreTest, MalformedRingsRepliesAndCommandsChangeNothing) {
  // Pairing is started and opened with a code, so the pair state is Waiting. The test can then
  // check that no hostile reply moves it on.
  VerifierCore core = ready_core();
  (void)core.on_ui_at(ipc::cmd::Pair{}, kNow);
  (void)core.pair_open_request();
  ASSERT_TRUE(core.pair_opened("AbCdEfGhIjKlMnOpQrSt_-").has_value());
  const auto before = records_of(root_);
  for (const std::string& text : hostile_texts()) {
    // A hostile text used as the connection id is refused for both ring kinds.
    EXPECT_TRUE(std::holds_alternative<RingRefusal>(core.on_ring_of(text, room_of(text), false, false, kNow)));
    EXPECT_TRUE(std::holds_alternative<RingRefusal>(core.on_ring_of(text, text, true, true, kNow)));
    EXPECT_FALSE(core.on_grant(text, "{}", json("{}"), kNow).has_value());
    // Only texts that parse as JSON can reach the pair poll as replies.
    if (Result<codec::Json> reply = codec::parse(text)) {
      EXPECT_FALSE(core.on_pair_poll(*reply));
    }
    EXPECT_FALSE(core.set_assist_id(text, text));
    EXPECT_FALSE(core.set_passkeys(text, codec::Json::string(text)));
    // A well-formed uid with hostile passkeys is still refused.
    EXPECT_FALSE(core.set_passkeys(kUid, codec::Json::string(text)));
    core.ask_over(text, kNow);
    EXPECT_FALSE(core.verdict_not_delivered(text, kNow));
    EXPECT_FALSE(core.session_over(text, session::EndReason::MediaLeft));
    for (const ipc::UiCommand& command :
         {ipc::UiCommand{ipc::cmd::Rename{text, text}}, ipc::UiCommand{ipc::cmd::Forget{text}},
          ipc::UiCommand{ipc::cmd::StopSupporter{text}}, ipc::UiCommand{ipc::cmd::Unblock{text}},
          ipc::UiCommand{ipc::cmd::AskShown{text}}, ipc::UiCommand{ipc::cmd::AskClose{text}},
          ipc::UiCommand{ipc::cmd::StopThem{text}},
          ipc::UiCommand{ipc::cmd::AskAnswer{text, ipc::AskAnswer::Allow, true}}}) {
      EXPECT_TRUE(core.on_ui_at(command, kNow).empty());
    }
  }
  EXPECT_TRUE(core.rings.empty());
  // After all the hostile replies, pairing is still waiting.
  EXPECT_TRUE(std::holds_alternative<ipc::stage::Waiting>(core.machine.pair));
  EXPECT_EQ(records_of(root_), before);
  // Only the ended lines of the session ends were written.
  for (const std::string& event : log_events()) EXPECT_EQ(event, "ended:media_left");
}

}  // namespace
}  // namespace kivo_assist::verifier_core::testing
