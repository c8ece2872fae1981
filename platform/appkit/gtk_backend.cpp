// The person's desktop beneath the application kit: GTK 3 on X11.
//
// Screens are the monitors the capture and the pointer take (x11/monitors:
// the main one first; the whole screen where RandR lists none), each with
// GDK's work area over it as its visible frame; the kit's points are GDK's
// pixels, with the origin at the bottom left of the main monitor and y
// growing upwards, so a frame is turned over into X's top-left coordinates
// here and nowhere else.
// Each panel ordered in is an undecorated window at its frame, drawn by
// the renderer from the kit's views; editable fields are GTK entries laid
// over their place. Clicks, drags and Escape/Return reach the kit through
// the shared control dispatch; a click from one of the agent's devices
// (local_input::agent_devices) or one sent with XSendEvent carries the
// agent's marker, and a click's time is the X server's time of the
// event, so a click that waited in the queue is as old as it really is.
// The run loop is GLib's main loop, which also fires the kit's timers. The
// status item goes to the desktop's tray, the pasteboard to the X
// clipboard, opened URLs to the default browser.

#include "appkit/gtk_desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "x11/monitors.hpp"
#include <X11/Xlib-xcb.h>

namespace kivo_assist::appkit {
namespace gtk {

bool agent_device(GdkDevice* device) {
  return device && gtk_accessibility::agent_device(gdk_x11_device_get_id(device));
}

// The display went away: the interface ends as when its link ends.
int display_lost(Display*) {
  end_process(0);
  _exit(0);
}

void say_once(bool& said, const std::string& what) {
  if (said) return;
  said = true;
  std::fprintf(stderr, "[assist] %s\n", what.c_str());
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
  int xi_event = 0, xi_error = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display_), "XInputExtension", &xi_opcode_, &xi_event, &xi_error))
    xi_opcode_ = -1;
  // Every window mapped, moved or restacked on the root is heard of.
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, on_root_event, this);
  gtk_accessibility::install([this] { settle(); });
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
  // The listing the capture and the pointer read (x11/monitors), the main
  // one first, on GDK's connection through its XCB side: an error comes
  // back in its reply there, never to Xlib's handler, which GTK makes
  // fatal.
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  xcb_connection_t* c = XGetXCBConnection(x);
  auto listed = monitors::of_screen(c, DefaultRootWindow(x));
  // Their names asked for together, one wait for all (the whole screen has
  // none).
  std::vector<std::optional<xcb_get_atom_name_cookie_t>> names;
  for (const auto& m : listed)
    names.push_back(m.name != 0 ? std::optional(xcb_get_atom_name(c, m.name)) : std::nullopt);
  // X counts device pixels, GDK (and so the kit) its own, `scale` of them.
  int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& m = listed[i];
    Monitor monitor{{m.x / scale, m.y / scale, static_cast<int>(m.width) / scale, static_cast<int>(m.height) / scale},
                    {}};
    if (names[i]) {
      std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> name(
          xcb_get_atom_name_reply(c, *names[i], nullptr), &std::free);
      if (name)
        monitor.name.assign(xcb_get_atom_name_name(name.get()),
                            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    out.push_back(std::move(monitor));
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
  gtk_accessibility::draw_focus(live->fixed, cr);
  live->panel->painted();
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
void on_realize(GtkWidget* window, gpointer data) {
  gdk_window_add_filter(gtk_widget_get_window(window), on_window_event, data);
}

Look Desktop::look_of(const Panel& panel) {
  Look look;
  bool titled = (panel.style_mask() & kStyleTitled) != 0;
  // Over full-screen windows and never focused: no window manager's.
  look.on_top = (panel.collection_behavior & kFullScreenAuxiliary) && !panel.can_become_key_window();
  // The type tells a compositor how to draw it (a dock has no shadow).
  look.hint = !titled                ? GDK_WINDOW_TYPE_HINT_DOCK
              : panel.floating_panel ? GDK_WINDOW_TYPE_HINT_UTILITY
                                     : GDK_WINDOW_TYPE_HINT_DIALOG;
  if (!look.on_top) {
    look.keep_above = panel.level >= kFloatingWindowLevel || panel.floating_panel;
    look.sticky = (panel.collection_behavior & kCanJoinAllSpaces) != 0;
  }
  look.opaque = panel.opaque;
  look.rgba = !panel.opaque && gdk_screen_is_composited(gdk_display_get_default_screen(display_)) &&
              gdk_screen_get_rgba_visual(gdk_display_get_default_screen(display_));
  return look;
}

std::unique_ptr<Live> Desktop::spare_for(Panel& panel, const Look& look) {
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const auto& s) { return s->look == look; });
  if (it == spares_.end()) return nullptr;
  // An event GDK read for the window but has not handed out yet would
  // reach the new panel: such a window waits (the filter drops only what
  // is still to be read).
  if (GdkEvent* queued = gdk_display_peek_event(display_)) {
    gdk_event_free(queued);
    return nullptr;
  }
  std::unique_ptr<Live> live = std::move(*it);
  spares_.erase(it);
  live->panel = &panel;
  gtk_window_set_title(GTK_WINDOW(live->window), panel.title.empty() ? "Kivo" : panel.title.c_str());
  g_signal_handlers_unblock_matched(live->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, live.get());
  return live;
}

Live& Desktop::live_of(Panel& panel) {
  auto& slot = lives_[&panel];
  if (slot) return *slot;
  Look look = look_of(panel);
  if (auto spare = spare_for(panel, look)) {
    slot = std::move(spare);
    slot->fixed = gtk_accessibility::canvas_new(panel);
    gtk_container_add(GTK_CONTAINER(slot->window), slot->fixed);
    return *slot;
  }
  slot = std::make_unique<Live>();
  Live& live = *slot;
  live.desktop = this;
  live.panel = &panel;
  live.look = look;
  bool may_key = panel.can_become_key_window();
  GtkWidget* w = gtk_window_new(look.on_top ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  live.window = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, panel.title.empty() ? "Kivo" : panel.title.c_str());
  gtk_window_set_decorated(win, FALSE);
  // Not resizable by a person where a window manager would offer it. GTK
  // asks the X server for the monitor's work area, several round trips,
  // each time it sizes a window that is not resizable: an override-redirect
  // window, which no window manager resizes, is left resizable.
  gtk_window_set_resizable(win, look.on_top);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_window_set_accept_focus(win, may_key);
  gtk_window_set_focus_on_map(win, may_key);
  gtk_window_set_type_hint(win, look.hint);
  if (look.keep_above) gtk_window_set_keep_above(win, TRUE);
  if (look.sticky) gtk_window_stick(win);
  if (look.rgba) gtk_widget_set_visual(w, gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)));
  live.fixed = gtk_accessibility::canvas_new(panel);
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
  g_signal_connect(w, "realize", G_CALLBACK(on_realize), &live);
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
    gtk_accessibility::mark_entry(entry, field);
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
  gtk_accessibility::refresh(live.fixed);
  if (new_content || resized) shape(live);
  gtk_widget_queue_draw(live.window);
  if (!gtk_widget_get_visible(live.window)) {
    live.shown_from = XNextRequest(GDK_DISPLAY_XDISPLAY(display_));
    gtk_accessibility::before_show(live.fixed);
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
  std::unique_ptr<Live> live = std::move(it->second);
  lives_.erase(it);
  // Kept for the next panel of its look, hidden, with nothing of this
  // panel left in it: the canvas (and its entries) goes, the handlers
  // wait. A window a window manager manages goes: it would keep what the
  // window manager made of it.
  if (!live->look.on_top || spares_.size() >= kSpares) {
    gtk_widget_destroy(live->window);
    return;
  }
  gtk_widget_hide(live->window);
  g_signal_handlers_block_matched(live->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, live.get());
  gtk_accessibility::canvas_destroy(live->fixed);
  Live kept;
  kept.desktop = live->desktop;
  kept.window = live->window;
  kept.look = live->look;
  kept.shown_from = live->shown_from;
  *live = std::move(kept);
  spares_.push_back(std::move(live));
}

bool Desktop::panel_on_screen(const Panel& panel) {
  if (!display_ || !panel.is_visible() || !panel.screen()) return false;
  auto it = lives_.find(&panel);
  // Its content drawn into it: a mapped window still blank, or one whose
  // new content only waits for its repaint, shows nothing of it yet.
  if (it == lives_.end() || !gtk_widget_get_mapped(it->second->window) || !panel.drawn()) return false;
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
    gtk_accessibility::refresh(live->fixed);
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

}  // namespace gtk


Result<void> open_desktop() {
  static gtk::Desktop desktop;
  install_backend(&desktop);
  return desktop.open();
}

}  // namespace kivo_assist::appkit
