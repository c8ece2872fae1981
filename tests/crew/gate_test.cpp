// The session gate: its limits and the order it checks them in, what it lets
// through to the injector, and the state and ended messages it seals.
#include "crew/gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "crew/recording_inject.hpp"

namespace kivo_assist::session {
namespace {

using testing::RecordingInject;

envelope::Key key_of(std::uint8_t seed) {
  envelope::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// The controller's side: seals input with the input key, opens state with
// the state key.
struct Fixture {
  explicit Fixture(Session s) : gate(key_of(1), key_of(101), s, stop), controller(key_of(1)) {}

  envelope::Wire wire(std::string_view payload) {
    return *controller.seal({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  }
  std::optional<EndReason> send(std::string_view payload, std::uint64_t now) {
    return gate.on_wire(wire(payload), now, hand);
  }
  std::string open_state(const envelope::Wire& w) {
    auto opened = state_opener.open(w);
    EXPECT_TRUE(opened.ok());
    auto payload = envelope::unpad(opened->block);
    EXPECT_TRUE(payload.has_value());
    return {reinterpret_cast<const char*>(payload->data()), payload->size()};
  }

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Gate gate;
  envelope::Sealer controller;
  envelope::Opener state_opener{key_of(101)};
  RecordingInject hand;
};

constexpr std::uint64_t kStart = 100'000'000;
constexpr std::string_view kMove = R"([{"t":"move","x":0.5,"y":0.5}])";

TEST(Sessions, TakeTheirLimitsFromTheirKind) {
  auto own = Session::unattended(kStart, 60'000, false);
  EXPECT_EQ(own.hard_at, kStart - 60'000 + 28'800'000);
  EXPECT_EQ(own.expires_at, kStart + 900'000);
  EXPECT_EQ(own.last_input, kStart);
  EXPECT_TRUE(own.renewable);
  EXPECT_TRUE(own.idle_check);
  EXPECT_TRUE(Session::unattended(kStart, 0, true).idle_check);

  // A grant older than its hard limit: expires_at never passes hard_at.
  auto old = Session::unattended(kStart, 28'500'000, false);
  EXPECT_EQ(old.hard_at, kStart + 300'000);
  EXPECT_EQ(old.expires_at, old.hard_at);
  // An age beyond now floors at 0.
  EXPECT_EQ(Session::unattended(5'000, 9'000, false).hard_at, 28'800'000u);

  auto attended = Session::attended(kStart, false);
  EXPECT_EQ(attended.hard_at, kStart + 3'600'000);
  EXPECT_EQ(attended.expires_at, kStart + 3'600'000);
  EXPECT_FALSE(attended.renewable);
  EXPECT_TRUE(attended.idle_check);
  EXPECT_FALSE(Session::attended(kStart, true).idle_check);
}

TEST(Tick, LatchesTheFirstLimitReached) {
  struct Case {
    std::uint64_t at;
    std::optional<EndReason> want;
  };
  // Own session started at kStart, grant 60 s old: idle at +600 s, expiry
  // at +900 s, hard stop at +28,740 s.
  for (const Case& c : std::vector<Case>{{kStart + 599'999, std::nullopt},
                                         {kStart + 600'000, EndReason::Idle},
                                         {kStart + 900'000, EndReason::Expired},
                                         {kStart + 28'740'000, EndReason::HardStop},
                                         {kStart - 5, std::nullopt}}) {
    Fixture f(Session::unattended(kStart, 60'000, false));
    EXPECT_EQ(f.gate.tick(c.at), c.want) << c.at;
    // Latched: an earlier time no longer matters.
    if (c.want) {
      EXPECT_EQ(f.gate.tick(kStart), c.want);
    }
  }
}

TEST(Gate, EndLatchesOnlyTheFirstReason) {
  Fixture f(Session::unattended(kStart, 0, false));
  f.gate.end(EndReason::LocalEnd);
  f.gate.end(EndReason::Superseded);
  EXPECT_EQ(f.gate.tick(kStart), EndReason::LocalEnd);
  EXPECT_EQ(f.send(kMove, kStart), EndReason::LocalEnd);
  EXPECT_EQ(f.gate.opened(), 0u);
  EXPECT_TRUE(f.hand.intents_seen.empty());
}

TEST(OnWire, InjectsUpToAnEndAndDropsTheRest) {
  Fixture f(Session::unattended(kStart, 0, false));
  EXPECT_EQ(f.send(R"([{"t":"move","x":0.5,"y":0.5},{"t":"end"},{"t":"click","x":0.5,"y":0.5,"b":"left"}])",
                   kStart + 10),
            EndReason::ControllerEnd);
  EXPECT_EQ(f.hand.intents_seen, (std::vector<intents::Intent>{intents::Move{0.5, 0.5}}));
  EXPECT_EQ(f.hand.posted.size(), 1u);
  // Latched: the next wire is not even opened.
  EXPECT_EQ(f.send(kMove, kStart + 20), EndReason::ControllerEnd);
  EXPECT_EQ(f.gate.opened(), 1u);
}

TEST(OnWire, EndsWithoutOpeningOnceALimitHasPassed) {
  Fixture f(Session::unattended(kStart, 0, false));
  EXPECT_EQ(f.send(kMove, kStart + 28'800'000), EndReason::HardStop);
  EXPECT_EQ(f.gate.opened(), 0u);
  EXPECT_EQ(f.gate.seen(), 0u);
  EXPECT_TRUE(f.hand.intents_seen.empty());
}

TEST(OnWire, WiresThatDoNotOpenChangeNothing) {
  Fixture f(Session::unattended(kStart, 0, false));
  auto good = f.wire(kMove);
  auto tampered = good;
  tampered[100] ^= 1;
  EXPECT_EQ(f.gate.on_wire(tampered, kStart, f.hand), std::nullopt);
  EXPECT_EQ(f.gate.on_wire(std::span(good).first(535), kStart, f.hand), std::nullopt);
  EXPECT_EQ(f.gate.opened(), 0u);
  EXPECT_EQ(f.gate.on_wire(good, kStart, f.hand), std::nullopt);
  EXPECT_EQ(f.gate.on_wire(good, kStart, f.hand), std::nullopt);  // replayed
  EXPECT_EQ(f.gate.opened(), 1u);
  EXPECT_EQ(f.hand.intents_seen.size(), 1u);
  // A wire under another key.
  envelope::Sealer stranger(key_of(7));
  std::string_view p = kMove;
  EXPECT_EQ(f.gate.on_wire(*stranger.seal({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}), kStart,
                           f.hand),
            std::nullopt);
  EXPECT_EQ(f.gate.opened(), 1u);
}

TEST(OnWire, UnusableContentsCountAsHeardAndDoNothingElse) {
  for (std::string_view payload : {"not json", "{}", "[]", R"([{"t":"noop"},{"t":"bogus"}])"}) {
    Fixture f(Session::unattended(kStart, 0, false));
    EXPECT_EQ(f.send(payload, kStart + 1000), std::nullopt);
    EXPECT_EQ(f.gate.opened(), 1u) << payload;
    EXPECT_EQ(f.gate.session().last_input, kStart) << payload;
    EXPECT_TRUE(f.hand.intents_seen.empty());
    // Heard, but not input: the idle limit still runs from the start.
    EXPECT_EQ(f.gate.tick(kStart + 600'000), EndReason::Idle);
  }
}

TEST(OnWire, InputKeepsTheSessionFromIdling) {
  Fixture f(Session::unattended(kStart, 0, false));
  EXPECT_EQ(f.send(R"([{"t":"wheel","dy":1}])", kStart + 500'000), std::nullopt);
  EXPECT_EQ(f.gate.tick(kStart + 899'999), std::nullopt);  // not idle: input at +500 s
  EXPECT_EQ(f.gate.tick(kStart + 900'000), EndReason::Expired);
  Fixture g(Session::unattended(kStart, 0, false));
  g.send(R"([{"t":"renew"},{"t":"key","k":"a"}])", kStart + 500'000);
  EXPECT_EQ(g.gate.tick(kStart + 1'099'999), std::nullopt);
  EXPECT_EQ(g.gate.tick(kStart + 1'100'000), EndReason::Idle);
}

TEST(OnWire, InjectorErrorsDoNotStopTheWire) {
  Fixture f(Session::unattended(kStart, 0, false));
  f.hand.failing = true;
  EXPECT_EQ(f.send(R"([{"t":"text","s":"a"},{"t":"lock"},{"t":"renew"}])", kStart + 10), std::nullopt);
  EXPECT_EQ(f.hand.intents_seen.size(), 2u);
  EXPECT_EQ(f.gate.session().expires_at, kStart + 10 + 900'000);
}

TEST(Renew, StopsAtTheHardStopAndNeverActsInAttendedSessions) {
  // Grant issued 27,870 s ago: expiry at +900 s, hard stop at +930 s.
  Fixture own(Session::unattended(kStart, 27'870'000, false));
  const std::uint64_t hard = own.gate.session().hard_at;
  ASSERT_EQ(hard, kStart + 930'000);
  own.send(R"([{"t":"key","k":"a"}])", kStart + 400'000);
  EXPECT_EQ(own.send(R"([{"t":"renew"}])", hard - 60'000), std::nullopt);
  EXPECT_EQ(own.gate.session().expires_at, hard);
  EXPECT_EQ(own.gate.tick(hard - 1), std::nullopt);
  EXPECT_EQ(own.gate.tick(hard), EndReason::HardStop);

  Fixture fresh(Session::unattended(kStart, 0, false));
  fresh.send(R"([{"t":"renew"}])", kStart + 100'000);
  EXPECT_EQ(fresh.gate.session().expires_at, kStart + 1'000'000);
  EXPECT_EQ(fresh.gate.session().last_input, kStart);  // renew is not input

  Fixture attended(Session::attended(kStart, false));
  attended.send(R"([{"t":"renew"}])", kStart + 3'000'000 - 1);
  EXPECT_EQ(attended.gate.session().expires_at, kStart + 3'600'000);
}

TEST(ViewOnly, InjectsNothingButRenewsAndEnds) {
  Fixture f(Session::unattended(kStart, 0, true));
  EXPECT_EQ(f.send(R"([{"t":"move","x":0.1,"y":0.1},{"t":"click","x":0.1,"y":0.1,"b":"left"},{"t":"key","k":"a"},)"
                   R"({"t":"text","s":"x"},{"t":"wheel","dy":1},{"t":"lock"},{"t":"release","x":0,"y":0,"b":"left"},)"
                   R"({"t":"renew"}])",
                   kStart + 300'000),
            std::nullopt);
  EXPECT_TRUE(f.hand.intents_seen.empty());
  EXPECT_EQ(f.gate.opened(), 1u);
  EXPECT_EQ(f.gate.session().expires_at, kStart + 1'200'000);
  // Dropped input is not input: idle 600 s after the start.
  EXPECT_EQ(f.gate.tick(kStart + 600'000), EndReason::Idle);

  Fixture g(Session::unattended(kStart, 0, true));
  EXPECT_EQ(g.send(R"([{"t":"end"}])", kStart + 1), EndReason::ControllerEnd);

  // An attended view-only session has no idle limit: it runs its hour.
  Fixture h(Session::attended(kStart, true));
  EXPECT_EQ(h.gate.tick(kStart + 3'599'999), std::nullopt);
  EXPECT_EQ(h.gate.tick(kStart + 3'600'000), EndReason::HardStop);
}

TEST(LocalHand, HoldsInputBackForTwoSeconds) {
  struct Case {
    std::uint64_t stamp_age;  // 0 = never touched
    bool touched;
    bool injected;
  };
  for (const Case& c : std::vector<Case>{{1'999, true, false}, {2'000, true, true}, {0, true, false},
                                         {0, false, true}}) {
    Fixture f(Session::attended(kStart, false));
    auto hand = LocalHand::make();
    f.gate.with_local_hand(hand);
    const std::uint64_t now = kStart + 10'000;
    if (c.touched) hand.touched(now - c.stamp_age);
    EXPECT_EQ(f.send(kMove, now), std::nullopt);
    EXPECT_EQ(f.hand.intents_seen.size(), c.injected ? 1u : 0u) << c.stamp_age << " " << c.touched;
    // Held back or not, it was input.
    EXPECT_EQ(f.gate.session().last_input, now);
  }
}

// The person at the Mac touches the mouse while the supporter holds a
// button: the supporter's release still goes through, so nothing stays down
// and later moves are not drags.
TEST(LocalHand, NeverHoldsBackARelease) {
  Fixture f(Session::attended(kStart, false));
  auto hand = LocalHand::make();
  f.gate.with_local_hand(hand);
  f.send(R"([{"t":"press","x":0.5,"y":0.5,"b":"left"}])", kStart + 100);
  hand.touched(kStart + 200);
  f.send(R"([{"t":"move","x":0.6,"y":0.5},{"t":"release","x":0.6,"y":0.5,"b":"left"}])", kStart + 300);
  EXPECT_EQ(f.hand.intents_seen.size(), 2u);
  EXPECT_TRUE(f.hand.plan.held().empty());
  ASSERT_EQ(f.hand.posted.size(), 2u);
  EXPECT_EQ(f.hand.posted[1].kind, mouse::MouseKind::Up);
  f.send(R"([{"t":"move","x":0.7,"y":0.5}])", kStart + 5'000);
  EXPECT_EQ(f.hand.posted.back().kind, mouse::MouseKind::Move);
}

TEST(LocalHand, StampOnlyRisesAndIsNeverZero) {
  auto hand = LocalHand::make();
  EXPECT_EQ(hand.stamp(), 0u);
  hand.touched(0);
  EXPECT_EQ(hand.stamp(), 1u);
  hand.touched(500);
  hand.touched(400);
  EXPECT_EQ(hand.stamp(), 500u);
  auto copy = hand;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([copy, t] {
      for (std::uint64_t i = 0; i < 10'000; ++i) copy.touched(1'000 + i * 4 + t);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(hand.stamp(), 1'000u + 9'999 * 4 + 3);
}

// The verifier's "end" sets the stop flag before it is queued. Between the
// two, the gate opens nothing and injects nothing, and it latches nothing
// either, so the session ends with the reason of that "end".
TEST(StopFlag, StopsInputButLeavesTheReasonToTheEndThatFollows) {
  Fixture f(Session::unattended(kStart, 0, false));
  *f.stop = true;
  EXPECT_EQ(f.send(kMove, kStart + 10), std::nullopt);
  EXPECT_EQ(f.gate.opened(), 0u);
  EXPECT_EQ(f.gate.tick(kStart + 20), std::nullopt);
  // Even past the hard stop: the reason comes with the "end".
  EXPECT_EQ(f.gate.tick(kStart + 28'800'000), std::nullopt);
  EXPECT_EQ(f.send(kMove, kStart + 28'800'000), std::nullopt);
  f.gate.end(EndReason::ScreenLocked);
  EXPECT_EQ(f.gate.tick(kStart + 30), EndReason::ScreenLocked);
  EXPECT_TRUE(f.hand.intents_seen.empty());
  EXPECT_EQ(f.open_state(*f.gate.seal_ended(EndReason::ScreenLocked)),
            R"([{"reason":"screen_locked","t":"ended"}])");
}

// The flag set while a wire is being handled stops it at the next intent.
class StoppingInject : public RecordingInject {
 public:
  explicit StoppingInject(std::shared_ptr<std::atomic<bool>> s) : stop(std::move(s)) {}
  Result<void> inject(const intents::Intent& intent) override {
    auto r = RecordingInject::inject(intent);
    stop->store(true, std::memory_order_release);
    return r;
  }
  std::shared_ptr<std::atomic<bool>> stop;
};

TEST(StopFlag, StopsAWireAtTheNextIntent) {
  Fixture f(Session::unattended(kStart, 0, false));
  StoppingInject hand(f.stop);
  EXPECT_EQ(f.gate.on_wire(f.wire(R"([{"t":"key","k":"a"},{"t":"key","k":"b"},{"t":"end"}])"), kStart, hand),
            std::nullopt);
  EXPECT_EQ(hand.intents_seen.size(), 1u);
  EXPECT_EQ(f.gate.session().ended, std::nullopt);
}

TEST(SealState, WritesTheStateMessageExactly) {
  Fixture f(Session::unattended(kStart, 60'000, false));
  // Seventeen wires seen.
  for (int i = 0; i < 17; ++i) f.send(R"([{"t":"noop"}])", kStart);
  auto w = f.gate.seal_state(kStart, Gate::Permissions{true, true}, std::pair{0.5, 0.12346}, false);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(f.open_state(*w),
            R"([{"hard_left_ms":28740000,"left_ms":900000,"permissions":{"input":true,"screen":true},)"
            R"("pointer":{"x":0.5,"y":0.1235},"secure_input":false,"seen":17,"t":"state","view_only":false}])");

  struct Case {
    std::uint64_t now;
    std::optional<Gate::Permissions> permissions;
    std::optional<std::pair<double, double>> pointer;
    std::optional<bool> secure;
    std::string want;
  };
  Fixture v(Session::unattended(kStart, 0, true));
  for (const Case& c : std::vector<Case>{
           {kStart + 900'001, std::nullopt, std::nullopt, std::nullopt,
            R"([{"hard_left_ms":27899999,"left_ms":0,"seen":0,"t":"state","view_only":true}])"},
           {kStart + 28'800'005, Gate::Permissions{false, true}, std::pair{-0.2, 1.7}, true,
            R"([{"hard_left_ms":0,"left_ms":0,"permissions":{"input":true,"screen":false},)"
            R"("pointer":{"x":0.0,"y":1.0},"secure_input":true,"seen":0,"t":"state","view_only":true}])"},
           {kStart, std::nullopt, std::pair{NAN, 0.5}, std::nullopt,
            R"([{"hard_left_ms":28800000,"left_ms":900000,"seen":0,"t":"state","view_only":true}])"},
           {kStart, std::nullopt, std::pair{0.5, INFINITY}, std::nullopt,
            R"([{"hard_left_ms":28800000,"left_ms":900000,"seen":0,"t":"state","view_only":true}])"},
           {kStart, std::nullopt, std::pair{0.00006, -0.0}, std::nullopt,
            R"([{"hard_left_ms":28800000,"left_ms":900000,"pointer":{"x":0.0001,"y":0.0},"seen":0,)"
            R"("t":"state","view_only":true}])"},
           {kStart, std::nullopt, std::pair{0.99996, 0.33333}, std::nullopt,
            R"([{"hard_left_ms":28800000,"left_ms":900000,"pointer":{"x":1.0,"y":0.3333},"seen":0,)"
            R"("t":"state","view_only":true}])"},
       }) {
    auto sealed = v.gate.seal_state(c.now, c.permissions, c.pointer, c.secure);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(v.open_state(*sealed), c.want);
  }
}

TEST(SealEnded, CarriesTheReasonGivenWhateverWasLatched) {
  Fixture f(Session::unattended(kStart, 0, false));
  f.gate.end(EndReason::Idle);
  EXPECT_EQ(f.open_state(*f.gate.seal_ended(EndReason::AgentGone)), R"([{"reason":"agent_gone","t":"ended"}])");
  // Seals number on from the states before.
  EXPECT_EQ(f.gate.seal_state(kStart, std::nullopt, std::nullopt, std::nullopt)->at(7), 2);
}

TEST(UntilState, CountsDownToTheNextState) {
  Fixture f(Session::unattended(kStart, 0, false));
  EXPECT_EQ(f.gate.until_state(kStart), 0u);
  f.gate.set_next_state(kStart + 50);
  EXPECT_EQ(f.gate.until_state(kStart + 20), 30u);
  EXPECT_EQ(f.gate.until_state(kStart + 50), 0u);
  EXPECT_EQ(f.gate.until_state(kStart + 70), 0u);
}

TEST(Silence, TracksTheLatestHeardTime) {
  Silence s{kStart};
  s.on_heard(kStart + 10);
  s.on_heard(kStart + 5);
  EXPECT_EQ(s.heard, kStart + 10);
  EXPECT_FALSE(s.over(kStart + 120'009));
  EXPECT_TRUE(s.over(kStart + 120'010));
}

}  // namespace
}  // namespace kivo_assist::session
