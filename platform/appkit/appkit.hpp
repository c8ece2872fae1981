// appkit: the stand-in for the Mac's application kit, as much of it as the
// menu-bar interface uses, in the kit's own conventions: sizes and places in
// points, the origin of every frame at the bottom left with y growing
// upwards, a screen's visible frame (without menu bar and Dock) apart from
// its frame, objects that answer selectors ("act:", "tick:"), controls that
// send their action to a target, windows that are ordered in and out rather
// than closed.
//
// Beneath the kit is one window system at a time (appkit_backend.hpp): the
// person's desktop, GTK 3 on X11, once the product opens it
// (`open_desktop`), or else the recorded world, the tests' double. The
// recorded world has no window server: it keeps the screens, the windows
// ordered in (back to front), the status item with its menu, the timers of the run loop, the pasteboard, the URLs
// opened, the current event. Nothing is drawn unless someone asks: a view's
// `draw_rect` records its drawing into the current `Graphics`, which a
// renderer may replay. Text metrics are fixed per character (see
// `size_with_attributes`), so layouts come out the same on every machine.
//
// The world is driven from outside, as a person and the system would drive
// the real kit (`World`): clicking a control (it acts only when enabled,
// with the current event set to a left mouse-up as the system sets it, or
// one that carries the synthetic-event marker), Escape and Return on the key
// window, typing into a field, dragging a view with the mouse, adding and
// removing screens, locking the screen (the system's notifications), firing
// the run loop's timers (never while a menu is being tracked), and the end
// of the process, which goes through a hook a test can catch.
//
// `Application::run` fires the scheduled timers at their intervals in real
// time until `stop`, unless a script is set (`World::on_run`): then it runs
// the script instead, on the same thread, and returns when the script does.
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
// Thread rules: everything here belongs to the process's main thread, except
// `is_main_thread`, `end_process`, `wake_run_loop` and `World::set_end_hook`,
// which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::appkit {

// ---------------------------------------------------------------------------
// Geometry.

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  Point origin;
  Size size;
  double min_x() const { return origin.x; }
  double min_y() const { return origin.y; }
  double max_x() const { return origin.x + size.width; }
  double max_y() const { return origin.y + size.height; }
  // The left and bottom edges belong to the rectangle, the right and top
  // edges do not (NSMouseInRect for an unflipped view).
  bool contains(Point p) const { return p.x >= min_x() && p.x < max_x() && p.y >= min_y() && p.y < max_y(); }
  bool operator==(const Rect&) const = default;
};
inline Rect make_rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// ---------------------------------------------------------------------------
// Colours and fonts.

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  std::string name;  // the system colour's name, empty for a plain sRGB colour
  static Color srgb(double r, double g, double b, double a = 1) { return Color{r, g, b, a, {}}; }
  static Color white();
  static Color clear();
  static Color system_green();
  static Color system_blue();
  static Color system_red();
  static Color label();
  static Color secondary_label();
  static Color tertiary_label();
  static Color quaternary_label();
  static Color separator();
  static Color link();
  static Color control_accent();
  Color with_alpha(double alpha) const {
    Color c = *this;
    c.a = alpha;
    return c;
  }
  bool operator==(const Color&) const = default;
};

enum class Weight : std::uint8_t { Regular, Medium, Semibold, Bold };

struct Font {
  double size = 13;
  Weight weight = Weight::Regular;
  bool monospaced_digits = false;
  static Font system(double size, Weight weight = Weight::Regular) { return Font{size, weight, false}; }
  static Font bold_system(double size) { return Font{size, Weight::Bold, false}; }
  static Font monospaced_digit_system(double size, Weight weight) { return Font{size, weight, true}; }
  bool operator==(const Font&) const = default;
};

// The width of `text` on one line and the font's line height. Each
// character has a fixed advance, a fraction of the font size by its class
// (narrow, wide, capital, Hebrew letter, digit, blank, other), a little
// wider for the heavier weights; the invisible marks (U+200B-U+200F, U+202A-U+202E,
// U+2066-U+2069) and combining marks take none. Line height: the size
// times 1.25, rounded.
Size size_with_attributes(std::string_view text, const Font& font);
double line_height(const Font& font);
// `text` broken into lines no wider than `width`, at blanks, a word longer
// than a line broken between characters; an empty text is one empty line.
std::vector<std::string> wrap_lines(std::string_view text, const Font& font, double width);

// ---------------------------------------------------------------------------
// Objects and selectors.

// What answers messages by selector ("act:", "tick:", "drawDot:"). Targets,
// delegates and observers are not kept alive by whoever names them.
class Object {
 public:
  virtual ~Object() = default;
  // True when the selector was understood.
  virtual bool respond(std::string_view selector, Object* argument) {
    (void)selector;
    (void)argument;
    return false;
  }
};

// ---------------------------------------------------------------------------
// Events.

enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  KeyDown = 10,
  KeyUp = 11,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
};

// The integer field of a CoreGraphics event that carries the event
// source's own data (kCGEventSourceUserData).
inline constexpr int kEventSourceUserData = 42;

struct Event {
  EventType type = EventType::LeftMouseUp;
  double timestamp = 0;         // seconds of system uptime when it happened
  Point location_in_window;     // where, for mouse events
  bool has_cg_event = true;     // the CoreGraphics event behind it
  std::int64_t source_user_data = 0;
};

// CGEventGetIntegerValueField on the event behind `event` (0 for fields
// other than kEventSourceUserData).
std::int64_t cg_event_integer_field(const Event& event, int field);

// NSProcessInfo.processInfo.systemUptime: seconds since the machine started.
double system_uptime();

// NSEvent.mouseLocation: the pointer in screen coordinates.
Point mouse_location();

// ---------------------------------------------------------------------------
// Drawing.

// The drawing of one view or image, in its own coordinates, as recorded.
class Graphics {
 public:
  enum class Kind : std::uint8_t { FillRoundedRect, StrokeRoundedRect, FillOval, StrokeOval, Text };
  struct Op {
    Kind kind = Kind::FillRoundedRect;
    Rect rect;        // shapes; for text: origin where drawn, size measured
    double radius = 0;
    double line_width = 0;
    Color color;
    std::string text;
    Font font;
  };

  // The context drawing goes to now (NSGraphicsContext.currentContext);
  // none outside a drawing pass.
  static Graphics* current();

  void fill_rounded_rect(Rect rect, double radius, const Color& color);
  void stroke_rounded_rect(Rect rect, double radius, const Color& color, double line_width);
  void fill_oval(Rect rect, const Color& color);
  void stroke_oval(Rect rect, const Color& color, double line_width);
  // drawAtPoint:withAttributes:, one line from `at` (its bottom left).
  void draw_text(std::string_view text, Point at, const Font& font, const Color& color);

  std::vector<Op> ops;
};

// Makes `graphics` the current context while alive.
class DrawingPass {
 public:
  explicit DrawingPass(Graphics& graphics);
  ~DrawingPass();
  DrawingPass(const DrawingPass&) = delete;
  DrawingPass& operator=(const DrawingPass&) = delete;

 private:
  Graphics* saved_;
};

// ---------------------------------------------------------------------------
// Images.

class ImageRep : public Object {
 public:
  Size size;
  virtual void draw() {}
};

// NSCustomImageRep initWithDrawSelector:delegate: — drawing sends the
// selector to the delegate, with the representation as its argument, into
// the current context. The delegate is not kept alive.
class CustomImageRep final : public ImageRep {
 public:
  CustomImageRep(std::string draw_selector, Object* delegate)
      : draw_selector_(std::move(draw_selector)), delegate_(delegate) {}
  void draw() override;

 private:
  std::string draw_selector_;
  Object* delegate_;
};

enum class ImageCacheMode : int { Default = 0, Always = 1, BySize = 2, Never = 3 };

class Image : public Object {
 public:
  explicit Image(Size size) : size(size) {}
  void add_representation(std::shared_ptr<ImageRep> rep) { representations.push_back(std::move(rep)); }

  Size size;
  std::vector<std::shared_ptr<ImageRep>> representations;
  ImageCacheMode cache_mode = ImageCacheMode::Default;
  bool is_template = false;
  std::string accessibility_description;
};

// ---------------------------------------------------------------------------
// Views and controls.

class Panel;

class View : public Object {
 public:
  explicit View(Rect frame) : frame_(frame) {}
  ~View() override;

  Rect frame() const { return frame_; }
  void set_frame(Rect frame) { frame_ = frame; }
  void set_frame_origin(Point origin) { frame_.origin = origin; }
  void set_frame_size(Size size) { frame_.size = size; }
  Rect bounds() const { return Rect{{0, 0}, frame_.size}; }

  void add_subview(std::shared_ptr<View> view);
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  Panel* window() const { return window_; }
  // This view's frame in its window's content coordinates.
  Rect frame_in_window() const;

  bool needs_display = false;
  void set_needs_display(bool on) { needs_display = on; }
  bool hidden = false;

  // drawRect: — draws into Graphics::current(); plain views draw nothing.
  virtual void draw_rect(Rect dirty) { (void)dirty; }
  // acceptsFirstMouse: — whether a click on an inactive window acts at once.
  virtual bool accepts_first_mouse(const Event* event) {
    (void)event;
    return false;
  }
  virtual void mouse_down(const Event& event) { (void)event; }
  virtual void mouse_dragged(const Event& event) { (void)event; }
  virtual void mouse_up(const Event& event) { (void)event; }

  // Accessibility.
  bool accessibility_element = false;
  std::string accessibility_label;
  std::string accessibility_role;
  std::optional<bool> accessibility_value;  // an NSNumber of a flag, when set

 private:
  friend class Panel;
  void attach(Panel* window, View* superview);

  Rect frame_;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
  Panel* window_ = nullptr;
};

enum class TextAlignment : int { Left = 0, Right = 1, Center = 2, Justified = 3, Natural = 4 };

class Control : public View {
 public:
  using View::View;
  std::int64_t tag = 0;
  bool enabled = true;
  void set_enabled(bool on) { enabled = on; }
  Object* target = nullptr;
  std::string action;  // the selector sent to the target, "" for none
  TextAlignment alignment = TextAlignment::Natural;
  Font font = Font::system(13);
  // sendAction:to: — the action to the target, with this control as the
  // sender; false without either.
  bool send_action();
};

enum class ButtonType : int { MomentaryLight = 0, PushOnPushOff = 1, Toggle = 2, Switch = 3, Radio = 4, MomentaryPushIn = 7 };
enum class BezelStyle : int { None = 0, Rounded = 1 };
enum class ImagePosition : int { NoImage = 0, ImageOnly = 1, ImageLeft = 2, ImageRight = 3, ImageTrailing = 8 };

class Button : public Control {
 public:
  explicit Button(Rect frame) : Control(frame) {}
  std::string title;
  ButtonType button_type = ButtonType::MomentaryPushIn;
  BezelStyle bezel_style = BezelStyle::None;
  bool bordered = true;
  int state = 0;  // 0 off, 1 on
  std::string key_equivalent;
  ImagePosition image_position = ImagePosition::NoImage;
  std::shared_ptr<Image> image;
  bool highlighted = false;

  // performClick: — acts like a click (without an event of its own) when
  // enabled: a radio button turns on, then the action is sent.
  void perform_click(Object* sender);
  // sizeToFit: the title's width and the bezel's room around it.
  void size_to_fit();
};

class TextField : public Control {
 public:
  explicit TextField(Rect frame) : Control(frame) {}
  // labelWithString:, wrappingLabelWithString:, textFieldWithString:.
  static std::shared_ptr<TextField> label_with_string(std::string_view text);
  static std::shared_ptr<TextField> wrapping_label_with_string(std::string_view text);
  static std::shared_ptr<TextField> text_field_with_string(std::string_view text);

  std::string string_value;
  bool editable = false;
  bool selectable = false;
  bool bezeled = false;
  bool draws_background = false;
  bool wraps = false;
  Color text_color = Color::label();
  double preferred_max_layout_width = 0;

  // The lines shown in `width` (one line unless the field wraps).
  std::vector<std::string> lines_in(double width) const;
  // cellSizeForBounds: the size the text needs within `bounds`.
  Size cell_size_for_bounds(Rect bounds) const;
  // fittingSize: within the preferred width when the field wraps.
  Size fitting_size() const;
};

// ---------------------------------------------------------------------------
// Screens.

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

// ---------------------------------------------------------------------------
// Windows.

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
  // Whether a person could see it now: ordered in, on a screen and, on a
  // desktop, its window mapped and viewable.
  bool is_on_screen() const;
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
  View* first_responder_ = nullptr;
};

// ---------------------------------------------------------------------------
// Menus and the status item.

class Menu;

class MenuItem : public Object {
 public:
  MenuItem(std::string title, std::string action, std::string key_equivalent)
      : title(std::move(title)), action(std::move(action)), key_equivalent(std::move(key_equivalent)) {}
  static std::shared_ptr<MenuItem> separator_item();

  std::string title;
  std::optional<Font> attributed_title_font;  // an attributed title in this font
  std::string action;
  std::string key_equivalent;
  bool separator = false;
  bool enabled = true;
  int state = 0;
  std::int64_t tag = 0;
  Object* target = nullptr;
  std::shared_ptr<Menu> submenu;
};

class Menu : public Object {
 public:
  bool autoenables_items = true;
  std::vector<std::shared_ptr<MenuItem>> items;
  void add_item(std::shared_ptr<MenuItem> item) { items.push_back(std::move(item)); }
};

class StatusBarButton : public Object {
 public:
  std::string title;
  std::shared_ptr<Image> image;
  ImagePosition image_position = ImagePosition::NoImage;
};

class StatusItem : public Object {
 public:
  double length = -1;
  std::shared_ptr<StatusBarButton> button;  // none when the bar gave none
  std::shared_ptr<Menu> menu;
};

// NSStatusBar.systemStatusBar statusItemWithLength:.
std::shared_ptr<StatusItem> status_item_with_length(double length);

// ---------------------------------------------------------------------------
// Timers, notifications, the application, the workspace.

class Timer : public Object {
 public:
  // scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:, on
  // the current run loop. The target is not kept alive.
  static std::shared_ptr<Timer> scheduled(double interval, Object* target, std::string selector,
                                          Object* user_info, bool repeats);
  void fire();
  void invalidate() { valid = false; }

  double interval = 0;
  Object* target = nullptr;
  std::string selector;
  bool repeats = false;
  bool valid = true;
};

class Notification : public Object {
 public:
  explicit Notification(std::string name) : name(std::move(name)) {}
  std::string name;
};

class NotificationCenter : public Object {
 public:
  // addObserver:selector:name:object: (the object is always none here).
  void add_observer(Object* observer, std::string selector, std::string name);
  // Sends the selector to each observer of `name`, in the order added.
  void post(std::string_view name);
  struct Entry {
    Object* observer;
    std::string selector;
    std::string name;
  };
  std::vector<Entry> observers;
};

// NSDistributedNotificationCenter.defaultCenter; none when the world has it
// switched off.
NotificationCenter* distributed_center();

enum class ActivationPolicy : int { Regular = 0, Accessory = 1, Prohibited = 2 };

class Application : public Object {
 public:
  static Application& shared();
  void set_activation_policy(ActivationPolicy policy) { activation_policy = policy; }
  void activate() { active = true; }
  // Runs the main loop until `stop` (see the top of this file).
  void run();
  void stop() { stopped_ = true; }
  // The event being handled, none outside an event.
  const Event* current_event() const;

  ActivationPolicy activation_policy = ActivationPolicy::Regular;
  bool active = false;

 private:
  bool stopped_ = false;
};

class Workspace : public Object {
 public:
  static Workspace& shared();
  NotificationCenter* notification_center();
  // openURL: — true when something opened it.
  bool open_url(std::string_view url);
  bool is_voice_over_enabled() const;
};

// NSURL URLWithString:: none for a text that is not a URL (no scheme, a
// blank, a control character or non-ASCII byte, a bad percent escape).
std::optional<std::string> url_with_string(std::string_view text);

class Pasteboard : public Object {
 public:
  static Pasteboard& general();
  void clear_contents();
  bool set_string(std::string_view text, std::string_view type);
  std::map<std::string, std::string> contents;  // by type
  int change_count = 0;
};
inline constexpr std::string_view kPasteboardTypeString = "public.utf8-plain-text";

// NSLocale.preferredLanguages.
std::vector<std::string> preferred_languages();

// CGSessionCopyCurrentDictionary, reduced to its flags; none when there is
// no session dictionary.
std::optional<std::map<std::string, bool>> session_dictionary();
// CGDisplayIsAsleep(CGMainDisplayID()).
bool main_display_asleep();

// Puts the kit on the person's desktop for the rest of the process: GTK 3
// on the X display that DISPLAY names, its monitors as the screens, each
// panel ordered in as a window of its own, the status item on the
// desktop's tray, the session's flags and languages from the login session.
// An error saying why when no display opens: the kit then has no screens
// and shows nothing (the recorded world is never the desktop). Losing the
// display later ends the process (`end_process(0)`), as losing the
// verifier's link does. Call once, on the main thread, before anything else
// of the kit.
Result<void> open_desktop();

// pthread_main_np() == 1.
bool is_main_thread();

// From any thread: the running main loop fires its timers once more at
// once, besides their schedule (on the desktop; the recorded world fires
// them only when driven). Wakes coalesce until the firing.
void wake_run_loop();

// Ends the process with `status` at once, without running exit handlers
// (what the link reader does when the link ends). With a hook set, the hook
// is called instead and this returns.
void end_process(int status);

// ---------------------------------------------------------------------------
// The recorded world and its driving.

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

  // Fires each valid timer once, in the order scheduled, then draws the
  // waiting pictures; nothing while a menu is being tracked (false then).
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
