// The interface's screens. Its screen watch fed by the person's session:
// the login manager (a stand-in on a private system bus) and a private X
// display drive the recorded world's notification centers through
// desktop_session's watch, as the interface's back-end does, and the
// controller reports the combined lock state to the verifier. And which of
// the display's monitors it takes for the main one: the desktop back-end,
// in a child of this program ("main-screen-panel"), shows a panel at the
// kit's origin, which is the bottom left of its main screen, and the test
// finds the window there on the monitor the capture takes for the main
// display.
#include "ui/ui_support.hpp"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "main_context.hpp"
#include "randr_proxy.hpp"
#include "role_child.hpp"
#include "system_bus.hpp"
#include "x11/screen_capture.hpp"
#include "xvfb.hpp"

#include <glib.h>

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

// ---------------------------------------------------------------------------
// The main screen.

// The panel the child shows, of a size no other window has.
constexpr int kPanelWidth = 123, kPanelHeight = 45;

// The child: the desktop back-end opened on DISPLAY, a panel at the kit's
// origin ordered in; "placed" on standard output once it is on screen (or
// after 5 s, when it lies off every screen), then it waits to be stopped.
int main_screen_panel() {
  if (!appkit::open_desktop().ok()) return 2;
  auto panel = std::make_shared<appkit::Panel>(appkit::make_rect(0, 0, kPanelWidth, kPanelHeight),
                                               appkit::kStyleBorderless, appkit::kBackingBuffered, false);
  panel->set_frame_origin({0, 0});
  panel->order_front_regardless();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!panel->is_on_screen() && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Off every screen, it is still a window to be found.
  if (write(1, "placed\n", 7) != 7) return 3;
  for (;;) pause();
}

// The panel of a "main-screen-panel" child on the display, at its place on
// the screen; none when the child did not place it (it failed, or ended).
std::optional<std::pair<int, int>> panel_place() {
  kivo_assist::testing::RoleChild child("main-screen-panel");
  if (child.line() != "placed") return std::nullopt;
  std::optional<std::pair<int, int>> place;
  Display* d = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (a.width == kPanelWidth && a.height == kPanelHeight) place = std::pair{a.x, a.y};
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return place;
}

// The same main monitor for the interface and the capture, whatever the
// server lists: the interface's panel at the kit's origin lies at the
// bottom left of the capture's main display.
TEST(MainScreen, TheInterfaceTakesTheMonitorTheCaptureTakesForTheMainOne) {
  using Proxy = kivo_assist::testing::RandrProxy;
  struct Case {
    const char* name;
    int width, height;
    std::vector<std::string> extra;
    const char* monitors;
    std::optional<Proxy::Lie> server;  // none: Xvfb's own answers
    screen_capture::Display main;
  } cases[] = {
      {"the primary second", 3840, 1080, {}, kivo_assist::testing::kSecondMonitorPrimary, std::nullopt,
       {1, 1920, 1080, 1920, 0}},
      {"no primary: the first", 2304, 800, {},
       "xrandr --setmonitor A 1280/338x800/211+0+0 screen >/dev/null && "
       "xrandr --setmonitor B 1024/270x768/203+1280+32 none >/dev/null",
       std::nullopt, {1, 1280, 800, 0, 0}},
      {"no RandR: the whole screen", 1280, 800, {"-extension", "RANDR"}, nullptr, std::nullopt, {1, 1280, 800, 0, 0}},
      {"a primary of size 0 listed: passed over", 2304, 800, {},
       "xrandr --setmonitor A 1280/338x800/211+0+0 screen >/dev/null && "
       "xrandr --setmonitor B 1024/270x768/203+1280+32 none >/dev/null && "
       "xrandr --setmonitor '*Z' 0/0x0/0+0+0 none >/dev/null",
       Proxy::EveryMonitor, {1, 1280, 800, 0, 0}},
      {"RandR older than 1.5: the whole screen", 3840, 1080, {}, kivo_assist::testing::kSecondMonitorPrimary,
       Proxy::Randr14, {1, 3840, 1080, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = kivo_assist::testing::Xvfb::start(c.width, c.height, c.extra);
    ASSERT_TRUE(x) << "Xvfb did not start";
    if (c.monitors) {
      ASSERT_EQ(std::system(c.monitors), 0);
    }
    std::unique_ptr<Proxy> proxy;
    if (c.server) {
      proxy = Proxy::start(*c.server);
      ASSERT_TRUE(proxy) << "no proxy";
    }
    auto& capturer = screen_capture::system();
    auto displays = capturer.displays();
    ASSERT_TRUE(displays.ok()) << displays.error().text;
    auto main = std::find_if(displays->begin(), displays->end(),
                             [&](const auto& d) { return d.id == capturer.main_display(); });
    ASSERT_NE(main, displays->end());
    EXPECT_EQ(*main, c.main);
    auto place = panel_place();
    if (!place) {
      ADD_FAILURE() << "the interface placed nothing";
      continue;
    }
    EXPECT_EQ(place->first, main->x);
    EXPECT_EQ(place->second + kPanelHeight, main->y + static_cast<int>(main->height));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "main-screen-panel") return main_screen_panel();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
