// gtk_desktop: the GTK 3 back-end's own declarations, shared by its files:
// the desktop (`Desktop`, the kit's backend on X11) and one panel's window
// (`Live`). gtk_backend.cpp opens the display, lists the monitors, makes and
// places the windows, runs the loop and feeds the tray; gtk_events.cpp turns
// a person's presses, moves and keys into the kit's events and the shared
// dispatch; gtk_stacking.cpp keeps the floating panels above other windows.
//
// A panel's window is made when the panel is first ordered in and goes
// with the panel; an override-redirect one (see gtk_stacking.cpp) is kept
// hidden instead, and the next panel made with the same look (the next
// ask, say) is shown in it, so that no window is made and realized while
// a person waits for it. Input the X server made for a window before it
// was last shown is dropped: it was aimed at what the window showed then.
//
// Callers: those three files only; everyone else reaches the desktop
// through `open_desktop` and the kit.
// Thread rules: the interface's main thread, whose default GLib main
// context runs, except `Desktop::wake`, which any thread may call.
#pragma once

#include "appkit/appkit.hpp"
#include "appkit/backend.hpp"
#include "appkit/gtk_accessibility.hpp"
#include "appkit/render.hpp"
#include "desktop/desktop_session.hpp"
#include "appkit/status_tray.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Xlib last: its macros (None, Bool, Status) break what comes after it.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kivo_assist::appkit::gtk {

// Whether the event came from one of the agent's devices (see
// gtk_accessibility::agent_device).
bool agent_device(GdkDevice* device);

// Says `what` on standard error the first time only.
void say_once(bool& said, const std::string& what);

// The root's children changed their stacking (SubstructureNotify): a
// filter on the root window, with the desktop as its data.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

// Drops a panel's window's input that came before the window was last
// shown (`Live::shown_from`): a filter on the window, with its `Live` as
// its data.
GdkFilterReturn on_window_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

class Desktop;

// How a panel's window is made: a window of the same look may show
// another panel.
struct Look {
  bool on_top = false;
  GdkWindowTypeHint hint = GDK_WINDOW_TYPE_HINT_NORMAL;
  bool keep_above = false;
  bool sticky = false;
  bool rgba = false;
  bool opaque = true;  // else cut to the shape it draws, without a compositor
  bool operator==(const Look&) const = default;
};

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
  Look look;  // look.on_top: override-redirect, kept above managed windows
  // The serial of the first request made since the window was last
  // shown: input the X server made before it (an event carries the serial
  // of the last request the server had done) is dropped.
  unsigned long shown_from = 0;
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
  bool voice_over() override { return gtk_accessibility::screen_reader_on(); }
  Point mouse_location() override { return pointer_; }
  bool has_distributed_center() override { return true; }
  void wake() override;
  // XInput2's major opcode (its events are GenericEvents); -1 without it.
  int xi_opcode() const { return xi_opcode_; }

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
    std::string name;  // RandR's name for it; none for the whole screen
  };
  // The default screen's monitors, the main one first (x11/monitors).
  std::vector<Monitor> monitors();
  // The main monitor's X geometry: the kit's origin is its bottom left.
  GdkRectangle main_geometry();
  Rect to_kit(const GdkRectangle& r);
  Point to_kit_point(double x_root, double y_root);
  Live& live_of(Panel& panel);
  Look look_of(const Panel& panel);
  // A hidden window of `look` kept from a panel gone, for `panel`; none
  // when there is none, or while GDK holds events it read and has not yet
  // handed out (one may be for such a window).
  std::unique_ptr<Live> spare_for(Panel& panel, const Look& look);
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
  // Hidden override-redirect windows of panels gone, each waiting for the
  // next panel of its look; at most `kSpares`.
  std::vector<std::unique_ptr<Live>> spares_;
  static constexpr std::size_t kSpares = 4;
  int xi_opcode_ = -1;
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

}  // namespace kivo_assist::appkit::gtk
