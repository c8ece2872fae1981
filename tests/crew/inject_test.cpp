// The injector over the recording input (failures driven), and over the
// real X11 input under a private Xvfb.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "crew/inject.hpp"
#include "desktop/desktop_session.hpp"
#include "system_bus.hpp"
#include "xvfb.hpp"
#include "x_keys.hpp"  // last: Xlib's macros

namespace kivo_assist {
namespace {

using intents::Modifier;
using Lines = std::vector<std::string>;

struct Rig {
  input_events::Recording input;
  permissions::Fixed permissions{true, true};
  inject::real::Injector injector{input, permissions};
};

intents::Intent key(std::uint16_t code, std::vector<Modifier> mods) { return intents::Key{code, std::move(mods)}; }

TEST(Injector, AKeyWithModifiersPressesThemInOrderAndLetsGoInReverse) {
  Rig r;
  ASSERT_TRUE(r.injector.inject(key(0, {Modifier::Cmd, Modifier::Shift})).ok());
  EXPECT_EQ(r.input.calls(), (Lines{"press cmd", "press shift", "click key 0", "release shift", "release cmd"}));
  ASSERT_EQ(r.input.made().size(), 1u);
  EXPECT_EQ(r.input.made()[0].marker, 0x004B49564F353438u);
  EXPECT_FALSE(r.input.made()[0].prompt);
}

TEST(Injector, NoModifierStaysDownWhateverFails) {
  struct Case {
    const char* name;
    intents::Intent intent;
    std::vector<std::string> failing;
    Lines calls;
    std::string error;
  } cases[] = {
      {"a failing press lets go of those pressed before it", key(0, {Modifier::Cmd, Modifier::Alt, Modifier::Shift}),
       {"press shift"},
       {"press cmd", "press alt", "press shift", "release alt", "release cmd"}, "failed: press shift"},
      {"a failing click still lets go", key(0, {Modifier::Ctrl}), {"click key 0"},
       {"press ctrl", "click key 0", "release ctrl"}, "failed: click key 0"},
      {"a failing release does not keep the others down", key(0, {Modifier::Cmd, Modifier::Shift}),
       {"release shift"},
       {"press cmd", "press shift", "click key 0", "release shift", "release cmd"}, "failed: release shift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const auto& f : c.failing) r.input.fail_on(f);
    auto result = r.injector.inject(c.intent);
    EXPECT_EQ(result.ok() ? "" : result.error().text, c.error);
    EXPECT_EQ(r.input.calls(), c.calls);
  }
}

// "lock" is the login manager's: no key at all, and its failure is the
// intent's failure.
TEST(Injector, LockAsksTheLoginManagerAndPressesNoKey) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::string error;
  } cases[] = {
      {"locked", {}, ""},
      {"refused", {"lock session"}, "failed: lock session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const auto& f : c.failing) r.input.fail_on(f);
    auto result = r.injector.inject(intents::Lock{});
    EXPECT_EQ(result.ok() ? "" : result.error().text, c.error);
    EXPECT_EQ(r.input.calls(), (Lines{"lock session"}));
  }
}

TEST(Injector, CapsLockFlipsTheSwitchAndIgnoresModifiers) {
  Rig r;
  ASSERT_TRUE(r.injector.inject(key(57, {Modifier::Cmd})).ok());
  EXPECT_TRUE(r.input.caps_on());
  EXPECT_EQ(r.input.calls(), (Lines{"caps open", "caps get", "caps set on"}));

  struct Case {
    int open, get, set;
    std::string error;
  } cases[] = {{input_events::kNoSwitch, 0, 0, "no HID system"},
               {-536870201, 0, 0, "HID system not opened: -536870201"},
               {0, 5, 0, "caps lock not turned: 5"},
               {0, 0, 7, "caps lock not turned: 7"}};
  for (const auto& c : cases) {
    Rig f;
    f.input.set_caps_open_code(c.open);
    f.input.set_caps_codes(c.get, c.set);
    auto result = f.injector.inject(key(57, {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(Injector, WithoutThePermissionNothingIsMadeAndAFailedMakingIsTriedAgain) {
  Rig r;
  r.permissions.set(true, false);
  auto refused = r.injector.inject(intents::Move{0.5, 0.5});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "no accessibility");
  EXPECT_TRUE(r.input.made().empty());

  r.permissions.set(true, true);
  r.input.fail_make(1, "no synthesiser");
  auto failed = r.injector.inject(intents::Move{0.5, 0.5});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "no synthesiser");
  r.input.set_display({1440, 900});
  ASSERT_TRUE(r.injector.inject(intents::Move{0.5, 0.5}).ok());
  EXPECT_EQ(r.input.made().size(), 2u);
  EXPECT_EQ(r.input.mice(), (std::vector<input_events::MouseEvent>{{720, 450, 0, input_events::MouseKind::Move,
                                                                    input_events::Button::Left}}));
  EXPECT_EQ(r.input.markers(), (std::vector<std::uint64_t>{inject::kMarker}));
}

TEST(Injector, WheelAndTextGoThroughTheSynthesiserAndReleaseAllLetsGoOfHeldButtons) {
  Rig r;
  ASSERT_TRUE(r.injector.inject(intents::Wheel{-2, 3}).ok());
  ASSERT_TRUE(r.injector.inject(intents::Text{""}).ok());
  ASSERT_TRUE(r.injector.inject(intents::Text{"hi"}).ok());
  ASSERT_TRUE(r.injector.inject(intents::Press{0.5, 0.5, intents::Button::Left}).ok());
  ASSERT_TRUE(r.injector.inject(intents::Press{0.25, 0.5, intents::Button::Middle}).ok());
  r.injector.release_all();
  r.injector.release_all();  // nothing held any more
  EXPECT_EQ(r.input.calls(), (Lines{"scroll vertical 3", "scroll horizontal -2", "text hi",
                                    "mouse down 720,450 left clicks 1", "mouse down 360,450 middle clicks 1",
                                    "mouse up 360,450 left clicks 1", "mouse up 360,450 middle clicks 1"}));
  EXPECT_TRUE(r.injector.plan().held().empty());
}

// The plan follows the main display's rectangle as the input reports it at
// each pointer intent.
TEST(Injector, PointerIntentsLandOnTheMainDisplayWhereverItIsNow) {
  Rig r;
  r.input.set_display({1920, 1080});
  r.input.set_pointer(std::nullopt, input_events::Rect{1920, 0, 1920, 1080});
  ASSERT_TRUE(r.injector.inject(intents::Click{0.5, 0.5, intents::Button::Left}).ok());
  r.input.set_pointer(std::nullopt, input_events::Rect{0, 0, 1280, 1024});
  ASSERT_TRUE(r.injector.inject(intents::Move{0.5, 0.5}).ok());
  EXPECT_EQ(r.input.calls(), (Lines{"mouse down 2880,540 left clicks 1", "mouse up 2880,540 left clicks 1",
                                    "mouse move 640,512 left clicks 0"}));
}

TEST(Injector, AskingForThePermissionMakesAPromptingSynthesiser) {
  Rig r;
  r.injector.ask_permission();
  ASSERT_EQ(r.input.made().size(), 1u);
  EXPECT_TRUE(r.input.made()[0].prompt);
}

// Under Xvfb: the pointer goes where a move says; the person's own input
// raises the local hand, ours does not.
TEST(InjectorOnX11, MovesThePointerAndTogglesCapsLock) {
  auto x = testing::Xvfb::start(1000, 500);
  ASSERT_TRUE(x) << "Xvfb did not start";
  inject::real::Injector injector;
  ASSERT_TRUE(injector.inject(intents::Move{0.25, 0.5}).ok());
  EXPECT_EQ(input_events::system().pointer(), (input_events::Point{250, 250}));
  int code = 0;
  auto lock = input_events::system().open_caps_lock(&code);
  ASSERT_TRUE(lock);
  bool on = true;
  ASSERT_EQ(lock->get(&on), 0);
  EXPECT_FALSE(on);
  ASSERT_TRUE(injector.inject(key(57, {Modifier::Shift})).ok());
  ASSERT_EQ(lock->get(&on), 0);
  EXPECT_TRUE(on);
  ASSERT_TRUE(injector.inject(key(57, {})).ok());
  ASSERT_EQ(lock->get(&on), 0);
  EXPECT_FALSE(on);

  // Our own input does not touch the local hand.
  auto hand = session::LocalHand::make();
  ASSERT_TRUE(inject::real::watch_local_input(hand));
  ASSERT_TRUE(injector.inject(intents::Click{0.5, 0.5, intents::Button::Left}).ok());
  ASSERT_TRUE(injector.inject(key(0, {Modifier::Cmd})).ok());
  ASSERT_TRUE(injector.inject(intents::Wheel{0, 2}).ok());
  ASSERT_TRUE(injector.inject(intents::Move{0.1, 0.1}).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hand.stamp(), 0u);
}

// Under Xvfb with a stand-in login manager on a private system bus: "lock"
// locks the session through it, and no key reaches the display; a key
// intent does, which shows that the listener hears keys.
TEST(InjectorOnX11, LockLocksTheSessionAndNoKeyReachesTheDisplay) {
  auto x = testing::Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  inject::real::Injector injector;
  testing::KeyListener keys;
  ASSERT_TRUE(keys.ok());
  {
    auto bus = testing::SystemBus::start();
    ASSERT_TRUE(bus) << "no private system bus";
    auto locked = injector.inject(intents::Lock{});
    ASSERT_TRUE(locked.ok()) << locked.error().text;
    EXPECT_EQ(bus->command("lock-calls"), "ok c1");
    EXPECT_TRUE(desktop_session::session_flags()->at("CGSSessionScreenIsLocked"));
    EXPECT_EQ(keys.count(), 0);

    ASSERT_EQ(bus->command("refuse-lock"), "ok");
    auto refused = injector.inject(intents::Lock{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "the login manager did not lock the session: Access denied");
  }
  {
    testing::NoSystemBus none;
    auto nobody = injector.inject(intents::Lock{});
    ASSERT_FALSE(nobody.ok());
    EXPECT_EQ(nobody.error().text.rfind("no system bus: ", 0), 0u) << nobody.error().text;
  }
  EXPECT_EQ(keys.count(), 0);
  ASSERT_TRUE(injector.inject(key(0, {})).ok());
  EXPECT_GT(keys.count(), 0);
}

}  // namespace
}  // namespace kivo_assist
