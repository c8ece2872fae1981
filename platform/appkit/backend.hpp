// backend: the window system beneath the application kit.
//
// The kit's objects (panels, views, controls, timers, status items, the
// notification centers) are the same whatever shows them. Beneath them is
// one back-end at a time: the recorded world (world.cpp), the tests'
// double, which shows nothing and is driven through `World`; or the
// person's desktop (gtk_backend.cpp, GTK 3 on X11), which the product
// opens with `appkit::open_desktop`. The back-end tells what the screens
// are and whether a window can really be seen, runs the main loop, and is
// told when a panel changes; both back-ends turn a person's click, key or
// menu choice into the kit's behaviour through dispatch.hpp, so the rules
// of a click are written once.
//
// Callers: the kit's own modules and its two back-ends only (and the
// tests of the recorded back-end).
// Thread rules: the main thread, like the kit, except `Backend::wake`,
// which any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/dispatch.hpp"
#include "appkit/geometry.hpp"
#include "appkit/windows.hpp"

namespace kivo_assist::appkit {

// The marker the agent writes into every event it injects (the event
// source's user data): an event that carries it was not made by a person.
inline constexpr std::int64_t kAgentMarker = 0x004B49564F353438;

class Backend {
 public:
  virtual ~Backend() = default;
  // NSScreen.screens: the first is the main screen; none without a display.
  virtual std::vector<std::shared_ptr<Screen>> screens() = 0;
  // The panel was ordered front, or moved, resized or given new content
  // while ordered in.
  virtual void panel_changed(Panel& panel) = 0;
  // The panel was ordered in (it was not visible); a change, unless the
  // window system paints a window as it orders it in.
  virtual void panel_ordered_in(Panel& panel) { panel_changed(panel); }
  virtual void panel_ordered_out(Panel& panel) = 0;
  // The panel became the key window (makeKeyAndOrderFront:), or its first
  // responder changed: the keyboard goes to it.
  virtual void panel_made_key(Panel& panel) { (void)panel; }
  // The panel object is going away.
  virtual void panel_destroyed(Panel& panel) { (void)panel; }
  // Whether a person could see the panel now: ordered in, on a screen,
  // its current content painted (Panel::drawn), and (on a desktop) its
  // window really mapped and viewable.
  virtual bool panel_on_screen(const Panel& panel) = 0;
  // The run loop's timers have fired: a window system that paints at the
  // end of the turn paints what changed in it now.
  virtual void turn_over() {}
  // The main loop until `stopped` turns true (Application::run).
  virtual void run(const bool& stopped) = 0;
  virtual bool open_url(std::string_view url) = 0;
  // The general pasteboard got a plain text.
  virtual bool put_text(std::string_view text) = 0;
  virtual std::vector<std::string> preferred_languages() = 0;
  virtual std::optional<std::map<std::string, bool>> session_dictionary() = 0;
  virtual bool main_display_asleep() = 0;
  virtual bool voice_over() = 0;
  virtual Point mouse_location() = 0;
  virtual bool has_distributed_center() = 0;
  // Any thread: see `wake_run_loop`.
  virtual void wake() {}
};

// The back-end in use: the desktop's once it was opened, else the
// recorded world's.
Backend& backend();
// Makes `desktop` the back-end for the rest of the process.
void install_backend(Backend* desktop);
// The recorded world's back-end.
Backend& recorded_backend();

}  // namespace kivo_assist::appkit
