// The tray item, its menu, the default browser and the clipboard, on a
// private X display and a private session bus. A stand-in watcher
// (status_watcher.py) plays the desktop's tray; the test reads the item
// and its menu over the bus as a tray does and clicks its lines.
#include "appkit/status_tray.hpp"

#include <gtest/gtest.h>

#include "status_notifier.hpp"
// After gtest: Xlib's macros (None) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glob.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "dbus_daemon.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace kivo_assist {
namespace {

namespace fs = std::filesystem;
using namespace kivo_assist::testing;

// An open item with its tray, read over the bus.
struct OpenItem {
  std::unique_ptr<status_tray::Tray> tray;
  ItemAddress address;
};

std::optional<OpenItem> open_item(const std::string& id) {
  auto tray = status_tray::open(id);
  EXPECT_TRUE(tray.ok()) << tray.error().text;
  if (!tray.ok()) return std::nullopt;
  auto address = wait_for_item(id);
  EXPECT_TRUE(address) << "the item never registered with the watcher";
  if (!address) return std::nullopt;
  return OpenItem{std::move(*tray), *address};
}

// The Xfce panel with only its status tray plugin, as Debian ships it, and
// its settings store (xfconfd, which the panel reads its layout from), on
// this process's display and session bus; their settings and caches in a
// scratch folder of their own. Each runs in a process group of its own
// (the panel runs its plugin in a child), stopped whole.
class XfcePanel {
 public:
  // Where Debian puts the settings store, or "" when it is not installed.
  static std::string xfconfd() {
    glob_t found{};
    std::string path;
    if (glob("/usr/lib/*/xfce4/xfconf/xfconfd", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
      path = found.gl_pathv[0];
    }
    globfree(&found);
    return path;
  }
  static bool installed() { return access("/usr/bin/xfce4-panel", X_OK) == 0 && !xfconfd().empty(); }

  XfcePanel() {
    char name[] = "/tmp/ka-xfce-XXXXXX";
    root_ = mkdtemp(name);
    std::string channels = root_ + "/config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channels);
    // One panel along the top with the status tray alone.
    testing::write_file(channels + "/xfce4-panel.xml",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
                        "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
                        "  <property name=\"panels\" type=\"array\">\n"
                        "    <value type=\"int\" value=\"1\"/>\n"
                        "    <property name=\"panel-1\" type=\"empty\">\n"
                        "      <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
                        "      <property name=\"size\" type=\"uint\" value=\"26\"/>\n"
                        "      <property name=\"plugin-ids\" type=\"array\">\n"
                        "        <value type=\"int\" value=\"1\"/>\n"
                        "      </property>\n"
                        "    </property>\n"
                        "  </property>\n"
                        "  <property name=\"plugins\" type=\"empty\">\n"
                        "    <property name=\"plugin-1\" type=\"string\" value=\"systray\"/>\n"
                        "  </property>\n"
                        "</channel>\n");
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_CACHE_HOME=") &&
          !v.starts_with("XDG_DATA_HOME=") && !v.starts_with("SESSION_MANAGER=")) {
        env_.emplace_back(v);
      }
    }
    for (const char* d : {"home", "cache", "data"}) fs::create_directories(root_ + "/" + d);
    env_.push_back("HOME=" + root_ + "/home");
    env_.push_back("XDG_CONFIG_HOME=" + root_ + "/config");
    env_.push_back("XDG_CACHE_HOME=" + root_ + "/cache");
    env_.push_back("XDG_DATA_HOME=" + root_ + "/data");
    env_.push_back("NO_AT_BRIDGE=1");
    store_ = start_group({xfconfd()});
  }
  ~XfcePanel() {
    stop();
    stop_group(store_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts the panel (without waiting for a window manager, which this
  // display has none of): true once its tray's watcher is on the bus.
  bool start() {
    panel_ = start_group({"/usr/bin/xfce4-panel", "--disable-wm-check"});
    return panel_ > 0 && pump_until([] { return owned("org.kde.StatusNotifierWatcher"); });
  }
  // Stops the panel and its plugin: true once the watcher left the bus.
  bool stop() {
    stop_group(panel_);
    return pump_until([] { return !owned("org.kde.StatusNotifierWatcher"); });
  }

 private:
  static bool owned(const char* name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name));
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has;
  }

  pid_t start_group(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static void stop_group(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    kill(-pid, SIGKILL);  // what of the group outlived its leader
    pid = -1;
  }

  std::string root_;
  std::vector<std::string> env_;
  pid_t store_ = -1;
  pid_t panel_ = -1;
};

// The item is opened while the desktop has no tray; then, twice, a tray
// comes (a panel started late at login, then restarted): each time it
// takes the item, which shows and acts on its menu, and nothing says the
// item is shown while no tray is there.
void a_late_tray_gets_the_item_each_time(const std::string& id, const std::function<bool()>& start_tray,
                                         const std::function<bool()>& stop_tray) {
  auto opened = status_tray::open(id);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto& tray = **opened;
  int chosen = 0;
  std::vector<status_tray::Line> lines(2);
  lines[0].title = "On, waiting";
  lines[0].enabled = false;
  lines[1].title = "Turn off";
  lines[1].chosen = [&] { ++chosen; };
  tray.set_lines(std::move(lines));
  tray.set_title("Kivo");
  pump_for(1500);
  EXPECT_FALSE(tray.watched());
  EXPECT_FALSE(tray.shown());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "the tray comes late" : "the tray restarts");
    ASSERT_TRUE(start_tray());
    auto item = wait_for_item(id);
    ASSERT_TRUE(item) << "the item never registered with the tray";
    EXPECT_TRUE(pump_until([&] { return tray.shown(); }));
    EXPECT_TRUE(tray.watched());
    EXPECT_TRUE(host_registered());
    EXPECT_EQ(string_property(*item, "XAyatanaLabel"), "Kivo");
    Entry menu = layout(*item);
    EXPECT_EQ(outline(menu), "On, waiting off | Turn off");
    const Entry* off = find(menu, "Turn off");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(click(*item, off->id), "");
    EXPECT_TRUE(pump_until([&] { return chosen == round; }));
    ASSERT_TRUE(stop_tray());
    EXPECT_TRUE(pump_until([&] { return !tray.shown() && !tray.watched(); }));
  }
}

TEST(StatusTray, AStandInTrayThatComesLaterAndRestartsGetsTheItemEachTime) {
  std::optional<Watcher> watcher;
  a_late_tray_gets_the_item_each_time(
      "kivo_late",
      [&] {
        watcher.emplace();
        return watcher->ready();
      },
      [&] {
        watcher.reset();
        return true;
      });
}

TEST(StatusTray, TheXfcePanelsTrayStartedLaterAndRestartedGetsTheItemEachTime) {
  if (!XfcePanel::installed()) GTEST_SKIP() << "xfce4-panel is not installed (scripts/setup installs it)";
  XfcePanel panel;
  a_late_tray_gets_the_item_each_time("kivo_xfce", [&] { return panel.start(); }, [&] { return panel.stop(); });
}

TEST(StatusTray, ShownFollowsTheWatcherAndItsTray) {
  Watcher watcher(/*host=*/false);
  ASSERT_TRUE(watcher.ready());
  auto item = open_item("kivo_shown");
  ASSERT_TRUE(item);
  // Registered, but no tray draws it yet.
  pump_for(200);
  EXPECT_FALSE(item->tray->shown());
  watcher.signal(SIGUSR1);
  EXPECT_TRUE(pump_until([&] { return item->tray->shown(); }));
  watcher.signal(SIGUSR2);
  EXPECT_TRUE(pump_until([&] { return !item->tray->shown(); }));
  watcher.signal(SIGUSR1);
  EXPECT_TRUE(pump_until([&] { return item->tray->shown(); }));
  watcher.stop();
  EXPECT_TRUE(pump_until([&] { return !item->tray->shown(); }));
  // Without a tray the item still takes changes, and nothing shows it.
  for (std::uint32_t colour : {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}) {
    item->tray->set_image(status_tray::Picture{12, 12, std::vector<std::uint32_t>(144, colour)});
    item->tray->set_title("Kivo");
    pump_for(200);
    EXPECT_FALSE(item->tray->shown());
  }
  // The desktop's panel restarts: the item is taken again.
  Watcher again;
  ASSERT_TRUE(again.ready());
  EXPECT_TRUE(pump_until([&] { return item->tray->shown(); }));
  EXPECT_TRUE(wait_for_item("kivo_shown"));
}

TEST(StatusTray, OneItemPerName) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  auto first = status_tray::open("kivo.twice");
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = status_tray::open("kivo_twice");  // the same objects on the bus
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "tray: an item named kivo_twice is open already");
  first->reset();
  EXPECT_TRUE(status_tray::open("kivo_twice").ok());
}

TEST(StatusTray, TheMenuShowsItsLinesAndTheyAct) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  auto item = open_item("kivo_menu");
  ASSERT_TRUE(item);
  EXPECT_TRUE(pump_until([&] { return item->tray->shown(); }));

  std::vector<std::string> chosen;
  auto note = [&](std::string what) { return [&chosen, what] { chosen.push_back(what); }; };
  std::vector<status_tray::Line> lines(9);
  lines[0].title = "On, waiting";
  lines[0].enabled = false;
  lines[0].chosen = note("state");  // disabled: never acts
  lines[1].title = "123 456 789";
  lines[1].bold = true;
  lines[1].chosen = note("copy");
  lines[2].separator = true;
  lines[3].title = "Keep awake while plugged in";
  lines[3].checked = true;
  lines[3].chosen = note("keep_awake");
  lines[4].title = "Pair this computer...";
  lines[4].checked = true;
  lines[4].enabled = false;
  lines[5].title = "Supporters";
  lines[5].chosen = note("parent");  // opens its submenu only
  lines[5].submenu.resize(2);
  lines[5].submenu[0].title = "\u2068Ann_Lee\u2069";
  lines[5].submenu[0].submenu.resize(1);
  lines[5].submenu[0].submenu[0].title = "Forget";
  lines[5].submenu[0].submenu[0].chosen = note("forget");
  lines[5].submenu[1].title = std::string("Bad\x01\xff name");
  lines[6].separator = true;
  lines[7].title = "Quit Kivo";
  lines[7].chosen = note("quit");
  lines[8].title = "<i>R&D</i>";  // text, never markup
  lines[8].bold = true;
  item->tray->set_lines(std::move(lines));

  Entry menu;
  ASSERT_TRUE(pump_until([&] {
    menu = layout(item->address);
    return find(menu, "Quit Kivo") != nullptr;
  }));
  // Underscores are doubled on the bus (a single one would mark an access
  // key); markup is gone, broken bytes and control characters are U+FFFD.
  EXPECT_EQ(outline(menu),
            "On, waiting off | 123 456 789 | --- | [x] Keep awake while plugged in | "
            "[x] Pair this computer... off | Supporters {\u2068Ann__Lee\u2069 {Forget} | Bad\uFFFD\uFFFD name} | "
            "--- | Quit Kivo | <i>R&D</i>");
  std::string error;
  GVariant* shown = call(item->address.name, menu_path(item->address), "com.canonical.dbusmenu", "AboutToShow",
                         g_variant_new("(i)", 0), &error);
  EXPECT_TRUE(shown) << error;
  if (shown) g_variant_unref(shown);

  // A disabled line and a submenu's parent clicked first: when the next
  // line has acted, they have had their turn.
  for (const char* label : {"On, waiting", "Supporters", "Pair this computer...", "Quit Kivo"}) {
    const Entry* e = find(menu, label);
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(click(item->address, e->id), "") << label;
  }
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  for (const char* label : {"123 456 789", "Forget", "Keep awake while plugged in"}) {
    EXPECT_EQ(click(item->address, find(menu, label)->id), "") << label;
  }
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 4; }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "copy", "forget", "keep_awake"}));
  // Choosing a checked line, enabled or not, leaves its mark as it was.
  menu = layout(item->address);
  EXPECT_EQ(find(menu, "Keep awake while plugged in")->toggle_state, 1);
  EXPECT_EQ(find(menu, "Pair this computer...")->toggle_state, 1);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(chosen.size(), 4u);  // each click acted once
}

TEST(StatusTray, NewLinesReplaceTheMenuAndOldClicksAreDropped) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  auto item = open_item("kivo_replace");
  ASSERT_TRUE(item);
  int old_chosen = 0;
  int new_chosen = 0;
  auto& tray = *item->tray;
  std::vector<status_tray::Line> first(2);
  first[0].title = "End session";
  first[0].chosen = [&] { ++old_chosen; };
  first[1].title = "Turn off";
  // Choosing it replaces the menu from inside the callback.
  first[1].chosen = [&] {
    std::vector<status_tray::Line> next(1);
    next[0].title = "Turn on";
    next[0].chosen = [&] { ++new_chosen; };
    tray.set_lines(std::move(next));
  };
  tray.set_lines(std::move(first));
  Entry old_menu;
  ASSERT_TRUE(pump_until([&] {
    old_menu = layout(item->address);
    return find(old_menu, "Turn off") != nullptr;
  }));
  int end_id = find(old_menu, "End session")->id;
  EXPECT_EQ(click(item->address, find(old_menu, "Turn off")->id), "");
  Entry menu;
  ASSERT_TRUE(pump_until([&] {
    menu = layout(item->address);
    return outline(menu) == "Turn on";
  })) << outline(menu);
  // A click that names a line of the replaced menu does nothing.
  click(item->address, end_id);
  EXPECT_EQ(click(item->address, find(menu, "Turn on")->id), "");
  ASSERT_TRUE(pump_until([&] { return new_chosen == 1; }));
  EXPECT_EQ(old_chosen, 0);
}

TEST(StatusTray, ImageAndTitleReachTheTray) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  auto item = open_item("kivo_image");
  ASSERT_TRUE(item);
  auto& tray = *item->tray;
  tray.set_title("Kivo");
  status_tray::Picture red{12, 12, std::vector<std::uint32_t>(144, 0xFFFF0000u)};
  red.argb[13] = 0x80400000u;  // premultiplied half-transparent
  tray.set_image(red);
  ASSERT_TRUE(pump_until([&] { return string_property(item->address, "IconName") != ""; }));
  std::string folder = string_property(item->address, "IconThemePath");
  EXPECT_EQ(string_property(item->address, "XAyatanaLabel"), "Kivo");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.rfind(std::getenv("XDG_RUNTIME_DIR"), 0), 0u) << folder;

  auto pixels = [&](const std::string& name) {
    std::vector<std::uint32_t> out;
    cairo_surface_t* s = cairo_image_surface_create_from_png((folder + "/" + name + ".png").c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(s) == 12 &&
        cairo_image_surface_get_height(s) == 12) {
      cairo_surface_flush(s);
      for (int y = 0; y < 12; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
        out.insert(out.end(), row, row + 12);
      }
    }
    cairo_surface_destroy(s);
    return out;
  };
  std::string first = string_property(item->address, "IconName");
  EXPECT_EQ(pixels(first), red.argb);

  // A new picture gets a new name (trays cache by name).
  status_tray::Picture blue{12, 12, std::vector<std::uint32_t>(144, 0xFF0000FFu)};
  tray.set_image(blue);
  std::string second;
  ASSERT_TRUE(pump_until([&] {
    second = string_property(item->address, "IconName");
    return second != first;
  }));
  EXPECT_EQ(pixels(second), blue.argb);

  // Malformed pictures show no image, without reading past their pixels.
  for (status_tray::Picture bad : {status_tray::Picture{12, 12, std::vector<std::uint32_t>(143)},
                                   status_tray::Picture{-1, 12, {}}, status_tray::Picture{0, 0, {}},
                                   status_tray::Picture{1 << 16, 1 << 16, std::vector<std::uint32_t>(4)}}) {
    tray.set_image(blue);
    tray.set_image(bad);
    EXPECT_TRUE(pump_until([&] { return string_property(item->address, "IconName") == ""; }));
  }
  item->tray.reset();
  EXPECT_FALSE(fs::exists(folder));
}

// The text on an X selection, read by another X client.
std::string selection(const char* name) {
  Child xclip = Child::spawn({"/usr/bin/xclip", "-o", "-selection", name});
  EXPECT_EQ(xclip.finish(), 0);
  return xclip.output;
}

TEST(Clipboard, TextGoesOnTheClipboardAndThePrimarySelection) {
  for (std::string text : {std::string("123456789"), std::string("שלום 123 ✓ and more")}) {
    auto put = status_tray::set_clipboard_text(text);
    ASSERT_TRUE(put.ok()) << put.error().text;
    EXPECT_EQ(selection("clipboard"), text);
    EXPECT_EQ(selection("primary"), text);
  }
}

// A stand-in clipboard manager on an X connection of its own, as desktops
// run one: it owns CLIPBOARD_MANAGER and, asked to save the clipboard
// (SAVE_TARGETS), fetches its text and keeps it.
class ClipboardManager {
 public:
  ClipboardManager() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    save_ = XInternAtom(display_, "SAVE_TARGETS", False);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    fetched_ = XInternAtom(display_, "KA_FETCHED", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  std::string saved() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
  }

 private:
  void run() {
    XSelectionRequestEvent request{};
    while (!stop_) {
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, 20);
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest && event.xselectionrequest.selection == manager_ &&
            event.xselectionrequest.target == save_) {
          request = event.xselectionrequest;
          XConvertSelection(display_, clipboard_, utf8_, fetched_, window_, request.time);
        } else if (event.type == SelectionNotify && event.xselection.selection == clipboard_) {
          std::string text;
          Atom type;
          int format;
          unsigned long count, after;
          unsigned char* data = nullptr;
          if (event.xselection.property != None &&
              XGetWindowProperty(display_, window_, fetched_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                 &count, &after, &data) == Success && data) {
            text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
          }
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = request.requestor;
          reply.xselection.selection = request.selection;
          reply.xselection.target = request.target;
          reply.xselection.property = request.property;
          reply.xselection.time = request.time;
          XSendEvent(display_, request.requestor, False, 0, &reply);
          XFlush(display_);
          std::lock_guard<std::mutex> lock(mutex_);
          saved_ = text;
        }
      }
    }
  }

  Display* display_;
  Window window_ = 0;
  Atom manager_ = 0, save_ = 0, clipboard_ = 0, utf8_ = 0, fetched_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string saved_;
};

TEST(Clipboard, TheDesktopsClipboardManagerKeepsTheText) {
  ClipboardManager manager;
  ASSERT_TRUE(manager.ok());
  const std::string text = "987654321 שלום";
  ASSERT_TRUE(status_tray::set_clipboard_text(text).ok());
  EXPECT_TRUE(pump_until([&] { return manager.saved() == text; })) << manager.saved();
}

TEST(Clipboard, WhatIsNotTextIsRefused) {
  ASSERT_TRUE(status_tray::set_clipboard_text("kept").ok());
  for (std::string bad : {std::string("ab\xff"), std::string("a\0b", 3)}) {
    auto put = status_tray::set_clipboard_text(bad);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().text, "clipboard: not text (broken UTF-8 or a NUL character)");
  }
  EXPECT_EQ(selection("clipboard"), "kept");
}

// This process's environment without the variables that start with one of
// `prefixes`.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return v.starts_with(p); })) {
      env.emplace_back(v);
    }
  }
  return env;
}

// Runs this test program as `main` below does for `what` and `argument` in
// `env`; the error text printed, "" on success.
std::string run_self(const std::string& what, const std::string& argument, const std::vector<std::string>& env) {
  Child child = Child::spawn({fs::read_symlink("/proc/self/exe").string(), what, argument}, env);
  int status = child.finish();
  return status == 0 ? "" : child.output;
}

TEST(StatusTray, WithoutADisplayThereIsNoTrayAndNoClipboard) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  auto env = environment_without({"DISPLAY="});
  EXPECT_EQ(run_self("--open-tray", "kivo_no_display", env), "no display: GTK could not open the X display");
  EXPECT_EQ(run_self("--copy", "123456789", env), "no display: GTK could not open the X display");
}

// A desktop whose default browser for http and https is a script that
// records its arguments and its environment; `open_uri` runs in a child
// process of its own with that desktop's folders (GIO reads them once per
// process).
class Browser {
 public:
  explicit Browser(bool installed) {
    char name[] = "/tmp/ka-browser-XXXXXX";
    root_ = mkdtemp(name);
    for (const char* d : {"data/applications", "config", "home", "none"}) fs::create_directories(root_ + "/" + d);
    record_ = root_ + "/opened";
    std::string script = root_ + "/browser.sh";
    testing::write_file(script, "#!/bin/sh\nenv > '" + root_ + "/environment'\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" +
                                    record_ + "'\n");
    chmod(script.c_str(), 0755);
    if (!installed) return;
    testing::write_file(root_ + "/data/applications/ka-test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script +
                            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    testing::write_file(root_ + "/config/mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/http=ka-test-browser.desktop\n"
                        "x-scheme-handler/https=ka-test-browser.desktop\n");
  }
  ~Browser() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs open_uri(uri) in a child, with `extra` ("NAME=value" each) in its
  // environment; its error text, "" on success.
  std::string open(const std::string& uri, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env =
        environment_without({"XDG_", "HOME=", "DISPLAY=", "WAYLAND_", "SESSION_MANAGER=", "KA_DESKTOP_"});
    for (auto [k, d] : {std::pair{"XDG_DATA_HOME=", "data"}, {"XDG_CONFIG_HOME=", "config"}, {"HOME=", "home"},
                        {"XDG_DATA_DIRS=", "none"}, {"XDG_CONFIG_DIRS=", "none"}}) {
      env.push_back(std::string(k) + root_ + "/" + d);
    }
    env.emplace_back("GIO_USE_VFS=local");
    env.insert(env.end(), extra.begin(), extra.end());
    return run_self("--open-uri", uri, env);
  }

  // The environment the browser was last started with, one "NAME=value" a
  // line (read once it has recorded its address).
  std::string environment() const { return testing::read_file(root_ + "/environment"); }

  // The lines the browser recorded, once `count` are there (or 20 s passed).
  std::string opened(std::size_t count) {
    std::string text;
    pump_until([&] {
      text = testing::read_file(record_);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
    return text;
  }

 private:
  std::string root_;
  std::string record_;
};

TEST(OpenUri, TheDefaultBrowserGetsTheAddressAsOneArgument) {
  Browser browser(/*installed=*/true);
  const std::string pair = "https://assist.example/pair#k=AbC-_12&x='a'";
  const std::string tricky = "http://assist.example/p?q=$(touch%20/tmp/x);a='b'&c=1";
  EXPECT_EQ(browser.open(pair), "");
  EXPECT_EQ(browser.open(tricky), "");
  EXPECT_EQ(browser.opened(2), "1 " + pair + "\n1 " + tricky + "\n");
}

TEST(OpenUri, OnlyWebAddressesAreOpened) {
  Browser browser(/*installed=*/true);
  struct Case {
    std::string uri;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"file:///etc/passwd", "not a web address: file:///etc/passwd"},
           {"javascript:alert(1)", "not a web address: javascript:alert(1)"},
           {"/tmp/page.html", "not a web address: /tmp/page.html"},
           {"https://assist.example/a b", "not a web address: https://assist.example/a b"},
           {"https://assist.example/\n", "not a web address: https://assist.example/\uFFFD"},
       }) {
    EXPECT_EQ(browser.open(c.uri), c.error) << c.uri;
  }
  // Nothing was launched for them: the browser's first line is this one.
  EXPECT_EQ(browser.open("https://assist.example/"), "");
  EXPECT_EQ(browser.opened(1), "1 https://assist.example/\n");
}

// The desktop's variables that the opening process does without, carried
// under the prefix, reach the browser under their own names; the carried
// copies do not, and the rest of the environment goes as it is.
TEST(OpenUri, TheBrowserGetsTheDesktopsVariablesThatTheProcessDoesWithout) {
  Browser browser(/*installed=*/true);
  const std::string manager = "local/host:@/tmp/.ICE-unix/7,unix/host:/tmp/.ICE-unix/7";
  ASSERT_EQ(browser.open("https://assist.example/pair", {"KA_DESKTOP_WAYLAND_DISPLAY=wayland-7",
                                                         "KA_DESKTOP_SESSION_MANAGER=" + manager, "KA_OTHER=a=b"}),
            "");
  ASSERT_EQ(browser.opened(1), "1 https://assist.example/pair\n");
  std::istringstream lines(browser.environment());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("WAYLAND_") || line.starts_with("SESSION_MANAGER=") || line.starts_with("KA_DESKTOP_") ||
        line.starts_with("KA_OTHER="))
      seen.push_back(line);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"KA_OTHER=a=b", "SESSION_MANAGER=" + manager, "WAYLAND_DISPLAY=wayland-7"}));
}

TEST(OpenUri, NoBrowserIsAnError) {
  Browser browser(/*installed=*/false);
  std::string error = browser.open("https://assist.example/pair");
  EXPECT_EQ(error.rfind("no browser opened https://assist.example/pair: ", 0), 0u) << error;
}

// A private X display, session bus and runtime folder for the whole
// program: GTK opens its display once, and GIO keeps its session bus.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    char name[] = "/tmp/ka-runtime-XXXXXX";
    runtime_ = mkdtemp(name);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    x_ = testing::Xvfb::start(640, 480);
    ASSERT_TRUE(x_) << "Xvfb did not start";
    bus_ = testing::DbusDaemon::start("session");
    ASSERT_TRUE(bus_) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

 private:
  std::string runtime_;
  std::unique_ptr<testing::Xvfb> x_;
  std::unique_ptr<testing::DbusDaemon> bus_;
};

}  // namespace
}  // namespace kivo_assist

int main(int argc, char** argv) {
  // The child roles of the tests above: one call, its error text printed.
  std::string_view what = argc == 3 ? argv[1] : "";
  if (what == "--open-uri" || what == "--open-tray" || what == "--copy") {
    kivo_assist::Result<void> done = kivo_assist::ok();
    if (what == "--open-uri") {
      done = kivo_assist::status_tray::open_uri(argv[2]);
    } else if (what == "--open-tray") {
      auto tray = kivo_assist::status_tray::open(argv[2]);
      if (!tray.ok()) done = tray.take_error();
    } else if (what == "--copy") {
      done = kivo_assist::status_tray::set_clipboard_text(argv[2]);
    }
    if (done.ok()) return 0;
    std::fputs(done.error().text.c_str(), stdout);
    return 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new kivo_assist::Desktop);
  return RUN_ALL_TESTS();
}
