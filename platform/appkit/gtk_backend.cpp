// The person's desktop beneath the application kit: GTK 3 on X11.
//
// Screens are GDK's monitors (a monitor's work area is its visible frame),
// the primary first; the kit's points are GDK's pixels, with the origin at
// the bottom left of the primary monitor and y growing upwards, so a frame
// is turned over into X's top-left coordinates here and nowhere else.
// Each panel ordered in is an undecorated window at its frame, drawn by
// the renderer from the kit's views; editable fields are GTK entries laid
// over their place. Clicks, drags and Escape/Return reach the kit through
// the shared control dispatch; a click from the core pair's XTest device
// (the one the agent injects through) or one sent with XSendEvent carries
// the agent's marker, and a click's time is the X server's time of the
// event, so a click that waited in the queue is as old as it really is.
// The run loop is GLib's main loop, which also fires the kit's timers. The
// status item goes to the desktop's tray, the pasteboard to the X
// clipboard, opened URLs to the default browser.
//
// Panels that must be seen over full-screen windows (the kit's full-screen
// auxiliary behaviour, and not meant to take the keyboard: the banner, the
// ask, presence and after-session panels) are override-redirect windows:
// the window manager neither places, frames nor focuses them, and they stay
// mapped on every workspace. A window manager stacks full-screen and newly
// raised windows above any layer it offers, so the root's children are
// watched (SubstructureNotify): whenever a window the window manager
// manages is stacked above one of these panels, they are raised back on
// top, at most `kRaisesPerSecond` times a second. Other override-redirect
// windows (menus, tooltips, a screen locker) are left above them.
#include "appkit/appkit.hpp"
#include "appkit/backend.hpp"
#include "appkit/render.hpp"
#include "desktop/desktop_session.hpp"
#include "appkit/status_tray.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

// Xlib last: its macros (None, Bool, Status) break what comes after it.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kivo_assist::appkit {
namespace {

// The core pair's XTest devices: what the agent injects through.
bool agent_device(GdkDevice* device) {
  if (!device) return false;
  const char* name = gdk_device_get_name(device);
  return name && (std::strcmp(name, "Virtual core XTEST pointer") == 0 ||
                  std::strcmp(name, "Virtual core XTEST keyboard") == 0);
}

// Whether a screen reader runs: the accessibility bus's ScreenReaderEnabled.
// Only a session bus this process was given is asked (none is started).
bool screen_reader_on() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return on;
}

// The display went away: the interface ends as when its link ends.
int display_lost(Display*) {
  end_process(0);
  _exit(0);
}

// Says `what` on standard error the first time only.
void say_once(bool& said, const std::string& what) {
  if (said) return;
  said = true;
  std::fprintf(stderr, "[assist] %s\n", what.c_str());
}

class Desktop;

// One panel's window.
struct Live {
  Desktop* desktop = nullptr;
  Panel* panel = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* fixed = nullptr;
  View* content = nullptr;  // the content its entries were made for
  std::vector<std::pair<TextField*, GtkWidget*>> entries;
  Rect placed{{-1e9, -1e9}, {0, 0}};
  View* pressed = nullptr;  // the view a press began on
  bool pressed_marked = false;  // that press carried the agent's marker
  bool drawn = false;       // drawn since it was last shown
  bool on_top = false;      // override-redirect, kept above managed windows
  // A move by the background or title bar of an override-redirect window,
  // which no window manager moves: where the pointer and frame began.
  bool moving = false;
  double move_x = 0, move_y = 0;
  Point move_origin;
};

class Desktop final : public Backend {
 public:
  Result<void> open();

  std::vector<std::shared_ptr<Screen>> screens() override;
  void panel_changed(Panel& panel) override;
  void panel_ordered_out(Panel& panel) override;
  void panel_made_key(Panel& panel) override;
  void panel_destroyed(Panel& panel) override;
  bool panel_on_screen(const Panel& panel) override;
  void run(const bool& stopped) override;
  bool open_url(std::string_view url) override;
  bool put_text(std::string_view text) override;
  std::vector<std::string> preferred_languages() override { return desktop_session::preferred_languages(); }
  std::optional<std::map<std::string, bool>> session_dictionary() override;
  bool main_display_asleep() override { return desktop_session::displays_asleep(); }
  bool voice_over() override { return screen_reader_on(); }
  Point mouse_location() override { return pointer_; }
  bool has_distributed_center() override { return true; }
  void wake() override;

  // On the main thread after a wake: the timers fire.
  void woken();
  // After a person's event or a timer: what the kit changed reaches the
  // screen and the tray.
  void settle();

  // Event handlers of a panel's window.
  bool pressed(Live& live, GdkEventButton* e);
  bool moved(Live& live, GdkEventMotion* e);
  bool released(Live& live, GdkEventButton* e);
  bool key(Live& live, GdkEventKey* e);
  void focused(Live& live);
  void typed(GtkWidget* entry);
  // A window was mapped, moved or restacked on the root: the panels kept
  // on top are checked once the events at hand are handled.
  void stacking_changed();
  // Raises the panels kept on top when a managed window lies above one.
  void keep_on_top();

 private:
  struct Monitor {
    GdkRectangle geometry{0, 0, 0, 0};
    std::string name;
    bool primary = false;
  };
  std::vector<Monitor> monitors();
  // The main monitor's X geometry: the kit's origin is its bottom left.
  GdkRectangle main_geometry();
  Rect to_kit(const GdkRectangle& r);
  Point to_kit_point(double x_root, double y_root);
  Live& live_of(Panel& panel);
  void place(Live& live);
  void make_entries(Live& live);
  void shape(Live& live);
  View* view_at(Panel& panel, double x, double y);
  Event event_of(const GdkEvent* e, EventType type);
  // Whether a managed window is stacked above one of `ours`.
  bool covered(const std::vector<Window>& ours);
  void sync_tray();
  void say_watch_failure();

  GdkDisplay* display_ = nullptr;
  std::atomic<bool> woken_{false};
  GdkRectangle main_{0, 0, 0, 0};  // as of the last listing of the screens
  std::vector<std::shared_ptr<Screen>> screens_;
  std::int64_t screens_at_ = 0;  // when they were listed, GLib's monotonic µs
  static constexpr std::int64_t kScreensFor = 250'000;
  std::map<const Panel*, std::unique_ptr<Live>> lives_;
  Point pointer_;
  bool said_session_ = false;
  bool said_tray_ = false;
  bool said_url_ = false;
  bool said_clipboard_ = false;
  std::unique_ptr<desktop_session::Watch> watch_;
  // Why the watch could not start, said with the session's first reading:
  // once, where the same reason leaves the session counted as locked.
  std::string watch_failure_;
  // The status item as last sent to the tray.
  std::unique_ptr<status_tray::Tray> tray_;
  bool tray_failed_ = false;
  // Held, so that a new menu or image is never mistaken for the last one
  // sent by its address.
  std::shared_ptr<Menu> sent_menu_;
  std::string sent_title_;
  std::shared_ptr<Image> sent_image_;
  bool sent_once_ = false;
  // The stacking check: waiting to run, and the raises of the current
  // second (GLib's monotonic µs).
  bool check_waiting_ = false;
  bool check_timed_ = false;
  std::int64_t raise_second_ = 0;
  int raises_ = 0;
  static constexpr int kRaisesPerSecond = 10;
};

// The root's children changed their stacking (SubstructureNotify).
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* e = static_cast<XEvent*>(xevent);
  switch (e->type) {
    case ConfigureNotify:
    case MapNotify:
    case CirculateNotify:
    case ReparentNotify:
      static_cast<Desktop*>(data)->stacking_changed();
      break;
    default:
      break;
  }
  return GDK_FILTER_CONTINUE;
}

Result<void> Desktop::open() {
  desktop_session::Notify notify = [this](std::string_view center, std::string_view name) {
    if (center == "distributed") world().distributed.post(name);
    else world().workspace.post(name);
    settle();
  };
  auto watching = desktop_session::watch(std::move(notify));
  if (watching.ok()) watch_ = std::move(*watching);
  else watch_failure_ = watching.error().text;

  // Without a session bus of its own the process starts none: GTK's
  // accessibility bridge would launch one for it.
  const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) g_setenv("NO_AT_BRIDGE", "1", TRUE);
  gdk_set_allowed_backends("x11");
  const char* name = g_getenv("DISPLAY");
  if (!name || !*name) return fail("no display: DISPLAY is not set");
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("no display: cannot open ") + name);
  display_ = gdk_display_get_default();
  if (!display_ || !GDK_IS_X11_DISPLAY(display_)) {
    display_ = nullptr;
    return fail("no display: not an X11 display");
  }
  XSetIOErrorHandler(display_lost);
  // Every window mapped, moved or restacked on the root is heard of.
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, on_root_event, this);
  return ok();
}

GdkRectangle Desktop::main_geometry() {
  screens();
  return main_;
}

Rect Desktop::to_kit(const GdkRectangle& r) {
  GdkRectangle m = main_geometry();
  return make_rect(r.x - m.x, (m.y + m.height) - (r.y + r.height), r.width, r.height);
}

Point Desktop::to_kit_point(double x_root, double y_root) {
  GdkRectangle m = main_geometry();
  return Point{x_root - m.x, (m.y + m.height) - y_root};
}

std::vector<Desktop::Monitor> Desktop::monitors() {
  std::vector<Monitor> out;
  // The X server's own monitors first: GDK leaves out those without an
  // output of their own (one large screen split into monitors).
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  int n = 0;
  XRRMonitorInfo* listed = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  // X counts device pixels, GDK (and so the kit) its own, `scale` of them.
  int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
  for (int i = 0; listed && i < n; ++i) {
    char* name = XGetAtomName(x, listed[i].name);
    out.push_back(Monitor{{listed[i].x / scale, listed[i].y / scale, listed[i].width / scale, listed[i].height / scale},
                          name ? name : "", listed[i].primary != 0});
    if (name) XFree(name);
  }
  if (listed) XRRFreeMonitors(listed);
  if (!out.empty()) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display_);
  for (int i = 0; i < gdk_display_get_n_monitors(display_); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display_, i);
    Monitor monitor;
    gdk_monitor_get_geometry(m, &monitor.geometry);
    const char* model = gdk_monitor_get_model(m);
    monitor.name = model ? model : "";
    monitor.primary = m == primary;
    out.push_back(monitor);
  }
  return out;
}

std::vector<std::shared_ptr<Screen>> Desktop::screens() {
  std::vector<std::shared_ptr<Screen>> out;
  if (!display_) return out;
  // Asked several times a step: the X server is asked again after a while.
  std::int64_t now = g_get_monotonic_time();
  if (screens_at_ != 0 && now - screens_at_ < kScreensFor) return screens_;
  screens_at_ = now;
  auto listed = monitors();
  // The primary monitor is the main screen; without one, the first.
  auto main = std::find_if(listed.begin(), listed.end(), [](const Monitor& m) { return m.primary; });
  if (main != listed.end()) std::rotate(listed.begin(), main, main + 1);
  main_ = listed.empty() ? GdkRectangle{0, 0, 0, 0} : listed.front().geometry;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const GdkRectangle& g = listed[i].geometry;
    // The work area (without panels and docks) is GDK's, for the monitor
    // that holds this one's middle.
    GdkRectangle work = g;
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display_, g.x + g.width / 2, g.y + g.height / 2)) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      if (!gdk_rectangle_intersect(&area, &g, &work)) work = g;
    }
    auto s = std::make_shared<Screen>();
    s->frame = to_kit(g);
    s->visible_frame = to_kit(work);
    s->localized_name = listed[i].name.empty() ? "Display " + std::to_string(i + 1) : listed[i].name;
    out.push_back(std::move(s));
  }
  screens_ = out;
  return out;
}

// ---------------------------------------------------------------------------
// Windows.

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* live = static_cast<Live*>(data);
  if (!live->panel->opaque) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  appkit_render::draw_window(cr, *live->panel);
  live->drawn = true;
  return FALSE;  // the entries draw over it
}

// A window's event signal, to its desktop's handler of that event.
template <class E, bool (Desktop::*Handle)(Live&, E*)>
gboolean on_event(GtkWidget*, E* e, gpointer data) {
  auto* live = static_cast<Live*>(data);
  return (live->desktop->*Handle)(*live, e);
}
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* live = static_cast<Live*>(data);
  live->desktop->focused(*live);
  return FALSE;
}
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }  // ordered out only by the kit

Live& Desktop::live_of(Panel& panel) {
  auto& slot = lives_[&panel];
  if (slot) return *slot;
  slot = std::make_unique<Live>();
  Live& live = *slot;
  live.desktop = this;
  live.panel = &panel;
  bool titled = (panel.style_mask() & kStyleTitled) != 0;
  bool may_key = panel.can_become_key_window();
  // Over full-screen windows and never focused: no window manager's.
  live.on_top = (panel.collection_behavior & kFullScreenAuxiliary) && !may_key;
  GtkWidget* w = gtk_window_new(live.on_top ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  live.window = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, panel.title.empty() ? "Kivo" : panel.title.c_str());
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_window_set_accept_focus(win, may_key);
  gtk_window_set_focus_on_map(win, may_key);
  // The type tells a compositor how to draw it (a dock has no shadow).
  if (!titled) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DOCK);
  else if (panel.floating_panel) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  else gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (!live.on_top) {
    if (panel.level >= kFloatingWindowLevel || panel.floating_panel) gtk_window_set_keep_above(win, TRUE);
    if (panel.collection_behavior & kCanJoinAllSpaces) gtk_window_stick(win);
  }
  if (!panel.opaque) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba && gdk_screen_is_composited(screen)) gtk_widget_set_visual(w, rgba);
  }
  live.fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w), live.fixed);
  // Property changes: the server's time is asked through one (event_of).
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                               GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK | GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(w, "draw", G_CALLBACK(on_draw), &live);
  g_signal_connect(w, "button-press-event", G_CALLBACK((on_event<GdkEventButton, &Desktop::pressed>)), &live);
  g_signal_connect(w, "motion-notify-event", G_CALLBACK((on_event<GdkEventMotion, &Desktop::moved>)), &live);
  g_signal_connect(w, "button-release-event", G_CALLBACK((on_event<GdkEventButton, &Desktop::released>)), &live);
  g_signal_connect(w, "key-press-event", G_CALLBACK((on_event<GdkEventKey, &Desktop::key>)), &live);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), &live);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), nullptr);
  return live;
}

void Desktop::place(Live& live) {
  Rect f = live.panel->frame();
  if (f == live.placed) return;
  bool resized = f.size != live.placed.size;
  live.placed = f;
  GdkRectangle m = main_geometry();
  int width = std::max(1, static_cast<int>(std::lround(f.size.width)));
  int height = std::max(1, static_cast<int>(std::lround(f.size.height)));
  int x = static_cast<int>(std::lround(m.x + f.min_x()));
  int y = static_cast<int>(std::lround((m.y + m.height) - f.max_y()));
  if (resized) {
    gtk_widget_set_size_request(live.fixed, width, height);
    gtk_window_resize(GTK_WINDOW(live.window), width, height);
  }
  gtk_window_move(GTK_WINDOW(live.window), x, y);
}

void on_entry_changed(GtkEditable* editable, gpointer data) {
  static_cast<Desktop*>(data)->typed(GTK_WIDGET(editable));
}

void Desktop::typed(GtkWidget* entry) {
  for (auto& [panel, live] : lives_) {
    for (auto& [field, widget] : live->entries) {
      if (widget == entry) field->string_value = gtk_entry_get_text(GTK_ENTRY(entry));
    }
  }
}

void Desktop::make_entries(Live& live) {
  View* content = live.panel->content_view();
  if (content == live.content) return;
  for (auto& [field, widget] : live.entries) gtk_widget_destroy(widget);
  live.entries.clear();
  live.content = content;
  if (!content) return;
  double h = live.panel->frame().size.height;
  for (View* v : live.panel->all_views()) {
    auto* field = dynamic_cast<TextField*>(v);
    if (!field || !field->editable) continue;
    Rect r = field->frame_in_window();
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), field->string_value.c_str());
    if (field->alignment == TextAlignment::Right) {
      gtk_widget_set_direction(entry, GTK_TEXT_DIR_RTL);
      gtk_entry_set_alignment(GTK_ENTRY(entry), 1.0f);
    }
    gtk_widget_set_size_request(entry, static_cast<int>(r.size.width), static_cast<int>(r.size.height));
    gtk_fixed_put(GTK_FIXED(live.fixed), entry, static_cast<int>(r.min_x()), static_cast<int>(h - r.max_y()));
    g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), this);
    gtk_widget_show(entry);
    live.entries.emplace_back(field, entry);
  }
}

// Without a compositor a window has no see-through parts: a panel that is
// not opaque (the banner's pill) is cut to the shape it draws.
void Desktop::shape(Live& live) {
  if (live.panel->opaque || gdk_screen_is_composited(gtk_widget_get_screen(live.window))) return;
  Rect f = live.panel->frame();
  int width = std::max(1, static_cast<int>(std::lround(f.size.width)));
  int height = std::max(1, static_cast<int>(std::lround(f.size.height)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  appkit_render::draw_window(cr, *live.panel);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(surface);
  gtk_widget_shape_combine_region(live.window, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(surface);
}

void Desktop::panel_changed(Panel& panel) {
  world().window_shown(panel);
  if (!display_ || !panel.is_visible()) return;
  Live& live = live_of(panel);
  bool new_content = panel.content_view() != live.content;
  bool resized = panel.frame().size != live.placed.size;
  // A press on the old content ends with it.
  if (new_content) live.pressed = nullptr;
  place(live);
  make_entries(live);
  if (new_content || resized) shape(live);
  gtk_widget_queue_draw(live.window);
  if (!gtk_widget_get_visible(live.window)) {
    gtk_widget_show_all(live.window);
    // Shown where the kit put it, not where a window manager would.
    live.placed = Rect{{-1e9, -1e9}, panel.frame().size};
    place(live);
  }
}

void Desktop::panel_ordered_out(Panel& panel) {
  auto it = lives_.find(&panel);
  if (it == lives_.end()) return;
  it->second->pressed = nullptr;
  it->second->moving = false;
  it->second->drawn = false;
  gtk_widget_hide(it->second->window);
}

void Desktop::panel_made_key(Panel& panel) {
  auto it = lives_.find(&panel);
  if (it == lives_.end() || !panel.is_visible()) return;
  Live& live = *it->second;
  gtk_window_present(GTK_WINDOW(live.window));
  for (auto& [field, entry] : live.entries) {
    if (field == panel.first_responder()) gtk_widget_grab_focus(entry);
  }
}

void Desktop::panel_destroyed(Panel& panel) {
  auto it = lives_.find(&panel);
  if (it == lives_.end()) return;
  gtk_widget_destroy(it->second->window);
  lives_.erase(it);
}

bool Desktop::panel_on_screen(const Panel& panel) {
  if (!display_ || !panel.is_visible() || !panel.screen()) return false;
  auto it = lives_.find(&panel);
  // Drawn into once at least: a mapped window still blank shows nothing.
  if (it == lives_.end() || !gtk_widget_get_mapped(it->second->window) || !it->second->drawn) return false;
  GdkWindow* gw = gtk_widget_get_window(it->second->window);
  if (!gw) return false;
  XWindowAttributes attributes{};
  // A round trip: the answer is the X server's, after our map request.
  gdk_x11_display_error_trap_push(display_);
  Status got = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display_), GDK_WINDOW_XID(gw), &attributes);
  bool failed = gdk_x11_display_error_trap_pop(display_) != 0;
  return got && !failed && attributes.map_state == IsViewable;
}

// ---------------------------------------------------------------------------
// A person's events.

Event Desktop::event_of(const GdkEvent* e, EventType type) {
  Event ev;
  ev.type = type;
  ev.timestamp = system_uptime();
  bool marked = e->any.send_event || agent_device(gdk_event_get_source_device(e));
  ev.source_user_data = marked ? kAgentMarker : 0;
  // A button's age is the server's now less the event's own X time (one
  // round trip), not when it reached us: a click that waited in a queue is
  // as old as it is. X times are milliseconds that wrap around; one ahead
  // of the server's now counts as new.
  guint32 at = gdk_event_get_time(e);
  bool button = e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE;
  if (button && at != GDK_CURRENT_TIME && e->any.window) {
    guint32 now = gdk_x11_get_server_time(e->any.window);
    auto age = static_cast<std::int32_t>(now - at);
    if (age > 0) ev.timestamp -= age / 1000.0;
  }
  return ev;
}

View* Desktop::view_at(Panel& panel, double x, double y) {
  View* content = panel.content_view();
  if (!content) return nullptr;
  // Window coordinates (top left) to the content's (bottom left): the
  // content sits at the bottom of the frame.
  Point p{x, panel.frame().size.height - y};
  View* found = nullptr;
  std::function<void(View&, Point)> walk = [&](View& v, Point in_parent) {
    if (v.hidden || !v.frame().contains(in_parent)) return;
    found = &v;
    Point inside{in_parent.x - v.frame().min_x(), in_parent.y - v.frame().min_y()};
    for (const auto& child : v.subviews()) walk(*child, inside);
  };
  walk(*content, p);
  return found;
}

bool Desktop::pressed(Live& live, GdkEventButton* e) {
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  pointer_ = to_kit_point(e->x_root, e->y_root);
  Panel& panel = *live.panel;
  View* v = view_at(panel, e->x, e->y);
  live.pressed = v;
  // The title bar, or the background of a window movable by it, moves the
  // window as the kit's does.
  bool on_background = v == panel.content_view() && panel.movable_by_window_background;
  bool on_title = !v && (panel.style_mask() & kStyleTitled) && e->y < kTitleBarHeight;
  if (on_background || on_title) {
    live.pressed = nullptr;
    if (live.on_top) {
      live.moving = true;
      live.move_x = e->x_root;
      live.move_y = e->y_root;
      live.move_origin = panel.frame().origin;
      return TRUE;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(live.window), 1, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  if (!v) return TRUE;
  Event ev = event_of(reinterpret_cast<GdkEvent*>(e), EventType::LeftMouseDown);
  live.pressed_marked = ev.source_user_data == kAgentMarker;
  if (auto* button = dynamic_cast<Button*>(v)) {
    if (button->enabled) {
      button->highlighted = true;
      gtk_widget_queue_draw(live.window);
    }
  } else if (!dynamic_cast<Control*>(v)) {
    dispatch::mouse(*v, ev);
    settle();
  }
  return TRUE;
}

bool Desktop::moved(Live& live, GdkEventMotion* e) {
  pointer_ = to_kit_point(e->x_root, e->y_root);
  if (live.moving) {
    // X's y grows downwards, the kit's upwards.
    live.panel->set_frame_origin(
        Point{live.move_origin.x + (e->x_root - live.move_x), live.move_origin.y - (e->y_root - live.move_y)});
    settle();
    return TRUE;
  }
  View* v = live.pressed;
  if (!v || dynamic_cast<Control*>(v)) return FALSE;
  dispatch::mouse(*v, event_of(reinterpret_cast<GdkEvent*>(e), EventType::LeftMouseDragged));
  settle();
  return TRUE;
}

bool Desktop::released(Live& live, GdkEventButton* e) {
  if (e->button != 1) return FALSE;
  pointer_ = to_kit_point(e->x_root, e->y_root);
  if (live.moving) {
    live.moving = false;
    return TRUE;
  }
  View* v = live.pressed;
  live.pressed = nullptr;
  if (!v) return TRUE;
  // The view may have gone with a rebuilt content since the press.
  auto views = live.panel->all_views();
  if (std::find(views.begin(), views.end(), v) == views.end()) return TRUE;
  Event ev = event_of(reinterpret_cast<GdkEvent*>(e), EventType::LeftMouseUp);
  // A click the agent began is the agent's, whoever ends it.
  if (live.pressed_marked) ev.source_user_data = kAgentMarker;
  if (auto* control = dynamic_cast<Control*>(v)) {
    if (auto* button = dynamic_cast<Button*>(control)) button->highlighted = false;
    gtk_widget_queue_draw(live.window);
    // Released over the control it was pressed on: a click.
    if (view_at(*live.panel, e->x, e->y) == v) dispatch::click(*v, ev);
  } else {
    dispatch::mouse(*v, ev);
  }
  settle();
  return TRUE;
}

bool Desktop::key(Live& live, GdkEventKey* e) {
  bool handled = false;
  if (e->keyval == GDK_KEY_Escape) {
    handled = dispatch::escape(*live.panel);
  } else if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
    handled = dispatch::return_key(*live.panel);
  }
  if (handled) settle();
  return handled;
}

void Desktop::focused(Live& live) {
  if (live.panel->can_become_key_window()) world().key_window_ = live.panel;
}

// ---------------------------------------------------------------------------
// Staying on top.

gboolean on_stacking_check(gpointer data) {
  static_cast<Desktop*>(data)->keep_on_top();
  return G_SOURCE_REMOVE;
}

void Desktop::stacking_changed() {
  if (check_waiting_) return;
  check_waiting_ = true;
  g_idle_add(on_stacking_check, this);
}

bool Desktop::covered(const std::vector<Window>& ours) {
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &n)) return false;
  bool found = false, above = false;
  // Bottom to top: anything the window manager manages above the lowest
  // of ours covers it. A window may go while it is looked at.
  gdk_x11_display_error_trap_push(display_);
  for (unsigned i = 0; i < n && !above; ++i) {
    bool mine = std::find(ours.begin(), ours.end(), children[i]) != ours.end();
    if (mine || !found) {
      found = found || mine;
      continue;
    }
    XWindowAttributes a{};
    above = XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable && !a.override_redirect;
  }
  gdk_x11_display_error_trap_pop_ignored(display_);
  if (children) XFree(children);
  return above;
}

void Desktop::keep_on_top() {
  check_waiting_ = false;
  if (!display_) return;
  // The panels first, the banners last: the banner is the topmost.
  std::vector<Window> ours;
  for (bool banners : {false, true}) {
    for (auto& [panel, live] : lives_) {
      bool banner = !(panel->style_mask() & kStyleTitled);
      if (!live->on_top || banner != banners || !gtk_widget_get_mapped(live->window)) continue;
      if (GdkWindow* gw = gtk_widget_get_window(live->window)) ours.push_back(GDK_WINDOW_XID(gw));
    }
  }
  if (ours.empty() || !covered(ours)) return;
  // A program that keeps raising its own window is not fought without
  // end: past the raises of one second the next check waits for the next.
  std::int64_t now = g_get_monotonic_time();
  if (now - raise_second_ >= 1'000'000) {
    raise_second_ = now;
    raises_ = 0;
  }
  if (raises_ >= kRaisesPerSecond) {
    if (!check_timed_) {
      check_timed_ = true;
      guint wait_ms = static_cast<guint>((raise_second_ + 1'000'000 - now) / 1000 + 1);
      g_timeout_add(wait_ms, [](gpointer data) {
        auto* desktop = static_cast<Desktop*>(data);
        desktop->check_timed_ = false;
        desktop->keep_on_top();
        return G_SOURCE_REMOVE;
      }, this);
    }
    return;
  }
  ++raises_;
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  gdk_x11_display_error_trap_push(display_);
  for (Window w : ours) XRaiseWindow(x, w);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display_);
}

// ---------------------------------------------------------------------------
// The run loop and what follows each turn.

struct Loop {
  Desktop* desktop;
  const bool* stopped;
  GMainLoop* loop;
};

gboolean on_timers(gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  if (!world().fire_timers()) return G_SOURCE_CONTINUE;
  loop->desktop->settle();
  if (*loop->stopped) g_main_loop_quit(loop->loop);
  return G_SOURCE_CONTINUE;
}

gboolean on_wake(gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  desktop->woken();
  return G_SOURCE_REMOVE;
}

void Desktop::wake() {
  if (!woken_.exchange(true)) g_idle_add(on_wake, this);
}

void Desktop::woken() {
  woken_ = false;
  if (world().fire_timers()) settle();
}

void Desktop::run(const bool& stopped) {
  double interval = 1.0;
  for (const auto& t : world().timers) {
    if (t->valid) interval = std::min(interval, t->interval);
  }
  say_watch_failure();
  Loop loop{this, &stopped, g_main_loop_new(nullptr, FALSE)};
  guint source = g_timeout_add(static_cast<guint>(std::max(1.0, interval * 1000)), on_timers, &loop);
  settle();
  if (!stopped) g_main_loop_run(loop.loop);
  g_source_remove(source);
  g_main_loop_unref(loop.loop);
}

void Desktop::settle() {
  for (auto& [panel, live] : lives_) {
    if (!live->panel->is_visible()) continue;
    bool redraw = false;
    for (View* v : live->panel->all_views()) {
      if (v->needs_display) {
        v->needs_display = false;
        redraw = true;
      }
    }
    if (redraw) gtk_widget_queue_draw(live->window);
  }
  sync_tray();
}

// ---------------------------------------------------------------------------
// The status item, the browser, the clipboard, the session.

std::vector<status_tray::Line> lines_of(const Menu& menu, Desktop& desktop) {
  std::vector<status_tray::Line> lines;
  for (const auto& item : menu.items) {
    status_tray::Line line;
    line.title = item->title;
    line.separator = item->separator;
    line.enabled = item->enabled;
    line.checked = item->state != 0;
    line.bold = item->attributed_title_font && item->attributed_title_font->weight >= Weight::Semibold;
    if (item->submenu) {
      line.submenu = lines_of(*item->submenu, desktop);
    } else if (!item->separator) {
      line.chosen = [item, &desktop] {
        dispatch::choose(*item);
        desktop.settle();
      };
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void Desktop::sync_tray() {
  auto& items = world().status_items;
  if (items.empty() || tray_failed_) return;
  const StatusItem& item = *items.front();
  std::string title = item.button ? item.button->title : "";
  std::shared_ptr<Image> image = item.button ? item.button->image : nullptr;
  if (sent_once_ && item.menu == sent_menu_ && title == sent_title_ && image == sent_image_) return;
  if (!tray_) {
    // A process without a session bus starts none to look for a tray on.
    const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) {
      tray_failed_ = true;
      say_once(said_tray_, "status item: no session bus to find the desktop's tray on");
      return;
    }
    auto opened = status_tray::open("kivo-assist");
    if (!opened.ok()) {
      tray_failed_ = true;
      say_once(said_tray_, "status item: " + opened.error().text);
      return;
    }
    tray_ = std::move(*opened);
    // The item waits for a tray that comes later (a panel started late).
    if (!tray_->watched()) {
      say_once(said_tray_, "status item: the desktop has no status tray yet (no StatusNotifier watcher on the "
                           "session bus); the item is shown when one appears");
    }
  }
  sent_once_ = true;
  sent_menu_ = item.menu;
  sent_title_ = title;
  sent_image_ = image;
  tray_->set_title(title);
  status_tray::Picture picture;
  if (item.button && item.button->image) {
    auto pixels = appkit_render::image_pixels(*item.button->image, 2);
    picture = status_tray::Picture{pixels.width, pixels.height, std::move(pixels.argb)};
  }
  tray_->set_image(picture);
  tray_->set_lines(item.menu ? lines_of(*item.menu, *this) : std::vector<status_tray::Line>{});
}

bool Desktop::open_url(std::string_view url) {
  auto opened = status_tray::open_uri(url);
  if (!opened.ok()) say_once(said_url_, "open: " + opened.error().text);
  return opened.ok();
}

bool Desktop::put_text(std::string_view text) {
  auto put = status_tray::set_clipboard_text(text);
  if (!put.ok()) say_once(said_clipboard_, "clipboard: " + put.error().text);
  return put.ok();
}

std::optional<std::map<std::string, bool>> Desktop::session_dictionary() {
  auto flags = desktop_session::session_flags();
  if (flags.ok()) {
    say_watch_failure();
    return *flags;
  }
  if (flags.error().text == watch_failure_) watch_failure_.clear();
  say_once(said_session_, "screen watch: " + flags.error().text + " (counted as locked)");
  say_watch_failure();
  return std::nullopt;
}

void Desktop::say_watch_failure() {
  if (watch_failure_.empty()) return;
  std::fprintf(stderr, "[assist] screen watch: %s\n", watch_failure_.c_str());
  watch_failure_.clear();
}

}  // namespace

Result<void> open_desktop() {
  static Desktop desktop;
  install_backend(&desktop);
  return desktop.open();
}

}  // namespace kivo_assist::appkit
