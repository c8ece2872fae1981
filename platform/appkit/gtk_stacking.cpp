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

#include "appkit/gtk_desktop.hpp"

#include <algorithm>

namespace kivo_assist::appkit::gtk {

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
      if (!live->look.on_top || banner != banners || !gtk_widget_get_mapped(live->window)) continue;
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

}  // namespace kivo_assist::appkit::gtk
