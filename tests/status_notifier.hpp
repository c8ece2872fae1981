// The desktop's tray as tests play it, on the session bus that
// DBUS_SESSION_BUS_ADDRESS names (a private one, tests/dbus_daemon.hpp):
// the stand-in StatusNotifier watcher (tests/platform/appkit/status_watcher.py),
// and reading an item and its exported menu, and clicking its lines, as a
// tray does.
//
//   testing::Watcher watcher;            // the tray is there
//   auto item = testing::wait_for_item("kivo_assist");
//   testing::Entry menu = testing::layout(*item);
//   testing::click(*item, testing::find(menu, "Turn off")->id);
//
// Every wait runs the calling thread's default GLib main context (an item
// of this very process answers there) and gives up after 20 s. The bus is
// reached through a connection of these helpers' own, opened again when
// DBUS_SESSION_BUS_ADDRESS changes, which never ends the process when its
// bus stops.
//
// Thread rules: the test's thread only.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kivo_assist::testing {

// Runs the default main context until `done` holds or 20 s pass; whether it
// holds.
template <class Pred>
bool pump_until(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the main context for `ms` milliseconds.
inline void pump_for(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

// A child process whose standard output is read while the main loop runs.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string output;
  int status = -1;

  // `env` empty: this process's environment.
  static Child spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    Child child;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    if (envs.empty()) {
      for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.out = fds[0];
    fcntl(child.out, F_SETFL, O_NONBLOCK);
    return child;
  }

  // Reads what is there; false at the end of the output.
  bool read_some() {
    if (out < 0) return false;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      close(out);
      out = -1;
      return false;
    }
    return true;
  }

  // Waits for the end of its output and its exit; its exit status.
  int finish() {
    pump_until([&] { return !read_some(); });
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid = -1;
    return status;
  }

  Child() = default;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid, other.pid);
    std::swap(out, other.out);
    std::swap(output, other.output);
    std::swap(status, other.status);
    return *this;
  }
  ~Child() {
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The stand-in tray: a StatusNotifier watcher, with a host (a tray that
// draws items) registered unless `host` is false.
class Watcher {
 public:
  explicit Watcher(bool host = true) {
    std::vector<std::string> args = {KA_PYTHON, std::string(KA_TESTS_DIR) + "/platform/appkit/status_watcher.py"};
    if (!host) args.emplace_back("--no-host");
    child_ = Child::spawn(args);
    ready_ = pump_until([&] { return !child_.read_some() || child_.output.find("ready\n") != std::string::npos; }) &&
             child_.output.find("ready\n") != std::string::npos;
  }
  ~Watcher() { stop(); }
  bool ready() const { return ready_; }
  // SIGUSR1 registers a host, SIGUSR2 takes it away.
  void signal(int sig) { kill(child_.pid, sig); }
  void stop() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGTERM);
      child_.finish();
    }
  }

 private:
  Child child_;
  bool ready_ = false;
};

// The helpers' own connection to the session bus DBUS_SESSION_BUS_ADDRESS
// names now; null when there is none.
inline GDBusConnection* tray_bus() {
  static std::string address;
  static GDBusConnection* bus = nullptr;
  const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && now && address == now && !g_dbus_connection_is_closed(bus)) return bus;
  if (bus) g_object_unref(bus);
  bus = nullptr;
  address = now ? now : "";
  if (address.empty()) return nullptr;
  bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// One call on the session bus, answered while the main loop runs; the
// reply, or null with `error` set.
inline GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                      GVariant* params, std::string* error = nullptr) {
  struct Wait {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } wait;
  GDBusConnection* bus = tray_bus();
  if (!bus) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    if (error) *error = "no session bus";
    return nullptr;
  }
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* e = nullptr;
        w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e) {
          w->error = e->message;
          g_error_free(e);
        }
        w->done = true;
      },
      &wait);
  EXPECT_TRUE(pump_until([&] { return wait.done; }));
  if (error) *error = wait.error;
  return wait.reply;
}

inline GVariant* property(const std::string& dest, const std::string& path, const char* iface, const char* name) {
  GVariant* reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The items the watcher holds now ("<bus name><object path>"); none
// without a watcher.
inline std::vector<std::string> registered_items() {
  std::vector<std::string> items;
  GVariant* value = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (!value) return items;
  GVariantIter it;
  g_variant_iter_init(&it, value);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) items.emplace_back(s);
  g_variant_unref(value);
  return items;
}

// Whether the watcher says a host (a tray that draws items) is registered.
inline bool host_registered() {
  GVariant* value = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
  bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  return on;
}

// The item as the tray sees it: its bus name and object path.
struct ItemAddress {
  std::string name;
  std::string path;
};

// The item whose object path ends in "/" `id`, once the watcher holds it.
inline std::optional<ItemAddress> wait_for_item(const std::string& id) {
  std::optional<ItemAddress> found;
  pump_until([&] {
    for (const auto& item : registered_items()) {
      auto slash = item.find('/');
      if (slash != std::string::npos && item.ends_with("/" + id)) found = ItemAddress{item.substr(0, slash), item.substr(slash)};
    }
    return found.has_value();
  });
  return found;
}

inline std::string string_property(const ItemAddress& item, const char* name) {
  GVariant* value = property(item.name, item.path, "org.kde.StatusNotifierItem", name);
  if (!value) return "<none>";
  std::string s = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return s;
}

// One entry of the exported menu, with dbusmenu's defaults filled in.
struct Entry {
  int id = 0;
  std::string label;
  std::string type = "standard";
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;
  int toggle_state = -1;
  std::string children_display;
  std::vector<Entry> children;
};

inline Entry entry_of(GVariant* node) {
  Entry e;
  GVariant* props = nullptr;
  GVariantIter* kids = nullptr;
  g_variant_get(node, "(i@a{sv}av)", &e.id, &props, &kids);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label") e.label = g_variant_get_string(value, nullptr);
    else if (k == "type") e.type = g_variant_get_string(value, nullptr);
    else if (k == "enabled") e.enabled = g_variant_get_boolean(value);
    else if (k == "visible") e.visible = g_variant_get_boolean(value);
    else if (k == "toggle-type") e.toggle_type = g_variant_get_string(value, nullptr);
    else if (k == "toggle-state") e.toggle_state = g_variant_get_int32(value);
    else if (k == "children-display") e.children_display = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  g_variant_unref(props);
  GVariant* kid = nullptr;
  while (g_variant_iter_next(kids, "v", &kid)) {
    e.children.push_back(entry_of(kid));
    g_variant_unref(kid);
  }
  g_variant_iter_free(kids);
  return e;
}

inline std::string menu_path(const ItemAddress& item) {
  GVariant* value = property(item.name, item.path, "org.kde.StatusNotifierItem", "Menu");
  if (!value) return "";
  std::string s = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return s;
}

// The item's whole menu as the tray reads it.
inline Entry layout(const ItemAddress& item) {
  const gchar* none[] = {nullptr};
  GVariant* reply = call(item.name, menu_path(item), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return {};
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  Entry e = entry_of(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return e;
}

// The shown lines of a menu: label (or "---" for a separator), "off" when
// disabled, "[x]"/"[ ]" for a check mark, "{...}" around a submenu.
inline std::string outline(const Entry& menu) {
  std::string out;
  for (const auto& e : menu.children) {
    if (!e.visible) continue;
    if (!out.empty()) out += " | ";
    if (e.type == "separator") {
      out += "---";
      continue;
    }
    if (e.toggle_type == "checkmark") out += e.toggle_state == 1 ? "[x] " : "[ ] ";
    out += e.label;
    if (!e.enabled) out += " off";
    if (e.children_display == "submenu") out += " {" + outline(e) + "}";
  }
  return out;
}

inline const Entry* find(const Entry& menu, const std::string& label) {
  for (const auto& e : menu.children) {
    if (e.label == label) return &e;
    if (const Entry* inner = find(e, label)) return inner;
  }
  return nullptr;
}

// Clicks an entry as the tray does; the bus's error text, "" when taken.
inline std::string click(const ItemAddress& item, int id) {
  std::string error;
  GVariant* reply = call(item.name, menu_path(item), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
  if (reply) g_variant_unref(reply);
  return error;
}

}  // namespace kivo_assist::testing
