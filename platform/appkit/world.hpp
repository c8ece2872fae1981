// world: the recorded world, the tests' double beneath the kit, and the
// kit's state that every window system shares.
//
// The recorded world has no window server: it keeps the screens, the
// windows ordered in (back to front), the status item with its menu, the
// timers of the run loop, the pasteboard, the URLs opened, the current
// event. It is driven from outside, as a person and the system would drive
// the real kit: clicking a control (it acts only when enabled, with the
// current event set to a left mouse-up as the system sets it, or one that
// carries the synthetic-event marker), Escape and Return on the key window,
// typing into a field, dragging a view with the mouse, adding and removing
// screens, locking the screen (the system's notifications), firing the run
// loop's timers (never while a menu is being tracked), and the end of the
// process, which goes through a hook a test can catch. Clicks, keys and
// menu choices go through dispatch.hpp, as the desktop's do.
//
// A window is painted as it is ordered in; new content given to a window
// on screen is painted once the run loop's timers have fired (the end of
// the turn), and until then the window still shows its old content: it
// is not on screen for what the interface reports.
//
// Nothing is shown either, unless asked: when `World::pictures` names a
// folder (KA_APPKIT_PICTURES in the environment, read when the world starts
// and at `reset`), a window with an `identifier` that was ordered front, or
// was moved, resized or given new content while visible, is drawn into
// <folder>/<identifier>.png once the run loop's timers have fired (when
// the turn's changes are all made), at most once a second per window by
// `system_uptime`: a change that comes sooner is drawn at the first firing
// after that second. Windows without an identifier are not drawn.
//
// On the person's desktop (gtk_backend.cpp) the same object keeps the
// windows ordered in, the key window, the timers, the status items, the
// notification centers and the current event; the rest stays unused.
//
// Callers: the tests drive it; the kit and both back-ends keep their
// shared state in it; the interface (src/ui) takes its status item out.
// Thread rules: the process's main thread, except `set_end_hook`, which
// any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/application.hpp"
#include "appkit/events.hpp"
#include "appkit/geometry.hpp"
#include "appkit/menus.hpp"
#include "appkit/views.hpp"
#include "appkit/windows.hpp"

namespace kivo_assist::appkit {

class World {
 public:
  World();
  // Back to the start: one standard screen, no windows, status items,
  // timers, observers, events, pasteboard contents or opened URLs; a session
  // on the console, unlocked and awake; English; VoiceOver off; the
  // pictures folder read again from the environment.
  void reset();

  // Screens, in NSScreen.screens order; the first is the main screen.
  std::shared_ptr<Screen> add_screen(Rect frame, Rect visible_frame, std::string name);
  // A 1440 x 900 screen whose visible frame leaves 25 points of menu bar.
  std::shared_ptr<Screen> add_standard_screen(std::string name, double x = 0);
  void remove_screen(std::string_view name);

  // The system's side of the screen watch.
  std::optional<std::map<std::string, bool>> session =
      std::map<std::string, bool>{{"kCGSSessionOnConsoleKey", true}};  // none: no dictionary
  bool display_asleep = false;
  bool distributed_center_available = true;
  void post_distributed(std::string_view name);
  void post_workspace(std::string_view name);

  std::vector<std::string> languages{"en-US"};
  bool voice_over = false;
  // Uptime follows the machine's boot-time clock unless set here.
  std::optional<double> uptime;
  Point pointer;

  // Fires each valid timer once, in the order scheduled, then paints the
  // windows whose content changed and draws the waiting pictures; nothing
  // while a menu is being tracked (false then).
  bool fire_timers();
  bool menu_tracking = false;

  struct Click {
    bool synthetic = false;   // carries the synthetic-event marker
    double age_s = 0;         // how long before now it happened
    EventType type = EventType::LeftMouseUp;
    bool has_cg_event = true;
  };
  // A click on `view` in a window on screen: nothing when the window is not
  // visible, the view is hidden, or it is a disabled control. A click on a
  // window that is not key acts at once only when the view accepts the
  // first mouse; otherwise the window only becomes key (when it may). A
  // control: radio buttons turn on, then its action goes to its target,
  // with the current event set to the click. Any other view gets mouse
  // down and up. True when it acted.
  bool click(View& view, const Click& how);
  bool click(View& view) { return click(view, Click{}); }
  // The same as delivered by the control, even when it is disabled (a stale
  // action from before the control changed, or an accessibility press).
  void deliver_action(Control& control, const Click& how);
  // Escape: the key window's cancelOperation:. Return: the enabled button
  // with the key equivalent "\r" in the key window. The current event is
  // the key press. False when nothing took it.
  bool press_escape();
  bool press_return();
  // Replaces the text of an editable field, as typing after select-all does.
  bool type_text(TextField& field, std::string_view text);
  // Mouse down on `view` at `from`, dragged to `to`, up there (screen
  // coordinates); the pointer follows.
  void drag(View& view, Point from, Point to);
  // Chooses a menu item as a person does: only an enabled item with an
  // action acts.
  bool choose(MenuItem& item);

  // What is on screen.
  std::vector<std::shared_ptr<Panel>> visible_panels() const;  // back to front
  Panel* key_window() const { return key_window_; }
  std::vector<std::shared_ptr<StatusItem>> status_items;
  std::vector<std::string> opened_urls;
  // The first control with `tag` in a visible window, front to back.
  Control* find_control(std::int64_t tag) const;

  // The folder where shown windows are drawn (see the top of this file);
  // empty: none.
  std::string pictures;

  // Scripted run: `run` calls this and returns when it does.
  std::function<void()> on_run;
  // Where `end_process` goes instead of ending the process.
  void set_end_hook(std::function<void(int)> hook);

  // Internals of the stand-in.
  // Views taken out of a window, and windows ordered out, live until the
  // event being handled is over, as the kit's autorelease pool keeps them
  // (a button may replace or close its own window from its action).
  std::vector<std::shared_ptr<Object>> pool;
  void drain_pool() { pool.clear(); }
  std::vector<std::shared_ptr<Screen>> screens;
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::shared_ptr<Panel>> ordered;  // visible, back to front
  NotificationCenter distributed;
  NotificationCenter workspace;
  std::optional<Event> current_event;
  Panel* key_window_ = nullptr;
  // The pictures by window identifier: when each was last drawn, and the
  // window whose change waits for its second to pass.
  struct Picture {
    double drawn_at = 0;
    bool drawn = false;
    std::weak_ptr<Panel> waiting;
  };
  std::map<std::string, Picture> picture_times;
  bool picture_failed = false;
  // The window was ordered front or changed: it waits to be drawn.
  void window_shown(Panel& panel);
  // Draws the waiting windows whose second has passed (after the timers).
  void draw_waiting_pictures();
};

World& world();

}  // namespace kivo_assist::appkit
