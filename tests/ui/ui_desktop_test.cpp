// The interface on a desktop: the helper's own "ui" role on a private X
// display (Xvfb; no window manager, or openbox with and without picom), as
// the verifier starts it, with the test playing the verifier on its link
// and the person at the machine through a second master pointer and
// keyboard (x_person.hpp). What the person sees is read back from the X
// server: the windows mapped, where, in which stacking order, which has
// the keyboard, and the screen's picture taken by the project's own
// capture.
//
// The program also answers the role word "desktop-rename <uid>": the
// interface on the desktop with the rename window of that supporter asked
// for, as the menu would ask (the menu itself lives on the desktop's tray);
// and "desktop-held": the interface on the desktop whose main thread the
// test holds after each step that gave the ask's window new content.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appkit/appkit.hpp"
#include "appkit/render.hpp"
#include "base/queue.hpp"
#include "links/ipc.hpp"
#include "links/spawn.hpp"
#include "x11/screen_capture.hpp"
#include "ui/ui_appkit.hpp"
#include "ui/ui_support.hpp"
#include "ui/uiview.hpp"
#include "dbus_daemon.hpp"
#include "status_notifier.hpp"
#include "support.hpp"
#include "system_bus.hpp"
#include "xvfb.hpp"
// Last: Xlib's macros.
#include "x_person.hpp"
#include <X11/Xutil.h>

#include <cairo.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kivo_assist;
namespace kt = kivo_assist::testing;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The test's own roles of the interface.

// The interface on the desktop, as the "ui" role starts it, with its link
// on descriptor 3 and `descriptors` in all from 3 on; none when it cannot
// start.
std::unique_ptr<ui_appkit::Handler> desktop_interface(int descriptors) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!spawn::claim_descriptors(descriptors).ok() || !appkit::open_desktop().ok()) return nullptr;
  auto [tx, rx] = queue::make<ipc::Snapshot>();
  auto link = ui_appkit::open_verifier_link(3, std::move(tx));
  if (!link.ok()) return nullptr;
  return ui_appkit::start(std::move(rx), std::move(*link));
}

// With the rename window asked for.
int rename_role(const char* uid) {
  auto handler = desktop_interface(1);
  if (!handler) return 2;
  handler->shown->rename_target = uid;
  appkit::Application::shared().run();
  return 0;
}

// Its main thread held right after each timer step that gave the ask's
// window new content, before GTK could paint it: one byte on descriptor 4
// says it is held, and it goes on when a byte comes back.
class Holder final : public appkit::Object {
 public:
  Holder(ui_appkit::Handler& handler, int fd) : handler_(handler), fd_(fd) {}
  bool respond(std::string_view selector, appkit::Object*) override {
    if (selector != "hold:") return false;
    const auto& win = handler_.shown->windows[ui_appkit::kAskSlot];
    std::optional<uiview::WindowView> view;
    if (win) view = win->view;
    bool changed = view && view != last_;
    last_ = std::move(view);
    char c = 'h';
    if (changed && (write(fd_, &c, 1) != 1 || read(fd_, &c, 1) != 1)) _exit(5);
    return true;
  }

 private:
  ui_appkit::Handler& handler_;
  int fd_;
  std::optional<uiview::WindowView> last_;
};

int held_role() {
  auto handler = desktop_interface(2);
  if (!handler) return 2;
  // Scheduled after the interface's own timer: it fires right after each
  // of its steps, in the same turn of the loop.
  Holder holder(*handler, 4);
  auto timer = appkit::Timer::scheduled(handler->timer->interval, &holder, "hold:", nullptr, true);
  appkit::Application::shared().run();
  return 0;
}

// The accessibility bus's status on a session bus, with a screen reader
// running: says "ready" on standard output once it holds its name.
GVariant* screen_reader_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
  return g_variant_new_boolean(std::string_view(name) == "ScreenReaderEnabled" || std::string_view(name) == "IsEnabled");
}

void said_ready(GDBusConnection*, const gchar*, gpointer) {
  if (write(1, "ready\n", 6) < 0) _exit(1);
}

int screen_reader_role() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 2;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.a11y.Status'>"
      "<property name='IsEnabled' type='b' access='read'/>"
      "<property name='ScreenReaderEnabled' type='b' access='read'/>"
      "</interface></node>",
      nullptr);
  GDBusInterfaceVTable table{nullptr, screen_reader_property, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, "/org/a11y/bus", node->interfaces[0], &table, nullptr, nullptr,
                                         nullptr))
    return 3;
  g_bus_own_name_on_connection(bus, "org.a11y.Bus", G_BUS_NAME_OWNER_FLAGS_NONE, said_ready, nullptr, nullptr,
                               nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// A program started with its standard output on a pipe, stopped and waited
// for when dropped.
class Started {
 public:
  explicit Started(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The first line it writes, within five seconds.
  std::string line() {
    std::string got;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(out_, &c, 1) == 1 && c != '\n') got += c;
    return got;
  }
  // All it writes until it ends, within `ms`.
  std::string all(int ms = 20000) {
    std::string got;
    char buffer[4096];
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    pollfd p{out_, POLLIN, 0};
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) break;
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A desktop session's accessibility bus, private to the test: the bus
// launcher on a private session bus starts the accessibility bus and, when
// first asked, its registry, all in a process group of their own that is
// stopped whole; its folder is the launcher's runtime folder. The launcher
// tells whether a screen reader runs (ScreenReaderEnabled) as it is told.
class AccessibilityBus {
 public:
  explicit AccessibilityBus(bool screen_reader) {
    session_ = kt::DbusDaemon::start("session");
    char folder[] = "/tmp/ka-a11y-XXXXXX";
    if (!session_ || !mkdtemp(folder)) return;
    folder_ = folder;
    std::string reader = std::string("--screen-reader=") + (screen_reader ? "1" : "0");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) dup2(null, fd);
      setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
      setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately", "--a11y=1",
            reader.c_str(), nullptr);
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~AccessibilityBus() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      // The bus and the registry are the launcher's children: gone with it
      // or made to go.
      bool gone = group_gone(pid_);
      if (!gone) kill(-pid_, SIGKILL);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Whether the launcher answers with the accessibility bus's address, within
  // five seconds.
  bool ready() const {
    if (!session_ || pid_ <= 0) return false;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        session_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
      answered = reply != nullptr;
      if (reply) g_variant_unref(reply);
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(bus);
    return answered;
  }

  const std::string& session() const { return session_->address(); }

  // The AT-SPI client (atspi_client.py) with `args`: what it printed.
  std::string client(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{KA_PYTHON, KA_TESTS_DIR "/ui/atspi_client.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Started run(argv, {{"DBUS_SESSION_BUS_ADDRESS", session()}, {"XDG_RUNTIME_DIR", folder_}});
    return run.all();
  }

 private:
  // Waits up to two seconds for the process group to be empty.
  static bool group_gone(pid_t group) {
    for (int i = 0; i < 100; ++i) {
      if (kill(-group, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<kt::DbusDaemon> session_;
  std::string folder_;
  pid_t pid_ = -1;
};

// The objects of a tree the client printed, depth first.
void each_object(const nlohmann::json& node, const std::function<void(const nlohmann::json&)>& visit) {
  if (node.is_array()) {
    for (const auto& n : node) each_object(n, visit);
    return;
  }
  if (!node.is_object()) return;
  visit(node);
  if (node.contains("children")) each_object(node["children"], visit);
}

// The first object with `role` and `name`.
std::optional<nlohmann::json> object_of(const nlohmann::json& tree, std::string_view role, std::string_view name) {
  std::optional<nlohmann::json> found;
  each_object(tree, [&](const nlohmann::json& n) {
    if (!found && n.value("role", "") == role && n.value("name", "") == name) found = n;
  });
  return found;
}

bool has_state(const nlohmann::json& object, std::string_view state) {
  for (const auto& s : object["states"])
    if (s == state) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The verifier's side.

template <class T>
std::optional<T> as(const std::optional<ipc::UiCommand>& c) {
  if (!c || !std::holds_alternative<T>(*c)) return std::nullopt;
  return std::get<T>(*c);
}

// The interface as the verifier starts it, on the display DISPLAY names
// (none when `display` is false), in the language `lang`.
class Interface {
 public:
  struct Options {
    bool display = true;
    std::string lang = "C.UTF-8";
    std::string rename;  // a supporter uid: the test's own rename role
    std::string bus;     // a private session bus's address; none: no bus
    bool keep_errors = false;  // its standard error to a file, for `errors`
    bool accessible = false;   // GTK's accessibility bridge loaded (it needs `bus`)
    bool held = false;  // the test's own held role: see `held` and `let_go`
  };
  explicit Interface(const Options& options) {
    home_ = std::filesystem::temp_directory_path() / ("ka-ui-desktop-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    auto link = spawn::pair();
    if (!link.ok()) return;
    auto hold = spawn::pair();
    if (!hold.ok()) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(link->second.get(), 3);
      if (options.held) dup2(hold->second.get(), 4);
      setenv("HOME", home_.c_str(), 1);
      setenv("LANG", options.lang.c_str(), 1);
      unsetenv("LANGUAGE");
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      // No session bus but a private one: nothing is started or asked on
      // the real user's.
      if (options.bus.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
      else setenv("DBUS_SESSION_BUS_ADDRESS", options.bus.c_str(), 1);
      if (options.accessible) unsetenv("NO_AT_BRIDGE");
      else setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
      if (!options.display) unsetenv("DISPLAY");
      if (options.keep_errors) {
        int errors = ::open((home_ / "errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (errors < 0 || dup2(errors, 2) < 0) _exit(126);
      }
      if (options.held) {
        const char* argv[] = {"/proc/self/exe", "desktop-held", nullptr};
        execv("/proc/self/exe", const_cast<char**>(argv));
      } else if (options.rename.empty()) {
        const char* argv[] = {KA_EXE, "ui", nullptr};
        execv(KA_EXE, const_cast<char**>(argv));
      } else {
        const char* argv[] = {"/proc/self/exe", "desktop-rename", options.rename.c_str(), nullptr};
        execv("/proc/self/exe", const_cast<char**>(argv));
      }
      _exit(127);
    }
    link_ = std::move(link->first);
    hold_ = std::move(hold->first);
  }
  ~Interface() {
    link_.reset();
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(home_);
  }

  void send(const ipc::Snapshot& s) { ASSERT_TRUE(ipc::write_frame(link_.get(), s).ok()); }
  const std::filesystem::path& home() const { return home_; }
  pid_t pid() const { return pid_; }
  // The held role: whether its main thread is held, within five seconds
  // (a step gave the ask's window new content); and letting it go on.
  bool held() {
    pollfd p{hold_.get(), POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 5000) > 0 && read(hold_.get(), &c, 1) == 1;
  }
  void let_go() {
    char c = 'g';
    ASSERT_EQ(write(hold_.get(), &c, 1), 1);
  }
  // What it said on standard error so far (with `keep_errors`).
  std::string errors() const { return kt::read_file(home_ / "errors"); }

  std::optional<ipc::UiCommand> next(int timeout_ms) {
    pollfd p{link_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    auto frame = ipc::read_frame<ipc::UiCommand>(link_.get());
    if (!frame.ok() || !*frame) return std::nullopt;
    return **frame;
  }

  // The next command of kind T within `timeout_ms`, others passed over.
  template <class T>
  std::optional<T> wait_for(int timeout_ms = 5000) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      auto c = next(static_cast<int>(std::max<long>(left, 1)));
      if (auto t = as<T>(c)) return t;
    }
    return std::nullopt;
  }

  // Closes the link and waits: the exit status.
  int end() {
    link_.reset();
    return wait();
  }
  int wait() {
    int status = -1;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  spawn::Fd link_;
  spawn::Fd hold_;
  bool waited_ = false;
};

// ---------------------------------------------------------------------------
// What the X server shows.

struct XWin {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

class XScreen {
 public:
  // A window may go while it is looked at (a window manager's frame, a
  // panel rebuilt): the error that earns is not the test's end.
  XScreen() : d_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XScreen() {
    if (d_) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  // The interface's windows viewable now, bottom to top, where they are on
  // the screen (inside a window manager's frame too).
  std::vector<XWin> windows() {
    std::vector<XWin> out;
    collect(DefaultRootWindow(d_), 0, out);
    return out;
  }

  // The root's children, bottom to top.
  std::vector<Window> stack() {
    std::vector<Window> out;
    Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, root, &root, &parent, &children, &n)) return out;
    out.assign(children, children + n);
    if (children) XFree(children);
    return out;
  }
  // The root's child that holds `w` (its window manager's frame, or itself).
  Window top_level(Window w) {
    for (;;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
  }
  // Whether `upper` is stacked above `lower` (each by the root's child that
  // holds it).
  bool above(Window upper, Window lower) {
    auto order = stack();
    auto u = std::find(order.begin(), order.end(), top_level(upper));
    auto l = std::find(order.begin(), order.end(), top_level(lower));
    return u != order.end() && l != order.end() && u > l;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // The window that has the keyboard (or PointerRoot, or None).
  Window focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }

  // The windows of `height` (34: the banner), or of `width`.
  std::vector<XWin> banners() { return with([](const XWin& w) { return w.height == 34; }); }
  std::optional<XWin> of_width(int width) {
    auto found = with([width](const XWin& w) { return w.width == width; });
    if (found.empty()) return std::nullopt;
    return found.back();
  }

  // Waits up to `ms` for `ready`.
  static bool until(const std::function<bool()>& ready, int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }

 private:
  std::vector<XWin> with(const std::function<bool(const XWin&)>& keep) {
    std::vector<XWin> out;
    for (auto& w : windows())
      if (keep(w)) out.push_back(w);
    return out;
  }
  void collect(Window parent_window, int depth, std::vector<XWin>& out) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, parent_window, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      bool ours = XFetchName(d_, children[i], &name) && name && std::string(name) == "Kivo";
      if (name) XFree(name);
      if (!ours) {
        if (depth < 2) collect(children[i], depth + 1, out);
        continue;
      }
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d_, children[i], root, 0, 0, &x, &y, &child);
      out.push_back(XWin{children[i], x, y, a.width, a.height});
    }
    if (children) XFree(children);
  }
  Display* d_;
};

// The agent's way: the core pair's XTest pointer.
void agent_click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

// The agent's way with a key: the core pair's XTest keyboard.
void agent_key(Display* d, KeySym keysym) {
  KeyCode code = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

// Another program's way: a click made up and sent with XSendEvent.
void sent_click(Display* d, const XWin& w, int x, int y) {
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.display = d;
    e.xbutton.window = w.id;
    e.xbutton.root = DefaultRootWindow(d);
    e.xbutton.x = x - w.x;
    e.xbutton.y = y - w.y;
    e.xbutton.x_root = x;
    e.xbutton.y_root = y;
    e.xbutton.button = 1;
    e.xbutton.same_screen = True;
    e.xbutton.time = CurrentTime;
    XSendEvent(d, w.id, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
  }
  XSync(d, False);
}

// One picture of the whole X screen by the project's capture, BGRA rows:
// each display (each monitor) taken at its own size and put at its place.
class Grab final : public screen_capture::Receiver {
 public:
  std::optional<screen_capture::Place> lend(std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    if (done_) return std::nullopt;
    width_ = width;
    pixels_.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return screen_capture::Place{pixels_.data(), width * 4, 1};
  }
  void filled(const screen_capture::Place&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  void returned(const screen_capture::Place&) override {}

  static std::optional<Grab> screen(std::uint32_t width, std::uint32_t height) {
    auto& capturer = screen_capture::system();
    auto displays = capturer.displays();
    if (!displays.ok()) return std::nullopt;
    Grab out;
    out.width_ = width;
    out.pixels_.assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (const auto& d : *displays) {
      auto grab = std::make_shared<Grab>();
      auto stream = capturer.start(screen_capture::Settings{d.id, d.width, d.height, 30}, grab);
      if (!stream.ok()) return std::nullopt;
      if (!XScreen::until([&] {
            std::lock_guard lock(grab->mutex_);
            return grab->done_;
          }))
        return std::nullopt;
      stream->reset();
      for (std::uint32_t y = 0; y < d.height && d.y + y < height; ++y) {
        const std::size_t row = std::min<std::size_t>(d.width, width - std::min<std::uint32_t>(width, d.x));
        std::memcpy(out.pixels_.data() + ((d.y + y) * std::size_t{width} + d.x) * 4,
                    grab->pixels_.data() + y * std::size_t{d.width} * 4, row * 4);
      }
    }
    return out;
  }
  // Red, green, blue at (x, y).
  std::array<int, 3> at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4;
    return {pixels_[i + 2], pixels_[i + 1], pixels_[i]};
  }
  Grab() = default;
  Grab(const Grab& o) : width_(o.width_), pixels_(o.pixels_), done_(o.done_) {}

 private:
  std::mutex mutex_;
  std::uint32_t width_ = 0;
  std::vector<std::uint8_t> pixels_;
  bool done_ = false;
};

// The renderer's picture of `view` in window slot `slot`, in a panel made
// as the interface makes it, the size of `window`; `on_screen` compares it
// with the screen's picture there.
class Drawn {
 public:
  Drawn(const uiview::WindowView& view, int slot, const XWin& window) : window_(window) {
    auto content = ui_appkit::window_content(view, slot, nullptr);
    auto panel = ui_appkit::KiPanel::make(view.key, view.kind >= 1 && view.kind <= 3, view.kind == 1);
    panel->set_content_view(content.view);
    panel->set_content_size(content.view->frame().size);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, window.width, window.height);
    cairo_t* cr = cairo_create(surface_);
    appkit_render::draw_window(cr, *panel);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  ~Drawn() { cairo_surface_destroy(surface_); }
  Drawn(const Drawn&) = delete;
  Drawn& operator=(const Drawn&) = delete;

  // True once the screen (`width` × `height`) shows it, all but 0.5% of
  // its pixels alike, within five seconds; `differ` and `text_pixels` (its
  // own dark ones) as of the last try.
  bool on_screen(std::uint32_t width = 1280, std::uint32_t height = 800) {
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    return XScreen::until([&] {
      auto picture = Grab::screen(width, height);
      if (!picture) return false;
      differ = text_pixels = 0;
      for (int y = 0; y < window_.height; ++y) {
        for (int px = 0; px < window_.width; ++px) {
          const unsigned char* e = data + y * stride + px * 4;
          auto seen = picture->at(window_.x + px, window_.y + y);
          if (e[2] < 128 && e[1] < 128 && e[0] < 128) ++text_pixels;
          if (std::abs(seen[0] - e[2]) > 60 || std::abs(seen[1] - e[1]) > 60 || std::abs(seen[2] - e[0]) > 60)
            ++differ;
        }
      }
      return differ < static_cast<long>(window_.width) * window_.height / 200;
    });
  }
  long differ = 0, text_pixels = 0;

 private:
  XWin window_;
  cairo_surface_t* surface_ = nullptr;
};

// Where the control with `tag` of window `view` lies on the X screen, with
// the window's content at `window` (a full-size window: the content is all
// of it).
std::pair<int, int> control_centre(const uiview::WindowView& view, int slot, std::int64_t tag, const XWin& window) {
  auto content = ui_appkit::window_content(view, slot, nullptr);
  double h = content.view->frame().size.height;
  appkit::Panel holder(content.view->frame(), appkit::kStyleTitled | appkit::kStyleFullSizeContentView, 2, false);
  holder.set_content_view(content.view);
  for (appkit::View* v : holder.all_views()) {
    auto* c = dynamic_cast<appkit::Control*>(v);
    if (!c || c->tag != tag) continue;
    appkit::Rect r = c->frame_in_window();
    double bottom_gap = window.height - h;  // a title bar above the content
    return {window.x + static_cast<int>(r.min_x() + r.size.width / 2),
            window.y + static_cast<int>(bottom_gap + h - (r.min_y() + r.size.height / 2))};
  }
  ADD_FAILURE() << "no control with tag " << tag;
  return {0, 0};
}

// The centre of the window's editable field on the X screen.
std::pair<int, int> field_centre(const uiview::WindowView& view, int slot, const XWin& window) {
  auto content = ui_appkit::window_content(view, slot, nullptr);
  double h = content.view->frame().size.height;
  if (!content.parts.text_field) {
    ADD_FAILURE() << "no text field";
    return {0, 0};
  }
  appkit::Rect r = content.parts.text_field->frame();  // a row of the content itself
  return {window.x + static_cast<int>(r.min_x() + r.size.width / 2),
          window.y + static_cast<int>(window.height - h + h - (r.min_y() + r.size.height / 2))};
}

// Types `text` (ASCII letters, digits and blanks) on the person's keyboard.
void type_ascii(kt::Person& person, std::string_view text) {
  for (char c : text) {
    if (c == ' ') person.press(XK_space);
    else if (c >= 'A' && c <= 'Z') person.chord({XK_Shift_L, static_cast<KeySym>(c)});
    else person.press(static_cast<KeySym>(c));
  }
}

// Types one character by its code through the input method (Control+Shift+U,
// its code in hex, a blank), as a person without that keyboard layout does.
void type_by_code(kt::Person& person, char32_t c) {
  person.chord({XK_Control_L, XK_Shift_L, XK_u});
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
  type_ascii(person, hex);
  person.press(XK_space);
}

// ---------------------------------------------------------------------------

// A private display with the person at it and the interface on it, which
// has told of the screen already.
class Desktop : public ::testing::Test {
 protected:
  void open(const Interface::Options& options = {}, int width = 1280, int height = 800,
            const char* monitors = nullptr) {
    ASSERT_NO_FATAL_FAILURE(open_display(width, height, monitors));
    ASSERT_NO_FATAL_FAILURE(open_interface(options));
  }
  void open_display(int width = 1280, int height = 800, const char* monitors = nullptr) {
    x_ = kt::Xvfb::start(width, height);
    ASSERT_TRUE(x_) << "Xvfb did not start";
    if (monitors) {
      ASSERT_EQ(std::system(monitors), 0) << monitors;
    }
    screen_ = std::make_unique<XScreen>();
    ASSERT_TRUE(screen_->display());
    person_ = std::make_unique<kt::Person>();
    ASSERT_TRUE(person_->ok());
  }
  void open_interface(const Interface::Options& options = {}) {
    ui_ = std::make_unique<Interface>(options);
    ASSERT_TRUE(ui_->wait_for<ipc::cmd::ScreenLocked>());
  }
  // An ask put up (stage Ask, over `base`), once it is reported shown: its
  // window, where Allow is on the screen, and when it was reported.
  struct Asked {
    ipc::Snapshot snapshot;
    uiview::WindowView view;
    XWin window;
    std::pair<int, int> allow;
    Clock::time_point shown_at;
  };
  std::optional<Asked> ask(const ipc::Snapshot& base = kt::armed_snapshot()) {
    Asked a;
    a.snapshot = kt::with_ask(base, ipc::AskStage::Ask);
    ui_->send(a.snapshot);
    if (!ui_->wait_for<ipc::cmd::AskShown>()) {
      ADD_FAILURE() << "the ask was not reported shown";
      return std::nullopt;
    }
    a.shown_at = Clock::now();
    auto view = uiview::ask_window(a.snapshot, false, 255);
    if (!view) return std::nullopt;
    a.view = *view;
    a.window = window_of_width(384);
    a.allow = control_centre(a.view, ui_appkit::kAskSlot, ui_appkit::button_tag(ui_appkit::kAskSlot, 1), a.window);
    return a;
  }

  // The interface's window of `width`, once it is viewable.
  XWin window_of_width(int width) {
    std::optional<XWin> window;
    EXPECT_TRUE(XScreen::until([&] { return (window = screen_->of_width(width)).has_value(); }));
    return window.value_or(XWin{});
  }

  std::unique_ptr<kt::Xvfb> x_;
  std::unique_ptr<XScreen> screen_;
  std::unique_ptr<kt::Person> person_;
  std::unique_ptr<Interface> ui_;
};

TEST_F(Desktop, TheBannerIsOnEveryMonitorWhereTheViewPutsItBeforeItIsReportedAndThePersonEndsTheSession) {
  // One X screen shown on two monitors side by side (RandR monitors), the
  // second smaller, its top level with the first's.
  ASSERT_NO_FATAL_FAILURE(open({}, 2304, 800,
                               "xrandr --setmonitor A 1280/338x800/211+0+0 screen >/dev/null && "
                               "xrandr --setmonitor B 1024/270x768/203+1280+0 none >/dev/null"));
  auto& ui = *ui_;
  auto& screen = *screen_;
  auto& person = *person_;

  ui.send(kt::with_attended_session(kt::armed_snapshot()));
  ASSERT_TRUE(ui.wait_for<ipc::cmd::BannerShown>());
  // Reported only once a person could see it: both are viewable already.
  auto banners = screen.banners();
  ASSERT_EQ(banners.size(), 2u);
  std::sort(banners.begin(), banners.end(), [](const XWin& a, const XWin& b) { return a.x < b.x; });
  // The monitors' visible frames, in the kit's points (origin at the bottom
  // left of the primary monitor, 800 high).
  const uiview::Rect visible[] = {{0, 0, 1280, 800}, {1280, 32, 1024, 768}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto origin = uiview::banner_origin(std::nullopt, visible[i], banners[i].width, 34);
    EXPECT_EQ(banners[i].x, static_cast<int>(origin.x));
    EXPECT_EQ(banners[i].y, static_cast<int>(800 - (origin.y + 34)));
    EXPECT_EQ(banners[i].y, 10);
  }

  // Seen on the screen's picture: the pill's blue on each monitor, the
  // desktop's black beside it.
  auto picture = Grab::screen(2304, 800);
  ASSERT_TRUE(picture);
  for (const auto& b : banners) {
    EXPECT_EQ(picture->at(b.x + 4, b.y + 17), (std::array<int, 3>{10, 124, 255})) << b.x;
    EXPECT_EQ(picture->at(b.x - 2, b.y + 17), (std::array<int, 3>{0, 0, 0})) << b.x;
  }

  // The person at the machine presses "End session" on the second monitor.
  person.click_at(banners[1].x + banners[1].width - 12, banners[1].y + 17);
  EXPECT_TRUE(ui.wait_for<ipc::cmd::EndSession>());
  int status = ui.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// No display, no screens: neither the banner nor the ask is ever reported
// shown, so the verifier never counts a guard from a showing (an allow
// cannot count) and the ask runs out unanswered.
TEST(NoDesktop, WithoutADisplayNothingIsShownAndNeitherBannerNorAskIsReported) {
  Interface ui({.display = false, .lang = "C.UTF-8", .rename = "", .bus = ""});
  auto first = ui.wait_for<ipc::cmd::ScreenLocked>();
  ASSERT_TRUE(first);
  ui.send(kt::with_ask(kt::with_attended_session(kt::armed_snapshot()), ipc::AskStage::Ask));
  // Past the ask's arming delay.
  auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    auto c = ui.next(static_cast<int>(std::max<long>(left, 1)));
    EXPECT_FALSE(as<ipc::cmd::BannerShown>(c)) << "a banner reported shown";
    EXPECT_FALSE(as<ipc::cmd::AskShown>(c)) << "an ask reported shown";
  }
  int status = ui.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NoDesktop, LosingTheDisplayEndsTheInterfaceAsLosingTheLinkDoes) {
  auto x = kt::Xvfb::start(1280, 800);
  ASSERT_TRUE(x) << "Xvfb did not start";
  Interface ui({});
  ASSERT_TRUE(ui.wait_for<ipc::cmd::ScreenLocked>());
  ui.send(kt::with_attended_session(kt::armed_snapshot()));
  ASSERT_TRUE(ui.wait_for<ipc::cmd::BannerShown>());
  kill(x->pid(), SIGKILL);
  int status = ui.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Without a system bus the login manager cannot tell whether the session
// is locked: the interface starts locked and says why once, with a display
// or without one (then its screen watch has nothing at all to follow).
TEST(NoDesktop, WithoutASystemBusTheInterfaceStartsLockedAndSaysWhyOnce) {
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "with a display" : "without a display");
    kt::NoSystemBus none;
    std::unique_ptr<kt::Xvfb> x;
    if (display) {
      x = kt::Xvfb::start(800, 600);
      ASSERT_TRUE(x) << "Xvfb did not start";
    }
    Interface ui({.display = display, .lang = "C.UTF-8", .rename = "", .bus = "", .keep_errors = true});
    auto first = ui.wait_for<ipc::cmd::ScreenLocked>();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->locked);
    int status = ui.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string errors = ui.errors();
    std::size_t said = 0;
    for (auto at = errors.find("no system bus"); at != std::string::npos; at = errors.find("no system bus", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << errors;
    EXPECT_NE(errors.find("[assist] screen watch: no system bus: Could not connect: No such file or directory "
                          "(counted as locked)\n"),
              std::string::npos)
        << errors;
  }
}

// The desktop's tray comes up after the interface (a panel started late at
// login) and later restarts: each time it gets the status item, whose menu
// acts; until the first, the interface said once that there is no tray.
TEST_F(Desktop, ATrayThatComesAfterTheInterfaceAndRestartsGetsTheStatusItemEachTime) {
  auto bus = kt::DbusDaemon::start("session");
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  kt::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus->address());
  ASSERT_NO_FATAL_FAILURE(
      open({.display = true, .lang = "C.UTF-8", .rename = "", .bus = bus->address(), .keep_errors = true}));
  auto started = Clock::now();
  ui_->send(kt::armed_snapshot());
  const std::string no_tray =
      "[assist] status item: the desktop has no status tray yet (no StatusNotifier watcher on the session bus); "
      "the item is shown when one appears\n";
  ASSERT_TRUE(XScreen::until([&] { return ui_->errors().find(no_tray) != std::string::npos; })) << ui_->errors();
  std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));

  struct Round {
    const char* line;
    std::function<bool()> sent;
  };
  Round rounds[] = {{"Turn off", [&] { return ui_->wait_for<ipc::cmd::Off>().has_value(); }},
                    {"Quit Kivo", [&] { return ui_->wait_for<ipc::cmd::Quit>().has_value(); }}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.line);
    kt::Watcher tray;
    ASSERT_TRUE(tray.ready());
    auto item = kt::wait_for_item("kivo_assist");
    ASSERT_TRUE(item) << "the status item never registered with the tray";
    EXPECT_EQ(kt::string_property(*item, "XAyatanaLabel"), "Kivo");
    kt::Entry menu;
    ASSERT_TRUE(kt::pump_until([&] {
      menu = kt::layout(*item);
      return kt::find(menu, round.line) != nullptr;
    })) << kt::outline(menu);
    EXPECT_EQ(kt::click(*item, kt::find(menu, round.line)->id), "");
    EXPECT_TRUE(round.sent());
  }
  std::string errors = ui_->errors();
  EXPECT_EQ(errors.find(no_tray), errors.rfind(no_tray)) << errors;
}

// The ask window: the person's click on Allow counts only once the window
// is armed; the agent's injected click and a sent one never count.
// With a screen reader running, the person's key press counts as theirs
// (as with VoiceOver on a Mac); the agent's click still never does.
TEST_F(Desktop, WithAScreenReaderRunningAKeyPressIsThePersonsAndTheAgentsClickIsNot) {
  auto bus = kt::DbusDaemon::start("session");
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  std::string address = bus->address();
  Started reader({"/proc/self/exe", "screen-reader"}, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_EQ(reader.line(), "ready");
  ASSERT_NO_FATAL_FAILURE(open({.display = true, .lang = "C.UTF-8", .rename = "", .bus = address}));
  auto asked = ask();
  ASSERT_TRUE(asked);
  auto [allow, window] = std::pair{asked->allow, asked->window};
  std::this_thread::sleep_until(asked->shown_at + std::chrono::milliseconds(2300));
  agent_click(screen_->display(), allow.first, allow.second);
  EXPECT_FALSE(ui_->wait_for<ipc::cmd::AskAnswer>(300)) << "the agent's click counted";
  person_->move_to(window.x + 20, window.y + 20);
  person_->press(XK_Escape);
  auto deny = ui_->wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->answer, ipc::AskAnswer::Deny);
  EXPECT_TRUE(deny->pointer);
}

// The own session's banner moves where the person drags it, and its place
// is kept in the state folder.
TEST_F(Desktop, ThePersonDragsTheMovableBannerAndItsPlaceIsSaved) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui_->send(kt::with_own_session(kt::armed_snapshot()));
  ASSERT_TRUE(ui_->wait_for<ipc::cmd::BannerShown>());
  auto banners = screen_->banners();
  ASSERT_EQ(banners.size(), 1u);
  XWin before = banners[0];
  person_->drag(before.x + 14, before.y + 17, before.x + 114, before.y + 217);
  XWin after;
  EXPECT_TRUE(XScreen::until([&] {
    auto now = screen_->banners();
    if (now.size() != 1) return false;
    after = now[0];
    return after.x == before.x + 100 && after.y == before.y + 200;
  })) << after.x << "," << after.y;
  bool saved = XScreen::until([&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui_->home()))
      if (entry.path().filename() == "banner.json") return true;
    return false;
  });
  EXPECT_TRUE(saved);
}

TEST_F(Desktop, OnlyThePersonsArmedClickAllowsAndEscapeDenies) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& ui = *ui_;
  auto& screen = *screen_;
  auto& person = *person_;
  auto asked = ask();
  ASSERT_TRUE(asked);
  auto snapshot = asked->snapshot;
  auto shown_at = asked->shown_at;
  XWin window = asked->window;
  auto allow = asked->allow;

  person.click_at(allow.first, allow.second);
  // Judged only when the click surely came before the window was armed (a
  // busy machine may take longer to get here).
  bool early = Clock::now() - shown_at < std::chrono::milliseconds(1500);
  auto too_soon = ui.wait_for<ipc::cmd::AskAnswer>(300);
  if (early) {
    EXPECT_FALSE(too_soon) << "acted before the window was armed";
  }

  std::this_thread::sleep_until(shown_at + std::chrono::milliseconds(2300));
  agent_click(screen.display(), allow.first, allow.second);
  EXPECT_FALSE(ui.wait_for<ipc::cmd::AskAnswer>(300)) << "the agent's click counted";
  sent_click(screen.display(), window, allow.first, allow.second);
  EXPECT_FALSE(ui.wait_for<ipc::cmd::AskAnswer>(300)) << "a sent click counted";

  person.click_at(allow.first, allow.second);
  auto answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
  EXPECT_EQ(answer->connection_id, snapshot.attended.ask->connection_id);

  // A new ask: Escape on it denies, and a key press is never the pointer.
  snapshot.attended.ask->connection_id = "0000000000000000000000000000beef";
  ui.send(snapshot);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::AskShown>());
  window = window_of_width(384);
  person.move_to(window.x + 20, window.y + 20);
  person.press(XK_Escape);
  auto deny = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->answer, ipc::AskAnswer::Deny);
  EXPECT_FALSE(deny->pointer);
  EXPECT_EQ(deny->connection_id, "0000000000000000000000000000beef");
}

// A click that waited: pressed and let go while the interface could not
// read it (stopped), then handled at once. Its X time says it is over a
// second old, so it is not the person's click now.
TEST_F(Desktop, AMouseUpASecondOldByItsXTimeIsNotThePersonsClick) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto asked = ask();
  ASSERT_TRUE(asked);
  auto allow = asked->allow;
  std::this_thread::sleep_until(asked->shown_at + std::chrono::milliseconds(2300));
  ASSERT_EQ(kill(ui_->pid(), SIGSTOP), 0);
  person_->click_at(allow.first, allow.second);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(kill(ui_->pid(), SIGCONT), 0);
  EXPECT_FALSE(ui_->wait_for<ipc::cmd::AskAnswer>(700)) << "a click a second old counted";
  person_->click_at(allow.first, allow.second);
  auto answer = ui_->wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
}

// The window of an ask that went is kept, hidden, and shows the next ask:
// all of it, drawn afresh, and the person's click on it answers the next
// ask.
TEST_F(Desktop, TheNextAskShowsInTheLastAsksWindowAndThePersonsClickAnswersIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& ui = *ui_;
  auto asked = ask();
  ASSERT_TRUE(asked);
  ui.send(kt::armed_snapshot());
  ASSERT_TRUE(XScreen::until([&] { return !screen_->viewable(asked->window.id); }));

  auto next = kt::with_ask(kt::armed_snapshot(), ipc::AskStage::Ask, "0000000000000000000000000000beef", "Noa Bar");
  ui.send(next);
  auto shown = ui.wait_for<ipc::cmd::AskShown>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->connection_id, "0000000000000000000000000000beef");
  XWin window = window_of_width(384);
  EXPECT_EQ(window.id, asked->window.id) << "the next ask has a window of its own";
  auto view = uiview::ask_window(next, false, 255);
  ASSERT_TRUE(view);
  Drawn drawn(*view, ui_appkit::kAskSlot, window);
  EXPECT_TRUE(drawn.on_screen()) << drawn.differ << " pixels differ";

  auto deny = control_centre(*view, ui_appkit::kAskSlot, ui_appkit::button_tag(ui_appkit::kAskSlot, 0), window);
  person_->click_at(deny.first, deny.second);
  auto answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Deny);
  EXPECT_TRUE(answer->pointer);
  EXPECT_EQ(answer->connection_id, "0000000000000000000000000000beef");
}

// The ask's next stage goes into the same window, which shows the last
// stage until GTK paints the new one after the step. Held right after that
// step, the interface has not reported the next stage shown (the guard of
// its Start counts from that report); let go, the next stage is painted
// and reported.
TEST_F(Desktop, TheNextStageIsReportedShownOnlyOnceItIsDrawn) {
  ASSERT_NO_FATAL_FAILURE(open({.display = true, .lang = "C.UTF-8", .rename = "", .bus = "", .held = true}));
  auto& ui = *ui_;
  auto snapshot = kt::with_ask(kt::armed_snapshot(), ipc::AskStage::Ask);
  ui.send(snapshot);
  ASSERT_TRUE(ui.held());
  ui.let_go();
  ASSERT_TRUE(ui.wait_for<ipc::cmd::AskShown>());
  auto last = uiview::ask_window(snapshot, false, std::nullopt);
  ASSERT_TRUE(last);
  Drawn last_drawn(*last, ui_appkit::kAskSlot, window_of_width(384));
  ASSERT_TRUE(last_drawn.on_screen()) << last_drawn.differ << " pixels differ";

  snapshot.attended.ask->stage = ipc::AskStage::Choose;
  ui.send(snapshot);
  ASSERT_TRUE(ui.held());
  EXPECT_FALSE(ui.wait_for<ipc::cmd::AskShown>(500)) << "the next stage was reported shown before it was drawn";
  ui.let_go();
  auto shown = ui.wait_for<ipc::cmd::AskShown>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->connection_id, snapshot.attended.ask->connection_id);
  auto next = uiview::ask_window(snapshot, false, std::nullopt);
  ASSERT_TRUE(next);
  Drawn next_drawn(*next, ui_appkit::kAskSlot, window_of_width(384));
  EXPECT_TRUE(next_drawn.on_screen()) << next_drawn.differ << " pixels differ";
}

TEST_F(Desktop, TheRenameFieldTakesWhatThePersonTypesHebrewIncluded) {
  ASSERT_NO_FATAL_FAILURE(open({.display = true, .lang = "C.UTF-8", .rename = "u-dana", .bus = ""}));
  auto& ui = *ui_;
  auto& person = *person_;
  auto snapshot = kt::with_supporter(kt::armed_snapshot(), "u-dana", "Dana");
  ui.send(snapshot);
  auto view = uiview::rename_window(snapshot, false, "u-dana");
  ASSERT_TRUE(view);
  auto field = field_centre(*view, ui_appkit::kRenameSlot, window_of_width(520));

  person.click_at(field.first, field.second);
  person.chord({XK_Control_L, XK_a});  // all of "Dana", replaced by what follows
  type_ascii(person, "Dani ");
  for (char32_t c : {U'\u05D3', U'\u05E0', U'\u05D9'}) type_by_code(person, c);  // דני
  person.press(XK_Return);
  auto renamed = ui.wait_for<ipc::cmd::Rename>();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->uid, "u-dana");
  EXPECT_EQ(renamed->name, "Dani \u05D3\u05E0\u05D9");
}

// In Hebrew the ask window is laid out right to left: its buttons reversed,
// so Allow is where the layout puts it in Hebrew, and its texts are those
// the renderer draws for the Hebrew view.
TEST_F(Desktop, InHebrewTheAskWindowIsRightToLeftWithItsButtonsReversed) {
  ASSERT_NO_FATAL_FAILURE(open({.display = true, .lang = "he_IL.UTF-8", .rename = "", .bus = ""}));
  auto& ui = *ui_;
  auto& person = *person_;
  auto snapshot = kt::with_ask(kt::armed_snapshot(), ipc::AskStage::Ask);
  ui.send(snapshot);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::AskShown>());
  auto shown_at = Clock::now();
  XWin win = window_of_width(384);
  const XWin* window = &win;

  auto hebrew = uiview::ask_window(snapshot, true, 255);
  auto english = uiview::ask_window(snapshot, false, 255);
  ASSERT_TRUE(hebrew && english);
  auto tag = ui_appkit::button_tag(ui_appkit::kAskSlot, 1);
  auto allow = control_centre(*hebrew, ui_appkit::kAskSlot, tag, *window);
  auto allow_ltr = control_centre(*english, ui_appkit::kAskSlot, tag, *window);
  EXPECT_LT(allow.first, allow_ltr.first) << "the buttons are not reversed";

  // The window's pixels against the renderer's picture of the Hebrew view
  // (taken again until the window has been drawn).
  Drawn drawn(*hebrew, ui_appkit::kAskSlot, *window);
  EXPECT_TRUE(drawn.on_screen()) << drawn.differ << " pixels differ";
  EXPECT_GT(drawn.text_pixels, 200);

  std::this_thread::sleep_until(shown_at + std::chrono::milliseconds(2300));
  person.click_at(allow.first, allow.second);
  auto answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
}

// Names no person would choose: long, right to left, emoji and control
// characters. Each window stays within its screen and the interface runs on.
TEST_F(Desktop, HostileNamesDrawWithinTheirWindowsOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& ui = *ui_;
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\u05E9\U0001F600\x07";  // 300 characters
  name += "\u202E\n\t\x1b[2J";
  auto snapshot = kt::with_ask(kt::with_attended_session(kt::armed_snapshot(), name), ipc::AskStage::Ask,
                               "c0ffee00c0ffee00c0ffee00c0ffee00", name);
  snapshot.session->account = name;
  ui.send(snapshot);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::BannerShown>());
  auto windows = screen_->windows();
  ASSERT_FALSE(windows.empty());
  for (const auto& w : windows) {
    EXPECT_GE(w.x, 0);
    EXPECT_GE(w.y, 0);
    EXPECT_LE(w.x + w.width, 1280) << w.width;
    EXPECT_LE(w.y + w.height, 800) << w.height;
  }
  // Still answering: an unchanged snapshot later, then the end of the link.
  ui.send(kt::armed_snapshot());
  EXPECT_FALSE(ui.wait_for<ipc::cmd::BannerShown>(500));
  int status = ui.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What a screen reader reads over AT-SPI: the pill by the banner's whole
// text while it shows a shortened name, the end button, the ask's and the
// presence window's buttons by their titles, the choice cards as radio
// buttons with their checked state, following the window as it changes.
// Without a screen reader a press through AT-SPI is nobody's: a guarded
// button ignores it, and the ask window leaves the keyboard alone. A
// disabled card refuses the press, the client reports that, and the
// person's choice stays as it was.
TEST_F(Desktop, AScreenReaderReadsThePillsWholeTextTheButtonsAndTheChoiceCards) {
  AccessibilityBus a11y(false);
  ASSERT_TRUE(a11y.ready()) << "no accessibility bus";
  ASSERT_NO_FATAL_FAILURE(
      open({.display = true, .lang = "C.UTF-8", .rename = "", .bus = a11y.session(), .accessible = true}, 800, 600));
  std::string name = "Dana";
  for (int i = 0; i < 25; ++i) name += " Levi";
  auto snapshot = kt::with_ask(kt::with_attended_session(kt::armed_snapshot(), name), ipc::AskStage::Choose);
  snapshot.attended.presence = true;
  ui_->send(snapshot);
  ASSERT_TRUE(ui_->wait_for<ipc::cmd::BannerShown>());
  auto banner = uiview::banner_in(snapshot, false);
  auto ask = uiview::ask_window(snapshot, false, 255);
  auto presence = uiview::presence_window(snapshot, false);
  ASSERT_TRUE(banner && ask && presence);
  ASSERT_NE(uiview::banner_fitting(*banner, 800 - 16, ui_appkit::measure).text, banner->text)
      << "the pill shows the whole name";
  ASSERT_EQ(ask->choices.size(), 2u);
  ASSERT_TRUE(ask->choices[0].checked && !ask->choices[1].checked);

  nlohmann::json tree;
  auto read = [&] {
    tree = nlohmann::json::parse(a11y.client({"tree"}), nullptr, false);
    return !tree.is_discarded();
  };
  ASSERT_TRUE(XScreen::until([&] { return read() && object_of(tree, "push button", presence->buttons[1].label); },
                             20000))
      << tree.dump();

  auto pill = object_of(tree, "panel", banner->text);
  ASSERT_TRUE(pill) << tree.dump();
  auto banners = screen_->banners();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ((*pill)["extents"], nlohmann::json::array({banners[0].x, banners[0].y, banners[0].width, 34}));
  ASSERT_EQ((*pill)["children"].size(), 1u);
  EXPECT_EQ((*pill)["children"][0]["role"], "push button");
  EXPECT_EQ((*pill)["children"][0]["name"], banner->end_label);
  EXPECT_EQ((*pill)["children"][0]["actions"], nlohmann::json::array({"click"}));
  EXPECT_TRUE(object_of(tree, "label", ask->title)) << "the ask's title";
  for (const auto& windows : {&*ask, &*presence}) {
    for (const auto& b : windows->buttons) EXPECT_TRUE(object_of(tree, "push button", b.label)) << b.label;
  }
  for (const auto& c : ask->choices) {
    auto card = object_of(tree, "radio button", c.label);
    ASSERT_TRUE(card) << c.label;
    EXPECT_EQ(has_state(*card, "checked"), c.checked) << c.label;
    EXPECT_TRUE(has_state(*card, "checkable"));
  }

  // The card pressed is checked, the other not, in the rebuilt window.
  EXPECT_EQ(a11y.client({"press", "radio button", ask->choices[1].label}), "pressed\n");
  EXPECT_TRUE(XScreen::until([&] {
    if (!read()) return false;
    auto first = object_of(tree, "radio button", ask->choices[0].label);
    auto second = object_of(tree, "radio button", ask->choices[1].label);
    return first && second && !has_state(*first, "checked") && has_state(*second, "checked");
  }, 10000)) << tree.dump();

  // Start waits for its window to be armed, then tells it is enabled.
  const std::string& start = ask->buttons[1].label;
  ASSERT_EQ(ask->buttons[1].guard, uiview::ButtonView::kGuarded);
  EXPECT_TRUE(XScreen::until([&] {
    if (!read()) return false;
    auto button = object_of(tree, "push button", start);
    return button && has_state(*button, "sensitive");
  }, 10000)) << tree.dump();

  // No screen reader: the guarded Start ignores the press, Back takes it,
  // though not as the person's pointer.
  EXPECT_EQ(a11y.client({"press", "push button", start}), "pressed\n");
  EXPECT_FALSE(ui_->wait_for<ipc::cmd::AskAnswer>(500)) << "a press counted as the person's";
  EXPECT_EQ(a11y.client({"press", "push button", ask->buttons[0].label}), "pressed\n");
  auto back = ui_->wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answer, ipc::AskAnswer::Back);
  EXPECT_FALSE(back->pointer);

  auto ask_window = screen_->of_width(384);
  ASSERT_TRUE(ask_window);
  EXPECT_NE(screen_->focus(), ask_window->id) << "the ask took the keyboard without a screen reader";

  // The person's keys over it (the keyboard follows their pointer here):
  // Shift+Tab goes to the last control, Start, where Space is not theirs
  // without a screen reader; once more to Back, which Space presses.
  person_->move_to(ask_window->x + 20, ask_window->y + 20);
  person_->chord({XK_Shift_L, XK_Tab});
  person_->press(XK_space);
  EXPECT_FALSE(ui_->wait_for<ipc::cmd::AskAnswer>(500)) << "Space on Start counted as the person's";
  person_->chord({XK_Shift_L, XK_Tab});
  person_->press(XK_space);
  back = ui_->wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answer, ipc::AskAnswer::Back);
  EXPECT_FALSE(back->pointer);

  // Without the permission to control, its card is disabled: a press on
  // it is refused, and the client says so.
  snapshot.input_allowed = false;
  ui_->send(snapshot);
  auto without = uiview::ask_window(snapshot, false, std::nullopt);
  ASSERT_TRUE(without && !without->choices[0].enabled);
  const std::string& control = without->choices[0].label;
  const std::string& see = without->choices[1].label;
  EXPECT_TRUE(XScreen::until([&] {
    if (!read()) return false;
    auto card = object_of(tree, "radio button", control);
    return card && !has_state(*card, "sensitive");
  }, 10000)) << tree.dump();
  EXPECT_EQ(a11y.client({"press", "radio button", control}), "refused\n");

  // The client judged by the states it read before pressing; what the
  // interface did shows after. A press it took would be carried out on its
  // loop once the call was answered, before that loop has answered the
  // reads of a whole tree: the person's choice, view only, stands.
  auto choice_stands = [&] {
    auto first = object_of(tree, "radio button", control);
    auto second = object_of(tree, "radio button", see);
    return first && second && !has_state(*first, "checked") && has_state(*second, "checked");
  };
  ASSERT_TRUE(XScreen::until(read, 10000));
  EXPECT_TRUE(choice_stands()) << tree.dump();
  // A disabled card never shows checked, so the choice a taken press made
  // shows once the card is enabled again: with the permission back, view
  // only is still the choice.
  snapshot.input_allowed = true;
  ui_->send(snapshot);
  EXPECT_TRUE(XScreen::until([&] {
    if (!read()) return false;
    auto card = object_of(tree, "radio button", control);
    return card && has_state(*card, "sensitive");
  }, 10000)) << tree.dump();
  EXPECT_TRUE(choice_stands()) << tree.dump();
}

// With a screen reader running the ask window takes the keyboard, and the
// person answers it through the screen reader or with Tab and Space; a
// press the agent's keys may have caused never counts as the person's.
TEST_F(Desktop, WithAScreenReaderTheAskTakesTheKeyboardAndOnlyThePersonsPressesCount) {
  AccessibilityBus a11y(true);
  ASSERT_TRUE(a11y.ready()) << "no accessibility bus";
  ASSERT_NO_FATAL_FAILURE(
      open({.display = true, .lang = "C.UTF-8", .rename = "", .bus = a11y.session(), .accessible = true}));
  auto& ui = *ui_;
  auto& person = *person_;
  Display* d = screen_->display();
  auto snapshot = kt::with_ask(kt::armed_snapshot(), ipc::AskStage::Ask);
  ui.send(snapshot);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::AskShown>());
  auto view = uiview::ask_window(snapshot, false, 255);
  ASSERT_TRUE(view);
  const std::string& allow = view->buttons[1].label;
  XWin window = window_of_width(384);
  EXPECT_TRUE(XScreen::until([&] { return screen_->focus() == window.id; })) << "the ask did not take the keyboard";

  // Read once it is armed.
  nlohmann::json tree;
  auto armed = [&] {
    return XScreen::until([&] {
      tree = nlohmann::json::parse(a11y.client({"tree"}), nullptr, false);
      auto button = tree.is_discarded() ? std::nullopt : object_of(tree, "push button", allow);
      return button && has_state(*button, "sensitive");
    }, 20000);
  };
  ASSERT_TRUE(armed()) << tree.dump();

  // Right after the agent's key the press is not the person's; after the
  // person's own key and a second of the agent's quiet, it is.
  agent_key(d, XK_Shift_L);
  EXPECT_EQ(a11y.client({"press", "push button", allow}), "pressed\n");
  EXPECT_FALSE(ui.wait_for<ipc::cmd::AskAnswer>(500)) << "the agent's key made the person's press";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  person.press(XK_Shift_L);
  EXPECT_EQ(a11y.client({"press", "push button", allow}), "pressed\n");
  auto answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);

  // A new ask: Tab goes from Don't Allow to Allow once it is armed; the
  // agent's Space there does nothing, the person's allows.
  snapshot.attended.ask->connection_id = "0000000000000000000000000000beef";
  ui.send(snapshot);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::AskShown>());
  person.move_to(window.x + 20, window.y + 20);
  ASSERT_TRUE(armed()) << tree.dump();
  person.press(XK_Tab);
  agent_key(d, XK_space);
  EXPECT_FALSE(ui.wait_for<ipc::cmd::AskAnswer>(500)) << "the agent's Space counted";
  person.press(XK_space);
  answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
  EXPECT_EQ(answer->connection_id, "0000000000000000000000000000beef");

  // The agent's Escape denies, as Escape always does, but not as the person.
  snapshot.attended.ask->connection_id = "00000000000000000000000000000cab";
  ui.send(snapshot);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::AskShown>());
  agent_key(d, XK_Escape);
  answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Deny);
  EXPECT_FALSE(answer->pointer) << "the agent's Escape counted as the person's";
}

// ---------------------------------------------------------------------------
// Under a window manager.

// Another program's ordinary window, managed by the window manager and
// filled with one colour: made full-screen as a browser makes itself so (a
// _NET_WM_STATE request to the root), raised, and given the focus as a
// pager asks for it (_NET_ACTIVE_WINDOW).
class AppWindow {
 public:
  AppWindow(Display* d, int x, int y, int width, int height, unsigned long pixel) : d_(d) {
    XSetWindowAttributes a{};
    a.background_pixel = pixel;
    id = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                       0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d, id, &hints);
    XStoreName(d, id, "another program");
    XMapWindow(d, id);
    XSync(d, False);
  }
  ~AppWindow() {
    XDestroyWindow(d_, id);
    XSync(d_, False);
  }
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  void full_screen() { ask("_NET_WM_STATE", {1, static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False)), 0, 1}); }
  void activate() { ask("_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0}); }
  void raise() {
    XRaiseWindow(d_, id);
    XSync(d_, False);
  }
  bool fills(int width, int height) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, id, &a) && a.width == width && a.height == height;
  }
  Window id = 0;

 private:
  void ask(const char* type, std::array<long, 4> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d_, type, False);
    e.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }
  Display* d_;
};

// A program that raises its own window over and over (two hundred times a
// second here) is not fought without end: the banner comes back on top at
// most ten times a second, and is on top again once the program stops.
TEST_F(Desktop, AWindowRaisedWithoutEndIsNotFoughtWithoutEnd) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui_->send(kt::with_attended_session(kt::armed_snapshot()));
  ASSERT_TRUE(ui_->wait_for<ipc::cmd::BannerShown>());
  auto banners = screen_->banners();
  ASSERT_EQ(banners.size(), 1u);
  Window banner = banners[0].id;
  // The banner's own restacking, seen by a connection of its own.
  Display* watch = XOpenDisplay(nullptr);
  ASSERT_TRUE(watch);
  XSelectInput(watch, banner, StructureNotifyMask);
  XSync(watch, False);
  {
    AppWindow other(screen_->display(), 0, 0, 1280, 300, 0xc0c0c0);
    auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
      other.raise();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSync(watch, False);
    int raised = 0;
    while (XPending(watch)) {
      XEvent e;
      XNextEvent(watch, &e);
      if (e.type == ConfigureNotify) ++raised;
    }
    // The storm may straddle two of the interface's seconds.
    EXPECT_GE(raised, 1);
    EXPECT_LE(raised, 25);
    EXPECT_TRUE(XScreen::until([&] { return screen_->above(banner, other.id); }, 2000));
  }
  XCloseDisplay(watch);
}

// The display run by openbox, Debian's, and with the parameter set by a
// compositor too (picom).
class OnOpenbox : public Desktop, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_display());
    config_ = std::filesystem::temp_directory_path() / ("ka-openbox-" + std::to_string(getpid()));
    std::filesystem::create_directories(config_);
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", config_}, {"XDG_CONFIG_HOME", config_}};
    Display* d = screen_->display();
    wm_ = std::make_unique<Started>(std::vector<std::string>{"sh", "-c", "exec openbox --sm-disable 2>/dev/null"}, env);
    ASSERT_TRUE(XScreen::until([&] { return XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) != 0; }))
        << "openbox did not start";
    if (GetParam()) {
      compositor_ = std::make_unique<Started>(
          std::vector<std::string>{"sh", "-c", "exec picom --backend xrender --config /dev/null 2>/dev/null"}, env);
      ASSERT_TRUE(XScreen::until([&] { return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0; }))
          << "picom did not start";
    }
    ASSERT_NO_FATAL_FAILURE(open_interface(interface_));
  }
  void TearDown() override {
    ui_.reset();
    compositor_.reset();
    wm_.reset();
    std::filesystem::remove_all(config_);
  }

  // The banner's window (the one monitor's), once it is viewable.
  XWin banner() {
    std::vector<XWin> banners;
    EXPECT_TRUE(XScreen::until([&] { return (banners = screen_->banners()).size() == 1; }));
    return banners.empty() ? XWin{} : banners[0];
  }
  // `w` is viewable and stacked above `other`, within five seconds.
  bool above(const XWin& w, Window other) {
    return XScreen::until([&] { return screen_->viewable(w.id) && screen_->above(w.id, other); });
  }
  // The screen's picture shows the banner's pill at `b`.
  bool pill_seen(const XWin& b) {
    return XScreen::until([&] {
      auto picture = Grab::screen(1280, 800);
      return picture && picture->at(b.x + 4, b.y + 17) == std::array<int, 3>{10, 124, 255};
    });
  }
  // `w` has the keyboard, within five seconds.
  bool focused(Window w) {
    return XScreen::until([&] { return screen_->focus() == w; });
  }

  Interface::Options interface_;  // how the interface is started
  std::filesystem::path config_;
  std::unique_ptr<Started> wm_, compositor_;
};

TEST_P(OnOpenbox, TheBannerAndPanelsStayOnTopWithoutTheFocusAndThePersonsClickLandsWhereTheyAre) {
  auto& ui = *ui_;
  auto& screen = *screen_;
  Display* d = screen.display();
  auto session = kt::with_attended_session(kt::armed_snapshot());
  ui.send(session);
  ASSERT_TRUE(ui.wait_for<ipc::cmd::BannerShown>());

  // A browser made full-screen over the banner, with the focus.
  AppWindow browser(d, 100, 0, 800, 600, 0x00c000);
  browser.full_screen();
  browser.activate();
  ASSERT_TRUE(XScreen::until([&] { return browser.fills(1280, 800); })) << "not made full-screen";
  ASSERT_TRUE(focused(browser.id));
  XWin pill = banner();
  EXPECT_TRUE(above(pill, browser.id)) << "under the full-screen window";
  EXPECT_TRUE(pill_seen(pill));
  EXPECT_NE(screen.focus(), pill.id);

  // An ordinary window raised over the banner, with the focus.
  {
    AppWindow other(d, 0, 0, 1280, 300, 0xc0c0c0);
    other.activate();
    other.raise();
    ASSERT_TRUE(focused(other.id));
    EXPECT_TRUE(above(pill, other.id)) << "under a window raised later";
    EXPECT_TRUE(pill_seen(pill));
    EXPECT_NE(screen.focus(), pill.id);
  }
  browser.activate();
  ASSERT_TRUE(focused(browser.id));

  // The ask over the full-screen browser, which keeps the focus.
  auto asked = ask(session);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(above(asked->window, browser.id)) << "the ask is under the full-screen window";
  Drawn drawn(asked->view, ui_appkit::kAskSlot, asked->window);
  EXPECT_TRUE(drawn.on_screen()) << drawn.differ << " pixels differ";
  EXPECT_EQ(screen.focus(), browser.id);

  // The person moves it by its background, which no window manager does
  // for it: it goes where they drag it.
  XWin before = asked->window, moved;
  person_->drag(before.x + 12, before.y + 12, before.x + 112, before.y + 62);
  EXPECT_TRUE(XScreen::until([&] {
    auto now = screen.of_width(384);
    if (now) moved = *now;
    return now && moved.x == before.x + 100 && moved.y == before.y + 50;
  })) << moved.x << "," << moved.y;

  // Allow where the window really is: what xdotool clicks (the core
  // pair's XTest device) never counts, the person's own pointer does once
  // the guard has passed.
  auto allow = control_centre(asked->view, ui_appkit::kAskSlot, ui_appkit::button_tag(ui_appkit::kAskSlot, 1), moved);
  std::this_thread::sleep_until(asked->shown_at + std::chrono::milliseconds(2300));
  std::string xdotool = "xdotool mousemove " + std::to_string(allow.first) + " " + std::to_string(allow.second) +
                        " click 1";
  ASSERT_EQ(std::system(xdotool.c_str()), 0);
  EXPECT_FALSE(ui.wait_for<ipc::cmd::AskAnswer>(300)) << "xdotool's click counted";
  person_->click_at(allow.first, allow.second);
  auto answer = ui.wait_for<ipc::cmd::AskAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
  EXPECT_EQ(screen.focus(), browser.id);

  // The presence question, over the browser, which keeps the focus.
  auto question = session;
  question.attended.presence = true;
  ui.send(question);
  XWin here = window_of_width(520);
  EXPECT_TRUE(above(here, browser.id)) << "the presence question is under the full-screen window";
  auto here_view = uiview::presence_window(question, false);
  ASSERT_TRUE(here_view);
  Drawn drawn_here(*here_view, ui_appkit::kPresenceSlot, here);
  EXPECT_TRUE(drawn_here.on_screen()) << drawn_here.differ << " pixels differ";
  EXPECT_EQ(screen.focus(), browser.id);

  // Another workspace: the browser stays on its own, the banner comes.
  ASSERT_EQ(std::system("wmctrl -s 1"), 0);
  EXPECT_TRUE(XScreen::until([&] { return !screen.viewable(browser.id); }));
  pill = banner();
  EXPECT_TRUE(pill_seen(pill));
  EXPECT_TRUE(screen.viewable(here.id));
  EXPECT_NE(screen.focus(), pill.id);
}

INSTANTIATE_TEST_SUITE_P(Desktops, OnOpenbox, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithACompositor" : "WithoutACompositor";
                         });

// Under openbox with a screen reader running (no compositor).
class ReaderOnOpenbox : public OnOpenbox {
 protected:
  void SetUp() override {
    a11y_ = std::make_unique<AccessibilityBus>(true);
    ASSERT_TRUE(a11y_->ready()) << "no accessibility bus";
    interface_ = {.display = true, .lang = "C.UTF-8", .rename = "", .bus = a11y_->session(), .accessible = true};
    OnOpenbox::SetUp();
  }
  void TearDown() override {
    OnOpenbox::TearDown();
    a11y_.reset();
  }
  std::unique_ptr<AccessibilityBus> a11y_;
};

// The ask takes the keyboard from the focused browser, which the window
// manager would never give it, keeps it while it is up, and the browser
// has it back once the ask is gone.
TEST_P(ReaderOnOpenbox, TheAskTakesTheKeyboardFromTheFocusedWindowAndGivesItBack) {
  Display* d = screen_->display();
  AppWindow browser(d, 100, 0, 800, 600, 0x00c000);
  browser.activate();
  ASSERT_TRUE(focused(browser.id));
  auto asked = ask();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(focused(asked->window.id)) << "the ask did not take the keyboard";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(screen_->focus(), asked->window.id) << "the window manager took the keyboard back";
  ui_->send(kt::armed_snapshot());
  EXPECT_TRUE(XScreen::until([&] { return !screen_->of_width(384); }));
  EXPECT_TRUE(focused(browser.id)) << "the browser did not get the keyboard back";
}

INSTANTIATE_TEST_SUITE_P(Desktops, ReaderOnOpenbox, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "WithoutACompositor"; });

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "desktop-rename") return rename_role(argv[2]);
  if (argc >= 2 && std::string_view(argv[1]) == "screen-reader") return screen_reader_role();
  if (argc >= 2 && std::string_view(argv[1]) == "desktop-held") return held_role();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
