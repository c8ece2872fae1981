// The interface controller on the appkit stand-in: what it reports by
// itself, the menu, the windows with their arming and the local-click rule,
// the banner, and the layouts against their formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "appkit/backend.hpp"
#include "state/store.hpp"
#include "ui/ui_support.hpp"

namespace {

using namespace kivo_assist;
using namespace kivo_assist::testing;
using ui_appkit::button_tag;
using ui_appkit::choice_tag;
using ui_appkit::kAskSlot;
using ui_appkit::kPairSlot;
using ui_appkit::kPresenceSlot;
using ui_appkit::kRenameSlot;

// The command when it is a T.
template <class T>
std::optional<T> as(const std::optional<ipc::UiCommand>& c) {
  // Null when there is no command or it holds another alternative, so a test can assert on the
  // result instead of calling std::get, which would throw on a mismatch.
  if (!c || !std::holds_alternative<T>(*c)) return std::nullopt;
  return std::get<T>(*c);
}

// ---------------------------------------------------------------------------
// The lock state.

using Ui = UiFixture;

TEST_F(Ui, FirstReportIsTheCombinedLockStateOfTheSession) {
  // Locked holds when the session dictionary is missing, when it lacks the on-console key, when
  // its screen-locked key is true, or when the display sleeps; only the first case reads as
  // unlocked.
  struct Case {
    std::optional<std::map<std::string, bool>> session;
    bool asleep;
    bool locked;
  } cases[] = {
      {std::map<std::string, bool>{{"kCGSSessionOnConsoleKey", true}}, false, false},
      {std::nullopt, false, true},
      {std::map<std::string, bool>{{"kCGSSessionOnConsoleKey", true}, {"CGSSessionScreenIsLocked", true}}, false,
       true},
      {std::map<std::string, bool>{}, false, true},  // not on the console
      {std::map<std::string, bool>{{"kCGSSessionOnConsoleKey", true}}, true, true},
  };
  for (const auto& c : cases) {
    // TearDown then SetUp gives each case a fresh fixture, since the world must be set before
    // start() reads it for its first report.
    TearDown();
    SetUp();
    appkit::world().session = c.session;
    appkit::world().display_asleep = c.asleep;
    start();
    auto first = as<ipc::cmd::ScreenLocked>(next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->locked, c.locked);
    // The first report is the only one: nothing follows it until something changes.
    EXPECT_TRUE(nothing_sent());
  }
}

TEST_F(Ui, OnlyChangesOfTheCombinedStateAreReported) {
  start();
  ASSERT_TRUE(as<ipc::cmd::ScreenLocked>(next()));
  auto& w = appkit::world();
  w.post_distributed("com.apple.screensaver.didstart");
  auto locked = as<ipc::cmd::ScreenLocked>(next());
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->locked);
  // Once the screen saver counts as locked, further lock or unlock notices and unknown ones change
  // nothing in the combined state, so none is reported.
  w.post_distributed("com.apple.screenIsLocked");     // already counted as locked
  w.post_distributed("com.apple.screenIsUnlocked");   // the saver still runs
  w.post_distributed("some.other.notification");
  EXPECT_TRUE(nothing_sent());
  w.post_distributed("com.apple.screensaver.didstop");
  auto unlocked = as<ipc::cmd::ScreenLocked>(next());
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unlocked->locked);
  // After didstop the saver's cause is cleared, so resigning the active session reports locked
  // again and leaves only kAwayBit in the handler's screen mask.
  w.post_workspace("NSWorkspaceSessionDidResignActiveNotification");
  ASSERT_TRUE(as<ipc::cmd::ScreenLocked>(next()));
  EXPECT_EQ(handler->screen_mask, ui_appkit::kAwayBit);
}

// ---------------------------------------------------------------------------
// The menu.

TEST_F(Ui, TheMenuActsByTagAndIsKeptWhileItsViewIsUnchanged) {
  start();
  // Drops the ScreenLocked report that start() sends, so later next() calls see only what the step
  // under test sends.
  next();
  show(armed_snapshot());
  auto& item = *appkit::world().status_items.at(0);
  EXPECT_EQ(item.button->title, "Kivo");
  ASSERT_TRUE(item.button->image);
  EXPECT_EQ(item.button->image->accessibility_description, "Ready: Screen Recording and Accessibility are on");
  EXPECT_EQ(item.button->image_position, appkit::ImagePosition::ImageTrailing);

  // Tags number the enabled leaves from 100, separators and disabled lines
  // taking none.
  std::vector<std::int64_t> tags;
  std::shared_ptr<appkit::MenuItem> copy, keep_awake;
  for (auto& i : item.menu->items) {
    // Only enabled leaves are collected; the loop below checks they run 100, 101 and so on in menu
    // order with no gap.
    if (i->enabled && !i->submenu) tags.push_back(i->tag);
    if (i->title == "Copy Assist ID") copy = i;
    if (i->title == "Keep awake while plugged in") keep_awake = i;
    if (i->separator || !i->enabled) {
      EXPECT_EQ(i->tag, 0) << i->title;
    }
  }
  for (std::size_t k = 0; k < tags.size(); ++k) EXPECT_EQ(tags[k], 100 + static_cast<std::int64_t>(k));
  ASSERT_TRUE(copy && keep_awake);

  ASSERT_TRUE(appkit::world().choose(*copy));
  // Copy puts the id text on the general pasteboard and sends no command, since the next command
  // read is the KeepAwake one.
  EXPECT_EQ(appkit::Pasteboard::general().contents[std::string(appkit::kPasteboardTypeString)], "482913577");
  ASSERT_TRUE(appkit::world().choose(*keep_awake));
  auto ka = as<ipc::cmd::KeepAwake>(next());
  ASSERT_TRUE(ka);
  // armed_snapshot has keep_awake off, so choosing the item asks to turn it on.
  EXPECT_TRUE(ka->on);

  // The same snapshot, and another minute with the same texts: the same menu.
  auto menu = item.menu;
  show(armed_snapshot());
  time.advance(60'000);
  appkit::world().fire_timers();
  // Comparing the shared pointers checks identity: the menu was not rebuilt for an unchanged view
  // or a minute tick, so its items and their tags stay valid.
  EXPECT_EQ(item.menu, menu);
  EXPECT_TRUE(nothing_sent());

  // Stale and unknown tags do nothing.
  for (std::int64_t tag : {99, 100 + 1000, 150'000, 99'999}) {
    appkit::MenuItem stale("x", "act:", "");
    stale.tag = tag;
    stale.target = handler.get();
    appkit::world().choose(stale);
  }
  EXPECT_TRUE(nothing_sent());
}

TEST_F(Ui, NoTimerStepRunsWhileAMenuIsOpen) {
  start();
  next();
  // menu_tracking set stands for an open menu; the banner from the own-session snapshot must wait
  // until tracking ends and a timer fires.
  appkit::world().menu_tracking = true;
  show(with_own_session(armed_snapshot()));
  EXPECT_TRUE(nothing_sent());
  appkit::world().menu_tracking = false;
  appkit::world().fire_timers();
  EXPECT_TRUE(as<ipc::cmd::BannerShown>(next()));
}

// ---------------------------------------------------------------------------
// The ask window: arming, the local-click rule, Escape.

TEST_F(Ui, AnAskIsAnnouncedOnceAndAllowActsOnlyOnceArmedAndOnlyOnALocalClick) {
  start();
  next();
  auto ask = with_ask(armed_snapshot(), ipc::AskStage::Ask);
  show(ask);
  auto shown = as<ipc::cmd::AskShown>(next());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->connection_id, "c0ffee00c0ffee00c0ffee00c0ffee00");
  // Showing the same ask again, or a snapshot that differs only elsewhere, keeps the window and
  // sends no second AskShown.
  show(ask);
  ask.keep_awake = true;  // a changed snapshot, the same ask window
  show(ask);
  EXPECT_TRUE(nothing_sent());

  // button_tag(kAskSlot, 1) addresses Allow in the ask slot; it starts disabled until the window
  // is armed.
  auto* allow = control(button_tag(kAskSlot, 1));
  ASSERT_TRUE(allow);
  EXPECT_FALSE(allow->enabled);
  auto& w = appkit::world();
  // At 1,999 ms the window is still unarmed and a click is refused; the millisecond added below
  // arms it, so the delay is 2,000 ms.
  time.advance(1'999);
  w.fire_timers();
  EXPECT_FALSE(w.click(*allow));
  // Even delivered while still disabled (a stale action), it does nothing.
  w.deliver_action(*allow, {});
  EXPECT_TRUE(nothing_sent());

  time.advance(1);
  w.fire_timers();
  EXPECT_TRUE(allow->enabled);
  // Not local: the marker of synthesised input (VoiceOver on or not), a key
  // press, a click a second old.
  w.voice_over = true;
  w.deliver_action(*allow, {.synthetic = true});
  w.voice_over = false;
  w.deliver_action(*allow, {.type = appkit::EventType::KeyDown});
  w.deliver_action(*allow, {.age_s = 1.0});
  EXPECT_TRUE(nothing_sent());

  // A plain click through the world counts as local: it answers Allow with pointer true and the
  // ask's connection id.
  ASSERT_TRUE(w.click(*allow));
  auto answer = as<ipc::cmd::AskAnswer>(next());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
  EXPECT_EQ(answer->connection_id, "c0ffee00c0ffee00c0ffee00c0ffee00");
}

TEST_F(Ui, EscapeAndReturnPressTheSafeButtonOfTheAskWindow) {
  start();
  next();
  show(with_ask(armed_snapshot(), ipc::AskStage::Ask));
  ASSERT_TRUE(as<ipc::cmd::AskShown>(next()));
  auto& w = appkit::world();
  // The ask window never takes the keyboard by itself; once made key (a
  // click on it), Escape denies.
  auto panel = window(kAskSlot)->panel;
  EXPECT_FALSE(panel->can_become_key_window());
  // Setting key_window_ directly stands for the click that made the panel key, since the panel
  // refuses to become key by itself.
  w.key_window_ = panel.get();
  ASSERT_TRUE(w.press_escape());
  auto deny = as<ipc::cmd::AskAnswer>(next());
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->answer, ipc::AskAnswer::Deny);
  // Keyboard answers carry pointer false, unlike a click.
  EXPECT_FALSE(deny->pointer);
  // Return also answers Deny; neither key reaches Allow.
  ASSERT_TRUE(w.press_return());
  auto again = as<ipc::cmd::AskAnswer>(next());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer, ipc::AskAnswer::Deny);
}

// The next stage is new content in the same panel, which still shows the
// last stage until it is painted at the end of the step: it is announced,
// and its arming counts, only from the step after.
TEST_F(Ui, TheNextStageReusesThePanelButCentresItAndIsAnnouncedAndArmsAgainOnceDrawn) {
  start();
  next();
  auto s = with_ask(armed_snapshot(), ipc::AskStage::Ask);
  show(s);
  next();
  auto panel = window(kAskSlot)->panel;
  // Moving the panel first lets the check below see that the stage change centres it again.
  panel->set_frame_origin({10, 10});
  // Five seconds pass so the first stage is long armed; the new stage must still start unarmed.
  time.advance(5'000);
  s.attended.ask->stage = ipc::AskStage::Choose;
  show(s);
  EXPECT_TRUE(nothing_sent()) << "the next stage was announced before it was drawn";
  EXPECT_EQ(window(kAskSlot)->panel, panel);
  EXPECT_NE(panel->frame().origin, (appkit::Point{10, 10}));
  EXPECT_FALSE(window(kAskSlot)->armed);
  auto* start_button = control(button_tag(kAskSlot, 1));
  ASSERT_TRUE(start_button);
  EXPECT_FALSE(start_button->enabled);
  // The timer step after the change sees the new stage drawn and announces it; its 2,000 ms arming
  // counts from that step.
  time.advance(300);
  appkit::world().fire_timers();
  auto shown = as<ipc::cmd::AskShown>(next());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->connection_id, s.attended.ask->connection_id);

  // Choosing "View only" rebuilds the window under the same id: the place
  // and the arming clock stay, and Start answers see_only once armed.
  panel->set_frame_origin({30, 40});
  // The top-left corner is kept because the rebuilt content may have another height: the panel
  // keeps its top and left edges, not its origin.
  appkit::Point top_left{30, 40 + panel->frame().size.height};
  ASSERT_TRUE(appkit::world().click(*control(choice_tag(kAskSlot, 1))));
  EXPECT_EQ(handler->shown->ask_choice, 3);
  EXPECT_EQ(panel->frame().max_y(), top_left.y);
  EXPECT_EQ(panel->frame().min_x(), top_left.x);
  time.advance(1'999);
  appkit::world().fire_timers();
  // Fetched again by tag, since the choice rebuilt the window's content.
  start_button = control(button_tag(kAskSlot, 1));
  // 1,999 ms after the announcing step is still short of the arming delay, and a delivered action
  // is ignored.
  EXPECT_FALSE(start_button->enabled) << "armed before the stage was seen for the arming delay";
  appkit::world().deliver_action(*start_button, {});
  EXPECT_TRUE(nothing_sent());
  time.advance(1);
  appkit::world().fire_timers();
  ASSERT_TRUE(appkit::world().click(*control(button_tag(kAskSlot, 1))));
  auto answer = as<ipc::cmd::AskAnswer>(next());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::SeeOnly);
}

TEST_F(Ui, IAmHereCountsOnlyFromAPersonAtTheMac) {
  start();
  next();
  auto s = with_attended_session(armed_snapshot());
  s.attended.presence = true;
  show(s);
  ASSERT_TRUE(as<ipc::cmd::BannerShown>(next()));
  auto* here = control(button_tag(kPresenceSlot, 1));
  ASSERT_TRUE(here);
  auto& w = appkit::world();
  // With VoiceOver on, a synthetic-marked action sends nothing but a key press counts; with
  // VoiceOver off a key press does not, and a click does either way.
  w.voice_over = true;
  w.deliver_action(*here, {.synthetic = true});
  EXPECT_TRUE(nothing_sent());
  w.deliver_action(*here, {.type = appkit::EventType::KeyDown});  // VoiceOver counts
  EXPECT_TRUE(as<ipc::cmd::PresenceHere>(next()));
  w.voice_over = false;
  w.deliver_action(*here, {.type = appkit::EventType::KeyDown});
  EXPECT_TRUE(nothing_sent());
  ASSERT_TRUE(w.click(*here));
  EXPECT_TRUE(as<ipc::cmd::PresenceHere>(next()));
}

// ---------------------------------------------------------------------------
// Pairing and renaming.

TEST_F(Ui, ThePairingPageOpensOnceAndArmingGoesThroughTheWarningPage) {
  start();
  next();
  auto s = armed_snapshot();
  s.power = ipc::PowerView::Unpaired;
  std::string url = "https://assist.kivo.example/assist-device/pair?id=abc";
  s.pair = ipc::stage::Waiting{url};
  show(s);
  s.keep_awake = true;
  show(s);
  // Showing the Waiting stage again, with a changed snapshot or another URL, opens nothing more:
  // only the first URL is opened.
  auto other = s;
  other.pair = ipc::stage::Waiting{"https://elsewhere.example/assist-device/x"};
  show(other);
  EXPECT_EQ(appkit::world().opened_urls, std::vector<std::string>{url});

  s.pair = ipc::stage::Review{"ada@example.org", "0123456789abcdef0123456789abcdef", "Ada's Mac"};
  show(s);
  auto& w = appkit::world();
  // The review stage takes the keyboard: its panel becomes key, unlike the ask panel.
  EXPECT_EQ(w.key_window(), window(kPairSlot)->panel.get());
  ASSERT_TRUE(w.click(*control(choice_tag(kPairSlot, 1))));  // "Arm this computer"
  ASSERT_TRUE(w.click(*control(button_tag(kPairSlot, 1))));  // Pair
  // Pair with arming chosen moves to the warning page and sends nothing; only the warning page's
  // own button sends Arm.
  EXPECT_TRUE(handler->shown->reviewing);
  EXPECT_EQ(window(kPairSlot)->view.id, "pair:warning");
  EXPECT_TRUE(nothing_sent());
  ASSERT_TRUE(w.click(*control(button_tag(kPairSlot, 1))));  // Arm this computer
  EXPECT_TRUE(as<ipc::cmd::Arm>(next()));

  // Help only needs no warning.
  handler->shown->reviewing = false;
  show(s);
  s.keep_awake = false;
  show(s);
  ASSERT_TRUE(w.click(*control(button_tag(kPairSlot, 1))));
  EXPECT_TRUE(as<ipc::cmd::CommitHelpOnly>(next()));
}

TEST_F(Ui, ARenameLongerThanAnyAcceptableNameIsNotSent) {
  start();
  next();
  auto s = with_supporter(armed_snapshot());
  show(s);
  // People who can ask > Dana > Rename...
  std::shared_ptr<appkit::MenuItem> rename;
  // Looks for the status-menu item whose submenu's first entry has a submenu of its own: the
  // people list, whose first person's submenu starts with Rename.
  for (auto& i : appkit::world().status_items.at(0)->menu->items) {
    if (i->submenu && !i->submenu->items.empty() && i->submenu->items[0]->submenu)
      rename = i->submenu->items[0]->submenu->items[0];
  }
  ASSERT_TRUE(rename);
  ASSERT_TRUE(appkit::world().choose(*rename));
  auto* win = window(kRenameSlot);
  ASSERT_TRUE(win && win->parts.text_field);
  EXPECT_EQ(win->parts.text_field->string_value, "Dana");
  // The rename panel opens key with the field as first responder, so typing goes straight into it.
  EXPECT_EQ(appkit::world().key_window()->first_responder(), win->parts.text_field.get());

  auto& w = appkit::world();
  std::string longest;
  for (int i = 0; i < 40; ++i) longest += "\xD7\x90";  // 40 Hebrew letters, 80 bytes
  // One letter more than the longest name that is sent: Return sends nothing and the window stays
  // open.
  ASSERT_TRUE(w.type_text(*win->parts.text_field, longest + "\xD7\x90"));
  ASSERT_TRUE(w.press_return());
  EXPECT_TRUE(nothing_sent());
  ASSERT_TRUE(window(kRenameSlot));

  // The 40-letter name is sent with the supporter's uid, and the window closes.
  ASSERT_TRUE(w.type_text(*window(kRenameSlot)->parts.text_field, longest));
  ASSERT_TRUE(w.press_return());
  auto sent = as<ipc::cmd::Rename>(next());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->uid, "u-dana");
  EXPECT_EQ(sent->name, longest);
  EXPECT_FALSE(window(kRenameSlot));
}

// ---------------------------------------------------------------------------
// The banner.

TEST_F(Ui, BannerShownFollowsEachChangedSnapshotWithAVisibleBanner) {
  start();
  next();
  auto s = with_own_session(armed_snapshot());
  show(s);
  EXPECT_TRUE(as<ipc::cmd::BannerShown>(next()));
  auto panel = handler->shown->banner_panel;
  ASSERT_TRUE(panel && panel->is_visible());
  // Centred, 10 points below the top of the visible frame.
  appkit::Rect f = panel->frame();
  // 875 is the top of the visible frame of the fixture's screen; the panel's top sits 10 points
  // under it.
  EXPECT_EQ(f.max_y(), 875 - 10);
  // The centred origin is clamped into [0, 1440 - width]; for a panel 400 wide that gives (1440 -
  // 400) / 2 = 520.
  EXPECT_DOUBLE_EQ(f.min_x(), std::max(std::min((1440 - f.size.width) / 2, 1440 - f.size.width), 0.0));
  show(s);
  // An unchanged snapshot sends no second BannerShown; changing keep_awake does, though the banner
  // looks the same.
  EXPECT_TRUE(nothing_sent());
  s.keep_awake = true;
  show(s);
  EXPECT_TRUE(as<ipc::cmd::BannerShown>(next()));
  show(armed_snapshot());
  // Without a session the banner hides, and hiding is not reported.
  EXPECT_FALSE(panel->is_visible());
  EXPECT_TRUE(nothing_sent());
}

// A window system that puts windows on screen later than asked (a window
// manager that maps them after a while): the recorded world, with windows
// seen only once the test lets them be.
class LateWindows final : public appkit::Backend {
 public:
  // seen stands for the window manager having mapped the panels; until it is set, panel_on_screen
  // answers false for every panel.
  bool seen = false;
  // Every other call goes to the recorded backend, so only on-screen visibility differs from the
  // usual world.
  appkit::Backend& r = appkit::recorded_backend();
  std::vector<std::shared_ptr<appkit::Screen>> screens() override { return r.screens(); }
  void panel_changed(appkit::Panel& p) override { r.panel_changed(p); }
  void panel_ordered_in(appkit::Panel& p) override { r.panel_ordered_in(p); }
  void panel_ordered_out(appkit::Panel& p) override { r.panel_ordered_out(p); }
  bool panel_on_screen(const appkit::Panel& p) override { return seen && r.panel_on_screen(p); }
  void turn_over() override { r.turn_over(); }
  void run(const bool& stopped) override { r.run(stopped); }
  bool open_url(std::string_view url) override { return r.open_url(url); }
  bool put_text(std::string_view text) override { return r.put_text(text); }
  std::vector<std::string> preferred_languages() override { return r.preferred_languages(); }
  std::optional<std::map<std::string, bool>> session_dictionary() override { return r.session_dictionary(); }
  bool main_display_asleep() override { return r.main_display_asleep(); }
  bool voice_over() override { return r.voice_over(); }
  appkit::Point mouse_location() override { return r.mouse_location(); }
  bool has_distributed_center() override { return r.has_distributed_center(); }
};

TEST_F(Ui, BannerShownWaitsUntilAPersonCouldSeeTheBanner) {
  // Runs once with the movable own-session pill and once with the fixed attended one; both must
  // wait until the panel is on screen.
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    LateWindows late;
    // The world uses late for this pass; the handler is reset and the backend set back to null at
    // the end of each pass, before late goes out of scope.
    appkit::install_backend(&late);
    start();
    next();
    auto s = fixed ? with_attended_session(armed_snapshot()) : with_own_session(armed_snapshot());
    show(s);
    appkit::world().fire_timers();
    EXPECT_TRUE(nothing_sent());
    late.seen = true;
    appkit::world().fire_timers();
    EXPECT_TRUE(as<ipc::cmd::BannerShown>(next()));
    // Once: the next steps send nothing more.
    appkit::world().fire_timers();
    EXPECT_TRUE(nothing_sent());
    handler.reset();
    appkit::install_backend(nullptr);
  }
}

// An ask window put up late: "ask_shown" waits until a person could see
// it, and its arming (and the guard of Allow) counts from then.
TEST_F(Ui, AskShownWaitsUntilAPersonCouldSeeTheAskAndItsArmingCountsFromThen) {
  LateWindows late;
  appkit::install_backend(&late);
  start();
  next();
  auto ask = with_ask(armed_snapshot(), ipc::AskStage::Ask);
  show(ask);
  auto& w = appkit::world();
  // Five seconds pass with the panel unseen; since arming counts from being seen, Allow must still
  // be disabled after them.
  time.advance(5'000);
  w.fire_timers();
  ask.keep_awake = true;  // rebuilt under the same id before it is seen
  show(ask);
  EXPECT_TRUE(nothing_sent());
  auto* allow = control(button_tag(kAskSlot, 1));
  ASSERT_TRUE(allow);
  EXPECT_FALSE(allow->enabled);
  w.deliver_action(*allow, {});
  EXPECT_TRUE(nothing_sent());

  // Once the panel is on screen the next timer step announces the ask, and the 2,000 ms arming
  // delay starts there.
  late.seen = true;
  w.fire_timers();
  auto shown = as<ipc::cmd::AskShown>(next());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->connection_id, ask.attended.ask->connection_id);
  w.fire_timers();
  EXPECT_TRUE(nothing_sent());  // once
  time.advance(1'999);
  w.fire_timers();
  EXPECT_FALSE(allow->enabled);
  w.deliver_action(*allow, {});
  EXPECT_TRUE(nothing_sent());
  time.advance(1);
  w.fire_timers();
  EXPECT_TRUE(allow->enabled);
  ASSERT_TRUE(w.click(*allow));
  EXPECT_TRUE(as<ipc::cmd::AskAnswer>(next()));
  handler.reset();
  appkit::install_backend(nullptr);
}

// No screen: nothing can be seen, so neither the banner nor an ask is ever
// reported shown.
TEST_F(Ui, NothingIsReportedShownWithoutAScreenToShowItOn) {
  // With no screens no panel can be on screen, so neither BannerShown nor AskShown is sent even
  // after 5 s of timer steps.
  appkit::world().screens.clear();
  start();
  next();
  show(with_own_session(armed_snapshot()));
  show(with_ask(with_attended_session(armed_snapshot()), ipc::AskStage::Ask));
  time.advance(5'000);
  appkit::world().fire_timers();
  EXPECT_TRUE(nothing_sent());
}

TEST_F(Ui, TheAttendedBannerHasOnePillPerScreen) {
  auto& w = appkit::world();
  // A screen left of the standard one at x -1440 and a 1920 by 1080 screen at x 1440 make three
  // screens, so three pills.
  w.add_standard_screen("Left", -1440);
  w.add_screen(appkit::make_rect(1440, 0, 1920, 1080), appkit::make_rect(1440, 0, 1920, 1055), "Studio");
  start();
  next();
  show(with_attended_session(armed_snapshot()));
  EXPECT_TRUE(as<ipc::cmd::BannerShown>(next()));
  auto& panels = handler->shown->screen_panels;
  ASSERT_EQ(panels.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = w.screens[i]->visible_frame;
    // Each pill's top is 10 points below its own screen's visible top; for the added screen that
    // is 1055 - 10 = 1045.
    EXPECT_EQ(panels[i]->frame().max_y(), v.max_y() - 10);
    EXPECT_EQ(panels[i]->screen(), w.screens[i]);
  }
  auto first = panels[0];
  w.remove_screen("Studio");
  // A timer step notices the removed screen and drops its pill; the remaining pills are kept, not
  // rebuilt.
  w.fire_timers();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0], first);
  // The fixed pill does not move.
  auto* pill = dynamic_cast<ui_appkit::BannerPill*>(panels[0]->content_view());
  ASSERT_TRUE(pill);
  auto before = panels[0]->frame();
  // Dragging the fixed pill leaves its panel's frame unchanged.
  w.drag(*pill, {before.min_x() + 5, before.min_y() + 5}, {before.min_x() + 200, before.min_y() - 300});
  EXPECT_EQ(panels[0]->frame(), before);
  // The end button ends the session.
  ASSERT_TRUE(w.click(*pill->subviews().at(0)));
  EXPECT_TRUE(as<ipc::cmd::EndSession>(next()));
}

TEST_F(Ui, TheMovablePillIsDraggedWithinAScreenAndItsPlaceKept) {
  auto& w = appkit::world();
  w.add_screen(appkit::make_rect(1440, 0, 1920, 1080), appkit::make_rect(1440, 0, 1920, 1055), "Studio");
  start();
  next();
  show(with_own_session(armed_snapshot()));
  ASSERT_TRUE(as<ipc::cmd::BannerShown>(next()));
  auto panel = handler->shown->banner_panel;
  auto* pill = dynamic_cast<ui_appkit::BannerPill*>(panel->content_view());
  ASSERT_TRUE(pill);
  auto f = panel->frame();
  // Far past the bottom right of the second screen: it stops at the edge.
  w.drag(*pill, {f.min_x() + 20, f.min_y() + 10}, {3000, 5});
  auto g = panel->frame();
  EXPECT_EQ(g.max_x(), 1440 + 1920);
  EXPECT_EQ(g.min_y(), 0);
  EXPECT_FALSE(panel->has_shadow);
  // The place is saved in the state directory as the screen's name with x and y of 1 for this
  // right-most, bottom-most place.
  auto dir = store::StateDir::open(state_dir());
  ASSERT_TRUE(dir.ok());
  auto place = dir->load_banner_place();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->screen, "Studio");
  EXPECT_DOUBLE_EQ(place->x, 1);
  EXPECT_DOUBLE_EQ(place->y, 1);

  // A new session finds it there again.
  show(armed_snapshot());
  panel->set_frame_origin({0, 0});
  show(with_own_session(armed_snapshot()));
  ASSERT_TRUE(as<ipc::cmd::BannerShown>(next()));
  EXPECT_EQ(panel->frame(), g);
}

TEST_F(Ui, ALongNameIsShortenedToFitTheNarrowestScreen) {
  auto& w = appkit::world();
  w.screens.clear();
  // On a single 400-point screen the pill may be at most 400 - 16 = 384 wide, so the long name is
  // cut with an ellipsis while the accessibility label keeps the whole text.
  w.add_screen(appkit::make_rect(0, 0, 400, 300), appkit::make_rect(0, 0, 400, 280), "Small");
  uiview::BannerView banner;
  banner.name = "Bartholomew Featherstonehaugh-Montgomery of Westminster";
  banner.text = banner.name + " is controlling this Mac";
  banner.end_label = "End session";
  auto pill = ui_appkit::banner_content(banner, nullptr, std::nullopt);
  EXPECT_LE(pill->width, 400 - 16);
  EXPECT_NE(pill->banner->text, banner.text);
  EXPECT_NE(pill->banner->text.find("\u2026"), std::string::npos);
  EXPECT_EQ(pill->accessibility_label, banner.text);
  EXPECT_EQ(pill->frame().size.width, pill->width);
  // The end button starts 38 points after the text and sits 4 points up, 26 high.
  EXPECT_EQ(pill->end_x, pill->text_width + 38);
  auto* end = pill->subviews().at(0).get();
  EXPECT_EQ(end->frame(), appkit::make_rect(pill->end_x, 4, pill->end_width, 26));
}

// ---------------------------------------------------------------------------
// Layouts.

uiview::ButtonView button(std::string label, std::uint8_t guard = uiview::ButtonView::kOrdinary) {
  // Each button goes Back; only its label and guard differ, kOrdinary unless given.
  uiview::ButtonView b;
  b.label = std::move(label);
  b.act = uiview::Act::Back{};
  b.guard = guard;
  return b;
}

// ---------------------------------------------------------------------------
// Opening the settings for a permission.

// On X11 nothing grants either permission per program: one line says so
// for each, and no page or link is opened.
TEST(Settings, SayInOneLineThatThereIsNothingToGrantAndOpenNothing) {
  // Reset by hand, since this plain TEST has no fixture to give a fresh world.
  appkit::world().reset();
  struct Case {
    ipc::Permission permission;
    std::string line;
  } cases[] = {
      {ipc::Permission::ScreenRecording,
       "[assist] settings: nothing to grant on X11: every program on the display may see the screen\n"},
      {ipc::Permission::Accessibility,
       "[assist] settings: nothing to grant on X11: every program on the display may use the mouse and keyboard\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // show_settings writes one stderr line per permission and must open no URL.
    ui_appkit::show_settings(c.permission);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  EXPECT_TRUE(appkit::world().opened_urls.empty());
}

double fitted(const std::string& title) {
  // The width a first-click button takes for the title after size_to_fit, from which the expected
  // button widths below are derived.
  auto b = ui_appkit::first_click_button(title, 0, nullptr, false);
  b->size_to_fit();
  return b->frame().size.width;
}

TEST(Layout, TheStandardLayoutStacksRowsAndRightAlignsButtons) {
  appkit::world().reset();
  // The same layout runs left to right and in Hebrew; in Hebrew the button order is mirrored and
  // the title starts with U+200F.
  for (bool hebrew : {false, true}) {
    uiview::WindowView v;
    v.title = "Rename";
    v.hebrew = hebrew;
    v.paras = {{"A paragraph long enough to wrap onto a second line at the width of the window text.", 0}};
    v.text_field = "Dana";
    v.buttons = {button("Cancel", uiview::ButtonView::kSafe), button("Save these changes")};
    auto c = ui_appkit::window_content(v, 4, nullptr);
    double title_h = appkit::line_height(appkit::Font::bold_system(16));
    // 472 = 520 - 2 * 24 is the text width; the paragraph is chosen to wrap to exactly two
    // 13-point lines.
    auto para = ui_appkit::words_label(472, v.paras[0].text, 0, hebrew);
    EXPECT_EQ(para.height, 2 * appkit::line_height(appkit::Font::system(13)));
    // Height: 24 top margin, the title, the paragraph plus 10, the 24-high field plus 12, the
    // 32-high buttons row plus 20, and the 24 bottom margin less 4.
    double H = 24 + title_h + (para.height + 10) + (24 + 12) + (32 + 20) + 24 - 4;
    EXPECT_EQ(c.view->frame().size, (appkit::Size{520, H}));
    auto& sub = c.view->subviews();
    ASSERT_EQ(sub.size(), 5u);
    EXPECT_EQ(sub[0]->frame(), appkit::make_rect(24, H - 24 - title_h, 472, title_h));
    EXPECT_EQ(sub[2]->frame(), appkit::make_rect(24, H - 24 - title_h - para.height - 10 - 36, 472, 24));
    // Each button is its fitted width plus 16, at least 96; a 60-point fit gives max(76, 96) = 96.
    double w0 = std::max(fitted("Cancel") + 16, 96.0), w1 = std::max(fitted("Save these changes") + 16, 96.0);
    auto cancel = std::dynamic_pointer_cast<appkit::Button>(sub[hebrew ? 4 : 3]);
    auto save = std::dynamic_pointer_cast<appkit::Button>(sub[hebrew ? 3 : 4]);
    ASSERT_TRUE(cancel && save);
    EXPECT_EQ(cancel->title, "Cancel");
    EXPECT_EQ(cancel->frame().min_y(), 24 - 4);
    if (hebrew) {
      EXPECT_EQ(save->frame().min_x(), 24);
      EXPECT_EQ(cancel->frame().min_x(), 24 + w1 + 8);
    } else {
      // Left to right, the pair ends at 496 with an 8-point gap; in Hebrew it starts at 24 with
      // Save first.
      EXPECT_EQ(cancel->frame().min_x(), 496 - (w0 + w1 + 8));
      EXPECT_EQ(save->frame().max_x(), 496);
    }
    // With a text field, Return saves (the first Save button), Escape cancels.
    EXPECT_EQ(c.parts.cancel, cancel);
    EXPECT_EQ(c.parts.text_field, sub[2]);
    auto title = std::dynamic_pointer_cast<appkit::TextField>(sub[0]);
    EXPECT_EQ(title->string_value.starts_with("\u200F"), hebrew);
  }
}

// The buttons' row is there even without buttons: the margins, the title's
// one line and that row (116 points for a title 20 points high).
TEST(Layout, ATitleOnlyWindowIsItsTitleAndTheButtonsRowHigh) {
  appkit::world().reset();
  uiview::WindowView v;
  v.title = "Short";
  auto c = ui_appkit::window_content(v, 0, nullptr);
  double title_h = appkit::line_height(appkit::Font::bold_system(16));
  EXPECT_EQ(c.view->frame().size.height, 24 + title_h + 32 + 20 + 24 - 4);
}

TEST(Layout, TheAskLayoutSharesOneRowAmongItsButtons) {
  appkit::world().reset();
  uiview::WindowView v;
  v.title = "Dana wants to help on this Mac";
  v.face = "DL";
  v.kind = 1;
  v.paras = {{"Only allow someone you asked for help.", 0}};
  v.buttons = {button("A", 0), button("B"), button("C"), button("D", 2)};
  auto c = ui_appkit::window_content(v, 1, nullptr);
  double t = ui_appkit::centred_label(336, v.title, appkit::Font::system(17, appkit::Weight::Medium),
                                      appkit::Color::label(), false)
                 .height;
  double p = ui_appkit::centred_label(336, v.paras[0].text, appkit::Font::system(14), appkit::Color::label(), false)
                 .height;
  // Ask height: 24 margin, the 56-point face, a 14 gap, the centred title, the paragraph plus 6,
  // 18, the 36-high buttons row and a 24 margin.
  double H = 24 + 56 + 14 + t + (p + 6) + 18 + 36 + 24;
  EXPECT_EQ(c.view->frame().size, (appkit::Size{384, H}));
  auto& sub = c.view->subviews();
  EXPECT_EQ(sub[0]->frame(), appkit::make_rect(164, H - 80, 56, 56));
  double y = H - 80 - (t + 14) - (p + 6);
  for (int i = 0; i < 4; ++i) {
    // Four buttons share 336 points, each 76.5 wide with a 10-point gap: 4 * 76.5 + 3 * 10 = 336,
    // so the last ends at 24 + 336 = 360.
    EXPECT_EQ(sub[3 + static_cast<std::size_t>(i)]->frame(), appkit::make_rect(24 + i * 86.5, y - 54, 76.5, 36));
  }
  EXPECT_EQ(sub[6]->frame().max_x(), 360);
  // Only the fourth button, the one given guard 2, is listed as waiting.
  ASSERT_EQ(c.parts.waiting.size(), 1u);
  EXPECT_EQ(c.parts.waiting[0]->tag, button_tag(1, 3));
  // In the ask layout the cancel part answers to Return.
  EXPECT_EQ(c.parts.cancel->key_equivalent, "\r");
}

TEST(Layout, AWarningLineCarriesTheLinkBeside_ItInTheAskLayout) {
  appkit::world().reset();
  uiview::WindowView v;
  v.title = "How can Dana help?";
  v.face = "DL";
  v.kind = 1;
  uiview::ChoiceView control{"Allow control", "Not available yet", "Kivo needs permissions", false, false, 2};
  uiview::ChoiceView view_only{"View only", "See your screen", std::nullopt, true, true, 3};
  v.choices = {control, view_only};
  uiview::ButtonView link = button("Fix permissions");
  v.link = link;
  v.buttons = {button("Back", 0), button("Start", 2)};
  auto c = ui_appkit::window_content(v, 1, nullptr);
  double t = ui_appkit::centred_label(336, v.title, appkit::Font::system(17, appkit::Weight::Medium),
                                      appkit::Color::label(), false)
                 .height;
  // The choices' block is two 64-point cards with 8 between them and a 28-point line; the link
  // shares that line instead of adding a row.
  double H = 24 + 56 + 14 + t + (2 * 64 + 8 + 28) + 18 + 36 + 24;  // no extra link row
  EXPECT_EQ(c.view->frame().size.height, H);
  // L is the link text's width at 13 points medium, rounded up, plus 16.
  double L = std::ceil(appkit::size_with_attributes("Fix permissions", appkit::Font::system(13, appkit::Weight::Medium))
                           .width) +
             16;
  double y = H - 80 - (t + 14) - 72;
  auto& sub = c.view->subviews();
  EXPECT_EQ(sub[2]->frame(), appkit::make_rect(24, y, 336, 56));  // the first card
  y -= 28;
  auto* linkb = appkit::world().find_control(0);  // not in a window
  (void)linkb;
  // The link is right-aligned to 354, and the warning beside it loses the part of the link's width
  // beyond 16.
  EXPECT_EQ(sub[4]->frame(), appkit::make_rect(354 - L, y, L, 22));
  EXPECT_EQ(sub[3]->frame().size.width, 296 - std::max(L - 16, 0.0));
  EXPECT_EQ(sub[5]->frame(), appkit::make_rect(24, y - 64, 336, 56));  // the second card
}

TEST(Layout, PanelsOfTheSlotsCarryTheirKindsOfBehaviour) {
  appkit::world().reset();
  auto ask = ui_appkit::KiPanel::make(false, true, true);
  EXPECT_EQ(ask->style_mask(), appkit::kStyleTitled | appkit::kStyleNonactivatingPanel | appkit::kStyleFullSizeContentView);
  EXPECT_EQ(ask->level, 25);
  EXPECT_EQ(ask->collection_behavior, 257u);
  EXPECT_FALSE(ask->can_become_key_window());
  EXPECT_TRUE(ask->close_button_hidden);
  auto pair = ui_appkit::KiPanel::make(true, false, false);
  EXPECT_EQ(pair->style_mask(), appkit::kStyleTitled);
  EXPECT_TRUE(pair->can_become_key_window());
  EXPECT_FALSE(pair->can_become_main_window());
  EXPECT_EQ(pair->title, "Kivo");
  auto banner = ui_appkit::banner_panel();
  EXPECT_EQ(banner->style_mask(), 128u);
  EXPECT_EQ(banner->collection_behavior, 337u);
  EXPECT_FALSE(banner->movable);
  EXPECT_FALSE(banner->has_shadow);
}

}  // namespace
