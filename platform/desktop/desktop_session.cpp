/*
 * Reads and follows the login session and the X display's idle state. The one-shot calls
 * (session_flags, lock_session) open a private system-bus connection, locate this process's
 * session through find_session and close the connection again. watch builds a Follower, which
 * keeps its own bus connection subscribed to the session's PropertiesChanged signal and an X
 * connection read through GLib sources attached to the thread-default main context. Every change
 * passes through one set_* method per state, which compares with the stored value and calls notify
 * only on a real change. preferred_languages works from the environment alone.
 */
#include "desktop/desktop_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "x11/x_session.hpp"

namespace kivo_assist::desktop_session {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kUser[] = "org.freedesktop.login1.User";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 5000;
// Period of the DPMS timeout source in start_x, so a display falling asleep or waking is noticed
// up to one second late.
constexpr guint kDpmsPeriodMs = 1000;

constexpr char kDistributed[] = "distributed";
constexpr char kWorkspace[] = "workspace";

// Deleters that give back exactly one GLib reference, so each Bus or Variant owns one reference
// and releases it on every return path.
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error's own words, without GDBus's remote-error prefix; frees it.
std::string take_message(GError* error) {
  // A null error still yields text, so callers can always append the result to a message.
  if (!error) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// A connection of our own to the system bus. Never GIO's shared one: that
// one ends the whole process when the bus goes away.
Result<Bus> open_system_bus() {
  GError* error = nullptr;
  // The address is resolved separately so that the connection below is a new one made only for
  // this caller.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return fail("no system bus: " + take_message(error));
  // Authenticating and registering with the bus are both needed before the connection can send
  // calls to named services.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return fail("no system bus: " + take_message(error));
  // Made explicit so a lost bus only emits the "closed" signal, which Follower::on_closed turns
  // into a locked state.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return Bus(bus);
}

// One call to the login manager; `args` is consumed.
Result<Variant> call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
                     GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // Passing the reply type makes GDBus return an error for a reply of any other shape, so callers
  // may unpack the reply without checking it first.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kLogind, path.c_str(), interface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail(take_message(error));
  return Variant(reply);
}

// Only for a reply already checked as "(o)" by call; "&o" borrows the string, which is copied
// before the reply can go.
std::string object_path_of(const Variant& reply) {
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

// Absent or not a boolean gives nullopt, so callers can tell "not reported" apart from false.
std::optional<bool> flag_in(GVariant* dict, const char* key) {
  GVariant* value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN);
  if (!value) return std::nullopt;
  bool on = g_variant_get_boolean(value);
  g_variant_unref(value);
  return on;
}

// One session object as read: its object path, the Id that LockSession takes, and the two hints.
struct Session {
  std::string path;
  std::string id;
  bool locked = false;
  bool active = false;
};

// The session object's state. Error when it is no session or does not say
// whether it is locked.
Result<Session> read_session(GDBusConnection* bus, const std::string& path) {
  KA_TRY_ASSIGN(auto all, call(bus, path, kProperties, "GetAll", g_variant_new("(s)", kSession), "(a{sv})"));
  // GetAll replies with a one-element tuple; child 0 is the property dictionary itself.
  Variant dict(g_variant_get_child_value(all.get(), 0));
  auto locked = flag_in(dict.get(), "LockedHint");
  auto active = flag_in(dict.get(), "Active");
  if (!locked || !active) return fail("the login manager does not tell whether the session is locked");
  Session s{path, "", *locked, *active};
  // Id is optional and stays empty when the dictionary lacks it.
  if (GVariant* id = g_variant_lookup_value(dict.get(), "Id", G_VARIANT_TYPE_STRING)) {
    s.id = g_variant_get_string(id, nullptr);
    g_variant_unref(id);
  }
  return s;
}

// This process's login session: the one its process belongs to, else the
// one its environment names, else its user's display session (a process
// started by the user's service manager belongs to no session).
Result<Session> find_session(GDBusConnection* bus) {
  auto by_pid = call(bus, kManagerPath, kManager, "GetSessionByPID",
                     g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)");
  // Only this first failure's text reaches the final error; failures of the two fallbacks are not
  // reported.
  std::string why = by_pid.ok() ? "" : by_pid.error().text;
  if (by_pid.ok()) {
    auto s = read_session(bus, object_path_of(*by_pid));
    if (s.ok()) return s;
    why = s.error().text;
  }
  // A set but empty XDG_SESSION_ID counts as unset.
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
    auto named = call(bus, kManagerPath, kManager, "GetSession", g_variant_new("(s)", id), "(o)");
    if (named.ok()) {
      if (auto s = read_session(bus, object_path_of(*named)); s.ok()) return s;
    }
  }
  auto user = call(bus, kManagerPath, kManager, "GetUser", g_variant_new("(u)", static_cast<guint32>(getuid())),
                   "(o)");
  if (user.ok()) {
    auto display = call(bus, object_path_of(*user), kProperties, "Get", g_variant_new("(ss)", kUser, "Display"),
                        "(v)");
    if (display.ok()) {
      // Get replies "(v)": child 0 is the variant, and unwrapping it gives the (id, path) pair.
      Variant inner(g_variant_get_child_value(display->get(), 0));
      Variant value(g_variant_get_variant(inner.get()));
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) {
        const gchar* id = nullptr;
        const gchar* path = nullptr;
        g_variant_get(value.get(), "(&s&o)", &id, &path);
        // An empty id is taken as the user having no display session, so its path is not read.
        if (id && *id) {
          if (auto s = read_session(bus, path); s.ok()) return s;
        }
      }
    }
  }
  return fail("no login session for this process: " + why);
}

// ---------------------------------------------------------------------------
// The watch.

class Follower final : public Watch {
 public:
  // Takes a reference to the thread-default main context current at construction; every source is
  // attached to it, so the Follower must be built on the thread that runs that context.
  explicit Follower(Notify notify) : notify_(std::move(notify)), context_(g_main_context_ref_thread_default()) {}

  ~Follower() override {
    // Destroys each source still attached before the bus and display go, so no callback reaches a
    // destroyed Follower; sources their own callbacks removed were set to null and are skipped.
    for (GSource* s : {x_source_, dpms_source_, saver_first_}) {
      if (s) {
        g_source_destroy(s);
        g_source_unref(s);
      }
    }
    drop_bus();
    g_main_context_unref(context_);
  }

  // Follows the session's LockedHint and Active.
  Result<void> start_logind() {
    KA_TRY_ASSIGN(auto bus, open_system_bus());
    bus_ = std::move(bus);
    // On failure the bus is dropped, leaving the Follower without a connection; watch can still
    // run the X part.
    auto found = find_session(bus_.get());
    if (!found.ok()) {
      drop_bus();
      return found.take_error();
    }
    // Subscribe first, then read: no change falls between the two (the bus
    // takes the match before the read, both being sent in order).
    subscription_ = g_dbus_connection_signal_subscribe(bus_.get(), kLogind, kProperties, "PropertiesChanged",
                                                       found->path.c_str(), kSession, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &Follower::on_properties, this, nullptr);
    closed_handler_ = g_signal_connect(bus_.get(), "closed", G_CALLBACK(&Follower::on_closed), this);
    // Read after subscribing, so a change that arrives meanwhile is either in this reading or
    // delivered as a signal.
    auto now = read_session(bus_.get(), found->path);
    if (!now.ok()) {
      drop_bus();
      return now.take_error();
    }
    // path_ is the object on_properties re-reads when a hint is invalidated.
    path_ = now->path;
    locked_ = now->locked;
    active_ = now->active;
    return ok();
  }

  // Follows the screen saver (events) and the displays' sleep (read once a
  // second: DPMS has no events). False when the display offers neither.
  bool start_x() {
    x_ = x_session::open();
    if (!x_) return false;
    Display* d = x_->get();
    int event_base = 0, error_base = 0;
    bool saver = XScreenSaverQueryExtension(d, &event_base, &error_base);
    bool saver_now = false;
    if (saver) {
      // The extension's event codes start at event_base; ScreenSaverNotify is an offset, so drain
      // matches events of type base plus offset.
      saver_event_ = event_base + ScreenSaverNotify;
      XScreenSaverSelectInput(d, DefaultRootWindow(d), ScreenSaverNotifyMask);
      if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) saver_now = saver_running(info->state);
        XFree(info);
      }
    }
    int dummy = 0;
    // DPMS needs both the extension and a capable display; asleep_ starts from the current reading
    // so only later changes are told.
    dpms_ = DPMSQueryExtension(d, &dummy, &dummy) && DPMSCapable(d);
    if (dpms_) asleep_ = read_dpms(d);
    // With neither extension the connection is released and no source is attached.
    if (!saver && !dpms_) {
      x_.reset();
      return false;
    }
    // Sends the select-input request now, before waiting only on the socket.
    XFlush(d);
    // HUP and ERR are watched too, so on_x sees the display go away.
    x_source_ = g_unix_fd_source_new(ConnectionNumber(d), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(x_source_, G_SOURCE_FUNC(&Follower::on_x), this, nullptr);
    g_source_attach(x_source_, context_);
    if (dpms_) {
      dpms_source_ = g_timeout_source_new(kDpmsPeriodMs);
      g_source_set_callback(dpms_source_, &Follower::on_dpms, this, nullptr);
      g_source_attach(dpms_source_, context_);
    }
    // The first reading counts the screen saver as stopped: one that runs
    // already is told at once.
    if (saver_now) {
      // An idle source runs on the context's next iteration; saver_on_ still holds false, so
      // on_saver_first re-queries the saver and tells its start.
      saver_first_ = g_idle_source_new();
      g_source_set_callback(saver_first_, &Follower::on_saver_first, this, nullptr);
      g_source_attach(saver_first_, context_);
    }
    return true;
  }

 private:
  // Unsubscribes and disconnects before closing, so this deliberate close reaches neither
  // on_properties nor on_closed and is not reported as a lock.
  void drop_bus() {
    if (!bus_) return;
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    if (closed_handler_) g_signal_handler_disconnect(bus_.get(), closed_handler_);
    subscription_ = 0;
    closed_handler_ = 0;
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
  }

  // ScreenSaverOn and ScreenSaverCycle count as running; Off and Disabled do not.
  static bool saver_running(int state) { return state == ScreenSaverOn || state == ScreenSaverCycle; }

  // Asleep only when DPMS is enabled and its level is anything but On; a failed query counts as
  // awake.
  static bool read_dpms(Display* d) {
    CARD16 level = DPMSModeOn;
    BOOL on = False;
    if (!DPMSInfo(d, &level, &on)) return false;
    return on && level != DPMSModeOn;
  }

  // Each set_* keeps the last told value and calls notify_ only when the new one differs, so a
  // repeated value, including one the DPMS poll reads again, is told once.
  void set_locked(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    notify_(kDistributed, locked ? "com.apple.screenIsLocked" : "com.apple.screenIsUnlocked");
  }
  void set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    notify_(kWorkspace, active ? "NSWorkspaceSessionDidBecomeActiveNotification"
                               : "NSWorkspaceSessionDidResignActiveNotification");
  }
  void set_saver(bool on) {
    if (on == saver_on_) return;
    saver_on_ = on;
    notify_(kDistributed, on ? "com.apple.screensaver.didstart" : "com.apple.screensaver.didstop");
  }
  void set_asleep(bool asleep) {
    if (asleep == asleep_) return;
    asleep_ = asleep;
    notify_(kWorkspace, asleep ? "NSWorkspaceScreensDidSleepNotification" : "NSWorkspaceScreensDidWakeNotification");
  }

  static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<Follower*>(self_ptr);
    // A signal body of any other shape is ignored.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    // "^a&s" returns a new array of borrowed strings freed with g_free; "@a{sv}" returns a new
    // reference, owned by changed_owner.
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    Variant changed_owner(changed);
    bool reread = false;
    // An invalidated property carries no value, so its name alone triggers a fresh GetAll below.
    for (const gchar** name = invalidated; name && *name; ++name) {
      if (std::strcmp(*name, "LockedHint") == 0 || std::strcmp(*name, "Active") == 0) reread = true;
    }
    g_free(invalidated);
    // The array was freed above, so this early return leaks nothing.
    if (std::strcmp(interface, kSession) != 0) return;
    auto locked = flag_in(changed, "LockedHint");
    auto active = flag_in(changed, "Active");
    // Example: LockedHint invalidated and GetAll failing gives locked = true, while active keeps
    // whatever the changed dictionary held, or stays unset.
    if (reread) {
      auto now = read_session(self->bus_.get(), self->path_);
      // A session that cannot be read any more counts as locked.
      locked = now.ok() ? now->locked : true;
      if (now.ok()) active = now->active;
    }
    // An unset value leaves that state and its notification alone.
    if (locked) self->set_locked(*locked);
    if (active) self->set_active(*active);
  }

  // The bus went away: the lock state can no longer be told, so it counts
  // as locked from now on.
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self_ptr) {
    static_cast<Follower*>(self_ptr)->set_locked(true);
  }

  // Reads every event the display sent (some may wait in Xlib's queue
  // after a request that had a reply).
  void drain() {
    // XPending also reports events Xlib queued earlier while waiting for a reply; the loop stops
    // once the connection reports dead. Events of other types are read and dropped.
    Display* d = x_->get();
    while (!x_->dead() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == saver_event_) {
        // The cast matches the event type checked just above.
        set_saver(saver_running(reinterpret_cast<XScreenSaverNotifyEvent*>(&event)->state));
      }
    }
  }

  static gboolean on_x(gint, GIOCondition condition, gpointer self_ptr) {
    auto* self = static_cast<Follower*>(self_ptr);
    if (!self->x_->dead()) self->drain();
    if (self->x_->dead() || (condition & (G_IO_HUP | G_IO_ERR))) {
      // The display is gone; nothing more comes from it.
      g_source_unref(self->x_source_);
      self->x_source_ = nullptr;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_dpms(gpointer self_ptr) {
    auto* self = static_cast<Follower*>(self_ptr);
    // A dead display ends the poll the same way on_x ends its source.
    if (self->x_->dead()) {
      g_source_unref(self->dpms_source_);
      self->dpms_source_ = nullptr;
      return G_SOURCE_REMOVE;
    }
    bool asleep = read_dpms(self->x_->get());
    self->set_asleep(asleep);
    // DPMSInfo waits for a reply, which can leave screen-saver events queued without waking the
    // socket source, so they are read here.
    self->drain();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_saver_first(gpointer self_ptr) {
    auto* self = static_cast<Follower*>(self_ptr);
    // The source runs once; its reference is dropped here for the same reason as in on_x.
    g_source_unref(self->saver_first_);
    self->saver_first_ = nullptr;
    if (!self->x_->dead()) {
      if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        Display* d = self->x_->get();
        if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) self->set_saver(saver_running(info->state));
        XFree(info);
      }
      self->drain();
    }
    return G_SOURCE_REMOVE;
  }

  Notify notify_;
  GMainContext* context_;

  Bus bus_;
  std::string path_;
  guint subscription_ = 0;
  gulong closed_handler_ = 0;
  // Both are overwritten when start_logind succeeds; otherwise they keep these starting values.
  bool locked_ = false;
  bool active_ = true;

  std::unique_ptr<x_session::Connection> x_;
  // -1 matches no event type, so drain drops every event when the extension is missing.
  int saver_event_ = -1;
  bool saver_on_ = false;
  bool dpms_ = false;
  bool asleep_ = false;
  GSource* x_source_ = nullptr;
  GSource* dpms_source_ = nullptr;
  GSource* saver_first_ = nullptr;
};

// "he_IL.UTF-8" -> "he-IL"; "C" and "POSIX" -> "en"; "" for nothing.
std::string tag_of(std::string_view locale) {
  auto end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  if (locale.empty()) return "";
  if (locale == "C" || locale == "POSIX") return "en";
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

Result<std::map<std::string, bool>> session_flags() {
  KA_TRY_ASSIGN(auto bus, open_system_bus());
  auto session = find_session(bus.get());
  // Closed before the result is checked, so every path releases the connection.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!session.ok()) return session.take_error();
  return std::map<std::string, bool>{{"CGSSessionScreenIsLocked", session->locked},
                                     {"kCGSSessionOnConsoleKey", session->active}};
}

bool displays_asleep() {
  // Opens its own display connection for each call and keeps nothing.
  auto x = x_session::open();
  if (!x) return false;
  int dummy = 0;
  Display* d = x->get();
  if (!DPMSQueryExtension(d, &dummy, &dummy) || !DPMSCapable(d)) return false;
  CARD16 level = DPMSModeOn;
  BOOL on = False;
  return DPMSInfo(d, &level, &on) && on && level != DPMSModeOn;
}

Result<std::unique_ptr<Watch>> watch(Notify notify) {
  auto follower = std::make_unique<Follower>(std::move(notify));
  auto logind = follower->start_logind();
  bool x = follower->start_x();
  // An error only when both parts fail, and then the login manager's reason; with no bus but a
  // DPMS display, the watch follows the screen alone.
  if (!logind.ok() && !x) return logind.take_error();
  return std::unique_ptr<Watch>(std::move(follower));
}

std::vector<std::string> preferred_languages() {
  // Example: LANGUAGE="de_DE:de:C:POSIX" gives {"de-DE", "de", "en"}, since the second "en" is a
  // duplicate.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::vector<std::string> tags;
    std::string_view rest(value);
    while (true) {
      auto colon = rest.find(':');
      std::string tag = tag_of(rest.substr(0, colon));
      if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // A variable giving no tags (such as ":" alone) passes to the next name.
    if (!tags.empty()) return tags;
  }
  return {"en"};
}

Result<void> lock_session() {
  KA_TRY_ASSIGN(auto bus, open_system_bus());
  auto session = find_session(bus.get());
  Result<void> result = ok();
  if (!session.ok()) {
    result = session.take_error();
  } else {
    // LockSession takes the session's Id string, not its object path.
    auto locked = call(bus.get(), kManagerPath, kManager, "LockSession", g_variant_new("(s)", session->id.c_str()), "()");
    if (!locked.ok()) result = fail("the login manager did not lock the session: " + locked.error().text);
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return result;
}

}  // namespace kivo_assist::desktop_session
