/*
 * Turns an already-built `Event` into the kit's behaviour for a click, a raw mouse event, Escape,
 * Return or a menu choice. Each sets `world().current_event` while the handler runs, then clears
 * it. All but `mouse` also drain the world's pool.
 */
#include "appkit/dispatch.hpp"

#include "appkit/world.hpp"

namespace kivo_assist::appkit {

namespace dispatch {

namespace {

// The event is over: the current event goes, and what the pool kept for it.
void event_done() {
  world().current_event.reset();
  world().drain_pool();
}

Event key_press() {
  Event e;
  e.type = EventType::KeyDown;
  e.timestamp = system_uptime();
  return e;
}

}  // namespace

bool click(View& view, Event event) {
  auto& w = world();
  Panel* window = view.window();
  if (!window || !window->is_visible()) return false;
  // A hidden view anywhere up the superview chain blocks the click.
  for (View* v = &view; v; v = v->superview()) {
    if (v->hidden) return false;
  }
  auto* control = dynamic_cast<Control*>(&view);
  if (control && !control->enabled) return false;
  // A first click on a non-key window only makes it key, unless the view accepts the first mouse;
  // it then reports false.
  if (!window->is_key_window() && !view.accepts_first_mouse(&event)) {
    if (window->can_become_key_window()) w.key_window_ = window;
    return false;
  }
  w.current_event = event;
  if (control) {
    // The radio turns on before the action is sent, so the target already reads state 1.
    if (auto* button = dynamic_cast<Button*>(control); button && button->button_type == ButtonType::Radio)
      button->state = 1;
    control->send_action();
  } else {
    // Plain views get a copy retyped as LeftMouseDown, then the original event as the mouse up,
    // each as the current event in turn.
    Event down = event;
    down.type = EventType::LeftMouseDown;
    w.current_event = down;
    view.mouse_down(down);
    w.current_event = event;
    view.mouse_up(event);
  }
  event_done();
  return true;
}

void mouse(View& view, const Event& event) {
  world().current_event = event;
  if (event.type == EventType::LeftMouseDown) view.mouse_down(event);
  else if (event.type == EventType::LeftMouseDragged) view.mouse_dragged(event);
  else view.mouse_up(event);
  // Unlike the other entry points, this clears the current event without draining the pool.
  world().current_event.reset();
}

bool escape(Panel& window) {
  world().current_event = key_press();
  window.cancel_operation(nullptr);
  event_done();
  return true;
}

bool return_key(Panel& window) {
  // The first enabled button in `all_views` order with the key equivalent "\r" wins.
  for (View* v : window.all_views()) {
    auto* b = dynamic_cast<Button*>(v);
    if (b && b->key_equivalent == "\r" && b->enabled) {
      world().current_event = key_press();
      b->perform_click(nullptr);
      event_done();
      return true;
    }
  }
  return false;
}

bool choose(MenuItem& item) {
  if (item.separator || !item.enabled || item.action.empty() || item.submenu) return false;
  Event e;
  e.type = EventType::LeftMouseUp;
  e.timestamp = system_uptime();
  world().current_event = e;
  // False when there is no target or it does not understand the action; the event is ended either
  // way.
  bool acted = item.target && item.target->respond(item.action, &item);
  event_done();
  return acted;
}

}  // namespace dispatch

}  // namespace kivo_assist::appkit
