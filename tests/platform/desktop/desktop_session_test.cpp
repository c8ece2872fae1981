// The person's session as the login manager (a stand-in on a private system
// bus) and a private X display tell it: the first flags, the watch's
// notifications, the lock request, and the preferred languages.
#include <gtest/gtest.h>

#include "desktop/desktop_session.hpp"

// After the test framework: Xlib's macros clash with its names.
#include <X11/Xlib.h>

#include <utility>

#include "main_context.hpp"
#include "system_bus.hpp"
#include "xvfb.hpp"

namespace kivo_assist {
namespace {

using testing::NoSystemBus;
using testing::pump_for;
using testing::pump_until;
using testing::ScopedEnv;
using testing::SystemBus;
using Note = std::pair<std::string, std::string>;
using Notes = std::vector<Note>;

struct Recorder {
  Notes notes;
  desktop_session::Notify notify() {
    return [this](std::string_view center, std::string_view name) { notes.emplace_back(center, name); };
  }
  bool wait_for(std::size_t n) {
    return pump_until([&] { return notes.size() >= n; });
  }
};

const Note kLocked{"distributed", "com.apple.screenIsLocked"};
const Note kUnlocked{"distributed", "com.apple.screenIsUnlocked"};
const Note kResign{"workspace", "NSWorkspaceSessionDidResignActiveNotification"};
const Note kBecome{"workspace", "NSWorkspaceSessionDidBecomeActiveNotification"};
const Note kSaverOn{"distributed", "com.apple.screensaver.didstart"};
const Note kSaverOff{"distributed", "com.apple.screensaver.didstop"};

std::string error_of(const Result<std::map<std::string, bool>>& r) { return r.ok() ? "" : r.error().text; }

TEST(DesktopSession, FirstFlagsComeFromTheLoginSessionOfThisProcess) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  struct Case {
    const char* name;
    SystemBus::Options options;
    std::optional<std::string> session_id;  // XDG_SESSION_ID
    bool locked, on_console;
  } cases[] = {
      {"unlocked on the console", {}, std::nullopt, false, true},
      {"locked", {.locked = true}, std::nullopt, true, true},
      {"another session is active", {.active = false}, std::nullopt, false, false},
      {"started outside the session: the user's display session", {.display_only = true}, std::nullopt, false,
       true},
      {"started outside the session: the one the environment names", {.by_id_only = true}, "c1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv session_id("XDG_SESSION_ID", c.session_id);
    auto bus = SystemBus::start(c.options);
    ASSERT_TRUE(bus) << "no private system bus";
    auto flags = desktop_session::session_flags();
    ASSERT_TRUE(flags.ok()) << flags.error().text;
    EXPECT_EQ(*flags, (std::map<std::string, bool>{{"CGSSessionScreenIsLocked", c.locked},
                                                   {"kCGSSessionOnConsoleKey", c.on_console}}));
  }
  // Named by nothing at all: no session.
  ScopedEnv no_id("XDG_SESSION_ID", std::nullopt);
  auto hidden = SystemBus::start({.by_id_only = true});
  ASSERT_TRUE(hidden) << "no private system bus";
  EXPECT_FALSE(desktop_session::session_flags().ok());
}

TEST(DesktopSession, WithoutABusOrASessionNothingIsReportedUnlocked) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  Recorder r;
  {
    NoSystemBus none;
    auto flags = desktop_session::session_flags();
    EXPECT_EQ(error_of(flags).rfind("no system bus: ", 0), 0u) << error_of(flags);
    auto watch = desktop_session::watch(r.notify());
    ASSERT_FALSE(watch.ok());
    EXPECT_EQ(watch.error().text.rfind("no system bus: ", 0), 0u) << watch.error().text;
    auto lock = desktop_session::lock_session();
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().text.rfind("no system bus: ", 0), 0u) << lock.error().text;
  }
  auto bus = SystemBus::start({.session = false});
  ASSERT_TRUE(bus) << "no private system bus";
  auto flags = desktop_session::session_flags();
  EXPECT_EQ(error_of(flags),
            "no login session for this process: PID " + std::to_string(getpid()) +
                " does not belong to any known session");
  auto watch = desktop_session::watch(r.notify());
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().text, error_of(flags));
  EXPECT_TRUE(r.notes.empty());
}

// A session on a private bus, followed by a watch, with no display.
class DesktopSessionWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = SystemBus::start();
    ASSERT_TRUE(bus) << "no private system bus";
    auto started = desktop_session::watch(r.notify());
    ASSERT_TRUE(started.ok()) << started.error().text;
    watch = std::move(*started);
  }

  ScopedEnv no_display{"DISPLAY", std::nullopt};
  std::unique_ptr<SystemBus> bus;
  Recorder r;
  std::unique_ptr<desktop_session::Watch> watch;
};

TEST_F(DesktopSessionWatch, EachChangeIsToldOnceAndALostBusAsLocked) {

  struct Step {
    const char* command;
    Notes expected;  // all notes so far
  } steps[] = {
      {"locked 1", {kLocked}},
      {"locked 1", {kLocked}},  // no change, no note
      {"locked 0", {kLocked, kUnlocked}},
      {"active 0", {kLocked, kUnlocked, kResign}},
      {"active 0", {kLocked, kUnlocked, kResign}},
      {"active 1", {kLocked, kUnlocked, kResign, kBecome}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_EQ(bus->command(s.command), "ok");
    r.wait_for(s.expected.size());
    pump_for(150);  // nothing more comes
    EXPECT_EQ(r.notes, s.expected);
  }

  // The bus goes away: the lock state can no longer be told.
  bus.reset();
  ASSERT_TRUE(r.wait_for(5));
  EXPECT_EQ(r.notes.back(), kLocked);
}

// Under Xvfb: the screen saver forced on and off through X; Xvfb has no
// DPMS, so the displays never count as asleep there.
TEST(DesktopSession, TheScreenSaverIsFollowedThroughX) {
  EXPECT_FALSE(desktop_session::displays_asleep()) << "no display at all";
  auto x = testing::Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  EXPECT_FALSE(desktop_session::displays_asleep());
  // The X parts run alone when there is no login manager to ask.
  NoSystemBus none;
  Recorder r;
  auto watch = desktop_session::watch(r.notify());
  ASSERT_TRUE(watch.ok()) << watch.error().text;

  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  XForceScreenSaver(d, ScreenSaverActive);
  XSync(d, False);
  ASSERT_TRUE(r.wait_for(1));
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  ASSERT_TRUE(r.wait_for(2));
  pump_for(1500);  // a DPMS reading would have come by now
  EXPECT_EQ(r.notes, (Notes{kSaverOn, kSaverOff}));

  // A screen saver that runs already when following starts is told at once.
  XForceScreenSaver(d, ScreenSaverActive);
  XSync(d, False);
  Recorder late;
  auto second = desktop_session::watch(late.notify());
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(late.wait_for(1));
  EXPECT_EQ(late.notes, (Notes{kSaverOn}));
  XCloseDisplay(d);

  // The display goes away: the watches tell nothing more, and this process
  // goes on.
  ASSERT_TRUE(r.wait_for(3));  // the first watch saw it start too
  x.reset();
  pump_for(300);
  EXPECT_EQ(r.notes, (Notes{kSaverOn, kSaverOff, kSaverOn}));
  EXPECT_EQ(late.notes, (Notes{kSaverOn}));
}

TEST_F(DesktopSessionWatch, LockingAsksTheLoginManagerForThisSession) {
  auto locked = desktop_session::lock_session();
  ASSERT_TRUE(locked.ok()) << locked.error().text;
  EXPECT_EQ(bus->command("lock-calls"), "ok c1");
  ASSERT_TRUE(r.wait_for(1));
  EXPECT_EQ(r.notes, (Notes{kLocked}));
  EXPECT_TRUE(desktop_session::session_flags()->at("CGSSessionScreenIsLocked"));

  ASSERT_EQ(bus->command("refuse-lock"), "ok");
  auto refused = desktop_session::lock_session();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the login manager did not lock the session: Access denied");

  auto none = SystemBus::start({.session = false});
  ASSERT_TRUE(none) << "no private system bus";
  auto nobody = desktop_session::lock_session();
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().text.rfind("no login session for this process: ", 0), 0u) << nobody.error().text;
}

TEST(DesktopSession, PreferredLanguagesFollowTheLocaleVariablesInOrder) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "he_IL.UTF-8", {"he-IL"}},
      {"fr_CA:fr:en", "de_DE.UTF-8", nullptr, "he_IL.UTF-8", {"fr-CA", "fr", "en"}},
      {"", "de_DE.UTF-8@euro", "fr_FR", "he_IL", {"de-DE"}},
      {nullptr, "", "pt_BR.utf8", "he_IL", {"pt-BR"}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {"en"}},
      {nullptr, nullptr, nullptr, "POSIX", {"en"}},
      {nullptr, nullptr, nullptr, nullptr, {"en"}},
      {"::", nullptr, nullptr, "he_IL.UTF-8", {"he-IL"}},  // no entry in the list
      {"he:C:he", nullptr, nullptr, nullptr, {"he", "en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.lang ? c.lang : "-"));
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv language("LANGUAGE", opt(c.language));
    ScopedEnv all("LC_ALL", opt(c.lc_all));
    ScopedEnv messages("LC_MESSAGES", opt(c.lc_messages));
    ScopedEnv lang("LANG", opt(c.lang));
    EXPECT_EQ(desktop_session::preferred_languages(), c.expected);
  }
}

}  // namespace
}  // namespace kivo_assist
