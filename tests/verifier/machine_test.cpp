/*
 * Table-driven tests of the assist state machine. Each row builds a Machine from small builders
 * (on, own_live, attended_live, with_ask and the like) and passes one interface command to
 * on_ui_at at a chosen monotonic and wall time. The row checks the returned effects and the whole
 * resulting Machine, which must equal the start state with only the row's named change applied.
 * Timers go through tick the same way, and the remaining entry points (on_start, pair_failed,
 * ui_gone, ask_opened, close_ask, attended_started, session_view_at) are called directly. Each row
 * copies its start state, so no row sees another's changes.
 */
#include "verifier/machine.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>

#include "base/codec.hpp"

namespace kivo_assist::machine {

// Readable failures: effects and machines print as what they mean.
void PrintTo(const Effect& e, std::ostream* os) {
  // Indexed by e.index(), so the 17 names must follow the Effect variant's alternatives in exactly
  // this order; an effect added to the variant needs its name added here at the same position.
  static constexpr std::array<const char*, 17> kNames = {
      "EndSession", "OpenDoorbell",     "CloseDoorbell", "StartPair", "CancelPair", "CommitArmed",
      "SaveSettings", "KeepAwake",      "AskPermissions", "CheckPermissions", "DropRings", "Refuse",
      "Allow",      "NoScreen",         "StopThem",      "CommitHelpOnly", "Quit"};
  *os << kNames[e.index()];
  // Only effects that carry data get a parenthesised suffix; the others print as their bare name.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, EndSession>) *os << "(" << session::word(v.reason) << ")";
        if constexpr (std::is_same_v<V, KeepAwake>) *os << "(" << v.on << ")";
        if constexpr (std::is_same_v<V, Refuse>) *os << "(" << v.connection_id << ", " << v.reason << ")";
        if constexpr (std::is_same_v<V, Allow>) *os << "(" << v.connection_id << ", view_only " << v.view_only << ")";
        if constexpr (std::is_same_v<V, NoScreen> || std::is_same_v<V, StopThem>) *os << "(" << v.connection_id << ")";
      },
      e);
}

// Prints every field that machine equality compares, so a failing EXPECT_EQ(m, expected) shows
// which field differs; gtest finds both PrintTo overloads by argument-dependent lookup in this
// namespace.
void PrintTo(const Machine& m, std::ostream* os) {
  // An absent timestamp prints as "-" so it cannot be mistaken for a stamp of 0.
  auto opt = [](const std::optional<std::uint64_t>& t) { return t ? std::to_string(*t) : std::string("-"); };
  *os << "{mode " << int(m.mode) << ", help_only " << m.help_only << ", keep_awake " << m.keep_awake << ", pair "
      << codec::encode(m.pair) << ", blocked_until " << m.pair_blocked_until;
  // The optional sub-records are printed only when present, matching what the builders below set.
  if (m.ask) {
    const AskState& a = *m.ask;
    *os << ", ask {" << a.connection_id << ", stage " << int(a.stage) << ", opened_at " << opt(a.opened_at)
        << ", deadline " << a.deadline << ", displayed " << a.displayed << ", answered " << a.answered
        << ", replaced " << a.replaced << ", stop_offered " << a.stop_offered << "}";
  }
  // A presence record can outlive or differ from the live session, so it is printed on its own
  // rather than inside the live record.
  if (m.presence) {
    *os << ", presence {" << m.presence->connection_id << ", asked_at " << opt(m.presence->asked_at) << ", due "
        << m.presence->presence_due << ", hard_stop " << m.presence->hard_stop_at << "}";
  }
  if (m.live) *os << ", live {" << m.live->connection_id << ", banner_seen " << m.live->banner_seen << "}";
  *os << ", notice " << (m.notice ? *m.notice : "-") << ", ui_up " << m.ui_up << ", locked " << m.locked
      << ", screen " << int(m.screen) << ", input " << int(m.input) << "}";
}

namespace {

using ipc::AskStage;
using session::EndReason;

// Large enough that offsets such as kNow - 10'000 stay positive in unsigned arithmetic.
constexpr std::uint64_t kNow = 50'000'000;          // monotonic ms
// Pairing blocks are measured against this wall time: blocked_until(kWall + 1) still blocks,
// blocked_until(kWall) no longer does.
constexpr std::uint64_t kWall = 1'765'000'000'000;  // wall ms
// kA is by convention the live session's connection and kB the ask's, so a command naming the
// wrong one can be told apart.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// ---- states

Machine on(Mode mode) {
  // The baseline for every state: interface up, screen unlocked and both permissions granted, so
  // lock and permission guards stay out of the way unless a row changes them; help_only follows
  // the mode only for HelpOnly.
  Machine m;
  m.mode = mode;
  m.help_only = mode == Mode::HelpOnly;
  m.ui_up = true;
  m.locked = false;
  m.screen = Permit::Granted;
  m.input = Permit::Granted;
  return m;
}

// An own session of the paired account, its banner confirmed.
Machine own_live(Machine m) {
  // Started 10 s before kNow with no presence record, which is what makes it an own session rather
  // than an attended one.
  m.live = LiveSession{kA, "Dana", kNow - 10'000, false, true, true};
  return m;
}

// An attended session with its presence record.
Machine attended_live(Machine m) {
  m.live = LiveSession{kA, "Sam", kNow - 10'000, true, true, true};
  // The record's connection matches the live session; its hard stop lies 3,000,000 ms and its
  // presence question 600,000 ms after kNow, so neither timer is due at kNow.
  m.presence = PresenceState{std::nullopt, kA, kNow + 3'000'000, kNow + 600'000};
  return m;
}

// Unanswered, never displayed and asking for control, with its deadline 120,000 ms after kNow; the
// default id kB keeps it apart from a live session on kA.
AskState an_ask(const std::string& id = kB) {
  AskState a;
  a.connection_id = id;
  a.name = "Sam";
  a.deadline = kNow + 120'000;
  a.control_asked = true;
  return a;
}
// opened_at is where the 2,000 ms answer guard starts counting.
AskState shown_at(AskState a, std::uint64_t at) {
  a.opened_at = at;
  a.displayed = true;
  return a;
}
// An answered ask: the machine later removes it without sending a refusal.
AskState declined(AskState a) {
  a.answered = true;
  a.stage = AskStage::Declined;
  return a;
}
// The ask is moved in, replacing any ask already there.
Machine with_ask(Machine m, AskState a) {
  m.ask = std::move(a);
  return m;
}
// Arm and CommitHelpOnly act only in the Review stage, so this builder is what makes those
// commands take effect.
Machine in_review(Machine m) {
  m.pair = ipc::stage::Review{"Dana", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", "Studio Mac"};
  return m;
}
// Compared against the wall time passed to on_ui_at, not the monotonic one.
Machine blocked_until(Machine m, std::uint64_t wall) {
  m.pair_blocked_until = wall;
  return m;
}

// ---- commands

ipc::UiCommand answer(const std::string& id, ipc::AskAnswer a, bool pointer = true) {
  // pointer defaults to true because Allow, SeeOnly and SeeAndControl count only with a pointer
  // click; Deny and Back count without one.
  ipc::cmd::AskAnswer c;
  c.connection_id = id;
  c.answer = a;
  c.pointer = pointer;
  return c;
}
// A command that names an ask by its connection.
template <class C>
ipc::UiCommand naming(const std::string& id) {
  // Builds any command whose only field the tests set is connection_id.
  C c;
  c.connection_id = id;
  return c;
}
// Each alias is a pointer to one instantiation, called like the other builders.
const auto ask_shown = naming<ipc::cmd::AskShown>;
const auto ask_close = naming<ipc::cmd::AskClose>;
const auto stop_them = naming<ipc::cmd::StopThem>;
ipc::UiCommand screen_locked(bool locked) {
  ipc::cmd::ScreenLocked c;
  c.locked = locked;
  return c;
}
ipc::UiCommand keep_awake(bool on) {
  ipc::cmd::KeepAwake c;
  c.on = on;
  return c;
}

using Answer = ipc::AskAnswer;

// One row: a state, one command at a time, the effects expected and the
// state expected, written as the change from the state before (whatever
// the change does not name must stay as it was).
struct Row {
  // Shown through SCOPED_TRACE so a failure names its row.
  const char* what;
  Machine before;
  ipc::UiCommand command;
  Effects effects;
  // Applied to a copy of before to form the expected machine; an empty change means the command
  // must leave the machine exactly as it was.
  std::function<void(Machine&)> change = {};
  std::uint64_t now = kNow;
  std::uint64_t wall = kWall;
};

// Compares the whole machine, not just the effects, so a row also fails when a command changes a
// field the row does not name.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Machine m = r.before;
    Machine expected = r.before;
    // The change is applied before on_ui_at runs, on a separate copy, so it describes the result
    // independently of the code under test.
    if (r.change) r.change(expected);
    EXPECT_EQ(m.on_ui_at(r.command, r.now, r.wall), r.effects);
    EXPECT_EQ(m, expected);
  }
}

// ---------------------------------------------------------------------------

TEST(MachineStart, OpensTheDoorbellOnlyWhenTheHelperIsOn) {
  // Only HelpOnly and Armed open the doorbell and check permissions at start; Unpaired and Off
  // start with no effects.
  struct Case {
    Mode mode;
    Effects effects;
  };
  // Each Case pairs a mode with the exact effect list, order included, that on_start must return.
  for (const Case& c : {Case{Mode::Unpaired, {}}, Case{Mode::Off, {}},
                        Case{Mode::HelpOnly, {OpenDoorbell{}, CheckPermissions{}}},
                        Case{Mode::Armed, {OpenDoorbell{}, CheckPermissions{}}}}) {
    EXPECT_EQ(on(c.mode).on_start(), c.effects) << int(c.mode);
  }
}

TEST(MachineModes, TurningOffAndOn) {
  // Off's effects come in a fixed order: the session ends first, then the unanswered ask is
  // refused with "off", then the doorbell closes, rings are dropped and settings are saved.
  run_rows({
      {"off ends the session, refuses the ask, then closes, drops and saves",
       with_ask(own_live(on(Mode::Armed)), an_ask()),
       ipc::cmd::Off{},
       {EndSession{EndReason::Off}, Refuse{kB, "off"}, CloseDoorbell{}, DropRings{}, SaveSettings{}},
       [](Machine& m) {
         // The ask is cleared together with the mode change, so after Off no ask remains even
         // though the refusal was already sent.
         m.mode = Mode::Off;
         m.ask.reset();
       }},
      {"off from help only", on(Mode::HelpOnly), ipc::cmd::Off{}, {CloseDoorbell{}, DropRings{}, SaveSettings{}},
       [](Machine& m) { m.mode = Mode::Off; }},
      {"off while unpaired only ends the session", own_live(on(Mode::Unpaired)), ipc::cmd::Off{},
       {EndSession{EndReason::Off}}},
      {"off while off drops an answered ask without a refusal", with_ask(on(Mode::Off), declined(an_ask())),
       ipc::cmd::Off{}, {}, [](Machine& m) { m.ask.reset(); }},
      {"turn_on restores help only", [] {
         // help_only set while Off is what TurnOn reads to restore HelpOnly rather than Armed.
         Machine m = on(Mode::Off);
         m.help_only = true;
         return m;
       }(),
       ipc::cmd::TurnOn{}, {SaveSettings{}, OpenDoorbell{}, AskPermissions{}},
       [](Machine& m) { m.mode = Mode::HelpOnly; }},
      {"turn_on restores armed", on(Mode::Off), ipc::cmd::TurnOn{},
       {SaveSettings{}, OpenDoorbell{}, AskPermissions{}}, [](Machine& m) { m.mode = Mode::Armed; }},
      {"turn_on while unpaired", on(Mode::Unpaired), ipc::cmd::TurnOn{}, {}},
      {"turn_on while help only", on(Mode::HelpOnly), ipc::cmd::TurnOn{}, {}},
      {"turn_on while armed", on(Mode::Armed), ipc::cmd::TurnOn{}, {}},
      {"keep_awake", on(Mode::Armed), keep_awake(true), {SaveSettings{}, KeepAwake{true}},
       [](Machine& m) { m.keep_awake = true; }},
      {"keep_awake off", [] {
         Machine m = on(Mode::Armed);
         m.keep_awake = true;
         return m;
       }(),
       keep_awake(false), {SaveSettings{}, KeepAwake{false}}, [](Machine& m) { m.keep_awake = false; }},
      {"open_settings checks again", on(Mode::Armed), ipc::UiCommand{ipc::cmd::OpenSettings{}},
       {CheckPermissions{}}},
      {"end_session with a session", own_live(on(Mode::Armed)), ipc::cmd::EndSession{},
       {EndSession{EndReason::LocalEnd}}},
      {"end_session without one", on(Mode::Armed), ipc::cmd::EndSession{}, {}},
      {"banner_shown confirms the banner", [] {
         Machine m = own_live(on(Mode::Armed));
         m.live->banner_seen = false;
         return m;
       }(),
       ipc::cmd::BannerShown{}, {}, [](Machine& m) { m.live->banner_seen = true; }},
  });
}

TEST(MachinePairing, PairArmAndCommit) {
  // A commit always clears the pairing stage and sets help_only to match the mode it commits.
  const auto armed_now = [](Machine& m) {
    m.pair = ipc::stage::None{};
    m.help_only = false;
    m.mode = Mode::Armed;
  };
  const auto help_only_now = [](Machine& m) {
    m.pair = ipc::stage::None{};
    m.help_only = true;
    m.mode = Mode::HelpOnly;
  };
  // Pair moves to Opening whether it starts from None or from an earlier Review.
  const auto opening = [](Machine& m) { m.pair = ipc::stage::Opening{}; };
  // A blocked choice sends nothing; its only trace is this notice.
  const auto seven_days = [](Machine& m) { m.notice = std::string(kPairBlocked); };
  // Arm from HelpOnly or Armed and CommitHelpOnly from HelpOnly omit OpenDoorbell because the
  // doorbell is already open there, while CommitHelpOnly from Armed adds DropRings; outside Review
  // the stage check wins, so a blocked Mac stays silent.
  run_rows({
      {"pair opens", on(Mode::Unpaired), ipc::cmd::Pair{}, {StartPair{}}, opening},
      {"pair starts over from review on a paired Mac", in_review(on(Mode::Armed)), ipc::cmd::Pair{}, {StartPair{}},
       opening},
      {"pair 1 ms before the block ends", blocked_until(on(Mode::Unpaired), kWall + 1), ipc::cmd::Pair{}, {},
       seven_days},
      {"pair when the block ends", blocked_until(on(Mode::Unpaired), kWall), ipc::cmd::Pair{}, {StartPair{}},
       opening},
      {"arm from unpaired", in_review(on(Mode::Unpaired)), ipc::cmd::Arm{},
       {CommitArmed{}, SaveSettings{}, AskPermissions{}, OpenDoorbell{}}, armed_now},
      {"arm from off", in_review(on(Mode::Off)), ipc::cmd::Arm{},
       {CommitArmed{}, SaveSettings{}, AskPermissions{}, OpenDoorbell{}}, armed_now},
      {"arm from help only", in_review(on(Mode::HelpOnly)), ipc::cmd::Arm{},
       {CommitArmed{}, SaveSettings{}, AskPermissions{}}, armed_now},
      {"arm again while armed", in_review(on(Mode::Armed)), ipc::cmd::Arm{},
       {CommitArmed{}, SaveSettings{}, AskPermissions{}}, armed_now},
      {"arm outside review", on(Mode::Unpaired), ipc::cmd::Arm{}, {}},
      {"arm outside review while blocked says nothing", blocked_until(on(Mode::Unpaired), kWall + 1),
       ipc::cmd::Arm{}, {}},
      {"arm while blocked", blocked_until(in_review(on(Mode::Unpaired)), kWall + 1), ipc::cmd::Arm{}, {},
       seven_days},
      {"help only from unpaired", in_review(on(Mode::Unpaired)), ipc::cmd::CommitHelpOnly{},
       {CommitHelpOnly{}, SaveSettings{}, AskPermissions{}, OpenDoorbell{}}, help_only_now},
      {"help only from off", in_review(on(Mode::Off)), ipc::cmd::CommitHelpOnly{},
       {CommitHelpOnly{}, SaveSettings{}, AskPermissions{}, OpenDoorbell{}}, help_only_now},
      {"help only from armed drops the rings", in_review(on(Mode::Armed)), ipc::cmd::CommitHelpOnly{},
       {CommitHelpOnly{}, SaveSettings{}, AskPermissions{}, DropRings{}}, help_only_now},
      {"help only from help only", in_review(on(Mode::HelpOnly)), ipc::cmd::CommitHelpOnly{},
       {CommitHelpOnly{}, SaveSettings{}, AskPermissions{}}, help_only_now},
      {"help only outside review", [] {
         // A Waiting stage stands for any pairing step other than Review.
         Machine m = on(Mode::Armed);
         m.pair = ipc::stage::Waiting{"https://example.test/assist-device/#x"};
         return m;
       }(),
       ipc::cmd::CommitHelpOnly{}, {}},
      {"help only outside review while blocked says nothing", blocked_until(on(Mode::Armed), kWall + 1),
       ipc::cmd::CommitHelpOnly{}, {}},
      {"help only while blocked", blocked_until(in_review(on(Mode::Armed)), kWall + 1),
       ipc::cmd::CommitHelpOnly{}, {}, seven_days},
      {"cancel_pair, also during a session", in_review(own_live(on(Mode::Armed))), ipc::cmd::CancelPair{},
       {CancelPair{}}, [](Machine& m) { m.pair = ipc::stage::None{}; }},
  });
}

TEST(MachinePairing, FailureOnlyReplacesAPairingUnderWay) {
  Machine idle = on(Mode::Unpaired);
  // With no pairing under way the failure is ignored and the whole machine stays equal to a fresh
  // Unpaired one.
  idle.pair_failed("expired");
  EXPECT_EQ(idle, on(Mode::Unpaired));

  // Opening, Waiting and Review are each replaced by Failed carrying the given reason.
  for (ipc::PairView stage : {ipc::PairView{ipc::stage::Opening{}}, ipc::PairView{ipc::stage::Waiting{"u"}},
                              in_review(on(Mode::Unpaired)).pair}) {
    Machine m = on(Mode::Unpaired);
    m.pair = stage;
    m.pair_failed("bad_fingerprint");
    EXPECT_EQ(m.pair, ipc::PairView{ipc::stage::Failed{"bad_fingerprint"}});
  }
}

// During a session these choices neither act nor send effects; each one only sets its own notice.
TEST(MachineSession, EveryChoiceRefusedDuringASessionSaysWhy) {
  struct Case {
    ipc::UiCommand command;
    std::string_view notice;
  };
  // Arm shares the turn-on notice and CommitHelpOnly shares the pair notice.
  const std::vector<Case> cases = {
      {ipc::cmd::TurnOn{}, kNoTurnOnInSession},  {ipc::cmd::Pair{}, kNoPairInSession},
      {ipc::cmd::Arm{}, kNoTurnOnInSession},     {ipc::cmd::CommitHelpOnly{}, kNoPairInSession},
      {keep_awake(true), kNoSettingsInSession}, {ipc::cmd::Quit{}, kNoQuitInSession},
  };
  // In review and off, so that each would act outside a session; and once
  // with pairing blocked, where the session is still the reason given.
  for (Machine start : {own_live(in_review(on(Mode::Off))), attended_live(in_review(on(Mode::Off))),
                        blocked_until(own_live(in_review(on(Mode::Off))), kWall + 1)}) {
    // Set so that TurnOn from Off would have a mode to restore, making sure the session alone is
    // why nothing happens.
    start.help_only = true;
    for (const Case& c : cases) {
      Machine m = start;
      // The notice is streamed so a failing case says which command it was.
      EXPECT_EQ(m.on_ui_at(c.command, kNow, kWall), Effects{}) << c.notice;
      Machine expected = start;
      expected.notice = std::string(c.notice);
      EXPECT_EQ(m, expected);
    }
  }
  // Pins the user-facing texts so a change to them shows up here.
  EXPECT_EQ(kNoTurnOnInSession, "This cannot be turned on during a session.");
  EXPECT_EQ(kNoPairInSession, "Pair is not available during a session.");
  EXPECT_EQ(kNoSettingsInSession, "Settings cannot change during a session.");
  EXPECT_EQ(kNoQuitInSession, "Quit is not available during a session.");
  EXPECT_EQ(kPairBlocked, "Pair and arming are not available for 7 days after someone helped on this Mac.");
}

// Every command clears an earlier notice except BannerShown, ScreenLocked and AskShown, which the
// interface sends on its own rather than as a user choice.
TEST(MachineNotice, KeptOnlyByTheInterfacesOwnReports) {
  const std::vector<std::pair<ipc::UiCommand, bool>> all = {
      {ipc::cmd::Off{}, false},
      {ipc::cmd::TurnOn{}, false},
      {ipc::cmd::Pair{}, false},
      {ipc::cmd::Arm{}, false},
      {ipc::cmd::CancelPair{}, false},
      {ipc::cmd::EndSession{}, false},
      {keep_awake(false), false},
      {ipc::cmd::BannerShown{}, true},
      {ipc::UiCommand{ipc::cmd::OpenSettings{}}, false},
      {screen_locked(false), true},
      {ask_shown(kB), true},
      {answer(kA, Answer::Deny), false},  // names no ask: ignored, still clears
      {ask_close(kA), false},
      {stop_them(kA), false},
      {ipc::cmd::PresenceHere{}, false},
      {ipc::UiCommand{ipc::cmd::Rename{}}, false},
      {ipc::UiCommand{ipc::cmd::Forget{}}, false},
      {ipc::UiCommand{ipc::cmd::StopSupporter{}}, false},
      {ipc::UiCommand{ipc::cmd::Unblock{}}, false},
      {ipc::cmd::SheetSeen{}, false},
      {ipc::cmd::CommitHelpOnly{}, false},
      {ipc::cmd::Quit{}, false},
  };
  // Fails as soon as UiCommand gains an alternative that this list lacks, so every new command
  // must declare whether it keeps the notice; failures print the command's variant index.
  ASSERT_EQ(all.size(), std::variant_size_v<ipc::UiCommand>);
  for (const auto& [command, kept] : all) {
    Machine m = on(Mode::Unpaired);
    m.notice = "earlier";
    (void)m.on_ui_at(command, kNow, kWall);
    EXPECT_EQ(m.notice.has_value(), kept) << "command #" << command.index();
  }
}

// Rename, Forget, StopSupporter, Unblock and SheetSeen return no effects and change nothing, even
// with an attended session and an answered ask open.
TEST(MachineSupporterCommands, LeaveTheMachineAlone) {
  const Machine start = with_ask(attended_live(on(Mode::HelpOnly)), declined(an_ask()));
  for (const ipc::UiCommand& c : {ipc::UiCommand{ipc::cmd::Rename{}}, ipc::UiCommand{ipc::cmd::Forget{}},
                                  ipc::UiCommand{ipc::cmd::StopSupporter{}}, ipc::UiCommand{ipc::cmd::Unblock{}},
                                  ipc::UiCommand{ipc::cmd::SheetSeen{}}}) {
    Machine m = start;
    EXPECT_EQ(m.on_ui_at(c, kNow, kWall), Effects{});
    EXPECT_EQ(m, start);
  }
}

// The refusal reason depends on whether the ask was displayed: never displayed gives "off",
// displayed gives "quit", answered gives no refusal, and Quit is always last.
TEST(MachineQuit, SettlesTheAskFirstAndQuitsLast) {
  run_rows({
      {"an ask never shown is refused as off", with_ask(on(Mode::HelpOnly), an_ask()), ipc::cmd::Quit{},
       {Refuse{kB, "off"}, Quit{}}, [](Machine& m) { m.ask.reset(); }},
      {"a shown ask is refused as quit", with_ask(on(Mode::HelpOnly), shown_at(an_ask(), kNow - 500)),
       ipc::cmd::Quit{}, {Refuse{kB, "quit"}, Quit{}}, [](Machine& m) { m.ask.reset(); }},
      {"an allowed ask whose choice window is not yet reported was seen: quit", [] {
         // displayed is true but opened_at stays empty, as in a Choose stage whose window has not
         // yet reported; displayed alone decides the reason.
         AskState a = an_ask();
         a.displayed = true;
         a.stage = AskStage::Choose;
         return with_ask(on(Mode::HelpOnly), a);
       }(),
       ipc::cmd::Quit{}, {Refuse{kB, "quit"}, Quit{}}, [](Machine& m) { m.ask.reset(); }},
      {"an answered ask goes without a refusal", with_ask(on(Mode::HelpOnly), declined(shown_at(an_ask(), 0))),
       ipc::cmd::Quit{}, {Quit{}}, [](Machine& m) { m.ask.reset(); }},
      {"nothing open", on(Mode::Armed), ipc::cmd::Quit{}, {Quit{}}},
  });
}

// Locking refuses an unanswered ask with "screen_locked", ending an attended session first; an own
// session keeps running.
TEST(MachineScreenLock, EndsAttendedSessionsAndOpenAsks) {
  const auto locked = [](Machine& m) {
    m.locked = true;
    m.ask.reset();
  };
  run_rows({
      {"own session goes on, the ask is refused", with_ask(own_live(on(Mode::Armed)), an_ask()), screen_locked(true),
       {Refuse{kB, "screen_locked"}}, locked},
      {"attended session ends first", with_ask(attended_live(on(Mode::HelpOnly)), an_ask()), screen_locked(true),
       {EndSession{EndReason::ScreenLocked}, Refuse{kB, "screen_locked"}}, locked},
      {"a presence record of another session is inert", [] {
         // A presence record naming another connection does not make the live session attended, so
         // nothing ends.
         Machine m = attended_live(on(Mode::HelpOnly));
         m.presence->connection_id = kB;
         return m;
       }(),
       screen_locked(true), {}, locked},
      {"an answered ask goes quietly", with_ask(on(Mode::HelpOnly), declined(an_ask())), screen_locked(true), {},
       locked},
      {"unlocking does nothing else", [] {
         // Unlocking only clears locked and leaves the session and the ask alone.
         Machine m = with_ask(attended_live(on(Mode::HelpOnly)), an_ask());
         m.locked = true;
         return m;
       }(),
       screen_locked(false), {}, [](Machine& m) { m.locked = false; }},
  });
}

TEST(MachineUiGone, EndsTheSessionAndRefusesTheAsk) {
  // Ending the session comes before refusing the ask, and the refusal reason is "ui_gone".
  Machine m = with_ask(own_live(on(Mode::Armed)), an_ask());
  EXPECT_EQ(m.ui_gone(), (Effects{EndSession{EndReason::UiGone}, Refuse{kB, "ui_gone"}}));
  EXPECT_FALSE(m.ui_up);
  // Losing the interface also marks the screen locked.
  EXPECT_TRUE(m.locked);
  EXPECT_FALSE(m.ask);
  // ui_gone only asks for EndSession; the live record stays until the core acts on that effect.
  EXPECT_TRUE(m.live);  // the core clears it when it ends the session

  Machine quiet = with_ask(on(Mode::HelpOnly), declined(an_ask()));
  EXPECT_EQ(quiet.ui_gone(), Effects{});
  EXPECT_FALSE(quiet.ask);
}

// ---------------------------------------------------------------------------
// Answers.

TEST(MachineAnswers, FirstStepGuards) {
  // shown = kNow - 10'000 puts the 2,000 ms guard and the deadline at kNow + 120'000 both within
  // reach of the rows below.
  const std::uint64_t shown = kNow - 10'000;
  const AskState seen = shown_at(an_ask(), shown);
  // Allow moves the ask to Choose and clears opened_at, so the choice window needs its own
  // AskShown before its guard can run; it also clears replaced.
  const auto to_choose = [](Machine& m) {
    m.ask->stage = AskStage::Choose;
    m.ask->replaced = false;
    m.ask->opened_at.reset();
  };
  const auto denied = [](Machine& m) {
    m.ask->answered = true;
    m.ask->replaced = false;
    m.ask->stage = AskStage::Declined;
  };
  // replaced makes Deny wait for display plus 2,000 ms like Allow, instead of counting at once.
  AskState replacing = seen;
  replacing.replaced = true;
  // Replaced but never displayed: Deny counts for nothing yet.
  AskState replacing_unseen = an_ask();
  replacing_unseen.replaced = true;
  const Machine base = on(Mode::HelpOnly);
  // Worked numbers: Allow at shown + 1'999 is ignored and at shown + 2'000 accepted; the deadline
  // is exclusive, so deadline - 1 still counts and the deadline itself ignores both Allow and
  // Deny.
  run_rows({
      {"allow 1,999 ms after shown", with_ask(base, seen), answer(kB, Answer::Allow), {}, {}, shown + 1'999},
      {"allow at 2,000 ms", with_ask(base, seen), answer(kB, Answer::Allow), {CheckPermissions{}}, to_choose,
       shown + 2'000},
      {"allow without a pointer click", with_ask(base, seen), answer(kB, Answer::Allow, false), {}, {},
       shown + 60'000},
      {"allow before the window was shown", with_ask(base, an_ask()), answer(kB, Answer::Allow), {}},
      {"deny before shown counts", with_ask(base, an_ask()), answer(kB, Answer::Deny, false),
       {Refuse{kB, "not_allowed"}}, denied},
      {"deny on a replacing ask before shown", with_ask(base, replacing_unseen), answer(kB, Answer::Deny), {}},
      {"deny on a replacing ask at 1,999 ms", with_ask(base, replacing), answer(kB, Answer::Deny), {}, {},
       shown + 1'999},
      {"deny on a replacing ask at 2,000 ms", with_ask(base, replacing), answer(kB, Answer::Deny, false),
       {Refuse{kB, "not_allowed"}}, denied, shown + 2'000},
      {"allow on a replacing ask at 2,000 ms", with_ask(base, replacing), answer(kB, Answer::Allow),
       {CheckPermissions{}}, to_choose, shown + 2'000},
      {"allow 1 ms before the deadline", with_ask(base, seen), answer(kB, Answer::Allow), {CheckPermissions{}},
       to_choose, seen.deadline - 1},
      {"allow at the deadline", with_ask(base, seen), answer(kB, Answer::Allow), {}, {}, seen.deadline},
      {"deny at the deadline", with_ask(base, seen), answer(kB, Answer::Deny), {}, {}, seen.deadline},
      {"another connection", with_ask(base, seen), answer(kA, Answer::Deny), {}},
      {"no ask", base, answer(kB, Answer::Deny), {}},
      {"an answered ask", with_ask(base, declined(seen)), answer(kB, Answer::Deny), {}},
      {"a look-alike ask admits nothing", [&] {
         // A Lookalike stage accepts no answer, even displayed and past the guard.
         AskState a = seen;
         a.stage = AskStage::Lookalike;
         return with_ask(base, a);
       }(),
       answer(kB, Answer::Allow), {}},
      {"back is not a first-step answer", with_ask(base, seen), answer(kB, Answer::Back), {}},
      {"see only skips no step", with_ask(base, seen), answer(kB, Answer::SeeOnly), {}},
  });
}

// In Choose only SeeOnly, SeeAndControl and Back count; Deny and Allow are ignored there.
TEST(MachineAnswers, ChoiceStep) {
  const std::uint64_t shown = kNow - 10'000;
  AskState choosing = shown_at(an_ask(), shown);
  choosing.stage = AskStage::Choose;
  const auto removed = [](Machine& m) { m.ask.reset(); };
  // Lets a row vary the two permissions while keeping the rest of the choosing state.
  const auto with_permits = [](Machine m, Permit screen, Permit input) {
    m.screen = screen;
    m.input = input;
    return m;
  };
  const Machine base = with_ask(on(Mode::HelpOnly), choosing);
  // control_asked false marks a request to see only, so SeeAndControl must be ignored for it.
  AskState view_only_request = choosing;
  view_only_request.control_asked = false;
  // Unknown permissions let a choice through; a missing screen permission turns SeeOnly into
  // NoScreen and removes the ask, while SeeAndControl with either permission missing does nothing
  // and keeps the ask. Back counts at once and without a click, returning to Ask with opened_at
  // cleared.
  run_rows({
      {"see only at 1,999 ms", base, answer(kB, Answer::SeeOnly), {}, {}, shown + 1'999},
      {"see only at 2,000 ms", base, answer(kB, Answer::SeeOnly), {Allow{kB, true}}, removed, shown + 2'000},
      {"see only without a click", base, answer(kB, Answer::SeeOnly, false), {}},
      {"see only, screen recording unknown", with_permits(base, Permit::Unknown, Permit::Unknown),
       answer(kB, Answer::SeeOnly), {Allow{kB, true}}, removed},
      {"see only, screen recording missing", with_permits(base, Permit::Missing, Permit::Granted),
       answer(kB, Answer::SeeOnly), {NoScreen{kB}}, removed},
      {"see and control", base, answer(kB, Answer::SeeAndControl), {Allow{kB, false}}, removed},
      {"see and control, permissions unknown", with_permits(base, Permit::Unknown, Permit::Unknown),
       answer(kB, Answer::SeeAndControl), {Allow{kB, false}}, removed},
      {"see and control, accessibility missing", with_permits(base, Permit::Granted, Permit::Missing),
       answer(kB, Answer::SeeAndControl), {}},
      {"see and control, screen recording missing", with_permits(base, Permit::Missing, Permit::Granted),
       answer(kB, Answer::SeeAndControl), {}},
      {"see and control on a view-only request", with_ask(on(Mode::HelpOnly), view_only_request),
       answer(kB, Answer::SeeAndControl), {}},
      {"see and control without a click", base, answer(kB, Answer::SeeAndControl, false), {}},
      {"back, at once and without a click", base, answer(kB, Answer::Back, false), {},
       [](Machine& m) {
         m.ask->stage = AskStage::Ask;
         m.ask->opened_at.reset();
       },
       shown},
      {"deny is not a choice", base, answer(kB, Answer::Deny), {}},
      {"allow is not a choice", base, answer(kB, Answer::Allow), {}},
      {"a choice at the deadline", base, answer(kB, Answer::SeeOnly), {}, {}, choosing.deadline},
  });
}

// The whole way of one ask, with the window reports between the answers.
TEST(MachineAnswers, TheChoiceWindowHasItsOwnGuard) {
  // t = kNow: display at t, Allow at t + 2'000 moves to Choose, and the choice window's own
  // display at t + 4'000 restarts the guard, so SeeOnly fails at t + 5'999 and counts at t +
  // 6'000.
  Machine m = on(Mode::HelpOnly);
  m.ask_opened(an_ask());
  const std::uint64_t t = kNow;
  EXPECT_EQ(m.on_ui_at(ask_shown(kB), t, kWall), Effects{});
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::Allow), t + 2'000, kWall), Effects{CheckPermissions{}});
  // No report of the choice window yet: nothing counts.
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::SeeOnly), t + 4'000, kWall), Effects{});
  // This AskShown stamps again because Allow cleared opened_at; this differs from a repeated
  // report within one stage.
  EXPECT_EQ(m.on_ui_at(ask_shown(kB), t + 4'000, kWall), Effects{});
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::SeeOnly), t + 5'999, kWall), Effects{});
  // The ask is removed once the choice counts.
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::SeeOnly), t + 6'000, kWall), (Effects{Allow{kB, true}}));
  EXPECT_FALSE(m.ask);
}

// Only the first AskShown naming this ask sets opened_at; a report for another connection is
// ignored.
TEST(MachineAnswers, AskShownStampsOnlyOnce) {
  Machine m = on(Mode::HelpOnly);
  m.ask_opened(an_ask());
  (void)m.on_ui_at(ask_shown(kA), kNow, kWall);  // another connection
  EXPECT_FALSE(m.ask->displayed);
  (void)m.on_ui_at(ask_shown(kB), kNow, kWall);
  (void)m.on_ui_at(ask_shown(kB), kNow + 1'500, kWall);  // shown again: the guard does not restart
  // The second report at kNow + 1'500 did not move the stamp, which is why Allow at kNow + 2'000
  // still passes.
  EXPECT_EQ(m.ask->opened_at, kNow);
  EXPECT_TRUE(m.ask->displayed);
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::Allow), kNow + 2'000, kWall), Effects{CheckPermissions{}});
}

// ask_opened works out replaced itself: a caller's true is discarded, a repeat of the same
// connection is not a replacement, and an ask for a different connection replacing one in place
// is.
TEST(MachineAnswers, AReplacingAskHoldsItsDenyForTwoSeconds) {
  Machine m = on(Mode::HelpOnly);
  AskState given = an_ask(kA);
  // Set on purpose to show ask_opened ignores it.
  given.replaced = true;  // not the caller's to say
  m.ask_opened(given);
  EXPECT_FALSE(m.ask->replaced);

  // Same connection id as the ask in place, so it is a repeat, not a replacement.
  m.ask_opened(an_ask(kA));  // the same request again
  EXPECT_FALSE(m.ask->replaced);

  // Replacing sends no effect for the ask it displaces, not even a refusal.
  m.ask_opened(an_ask(kB));  // no effect for the ask it replaces
  ASSERT_TRUE(m.ask);
  EXPECT_TRUE(m.ask->replaced);
  EXPECT_EQ(m.ask->connection_id, kB);

  // Not yet displayed, so Deny on a replacing ask counts for nothing.
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::Deny), kNow, kWall), Effects{});
  (void)m.on_ui_at(ask_shown(kB), kNow, kWall);
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::Deny), kNow + 1'999, kWall), Effects{});
  // Display at kNow plus 2,000 ms is the first moment Deny counts.
  EXPECT_EQ(m.on_ui_at(answer(kB, Answer::Deny), kNow + 2'000, kWall), (Effects{Refuse{kB, "not_allowed"}}));
  EXPECT_EQ(m.ask->stage, AskStage::Declined);
  // Answering clears replaced along with moving to Declined.
  EXPECT_FALSE(m.ask->replaced);
}

// AskClose removes only an answered ask; StopThem needs an answered ask with stop_offered set and
// yields StopThem before removing it.
TEST(MachineAnswers, ClosingAndStoppingAnAnsweredAsk) {
  const std::uint64_t shown = kNow - 10'000;
  AskState offered = declined(shown_at(an_ask(), shown));
  offered.stop_offered = true;
  // A look-alike ask that took another's place: answered from the start.
  AskState lookalike = an_ask();
  lookalike.answered = true;
  lookalike.stop_offered = true;
  lookalike.stage = AskStage::Lookalike;
  lookalike.replaced = true;
  const Machine base = on(Mode::HelpOnly);
  const auto removed = [](Machine& m) { m.ask.reset(); };
  // Rows with no change assert the command left the ask in place.
  run_rows({
      {"close a declined ask", with_ask(base, offered), ask_close(kB), {}, removed},
      {"close names another ask", with_ask(base, offered), ask_close(kA), {}},
      {"close an unanswered ask", with_ask(base, shown_at(an_ask(), shown)), ask_close(kB), {}},
      {"stop them", with_ask(base, offered), stop_them(kB), {StopThem{kB}}, removed},
      {"stop them when not offered", with_ask(base, declined(shown_at(an_ask(), shown))), stop_them(kB), {}},
      {"stop them on an unanswered ask", [&] {
         AskState a = shown_at(an_ask(), shown);
         a.stop_offered = true;
         return with_ask(base, a);
       }(),
       stop_them(kB), {}},
      {"replacing look-alike, not yet shown: close", with_ask(base, lookalike), ask_close(kB), {}},
      {"replacing look-alike, not yet shown: stop", with_ask(base, lookalike), stop_them(kB), {}},
      {"replacing look-alike at 1,999 ms", with_ask(base, shown_at(lookalike, shown)), stop_them(kB), {}, {},
       shown + 1'999},
      {"replacing look-alike at 2,000 ms: stop", with_ask(base, shown_at(lookalike, shown)), stop_them(kB),
       {StopThem{kB}}, removed, shown + 2'000},
      {"replacing look-alike at 2,000 ms: close", with_ask(base, shown_at(lookalike, shown)), ask_close(kB), {},
       removed, shown + 2'000},
  });
}

// close_ask removes the ask only when the id matches; another id leaves it untouched.
TEST(MachineAsk, CloseAskRemovesOnlyItsOwn) {
  Machine m = with_ask(on(Mode::HelpOnly), an_ask(kB));
  m.close_ask(kA);
  EXPECT_TRUE(m.ask);
  m.close_ask(kB);
  EXPECT_FALSE(m.ask);
}

// ---------------------------------------------------------------------------
// Timers.

struct TickRow {
  // Like Row, but with one time only, because tick reads only the monotonic clock.
  const char* what;
  Machine before;
  std::uint64_t now;
  Effects effects;
  std::function<void(Machine&)> change = {};
};

// Same expected-state scheme as run_rows, applied to tick.
void run_ticks(const std::vector<TickRow>& rows) {
  for (const TickRow& r : rows) {
    SCOPED_TRACE(r.what);
    Machine m = r.before;
    Machine expected = r.before;
    if (r.change) r.change(expected);
    EXPECT_EQ(m.tick(r.now), r.effects);
    EXPECT_EQ(m, expected);
  }
}

// The banner must be confirmed within 3,000 ms of the session's start.
TEST(MachineTick, BannerMustBeConfirmedWithinThreeSeconds) {
  Machine started = on(Mode::Armed);
  // Started at kNow with the banner unconfirmed; no presence record, so only the banner timer
  // applies.
  started.live = LiveSession{kA, "Dana", kNow, false, false, false};
  Machine confirmed = started;
  confirmed.live->banner_seen = true;
  run_ticks({
      {"2,999 ms", started, kNow + 2'999, {}},
      {"3,000 ms", started, kNow + 3'000, {EndSession{EndReason::NoBanner}}},
      {"again on the next tick until the core ends it", started, kNow + 4'000, {EndSession{EndReason::NoBanner}}},
      {"confirmed", confirmed, kNow + 60'000, {}},
      {"a clock behind the start", started, kNow - 5'000, {}},
  });
}

TEST(MachineTick, PresenceAndHardStop) {
  Machine running = on(Mode::HelpOnly);
  // Started at kNow, the question falls due at kNow + 900'000 and the hard stop at kNow +
  // 3'600'000.
  running.attended_started(LiveSession{kA, "Sam", kNow, true, false, true}, kNow);
  const std::uint64_t due = kNow + 900'000;
  const std::uint64_t stop = kNow + 3'600'000;
  Machine asking = running;
  asking.presence->asked_at = due;
  Machine unconfirmed = running;
  unconfirmed.live->banner_seen = false;
  Machine other = running;
  other.presence->connection_id = kB;
  // At the due time the question is only stamped with no effect; 60,000 ms unanswered ends the
  // session as NobodyHere. The hard stop wins over an open question, a late tick at stop - 1 still
  // just puts the question, a banner and hard stop in one tick give both ends with NoBanner first,
  // and a record of another connection does nothing.
  run_ticks({
      {"before the question is due", running, due - 1, {}},
      {"the question is put", running, due, {}, [&](Machine& m) { m.presence->asked_at = due; }},
      {"59,999 ms unanswered", asking, due + 59'999, {}},
      {"60,000 ms unanswered", asking, due + 60'000, {EndSession{EndReason::NobodyHere}}},
      {"hard stop 1 ms ahead", running, stop - 1, {},
       [&](Machine& m) { m.presence->asked_at = stop - 1; }},
      {"hard stop", running, stop, {EndSession{EndReason::HardStop}}},
      {"hard stop comes before an open question", asking, stop, {EndSession{EndReason::HardStop}}},
      {"banner and hard stop in one tick", unconfirmed, stop,
       {EndSession{EndReason::NoBanner}, EndSession{EndReason::HardStop}}},
      {"a record of another session is inert", other, stop, {}},
  });
}

// At the deadline an unanswered ask is refused with "no_answer" and an answered one just removed.
TEST(MachineTick, AskDeadline) {
  AskState open = an_ask();
  Machine base = on(Mode::HelpOnly);
  Machine both = with_ask(base, open);
  both.live = LiveSession{kA, "Dana", kNow, false, false, false};
  const auto gone = [](Machine& m) { m.ask.reset(); };
  // Session timers report before the ask's deadline in one tick.
  run_ticks({
      {"1 ms before", with_ask(base, open), open.deadline - 1, {}},
      {"at the deadline", with_ask(base, open), open.deadline, {Refuse{kB, "no_answer"}}, gone},
      {"an answered ask simply disappears", with_ask(base, declined(open)), open.deadline, {}, gone},
      {"session timers come first", both, open.deadline, {EndSession{EndReason::NoBanner}, Refuse{kB, "no_answer"}},
       gone},
  });
}

// PresenceHere acts only while a question is open; otherwise nothing changes.
TEST(MachinePresence, HereAnswersAnOpenQuestionOnly) {
  Machine running = on(Mode::HelpOnly);
  running.attended_started(LiveSession{kA, "Sam", kNow, true, false, true}, kNow);
  Machine asking = running;
  asking.presence->asked_at = kNow + 900'000;
  // Answered 30 s after the question, so the next one falls due at kNow + 930'000 + 900'000 and
  // asked_at is cleared.
  const std::uint64_t answered_at = kNow + 930'000;
  run_rows({
      {"while running nothing changes", running, ipc::cmd::PresenceHere{}, {}, {}, kNow + 1'000},
      {"an answer postpones the next question", asking, ipc::cmd::PresenceHere{}, {},
       [&](Machine& m) {
         m.presence->asked_at.reset();
         m.presence->presence_due = answered_at + 900'000;
       },
       answered_at},
      {"no session", on(Mode::HelpOnly), ipc::cmd::PresenceHere{}, {}},
  });
}

// ---------------------------------------------------------------------------
// Attended start and the session view.

TEST(MachineSessionView, AttendedStartSetsTheLimits) {
  // The old record is replaced, not merged, even when it names another connection.
  Machine m = on(Mode::HelpOnly);
  m.presence = PresenceState{kNow, "old", 1, 1};
  const LiveSession s{kA, "Sam", kNow, true, false, false};
  // Limits count from the now argument (kNow + 5), not from the session's own start time.
  m.attended_started(s, kNow + 5);
  EXPECT_EQ(m.live, s);
  EXPECT_EQ(m.presence, (PresenceState{std::nullopt, kA, kNow + 5 + 3'600'000, kNow + 5 + 900'000}));
}

// Minutes left round up and stop at 0.
TEST(MachineSessionView, MinutesLeftRoundUp) {
  Machine m = on(Mode::HelpOnly);
  m.attended_started(LiveSession{kA, "Sam", kNow, true, true, true}, kNow);
  const std::uint64_t stop = kNow + 3'600'000;
  struct Case {
    std::uint64_t now;
    std::uint64_t minutes;
  };
  // Worked numbers: 120,001 ms left is 3 minutes, 120,000 ms is exactly 2, 1 ms is 1, and at or
  // after the hard stop the result is 0 rather than wrapping around.
  for (const Case& c : {Case{kNow, 60}, Case{stop - 120'001, 3}, Case{stop - 120'000, 2}, Case{stop - 30'000, 1},
                        Case{stop - 1, 1}, Case{stop, 0}, Case{stop + 90'000, 0}}) {
    auto v = m.session_view_at(c.now);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, ipc::SessionKind::Attended);
    EXPECT_EQ(v->minutes_left, c.minutes) << c.now;
  }
}

// Pins the exact JSON the session view encodes to, field order included.
TEST(MachineSessionView, WrittenAsTheSnapshotWritesIt) {
  Machine m = on(Mode::Armed);
  // No live session gives no view.
  EXPECT_FALSE(m.session_view_at(kNow));

  m.live = LiveSession{kA, "Dana \"D\"", kNow, false, true, true};
  EXPECT_EQ(codec::encode(m.session_view_at(kNow)),
            R"({"connection_id":")" + kA + R"(","account":"Dana \"D\"","view_only":false,"picture":true,)"
                R"("kind":"own","minutes_left":null})");

  // An attended session, and then a presence record left from another one.
  m.attended_started(LiveSession{kB, "Sam", kNow, true, false, false}, kNow);
  // Attended because the new presence record names kB, the live connection; minutes are counted
  // from the hard stop.
  EXPECT_EQ(codec::encode(m.session_view_at(kNow + 30'000)),
            R"({"connection_id":")" + kB + R"(","account":"Sam","view_only":true,"picture":false,)"
                R"("kind":"attended","minutes_left":60})");
  // The live connection no longer matches the presence record, so the view goes back to own with
  // no minutes.
  m.live->connection_id = kA;
  EXPECT_EQ(m.session_view_at(kNow)->kind, ipc::SessionKind::Own);
  EXPECT_EQ(m.session_view_at(kNow)->minutes_left, std::nullopt);
}

}  // namespace
}  // namespace kivo_assist::machine
