// windows: the screens and the windows (panels) on them. A screen has a
// frame and a visible frame (without menu bar and Dock), in the global
// coordinates of the kit (points, origin bottom left); the first is the
// main screen. A panel has a frame, a content view, the properties the
// interface sets, and is ordered in and out rather than closed; one at a
// time is the key window, which Escape and Return go to. What the screens
// are and whether a panel can really be seen is the window system's answer
// (backend.hpp): the person's desktop's monitors and mapped windows, or
// the recorded world's (world.hpp).
//
// Callers: the interface's windows and banner (src/ui), the kit's
// back-ends and renderer, the tests.
// Thread rules: the process's main thread, like the kit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/events.hpp"
#include "appkit/geometry.hpp"
#include "appkit/views.hpp"

namespace kivo_assist::appkit {

class Screen : public Object {
 public:
  Rect frame;
  Rect visible_frame;
  std::string localized_name;
  // NSScreen.screens; NSScreen.mainScreen (the first screen here; none
  // without screens).
  static std::vector<std::shared_ptr<Screen>> screens();
  static std::shared_ptr<Screen> main_screen();
};

// NSWindowStyleMask bits used here.
inline constexpr std::uint64_t kStyleBorderless = 0;
inline constexpr std::uint64_t kStyleTitled = 1;
inline constexpr std::uint64_t kStyleNonactivatingPanel = 128;
inline constexpr std::uint64_t kStyleFullSizeContentView = 32768;
inline constexpr int kBackingBuffered = 2;
// Window levels and collection behaviour bits.
inline constexpr int kNormalWindowLevel = 0;
inline constexpr int kFloatingWindowLevel = 3;
inline constexpr int kStatusWindowLevel = 25;
inline constexpr std::uint64_t kCanJoinAllSpaces = 1;
inline constexpr std::uint64_t kStationary = 16;
inline constexpr std::uint64_t kIgnoresCycle = 64;
inline constexpr std::uint64_t kFullScreenAuxiliary = 256;
// The height of a titled window's title bar.
inline constexpr double kTitleBarHeight = 28;

class Panel : public Object, public std::enable_shared_from_this<Panel> {
 public:
  Panel(Rect content_rect, std::uint64_t style_mask, int backing, bool defer);
  ~Panel() override;

  // canBecomeKeyWindow (a titled panel may by default), canBecomeMainWindow,
  // cancelOperation: (Escape, Command-period; does nothing by default).
  virtual bool can_become_key_window() const { return (style_mask_ & kStyleTitled) != 0; }
  virtual bool can_become_main_window() const { return false; }
  virtual void cancel_operation(Object* sender) { (void)sender; }

  std::uint64_t style_mask() const { return style_mask_; }
  int backing() const { return backing_; }
  bool deferred() const { return defer_; }

  // Properties the interface sets; they change nothing else here.
  bool released_when_closed = true;
  bool hides_on_deactivate = true;
  bool can_hide = true;
  bool floating_panel = false;
  int level = kNormalWindowLevel;
  std::uint64_t collection_behavior = 0;
  bool movable = true;
  bool opaque = true;
  Color background_color = Color::srgb(0.93, 0.93, 0.93);
  bool has_shadow = true;
  int shadow_invalidations = 0;
  void invalidate_shadow() { ++shadow_invalidations; }
  std::string title;
  // NSWindow.identifier: names the window's picture (letters, digits, "-"
  // and "_" only; another name is not drawn).
  std::string identifier;
  int title_visibility = 0;  // 0 visible, 1 hidden
  bool titlebar_appears_transparent = false;
  bool movable_by_window_background = false;
  bool close_button_hidden = false;
  bool miniaturize_button_hidden = false;
  bool zoom_button_hidden = false;

  Rect frame() const { return frame_; }
  void set_frame(Rect frame, bool display);
  void set_frame_origin(Point origin);
  void set_frame_top_left_point(Point point);
  // Centred horizontally and a third of the free room below the top of the
  // main screen's visible frame (somewhat above the middle); nothing
  // without a screen.
  void center();
  // The frame for a content size: a titled window without full-size
  // content adds its title bar.
  Rect frame_rect_for_content_rect(Rect content) const;
  void set_content_size(Size size);
  void set_content_view(std::shared_ptr<View> view);
  View* content_view() const { return content_.get(); }

  void order_front_regardless();
  void make_key_and_order_front(Object* sender);
  void order_out(Object* sender);
  bool is_visible() const { return visible_; }
  // Whether a person could see it now: ordered in, on a screen, its
  // current content painted and, on a desktop, its window mapped and
  // viewable.
  bool is_on_screen() const;
  // Whether the window system has painted the current content since the
  // panel was last ordered in. New content clears it (a window that only
  // queued the repaint still shows the old content), and so does ordering
  // out; the back-end tells `painted` once the content is on the window.
  bool drawn() const { return drawn_; }
  void painted() { drawn_ = true; }
  bool is_key_window() const;
  // The screen that holds the largest part of the frame; none when the
  // frame lies on no screen.
  std::shared_ptr<Screen> screen() const;

  bool make_first_responder(View* view);
  View* first_responder() const { return first_responder_; }

  // Every view in the content, depth first, parents before children.
  std::vector<View*> all_views() const;

 private:
  std::uint64_t style_mask_;
  int backing_;
  bool defer_;
  Rect frame_;
  std::shared_ptr<View> content_;
  bool visible_ = false;
  bool drawn_ = false;
  View* first_responder_ = nullptr;
};

}  // namespace kivo_assist::appkit
