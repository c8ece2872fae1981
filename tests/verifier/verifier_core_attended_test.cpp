// Attended asks: the grant, the Mac's rules, the local user's answers, the
// verdict posts with their due times, the remembered supporters and the
// never-list, and the session's statistics when it ends.
#include <gtest/gtest.h>

#include <limits>

#include "core_fixture.hpp"

namespace kivo_assist::verifier_core::testing {
namespace {

using ipc::AskStage;

// Each test gets a fresh core from ready_core(false). The helpers below drive it through ring,
// grant and interface commands, each at an explicit millisecond time, so every deadline can be
// checked exactly.
class Attended : public CoreTest {
 protected:
  Attended() : core(ready_core(false)) {}

  // A supporter's grant for the ring's hello, as a supporter's side writes it.
  std::string grant_for(const Hello& hello, const std::string& uid, const std::string& name,
                        bool view_only = false) const {
    // The grant copies device_id and nonce from the signed hello so the core can match it to the
    // ring it answers. Each call uses a newly generated controller key.
    const codec::Json blob = json(hello.blob);
    return "{\"v\":2,\"kind\":\"attended\",\"device_id\":" + json_text(member(blob, "device_id").text()) +
           ",\"nonce\":" + json_text(member(blob, "nonce").text()) + ",\"scope\":\"device\",\"granted_to\":" +
           json_text(uid) + ",\"view_only\":" + (view_only ? "true" : "false") + ",\"room\":" +
           json_text(room_of(hello.connection_id)) + ",\"controller_ecdh_pub\":" +
           json_text(device::DeviceKey::generate().public_b64()) + ",\"supporter_name\":" + json_text(name) + "}";
  }

  // Rings n as an attended ring and hands its grant to the core.
  std::optional<GrantOutcome> ask(unsigned n, const std::string& uid, const std::string& name,
                                  std::uint64_t at = kNow, bool view_only = false) {
    // The ring and the grant share the time `at`. A nullopt result means the grant became an open
    // ask. An outcome means it was refused at once, and that outcome carries the verdict.
    const Hello hello = hello_of(core.on_ring_of(cid(n), room_of(cid(n)), true, false, at));
    return core.on_grant(cid(n), grant_for(hello, uid, name, view_only), codec::Json::null(), at);
  }

  machine::Effects ui(const ipc::UiCommand& command, std::uint64_t at) { return core.on_ui_at(command, at); }

  // The local user allows the ask on screen with a slow pointer click and
  // chooses; returns the effects of the choice.
  machine::Effects allow(unsigned n, std::uint64_t at, ipc::AskAnswer choice = ipc::AskAnswer::SeeAndControl) {
    (void)ui(ipc::cmd::AskShown{cid(n)}, at);
    (void)ui(ipc::cmd::AskAnswer{cid(n), ipc::AskAnswer::Allow, true}, at + 2000);
    (void)ui(ipc::cmd::AskShown{cid(n)}, at + 2100);
    // The gaps follow one rule: Allow comes 2,000 ms after the ask was shown, the ask is shown
    // again 100 ms later, and the choice comes 2,000 ms after that. The choice therefore lands at
    // at + 4,100, which later tests take as the session's start.
    return ui(ipc::cmd::AskAnswer{cid(n), choice, true}, at + 4100);
  }

  // This helper does not show the ask first. Callers that depend on the deny counting send
  // AskShown themselves, 2,000 ms earlier.
  machine::Effects deny(unsigned n, std::uint64_t at) {
    return ui(ipc::cmd::AskAnswer{cid(n), ipc::AskAnswer::Deny, true}, at);
  }

  static codec::Json verdict_of(const AttendedPost& post) { return json(post.blob); }

  VerifierCore core;
};

// The whole attended way with an independent controller: asked, allowed,
// remembered, ended; the log's lines in order and its chain checked apart.
TEST_F(Attended, AskedAllowedRememberedAndEndedWithItsStatistics) {
  // The signed hello from the ring goes to the separate controller. The controller checks the
  // signature and builds its own grant from the hello, so the core is tested against an outside
  // reading of the format.
  const Hello hello = hello_of(core.on_ring_of(cid(1), room_of(cid(1)), true, false, kNow));
  const codec::Json peer = controller("[{\"kind\":\"attended\",\"context\":\"attended_hello\",\"hello\":" +
                                      json_text(hello.blob) + ",\"sig\":" + json_text(hello.sig) +
                                      ",\"connection_id\":" + json_text(cid(1)) +
                                      ",\"granted_to\":\"sup-1\",\"supporter_name\":\"Dana Levi\"}]");
  const codec::Json result = member(peer, "results").items().at(0);
  EXPECT_TRUE(member(result, "hello_ok").as_bool());
  EXPECT_TRUE(member(result, "hello_remade").as_bool());

  // A nullopt result means the grant opened an ask. Nothing is posted until the ask is answered or
  // runs out.
  EXPECT_FALSE(core.on_grant(cid(1), member(result, "grant").text(), codec::Json::null(), kNow + 500));
  ASSERT_TRUE(core.machine.ask.has_value());
  // An unknown supporter's ask lasts 240,000 ms. A remembered one gets 120,000 ms, as a later test
  // shows.
  EXPECT_EQ(core.machine.ask->deadline, kNow + 500 + 240'000);  // an unknown supporter
  EXPECT_EQ(core.machine.ask->name, "Dana Levi");
  EXPECT_TRUE(core.machine.ask->control_asked);
  EXPECT_EQ(core.snapshot().attended.ask->stage, AskStage::Ask);
  EXPECT_TRUE(core.posts.empty());

  // The choice lands at kNow + 5,100. The wall clock keeps the same offset, so the first-seen time
  // is kWall + 5,100.
  const machine::Effects effects = allow(1, kNow + 1000);
  ASSERT_EQ(effects, (machine::Effects{machine::Allow{cid(1), false}}));
  EXPECT_FALSE(core.pending_ask.has_value());
  ASSERT_EQ(core.supporters.size(), 1u);
  // A newly remembered supporter has the grant's name as both the shown name and the verified
  // name, no last session, and a session count of 0 until the session ends.
  EXPECT_EQ(core.supporters[0], (store::Supporter{"sup-1", "Dana Levi", "Dana Levi", kWall + 5100, std::nullopt, 0}));
  EXPECT_EQ(dir().load_supporters(), core.supporters);

  // The accepted verdict is due at the moment of the choice. Its keys are compared in hex with the
  // keys the controller derived on its own.
  std::vector<AttendedPost> due = core.take_posts(kNow + 5100);
  ASSERT_EQ(due.size(), 1u);
  ASSERT_TRUE(due[0].accepted.has_value());
  const Accepted& acc = *due[0].accepted;
  const codec::Json& keys = member(result, "keys");
  EXPECT_EQ(device::hex(acc.keys.frames), member(keys, "frames").text());
  EXPECT_EQ(device::hex(acc.keys.input), member(keys, "input").text());
  EXPECT_EQ(device::hex(acc.keys.state), member(keys, "state").text());
  EXPECT_EQ(acc.room, room_of(cid(1)));
  EXPECT_EQ(acc.granted_to, "sup-1");
  EXPECT_TRUE(acc.attended);
  EXPECT_FALSE(acc.view_only);
  const codec::Json verdict = verdict_of(due[0]);
  EXPECT_EQ(member(verdict, "kind").text(), "attended");
  EXPECT_TRUE(member(verdict, "accepted").as_bool());
  EXPECT_TRUE(member(verdict, "reason").is_null());
  EXPECT_EQ(member(verdict, "granted_to").text(), "sup-1");
  EXPECT_EQ(member(verdict, "grant_sha256").text(), member(result, "grant_sha256").text());
  // The controller checks the verdict's signature separately, as a second check that does not rely
  // on the core's code.
  const codec::Json check = controller("[{\"verify_only\":true,\"context\":\"attended_verdict\",\"hello\":" +
                                       json_text(due[0].blob) + ",\"sig\":" + json_text(due[0].sig) + "}]");
  EXPECT_TRUE(member(member(check, "results").items().at(0), "hello_remade").as_bool());

  // The session runs as an attended one.
  const ipc::Snapshot running = core.snapshot();
  ASSERT_TRUE(running.session.has_value());
  EXPECT_EQ(running.session->kind, ipc::SessionKind::Attended);
  EXPECT_EQ(running.session->account, "Dana Levi");
  // An attended session starts with 60 minutes left.
  EXPECT_EQ(running.session->minutes_left, std::optional<std::uint64_t>(60));

  // It ends 90,001 ms after it started: 2 minutes.
  (void)core.tick(kNow + 5100 + 90'001);
  EXPECT_TRUE(core.session_over(cid(1), session::EndReason::ControllerEnd));
  EXPECT_FALSE(core.machine.live.has_value());
  EXPECT_FALSE(core.machine.presence.has_value());
  const std::uint64_t start = kWall + 5100;
  const std::uint64_t end = kWall + 5100 + 90'001;
  EXPECT_EQ(core.supporters[0].last, (store::LastSession{start, 2, false}));
  EXPECT_EQ(core.supporters[0].sessions, 1u);
  EXPECT_EQ(dir().load_supporters(), core.supporters);
  const store::AttendedBook book = dir().load_attended();
  EXPECT_EQ(book.hours, (std::vector<store::HoursEntry>{{"sup-1", start, 2}}));
  EXPECT_EQ(book.last_end, end);
  EXPECT_EQ(book.sheet, (store::Sheet{"Dana Levi", start, end, false}));
  // Pairing stays blocked for 604,800,000 ms, which is seven days, counted from the session's
  // wall-clock end.
  EXPECT_EQ(core.machine.pair_blocked_until, end + 604'800'000);
  EXPECT_EQ(core.snapshot().attended.sheet, book.sheet);

  EXPECT_EQ(log_events(), (std::vector<std::string>{"attended_asked", "attended_accepted", "supporter_remembered",
                                                    "ended:controller_end"}));
  const auto records = log_records();
  EXPECT_FALSE(member(records[0], "remembered").as_bool());
  EXPECT_TRUE(member(records[1], "first_time").as_bool());
  EXPECT_EQ(member(records[2], "name").text(), "Dana Levi");
  std::string chain;
  // The log's chain is verified by a separate script run on the log text. That script must exit
  // with 0 and print exactly "ok\n".
  ASSERT_EQ(kivo_assist::testing::run_with_input(kivo_assist::testing::python("log_verify.py"),
                                                 read("connections.log"), chain),
            0);
  EXPECT_EQ(chain, "ok\n");
}

TEST_F(Attended, SessionLengthsRoundUpToWholeMinutes) {
  // Lengths round up and count at least one minute: 30,000 ms gives 1, exactly 60,000 ms gives 1,
  // 60,001 ms gives 2, and 0 ms still gives 1.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{30'000, 1}, {60'000, 1}, {60'001, 2}, {0, 1}};
  unsigned n = 1;
  for (const auto& [ms, minutes] : cases) {
    // Swapping in a fresh core gives each case a clean machine. The folder is shared between
    // cases, so hours accumulate there and each case reads the last entry.
    VerifierCore fresh = ready_core(false);
    std::swap(core, fresh);
    const std::uint64_t at = kNow + n * 1'000'000;
    ASSERT_FALSE(ask(n, "sup-1", "Dana Levi", at));
    (void)allow(n, at);
    // Setting latest_now fixes the end time without a tick. The session began at at + 4,100, when
    // the choice was made.
    core.latest_now = at + 4100 + ms;
    EXPECT_TRUE(core.session_over(cid(n), session::EndReason::LocalEnd));
    EXPECT_EQ(dir().load_attended().hours.back().minutes, minutes) << ms;
    ++n;
  }
}

TEST_F(Attended, AKnownSupporterIsAskedForTwoMinutesUnderTheirRememberedName) {
  // This supporter is remembered under a name that differs from the grant's name. The ask shows
  // the remembered name and logs that the supporter was remembered.
  core.supporters.push_back(store::Supporter{"sup-1", "Dana Levi", "Dani", kWall, std::nullopt, 3});
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  EXPECT_EQ(core.machine.ask->deadline, kNow + 120'000);
  EXPECT_EQ(core.machine.ask->name, "Dani");
  EXPECT_TRUE(member(log_records()[0], "remembered").as_bool());
  // Nobody answers: the tick refuses it with "no_answer" and a declined post
  // goes out at once.
  (void)core.tick(kNow + 120'000);
  EXPECT_FALSE(core.machine.ask.has_value());
  EXPECT_EQ(log_events().back(), "attended_refused:no_answer");
  std::vector<AttendedPost> due = core.take_posts(kNow + 120'000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(member(verdict_of(due[0]), "reason").text(), "declined");
  EXPECT_EQ(member(verdict_of(due[0]), "granted_to").text(), "sup-1");
  // The verdict does not reveal the local cause. An unanswered ask is posted as "declined" with
  // view_only true, even though the log records no_answer.
  EXPECT_TRUE(member(verdict_of(due[0]), "view_only").as_bool());
}

TEST_F(Attended, TheThirdDenialWithinADayOffersToStopTheSupporter) {
  const std::uint64_t day = 86'400'000;
  // An old denial no longer counts.
  core.book.denials.push_back(store::Denials{"sup-1", {kWall - day}});
  for (unsigned n = 1; n <= 3; ++n) {
    // Ask n begins at kNow + n·10,000. It is shown at + 100 and denied at + 2,100, which is 2,000
    // ms after it was shown, so each denial counts.
    const std::uint64_t at = kNow + n * 10'000;
    ASSERT_FALSE(ask(n, "sup-1", "Dana Levi", at));
    // Each ask after the first replaced the declined one still on screen:
    // a deny counts 2 s after it was shown.
    (void)ui(ipc::cmd::AskShown{cid(n)}, at + 100);
    EXPECT_EQ(deny(n, at + 2100), (machine::Effects{machine::Refuse{cid(n), "not_allowed"}}));
    EXPECT_EQ(core.machine.ask->stage, AskStage::Declined);
    // Only the third denial within the day offers to stop the supporter.
    EXPECT_EQ(core.machine.ask->stop_offered, n == 3) << n;
    const std::vector<AttendedPost> due = core.take_posts(at + 2100);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(member(verdict_of(due[0]), "reason").text(), "declined");
  }
  // Denials are stored with the wall time of each deny: kWall + n·10,000 + 2,100.
  EXPECT_EQ(dir().load_attended().denials,
            (std::vector<store::Denials>{{"sup-1", {kWall + 12'100, kWall + 22'100, kWall + 32'100}}}));
  // Denials are local: they are not counted as refused grants.
  EXPECT_EQ(core.attended_refusals, 0u);

  // The user stops them from the declined ask: on the never-list with the
  // grant's name, logged.
  EXPECT_EQ(ui(ipc::cmd::StopThem{cid(3)}, kNow + 40'000), (machine::Effects{machine::StopThem{cid(3)}}));
  EXPECT_FALSE(core.machine.ask.has_value());
  // The never-list entry keeps the uid, the name from the grant and the wall time at which the
  // user stopped them.
  EXPECT_EQ(core.never, (std::vector<store::NeverEntry>{{"sup-1", "Dana Levi", kWall + 40'000}}));
  EXPECT_EQ(dir().load_never(), core.never);
  EXPECT_EQ(log_events().back(), "supporter_stopped");
  // Their next grant is refused by rule: no ask, the declined verdict held
  // until the ask would have expired.
  ASSERT_FALSE(ask(4, "sup-1", "Dana Levi", kNow + 50'000));
  EXPECT_FALSE(core.machine.ask.has_value());
  EXPECT_EQ(log_events().back(), "attended_refused:blocked");
  // A refusal by rule is held for 240,000 ms from the grant, the length of an unknown supporter's
  // ask. At 239,999 ms it is still not due.
  EXPECT_TRUE(core.take_posts(kNow + 50'000 + 239'999).empty());
  EXPECT_EQ(core.take_posts(kNow + 50'000 + 240'000).size(), 1u);
}

// The grant's name resembles a remembered supporter's name but comes with another uid. The ask is
// shown under the remembered name, already answered and with stop offered, and it is logged as a
// lookalike refusal without counting toward attended_refusals.
TEST_F(Attended, ALookAlikeIsShownAnsweredAndCanBeStoppedButNeverAllowed) {
  core.supporters.push_back(store::Supporter{"mike-1", "Mike", "Mike", kWall, std::nullopt, 1});
  ASSERT_FALSE(ask(1, "other-9", "Rnike"));
  ASSERT_TRUE(core.machine.ask.has_value());
  const machine::AskState& shown = *core.machine.ask;
  EXPECT_EQ(shown.stage, AskStage::Lookalike);
  EXPECT_EQ(shown.name, "Mike");
  EXPECT_TRUE(shown.answered);
  EXPECT_TRUE(shown.stop_offered);
  EXPECT_FALSE(core.pending_ask.has_value());
  EXPECT_EQ(log_events(), std::vector<std::string>{"attended_refused:lookalike"});
  EXPECT_EQ(core.attended_refusals, 0u);
  // No answer can allow it.
  EXPECT_TRUE(core.absorb({machine::Allow{cid(1), true}}, kNow + 10).size() == 1);
  EXPECT_TRUE(core.supporters.size() == 1 && !core.machine.live);
  // The declined verdict waits for the ask's deadline.
  EXPECT_TRUE(core.take_posts(kNow + 239'999).empty());
  (void)ui(ipc::cmd::StopThem{cid(1)}, kNow + 5'000);
  EXPECT_EQ(core.never, (std::vector<store::NeverEntry>{{"other-9", "Rnike", kWall + 5'000}}));
  // Stopping the lookalike puts its own uid and grant name on the never-list. The remembered
  // supporter it resembled is left untouched.
  EXPECT_EQ(core.supporters.size(), 1u);  // the remembered Mike stays
  EXPECT_EQ(core.take_posts(kNow + 240'000).size(), 1u);
}

TEST_F(Attended, ASupporterOverTheDailyLimitIsRefusedByRule) {
  // 180 logged minutes at kWall − 1,000 put this supporter over the daily limit. The grant is
  // refused without an ask, and the post waits the full 240,000 ms.
  core.book.hours.push_back(store::HoursEntry{"sup-1", kWall - 1000, 180});
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  EXPECT_EQ(log_events(), std::vector<std::string>{"attended_refused:daily_limit"});
  EXPECT_FALSE(core.machine.ask.has_value());
  EXPECT_EQ(core.posts.size(), 1u);
  EXPECT_EQ(core.posts[0].due_at, kNow + 240'000);
}

// A reserved word as the name fails the checks. Each such failure returns its outcome at once,
// with an empty granted_to and view_only true, and adds one to attended_refusals. The notice
// appears at the sixth refusal.
TEST_F(Attended, FailedChecksArePostedAtOnceCountedAndSaturate) {
  std::uint32_t expected = 0;
  for (unsigned n = 1; n <= 6; ++n) {
    const auto out = ask(n, "sup-1", "IT Desk");  // a reserved word
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->reason, std::optional<std::string>("bad_name"));
    const codec::Json verdict = json(out->blob);
    EXPECT_EQ(member(verdict, "granted_to").text(), "");
    EXPECT_TRUE(member(verdict, "view_only").as_bool());
    EXPECT_EQ(member(verdict, "reason").text(), "bad_name");
    EXPECT_EQ(core.attended_refusals, ++expected);
    EXPECT_EQ(core.machine.notice.has_value(), n == 6);
  }
  EXPECT_EQ(core.machine.notice, std::optional<std::string>("6 help requests were refused."));
  EXPECT_EQ(core.snapshot().attended.refused, 6u);
  EXPECT_EQ(log_events().back(), "attended_refused:bad_name");

  // When the counter is already at its maximum, one more refusal leaves it there instead of
  // wrapping to zero.
  core.attended_refusals = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(ask(7, "sup-1", "IT Desk"));
  EXPECT_EQ(core.snapshot().attended.refused, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(Attended, AGrantWhoseRingKeyIsGoneIsExpired) {
  const Hello hello = hello_of(core.on_ring_of(cid(1), room_of(cid(1)), true, false, kNow));
  (void)core.tick(kNow + 60'001);  // the key is wiped; the nonce is still fresh at 60,000
  const auto out = core.on_grant(cid(1), grant_for(hello, "sup-1", "Dana Levi"), codec::Json::null(), kNow + 60'000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reason, std::optional<std::string>("nonce_expired"));
  EXPECT_EQ(core.attended_refusals, 1u);
  EXPECT_FALSE(core.machine.ask.has_value());
}

TEST_F(Attended, AGrantWhileNobodyCanBeAskedIsDroppedAndItsNonceBurned) {
  const Hello hello = hello_of(core.on_ring_of(cid(1), room_of(cid(1)), true, false, kNow));
  const std::string grant = grant_for(hello, "sup-1", "Dana Levi");
  // While the machine is locked, nobody can be asked. The grant is dropped with no outcome, post
  // or log line. Its ring is removed and its nonce is spent, so the same grant cannot be replayed
  // later.
  core.machine.locked = true;
  EXPECT_FALSE(core.on_grant(cid(1), grant, codec::Json::null(), kNow));
  EXPECT_TRUE(core.rings.empty());
  EXPECT_TRUE(core.nonces.is_spent(member(json(hello.blob), "nonce").text()));
  EXPECT_TRUE(core.posts.empty());
  EXPECT_TRUE(log_records().empty());
}

TEST_F(Attended, AWithdrawnRequestEndsAnUnansweredAskOnly) {
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  // A withdrawal for another connection leaves the open ask alone.
  core.ask_over(cid(2), kNow + 10);
  EXPECT_TRUE(core.machine.ask.has_value());
  core.ask_over(cid(1), kNow + 10);
  EXPECT_FALSE(core.machine.ask.has_value());
  EXPECT_EQ(log_events().back(), "attended_refused:withdrawn");
  // A withdrawn ask is posted at once, without waiting for its deadline.
  EXPECT_EQ(core.take_posts(kNow + 10).size(), 1u);

  // After a denial the ask is answered: a withdrawal changes nothing.
  ASSERT_FALSE(ask(2, "sup-2", "Noa Cohen", kNow + 100));
  (void)deny(2, kNow + 200);
  // After a deny, the ask stays on screen as declined. A withdrawal then neither closes it nor
  // adds a log line.
  const auto lines = log_events().size();
  core.ask_over(cid(2), kNow + 300);
  EXPECT_TRUE(core.machine.ask.has_value());
  EXPECT_EQ(log_events().size(), lines);
}

TEST_F(Attended, QuittingWithAnAskOpenPostsQuit) {
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  (void)ui(ipc::cmd::AskShown{cid(1)}, kNow + 10);
  const machine::Effects effects = ui(ipc::cmd::Quit{}, kNow + 20);
  // Quitting refuses the open ask first and only then emits Quit, and the log follows the same
  // order.
  EXPECT_EQ(effects, (machine::Effects{machine::Refuse{cid(1), "quit"}, machine::Quit{}}));
  EXPECT_EQ(log_events(), (std::vector<std::string>{"attended_asked", "attended_refused:quit", "quit"}));
  const auto due = core.take_posts(kNow + 20);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(member(verdict_of(due[0]), "reason").text(), "quit");
}

TEST_F(Attended, SeeOnlyWithoutScreenRecordingIsRefusedNoScreen) {
  // Without screen recording, the SeeOnly choice is refused as no_screen. No session starts and no
  // supporter is remembered.
  core.machine.screen = machine::Permit::Missing;
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  EXPECT_EQ(allow(1, kNow, ipc::AskAnswer::SeeOnly), (machine::Effects{machine::NoScreen{cid(1)}}));
  EXPECT_EQ(log_events().back(), "attended_refused:no_screen");
  const auto due = core.take_posts(kNow + 4100);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(member(verdict_of(due[0]), "reason").text(), "no_screen");
  EXPECT_FALSE(core.machine.live.has_value());
  EXPECT_TRUE(core.supporters.empty());
}

TEST_F(Attended, AnAllowForAnotherRequestChangesNothing) {
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  (void)core.absorb({machine::Allow{cid(2), false}}, kNow);
  EXPECT_TRUE(core.pending_ask.has_value());
  EXPECT_TRUE(core.posts.empty());
  EXPECT_FALSE(core.machine.live.has_value());
}

TEST_F(Attended, AnAllowTheLogCannotHoldIsRefusedLogUnwritable) {
  // The grant asks for view only, so the final choice is SeeOnly.
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi", kNow, true));
  (void)ui(ipc::cmd::AskShown{cid(1)}, kNow);
  (void)ui(ipc::cmd::AskAnswer{cid(1), ipc::AskAnswer::Allow, true}, kNow + 2000);
  (void)ui(ipc::cmd::AskShown{cid(1)}, kNow + 2100);
  {
    // With the file size limit at zero inside this block, the choice's log line cannot be written.
    // The allow is therefore refused with log_unwritable, and no session starts and no supporter
    // is remembered.
    kivo_assist::testing::FileSizeLimit full(0);
    (void)ui(ipc::cmd::AskAnswer{cid(1), ipc::AskAnswer::SeeOnly, true}, kNow + 4100);
  }
  EXPECT_FALSE(core.machine.live.has_value());
  EXPECT_TRUE(core.supporters.empty());
  const auto due = core.take_posts(kNow + 4100);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FALSE(due[0].accepted.has_value());
  EXPECT_EQ(member(verdict_of(due[0]), "reason").text(), "log_unwritable");
}

TEST_F(Attended, AnUndeliveredAcceptanceClearsTheSessionWithoutStatistics) {
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  (void)allow(1, kNow);
  ASSERT_EQ(core.take_posts(kNow + 4100).size(), 1u);
  // An undelivered verdict for a connection with no session returns false and changes nothing.
  EXPECT_FALSE(core.verdict_not_delivered(cid(2), kNow + 5000));
  // When the acceptance verdict was not delivered, the session and the presence state are cleared
  // and a declined verdict is posted. No hours are written and pairing is not blocked.
  EXPECT_TRUE(core.verdict_not_delivered(cid(1), kNow + 5000));
  EXPECT_FALSE(core.machine.live.has_value());
  EXPECT_FALSE(core.machine.presence.has_value());
  EXPECT_EQ(log_events().back(), "attended_refused:not_delivered");
  const auto due = core.take_posts(kNow + 5000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(member(verdict_of(due[0]), "reason").text(), "declined");
  EXPECT_EQ(dir().load_attended().hours.size(), 0u);
  EXPECT_EQ(core.machine.pair_blocked_until, 0u);
  // The session's end still logs, but writes nothing more.
  EXPECT_FALSE(core.session_over(cid(1), session::EndReason::JoinFailed));
  EXPECT_FALSE(dir().load_attended().sheet.has_value());
}

TEST_F(Attended, SupporterCommandsRenameForgetStopAndUnblock) {
  core.supporters = {store::Supporter{"sup-1", "Dana Levi", "Dana Levi", kWall, std::nullopt, 1},
                     store::Supporter{"sup-2", "Noa Cohen", "Noa Cohen", kWall, std::nullopt, 1}};
  (void)ui(ipc::cmd::Rename{"sup-1", "Dana  L"}, kNow);  // refused by the name rules
  (void)ui(ipc::cmd::Rename{"nobody", "Dana L"}, kNow);
  EXPECT_EQ(core.supporters[0].name, "Dana Levi");
  (void)ui(ipc::cmd::Rename{"sup-1", "Aunt Dana"}, kNow);
  EXPECT_EQ(core.supporters[0].name, "Aunt Dana");
  // A rename changes only the shown name. The verified name from the grant is kept.
  EXPECT_EQ(core.supporters[0].verified_name, "Dana Levi");
  EXPECT_EQ(dir().load_supporters()[0].name, "Aunt Dana");

  // The next session shows the new name.
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  EXPECT_EQ(core.machine.ask->name, "Aunt Dana");
  // Stopping the asker closes their ask and refuses it "blocked".
  (void)ui(ipc::cmd::StopSupporter{"sup-1"}, kNow + 10);
  EXPECT_FALSE(core.machine.ask.has_value());
  EXPECT_FALSE(core.pending_ask.has_value());
  EXPECT_EQ(core.never, (std::vector<store::NeverEntry>{{"sup-1", "Aunt Dana", kWall + 10}}));
  EXPECT_EQ(core.supporters.size(), 1u);
  EXPECT_EQ(member(verdict_of(core.take_posts(kNow + 10).at(0)), "reason").text(), "declined");

  // stop_supporter for someone only on the never-list: nothing.
  const auto before = log_events().size();
  (void)ui(ipc::cmd::StopSupporter{"sup-1"}, kNow + 20);
  EXPECT_EQ(log_events().size(), before);
  (void)ui(ipc::cmd::Forget{"sup-2"}, kNow + 30);
  EXPECT_TRUE(core.supporters.empty());
  (void)ui(ipc::cmd::Forget{"sup-2"}, kNow + 40);
  (void)ui(ipc::cmd::Unblock{"sup-1"}, kNow + 50);
  EXPECT_TRUE(core.never.empty());
  EXPECT_TRUE(dir().load_never().empty());
  EXPECT_EQ(log_events(), (std::vector<std::string>{"supporter_renamed", "attended_asked", "supporter_stopped",
                                                    "attended_refused:blocked", "supporter_forgotten"}));
}

TEST_F(Attended, DuringASessionSupporterCommandsWaitButTheSheetCanBeSeen) {
  core.supporters = {store::Supporter{"sup-1", "Dana Levi", "Dana Levi", kWall, std::nullopt, 1}};
  core.book.sheet = store::Sheet{"Dana Levi", kWall - 100, kWall - 50, true};
  // While a session is live, Forget, Rename and StopSupporter are all ignored. SheetSeen still
  // clears the sheet, both in memory and in the folder.
  core.machine.live = machine::LiveSession{cid(9), kLabel, kNow, false, true, true};
  (void)ui(ipc::cmd::Forget{"sup-1"}, kNow);
  (void)ui(ipc::cmd::Rename{"sup-1", "Aunt Dana"}, kNow);
  (void)ui(ipc::cmd::StopSupporter{"sup-1"}, kNow);
  EXPECT_EQ(core.supporters.size(), 1u);
  EXPECT_EQ(core.supporters[0].name, "Dana Levi");
  EXPECT_TRUE(core.never.empty());
  (void)ui(ipc::cmd::SheetSeen{}, kNow);
  EXPECT_FALSE(core.book.sheet.has_value());
  EXPECT_FALSE(dir().load_attended().sheet.has_value());
}

// Two reports name no session: the banner and the presence answer. One that
// arrives before any snapshot carried what it answers is from an earlier
// session and does not count.
TEST_F(Attended, BannerAndPresenceReportsCountOnlyForWhatASnapshotShowed) {
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  (void)allow(1, kNow);
  const std::uint64_t start = kNow + 4100;
  (void)ui(ipc::cmd::BannerShown{}, start + 10);  // from before this session was shown
  EXPECT_FALSE(core.machine.live->banner_seen);
  (void)core.snapshot();
  (void)ui(ipc::cmd::BannerShown{}, start + 20);
  EXPECT_TRUE(core.machine.live->banner_seen);

  // The presence question is asked 15 minutes in.
  (void)core.tick(start + 900'000);
  ASSERT_TRUE(core.machine.presence->asked_at.has_value());
  (void)ui(ipc::cmd::PresenceHere{}, start + 900'010);
  EXPECT_TRUE(core.machine.presence->asked_at.has_value());
  EXPECT_TRUE(core.snapshot().attended.presence);
  (void)ui(ipc::cmd::PresenceHere{}, start + 900'020);
  EXPECT_FALSE(core.machine.presence->asked_at.has_value());
  EXPECT_EQ(core.machine.presence->presence_due, start + 900'020 + 900'000);
  EXPECT_FALSE(core.snapshot().attended.presence);

  // A new session is not confirmed by a banner report that comes before it
  // was shown.
  EXPECT_TRUE(core.session_over(cid(1), session::EndReason::LocalEnd));
  // The second session's choice lands at start + 1,004,100. Its banner report 100 ms later comes
  // before any snapshot, so it is ignored, and the tick 3,000 ms after the session's start ends
  // the session with NoBanner.
  ASSERT_FALSE(ask(2, "sup-1", "Dana Levi", start + 1'000'000));
  (void)allow(2, start + 1'000'000);
  (void)ui(ipc::cmd::BannerShown{}, start + 1'004'200);
  EXPECT_FALSE(core.machine.live->banner_seen);
  EXPECT_EQ(core.tick(start + 1'007'100), (machine::Effects{machine::EndSession{session::EndReason::NoBanner}}));
}

TEST_F(Attended, LosingTheInterfaceRefusesTheAskAndEndsTheSession) {
  ASSERT_FALSE(ask(1, "sup-1", "Dana Levi"));
  // Losing the interface refuses the open ask at once, posts that refusal as due at latest_now and
  // marks the interface as down.
  EXPECT_EQ(core.ui_gone(), (machine::Effects{machine::Refuse{cid(1), "ui_gone"}}));
  EXPECT_EQ(log_events().back(), "attended_refused:ui_gone");
  EXPECT_EQ(core.take_posts(core.latest_now).size(), 1u);
  EXPECT_FALSE(core.machine.ui_up);
}

}  // namespace
}  // namespace kivo_assist::verifier_core::testing
