// The interface's screen watch fed by the person's session: the login
// manager (a stand-in on a private system bus) and a private X display drive
// the recorded world's notification centers through desktop_session's watch,
// as the interface's back-end does, and the controller reports the combined
// lock state to the verifier.
#include "ui/ui_support.hpp"

#include "desktop/desktop_session.hpp"
#include "main_context.hpp"
#include "system_bus.hpp"
#include "xvfb.hpp"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>

namespace {

using namespace kivo_assist;
using namespace kivo_assist::testing;

class ScreenWatch : public UiFixture {
 protected:
  // Starts the watch, reads the first flags and starts the controller.
  void start_watched() {
    auto started = desktop_session::watch([this](std::string_view center, std::string_view name) {
      ++notes;
      if (center == "distributed") {
        appkit::world().post_distributed(name);
      } else {
        appkit::world().post_workspace(name);
      }
    });
    ASSERT_TRUE(started.ok()) << started.error().text;
    watch = std::move(*started);
    auto flags = desktop_session::session_flags();
    appkit::world().session = flags.ok() ? std::optional(*flags) : std::nullopt;
    appkit::world().display_asleep = desktop_session::displays_asleep();
    start();
  }

  // The "screen_locked" value sent once the watch has told `n` changes in
  // all; none when nothing came.
  std::optional<bool> locked_after(int n) {
    if (!pump_until([&] { return notes >= n; })) return std::nullopt;
    auto c = next();
    if (!c || !std::holds_alternative<ipc::cmd::ScreenLocked>(*c)) return std::nullopt;
    return std::get<ipc::cmd::ScreenLocked>(*c).locked;
  }
  // Nothing is sent once the watch has told `n` changes.
  bool quiet_after(int n) { return pump_until([&] { return notes >= n; }) && nothing_sent(); }

  void force_saver(bool on) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XForceScreenSaver(d, on ? ScreenSaverActive : ScreenSaverReset);
    XCloseDisplay(d);
  }

  std::unique_ptr<Xvfb> x;
  std::unique_ptr<SystemBus> bus;
  int notes = 0;
  std::unique_ptr<desktop_session::Watch> watch;
};

TEST_F(ScreenWatch, LockingTheSessionIsReportedAndTheScreenSaverCountsAsLocked) {
  x = Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  bus = SystemBus::start();
  ASSERT_TRUE(bus) << "no private system bus";
  start_watched();
  EXPECT_EQ(locked_after(0), false);

  // What the agent's "lock" does: the login manager locks the session.
  ASSERT_TRUE(desktop_session::lock_session().ok());
  EXPECT_EQ(locked_after(1), true);
  ASSERT_EQ(bus->command("locked 0"), "ok");
  EXPECT_EQ(locked_after(2), false);

  force_saver(true);
  EXPECT_EQ(locked_after(3), true);
  ASSERT_EQ(bus->command("locked 1"), "ok");
  EXPECT_TRUE(quiet_after(4));  // already counted as locked
  ASSERT_EQ(bus->command("locked 0"), "ok");
  EXPECT_TRUE(quiet_after(5));  // the screen saver still runs
  force_saver(false);
  EXPECT_EQ(locked_after(6), false);

  ASSERT_EQ(bus->command("active 0"), "ok");
  EXPECT_EQ(locked_after(7), true);
  EXPECT_EQ(handler->screen_mask, ui_appkit::kAwayBit);
}

TEST_F(ScreenWatch, WithoutALoginSessionTheInterfaceStartsAndStaysLocked) {
  x = Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  bus = SystemBus::start({.session = false});
  ASSERT_TRUE(bus) << "no private system bus";
  start_watched();
  EXPECT_EQ(locked_after(0), true);
  force_saver(true);
  force_saver(false);
  EXPECT_TRUE(quiet_after(2));
}

}  // namespace
