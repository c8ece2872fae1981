// A person's presses, moves, releases and keys on a panel's window, as the
// kit's events: the agent's marker on what the agent's devices
// (local_input::agent_devices) or XSendEvent sent, a button's age from its
// own X time, and each turned into a command through the shared dispatch.

#include "appkit/gtk_desktop.hpp"

#include <cstring>

#include <X11/extensions/XI2.h>

namespace kivo_assist::appkit::gtk {

GdkFilterReturn on_window_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* e = static_cast<XEvent*>(xevent);
  auto* live = static_cast<Live*>(data);
  bool input = false;
  switch (e->type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
      input = true;
      break;
    case GenericEvent:
      // Crossings and focus changes are left to GTK, which keeps its own
      // account of them.
      input = e->xcookie.extension == live->desktop->xi_opcode() &&
              ((e->xcookie.evtype >= XI_KeyPress && e->xcookie.evtype <= XI_Motion) ||
               (e->xcookie.evtype >= XI_TouchBegin && e->xcookie.evtype <= XI_TouchEnd));
      break;
    default:
      break;
  }
  // Kept for another panel, or shown since: not for what it shows now.
  if (input && (!live->panel || e->xany.serial < live->shown_from)) return GDK_FILTER_REMOVE;
  return GDK_FILTER_CONTINUE;
}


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
    if (live.look.on_top) {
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
  // The agent's keys carry its marker, as its clicks do.
  Event ev = event_of(reinterpret_cast<GdkEvent*>(e), EventType::KeyDown);
  bool handled = gtk_accessibility::key(live.fixed, *e, ev);
  if (!handled && e->keyval == GDK_KEY_Escape) {
    handled = dispatch::escape(*live.panel, ev);
  } else if (!handled && (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter)) {
    handled = dispatch::return_key(*live.panel, ev);
  }
  if (handled) settle();
  return handled;
}

void Desktop::focused(Live& live) {
  if (live.panel->can_become_key_window()) world().key_window_ = live.panel;
}

}  // namespace kivo_assist::appkit::gtk
