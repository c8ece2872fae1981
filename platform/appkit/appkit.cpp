/*
 * Provides a desktop toolkit whose widgets, windows, menus, timers and notifications live in one
 * process-wide World, while anything that touches a real screen goes through backend(). Text is
 * measured from fixed per-character width fractions rather than fonts, and Graphics records
 * drawing operations instead of painting them. Actions travel as selector strings to
 * Object::respond. The dispatch functions set world().current_event before calling into views or
 * controls, then clear it and drain the pool, which keeps replaced views and ordered-out panels
 * alive until the event ends. Window pictures are written as PNG files, throttled per window name.
 */
#include "appkit/appkit.hpp"

#include "appkit/backend.hpp"
#include "appkit/render.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kivo_assist::appkit {
namespace {

// ---------------------------------------------------------------------------
// Text metrics.

// One code point from `s` at `i` (advanced); U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
  // For "é" (C3 A9), C3 gives len 2 and c = 0x03, then (0x03 << 6) | 0x29 = 0xE9. The caller must
  // keep i below s.size().
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    // A bad lead byte or a truncated sequence moves on by one byte only, so decoding picks up
    // again at the next byte.
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Each continuation byte must be 10xxxxxx; a bad one also advances by just one byte, leaving
    // it to be read as a lead byte next.
    if ((cont >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

// Zero-width and direction-control characters, combining diacritics and Hebrew points take no
// width; the four excluded Hebrew code points are visible punctuation and keep a width.
bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0x0300 && c <= 0x036F) || (c >= 0x0591 && c <= 0x05C7 && c != 0x05BE && c != 0x05C0 &&
                                          c != 0x05C3 && c != 0x05C6);
}

// Width is size times a per-character fraction times a weight factor. For 'm' at size 13 Semibold:
// 13 × 0.86 × 1.06 ≈ 11.85. The order of the branches matters: 'I' falls in the narrow set and 'M'
// and 'W' in the wide one before the 0.62 uppercase rule applies.
double advance(char32_t c, const Font& font) {
  double f;
  if (invisible(c)) return 0;
  if (c == ' ' || c == 0xA0) f = 0.32;
  else if (c >= '0' && c <= '9') f = 0.6;
  else if (std::u32string_view(U"iljtfrI.,:;'!|()[]\u2019\u05F3").find(c) != std::u32string_view::npos) f = 0.34;
  else if (c == 'm' || c == 'w' || c == 'M' || c == 'W' || c == 0x2026) f = 0.86;
  else if (c >= 'A' && c <= 'Z') f = 0.62;
  else if (c >= 0x05D0 && c <= 0x05EA) f = 0.48;
  else f = 0.56;
  // Any weight other than Regular, Medium and Semibold gets 1.08.
  double heavy = font.weight == Weight::Regular ? 1.0 : font.weight == Weight::Medium ? 1.03
                 : font.weight == Weight::Semibold ? 1.06 : 1.08;
  return font.size * f * heavy;
}

double width_of(std::string_view text, const Font& font) {
  double w = 0;
  // Advances are simply summed, with no kerning; empty text measures 0.
  for (std::size_t i = 0; i < text.size();) w += advance(next_code_point(text, i), font);
  return w;
}

// Guards end_hook, which set_end_hook writes and end_process reads, possibly from different
// threads.
std::mutex end_mutex;
std::function<void(int)> end_hook;

// Set only for the lifetime of a DrawingPass.
Graphics* current_graphics = nullptr;

double boot_seconds() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system sleeps.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Size size_with_attributes(std::string_view text, const Font& font) {
  return Size{width_of(text, font), line_height(font)};
}

// Rounded to whole points: size 13 gives 16.25, rounded to 16.
double line_height(const Font& font) { return std::round(font.size * 1.25); }

// Greedy wrapping. Each step takes the blanks before a word and the word. They join the line if
// they fit or the line is empty; otherwise the line ends and the word starts the next one without
// its blanks. An explicit '\n' always ends a line, and blanks at the end of a line are trimmed.
std::vector<std::string> wrap_lines(std::string_view text, const Font& font, double width) {
  std::vector<std::string> lines;
  std::string line;
  double line_w = 0;
  std::size_t i = 0;
  auto flush = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    line.clear();
    line_w = 0;
  };
  while (i < text.size()) {
    if (text[i] == '\n') {
      flush();
      ++i;
      continue;
    }
    // The next word with the blanks before it.
    std::size_t start = i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t word_start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    std::string_view blanks = text.substr(start, word_start - start);
    std::string_view word = text.substr(word_start, i - word_start);
    double bw = width_of(blanks, font), ww = width_of(word, font);
    // The line.empty() case keeps a word that is too wide from being pushed onto an empty line
    // forever.
    if (line_w + bw + ww <= width || line.empty()) {
      // Here the blanks before the word are dropped and the word is split per code point. After
      // the loop the last piece stays open, so the next word can still join it.
      if (line.empty() && ww > width) {
        // A word longer than a line: broken between characters.
        for (std::size_t k = 0; k < word.size();) {
          std::size_t at = k;
          double a = advance(next_code_point(word, k), font);
          // Requiring a non-empty line puts at least one code point on each line, so a single
          // glyph wider than width cannot loop.
          if (line_w + a > width && !line.empty()) flush();
          line.append(word.substr(at, k - at));
          line_w += a;
        }
        continue;
      }
      line.append(blanks).append(word);
      line_w += bw + ww;
    } else {
      flush();
      i = word_start;  // the word starts the next line, without its blanks
    }
  }
  // A trailing '\n' adds no empty last line, but empty input still yields one empty line.
  if (!line.empty() || lines.empty()) flush();
  return lines;
}

// ---------------------------------------------------------------------------

Color Color::white() { return Color{1, 1, 1, 1, "white"}; }
Color Color::clear() { return Color{0, 0, 0, 0, "clear"}; }
// Channels are the 8-bit values divided by 255; the string is the name of the colour the value
// stands for.
Color Color::system_green() { return Color{52 / 255.0, 199 / 255.0, 89 / 255.0, 1, "systemGreen"}; }
Color Color::system_blue() { return Color{0, 122 / 255.0, 1, 1, "systemBlue"}; }
Color Color::system_red() { return Color{1, 59 / 255.0, 48 / 255.0, 1, "systemRed"}; }
// The label colours are black with falling alpha: 0.85, 0.5, 0.26, 0.1.
Color Color::label() { return Color{0, 0, 0, 0.85, "label"}; }
Color Color::secondary_label() { return Color{0, 0, 0, 0.5, "secondaryLabel"}; }
Color Color::tertiary_label() { return Color{0, 0, 0, 0.26, "tertiaryLabel"}; }
Color Color::quaternary_label() { return Color{0, 0, 0, 0.1, "quaternaryLabel"}; }
Color Color::separator() { return Color{0, 0, 0, 0.1, "separator"}; }
Color Color::link() { return Color{0, 104 / 255.0, 218 / 255.0, 1, "link"}; }
Color Color::control_accent() { return Color{0, 122 / 255.0, 1, 1, "controlAccent"}; }

// Only the source user data field is modelled; every other field reads 0.
std::int64_t cg_event_integer_field(const Event& event, int field) {
  return field == kEventSourceUserData ? event.source_user_data : 0;
}

// A set world().uptime overrides the boot clock, so callers such as timers and picture throttling
// can be given a fixed time.
double system_uptime() { return world().uptime ? *world().uptime : boot_seconds(); }

Point mouse_location() { return backend().mouse_location(); }

// ---------------------------------------------------------------------------
// Drawing.

Graphics* Graphics::current() { return current_graphics; }

void Graphics::fill_rounded_rect(Rect rect, double radius, const Color& color) {
  // Drawing only appends operations to ops, in the order kind, rect, radius, line width, color,
  // text, font.
  ops.push_back(Op{Kind::FillRoundedRect, rect, radius, 0, color, {}, {}});
}
void Graphics::stroke_rounded_rect(Rect rect, double radius, const Color& color, double line_width) {
  ops.push_back(Op{Kind::StrokeRoundedRect, rect, radius, line_width, color, {}, {}});
}
void Graphics::fill_oval(Rect rect, const Color& color) { ops.push_back(Op{Kind::FillOval, rect, 0, 0, color, {}, {}}); }
void Graphics::stroke_oval(Rect rect, const Color& color, double line_width) {
  ops.push_back(Op{Kind::StrokeOval, rect, 0, line_width, color, {}, {}});
}
void Graphics::draw_text(std::string_view text, Point at, const Font& font, const Color& color) {
  // A text operation's rect starts at `at` and has the measured single-line size.
  ops.push_back(Op{Kind::Text, Rect{at, size_with_attributes(text, font)}, 0, 0, color, std::string(text), font});
}

// The previous current graphics is saved and restored, so passes nest.
DrawingPass::DrawingPass(Graphics& graphics) : saved_(current_graphics) { current_graphics = &graphics; }
DrawingPass::~DrawingPass() { current_graphics = saved_; }

void CustomImageRep::draw() {
  // Without a delegate, drawing does nothing.
  if (delegate_) delegate_->respond(draw_selector_, this);
}

// ---------------------------------------------------------------------------
// Views.

View::~View() {
  // Children held elsewhere by shared_ptr could outlive this view, so their back pointers are
  // cleared.
  for (auto& child : subviews_) child->superview_ = nullptr;
}

void View::add_subview(std::shared_ptr<View> view) {
  // Attaching before storing gives the whole new subtree this view's window.
  view->attach(window_, this);
  subviews_.push_back(std::move(view));
}

void View::attach(Panel* window, View* superview) {
  // A null superview leaves superview_ as it was, so attach(nullptr, nullptr) clears only window
  // pointers down the tree.
  if (superview) superview_ = superview;
  window_ = window;
  for (auto& child : subviews_) child->attach(window, this);
}

// Adds the ancestors' origins, not the window's. A view at (10, 5) in a parent at (20, 30) under a
// content view at (0, 0) gives (30, 35).
Rect View::frame_in_window() const {
  Rect r = frame_;
  for (View* up = superview_; up; up = up->superview_) {
    r.origin.x += up->frame_.origin.x;
    r.origin.y += up->frame_.origin.y;
  }
  return r;
}

bool Control::send_action() {
  // False without a target or selector; otherwise the responder's own answer.
  if (!target || action.empty()) return false;
  return target->respond(action, this);
}

void Button::perform_click(Object* sender) {
  (void)sender;
  if (!enabled) return;
  // A radio button becomes selected before its action runs, so the action sees the new state.
  if (button_type == ButtonType::Radio) state = 1;
  // highlighted is true only while the action runs.
  highlighted = true;
  send_action();
  highlighted = false;
}

// Padding is added to the rounded-up title width: a title 40.3 wide gives a 67 × 21 push button or
// a 63 × 18 radio button or switch.
void Button::size_to_fit() {
  double text = width_of(title, font);
  if (button_type == ButtonType::Radio || button_type == ButtonType::Switch) {
    set_frame_size(Size{std::ceil(text) + 22, 18});
  } else {
    set_frame_size(Size{std::ceil(text) + 26, 21});
  }
}

std::shared_ptr<TextField> TextField::label_with_string(std::string_view text) {
  auto f = std::make_shared<TextField>(Rect{});
  f->string_value = std::string(text);
  // The frame is the unwrapped one-line size of the text.
  f->set_frame_size(size_with_attributes(text, f->font));
  return f;
}

// The frame stays at the one-line size set by label_with_string; wrapping affects only lines_in
// and the sizes derived from it.
std::shared_ptr<TextField> TextField::wrapping_label_with_string(std::string_view text) {
  auto f = label_with_string(text);
  f->wraps = true;
  f->selectable = true;
  return f;
}

std::shared_ptr<TextField> TextField::text_field_with_string(std::string_view text) {
  auto f = label_with_string(text);
  f->editable = true;
  f->selectable = true;
  f->bezeled = true;
  f->draws_background = true;
  // An editable field is always 96 × 21, whatever its text.
  f->set_frame_size(Size{96, 21});
  return f;
}

std::vector<std::string> TextField::lines_in(double width) const {
  // A non-wrapping field is one line, even if its text holds '\n'.
  if (!wraps) return {string_value};
  return wrap_lines(string_value, font, width);
}

Size TextField::cell_size_for_bounds(Rect bounds) const {
  auto lines = lines_in(bounds.size.width);
  double w = 0;
  for (const auto& l : lines) w = std::max(w, width_of(l, font));
  // Width of the widest line, rounded up; height is line count times line height, so two lines at
  // size 13 give 32.
  return Size{std::ceil(w), line_height(font) * static_cast<double>(lines.size())};
}

Size TextField::fitting_size() const {
  // 1e9 leaves the width practically unbounded; only the bounds' width is read, so the 1e4 height
  // has no effect.
  double width = wraps && preferred_max_layout_width > 0 ? preferred_max_layout_width : 1e9;
  return cell_size_for_bounds(make_rect(0, 0, width, 1e4));
}

// ---------------------------------------------------------------------------
// Screens and windows.

std::vector<std::shared_ptr<Screen>> Screen::screens() { return backend().screens(); }

std::shared_ptr<Screen> Screen::main_screen() {
  auto s = screens();
  // The first screen the backend lists, or null when it lists none.
  return s.empty() ? nullptr : s.front();
}

Panel::Panel(Rect content_rect, std::uint64_t style_mask, int backing, bool defer)
    : style_mask_(style_mask), backing_(backing), defer_(defer) {
  // The panel frame includes the title bar, while the content view is the content size placed at
  // (0, 0).
  frame_ = frame_rect_for_content_rect(content_rect);
  content_ = std::make_shared<View>(Rect{{0, 0}, content_rect.size});
  content_->attach(this, nullptr);
}

Panel::~Panel() {
  // The backend hears of the destruction first; the key-window pointer is cleared so it cannot
  // dangle.
  backend().panel_destroyed(*this);
  if (content_) content_->attach(nullptr, nullptr);
  if (world().key_window_ == this) world().key_window_ = nullptr;
}

Rect Panel::frame_rect_for_content_rect(Rect content) const {
  Rect r = content;
  // Only a titled window whose content is not drawn under the title bar grows by the title bar.
  if ((style_mask_ & kStyleTitled) && !(style_mask_ & kStyleFullSizeContentView)) r.size.height += kTitleBarHeight;
  return r;
}

void Panel::set_frame(Rect frame, bool display) {
  (void)display;
  frame_ = frame;
  // A hidden panel changes only its own frame; the backend hears of it when the panel is ordered
  // front.
  if (visible_) backend().panel_changed(*this);
}

void Panel::set_frame_origin(Point origin) {
  frame_.origin = origin;
  if (visible_) backend().panel_changed(*this);
}

// y grows upward, so the origin is the top minus the height: top 800 with height 200 gives an
// origin y of 600.
void Panel::set_frame_top_left_point(Point point) { set_frame_origin(Point{point.x, point.y - frame_.size.height}); }

void Panel::center() {
  auto main = Screen::main_screen();
  if (!main) return;
  Rect v = main->visible_frame;
  // Centred horizontally, with a third of the free height above and two thirds below. On a visible
  // frame of 1440 × 875 at (0, 0), a 400 × 300 window lands at (520, 383).
  set_frame_origin(Point{std::floor(v.min_x() + (v.size.width - frame_.size.width) / 2),
                          std::floor(v.max_y() - frame_.size.height - (v.size.height - frame_.size.height) / 3)});
}

void Panel::set_content_size(Size size) {
  // The top edge stays where it is, as the kit keeps it.
  double top = frame_.max_y();
  // The origin's y is set again below: with a top at 800, a content height of 200 plus any title
  // bar is laid downward from 800.
  Rect f = frame_rect_for_content_rect(Rect{frame_.origin, size});
  f.origin.y = top - f.size.height;
  frame_ = f;
  if (content_) content_->set_frame_size(size);
  if (visible_) backend().panel_changed(*this);
}

void Panel::set_content_view(std::shared_ptr<View> view) {
  if (content_) {
    content_->attach(nullptr, nullptr);
    // The old view goes to the pool rather than being freed, since the event being dispatched may
    // still be running inside it.
    world().pool.push_back(content_);
  }
  // The first responder may point into the old tree, so it is cleared.
  first_responder_ = nullptr;
  content_ = std::move(view);
  if (content_) {
    Rect c = frame_;
    if ((style_mask_ & kStyleTitled) && !(style_mask_ & kStyleFullSizeContentView)) c.size.height -= kTitleBarHeight;
    // The content view fills the content area (its frame is its size).
    content_->set_frame(Rect{{0, 0}, content_->frame().size});
    content_->attach(this, nullptr);
    (void)c;
  }
  if (visible_) backend().panel_changed(*this);
}

void Panel::order_front_regardless() {
  auto& w = world();
  // The panel must be owned by a shared_ptr; the ordered list then keeps it alive while it is
  // shown.
  auto self = shared_from_this();
  // Erasing first means a panel appears once in ordered, at its end.
  std::erase(w.ordered, self);
  w.ordered.push_back(self);
  visible_ = true;
  backend().panel_changed(*this);
}

void Panel::make_key_and_order_front(Object* sender) {
  (void)sender;
  order_front_regardless();
  // Ordering front always happens; becoming key depends on can_become_key_window.
  if (can_become_key_window()) {
    world().key_window_ = this;
    backend().panel_made_key(*this);
  }
}

void Panel::order_out(Object* sender) {
  (void)sender;
  auto& w = world();
  // The pool keeps the panel alive until it is drained, in case ordered held its last owner; a
  // panel not owned by a shared_ptr is skipped.
  if (auto self = weak_from_this().lock()) w.pool.push_back(self);
  std::erase_if(w.ordered, [this](const std::shared_ptr<Panel>& p) { return p.get() == this; });
  visible_ = false;
  if (w.key_window_ == this) w.key_window_ = nullptr;
  backend().panel_ordered_out(*this);
}

// Asks the backend, which may differ from the visible_ flag.
bool Panel::is_on_screen() const { return backend().panel_on_screen(*this); }

bool Panel::is_key_window() const { return world().key_window_ == this; }

// Picks the screen sharing the largest area with the frame, keeping the earlier screen on a tie.
// Returns null when no screen overlaps at all.
std::shared_ptr<Screen> Panel::screen() const {
  std::shared_ptr<Screen> best;
  double best_area = 0;
  for (const auto& s : Screen::screens()) {
    double w = std::min(frame_.max_x(), s->frame.max_x()) - std::max(frame_.min_x(), s->frame.min_x());
    double h = std::min(frame_.max_y(), s->frame.max_y()) - std::max(frame_.min_y(), s->frame.min_y());
    if (w <= 0 || h <= 0) continue;
    if (w * h > best_area) {
      best_area = w * h;
      best = s;
    }
  }
  return best;
}

bool Panel::make_first_responder(View* view) {
  first_responder_ = view;
  // Always succeeds; a key window re-reports itself so the backend can follow the focus change.
  if (is_key_window()) backend().panel_made_key(*this);
  return true;
}

// Depth-first, parents before children, from the content view; empty without one.
std::vector<View*> Panel::all_views() const {
  std::vector<View*> out;
  std::function<void(View*)> walk = [&](View* v) {
    out.push_back(v);
    for (const auto& c : v->subviews()) walk(c.get());
  };
  if (content_) walk(content_.get());
  return out;
}

// ---------------------------------------------------------------------------
// Menus, status items, timers, notifications.

std::shared_ptr<MenuItem> MenuItem::separator_item() {
  auto item = std::make_shared<MenuItem>("", "", "");
  item->separator = true;
  // Disabled and without an action, so dispatch::choose refuses it.
  item->enabled = false;
  return item;
}

std::shared_ptr<StatusItem> status_item_with_length(double length) {
  auto item = std::make_shared<StatusItem>();
  item->length = length;
  item->button = std::make_shared<StatusBarButton>();
  // The world holds the item, so it stays after the caller drops it.
  world().status_items.push_back(item);
  return item;
}

std::shared_ptr<Timer> Timer::scheduled(double interval, Object* target, std::string selector, Object* user_info,
                                        bool repeats) {
  (void)user_info;
  // user_info is not stored. The world holds the timer, and World::fire_timers runs it.
  auto t = std::make_shared<Timer>();
  t->interval = interval;
  t->target = target;
  t->selector = std::move(selector);
  t->repeats = repeats;
  world().timers.push_back(t);
  return t;
}

void Timer::fire() {
  if (!valid) return;
  if (target) target->respond(selector, this);
  // A one-shot timer is invalid after firing, and fire_timers then removes it.
  if (!repeats) valid = false;
}

void NotificationCenter::add_observer(Object* observer, std::string selector, std::string name) {
  observers.push_back(Entry{observer, std::move(selector), std::move(name)});
}

void NotificationCenter::post(std::string_view name) {
  Notification note{std::string(name)};
  // Iterating a copy lets responders add or remove observers mid-post; an observer added during a
  // post is not called for that post.
  auto copy = observers;
  for (const auto& e : copy) {
    if (e.name == name && e.observer) e.observer->respond(e.selector, &note);
  }
}

NotificationCenter* distributed_center() {
  // Null when the backend has no distributed center.
  return backend().has_distributed_center() ? &world().distributed : nullptr;
}

Application& Application::shared() {
  static Application app;
  return app;
}

void Application::run() {
  stopped_ = false;
  // The backend's run loop is handed the stopped_ flag by reference and runs until it is set.
  backend().run(stopped_);
}

const Event* Application::current_event() const {
  const auto& e = world().current_event;
  return e ? &*e : nullptr;
}

Workspace& Workspace::shared() {
  static Workspace ws;
  return ws;
}

NotificationCenter* Workspace::notification_center() { return &world().workspace; }

bool Workspace::open_url(std::string_view url) { return backend().open_url(url); }

bool Workspace::is_voice_over_enabled() const { return backend().voice_over(); }

std::optional<std::string> url_with_string(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Rejects spaces, control bytes, non-ASCII bytes and the listed characters anywhere in the
    // text.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return std::nullopt;
    if (c == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      // Each '%' needs two hex digits after it: "a:%41" passes and "a:%4" fails.
      if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return std::nullopt;
    }
  }
  return std::string(text);
}

Pasteboard& Pasteboard::general() {
  static Pasteboard pb;
  return pb;
}

void Pasteboard::clear_contents() {
  contents.clear();
  // Only clearing bumps change_count; set_string does not.
  ++change_count;
}

bool Pasteboard::set_string(std::string_view text, std::string_view type) {
  contents[std::string(type)] = std::string(text);
  // Every type is stored, but only the plain string type reaches the backend, and only then can
  // the call fail.
  return type != kPasteboardTypeString || backend().put_text(text);
}

std::vector<std::string> preferred_languages() { return backend().preferred_languages(); }

std::optional<std::map<std::string, bool>> session_dictionary() { return backend().session_dictionary(); }

bool main_display_asleep() { return backend().main_display_asleep(); }

// On Linux, only the main thread's thread id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void end_process(int status) {
  std::function<void(int)> hook;
  {
    // The hook is copied under the lock and called outside it, so a hook that calls set_end_hook
    // does not deadlock.
    std::lock_guard lock(end_mutex);
    hook = end_hook;
  }
  if (hook) {
    hook(status);
    return;
  }
  // Without a hook, _exit ends the process at once, skipping atexit handlers and static
  // destructors.
  _exit(status);
}

// ---------------------------------------------------------------------------
// The world.

World& world() {
  static World w;
  return w;
}

namespace {
Backend* desktop_backend = nullptr;
}  // namespace

// An installed desktop backend wins; otherwise recorded_backend() serves.
Backend& backend() { return desktop_backend ? *desktop_backend : recorded_backend(); }

void install_backend(Backend* desktop) { desktop_backend = desktop; }

void wake_run_loop() { backend().wake(); }

namespace {

// A name that stays one file inside the folder.
bool picture_name_ok(std::string_view name) {
  // 1 to 64 letters, digits, '-' or '_', so neither dots nor slashes can get in, and name + ".png"
  // stays a single file in the folder.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// A window is drawn again no sooner than this after its last picture.
constexpr double kPictureInterval = 1.0;

}  // namespace

void World::window_shown(Panel& panel) {
  // Only when a pictures folder is set. The window is just marked as waiting, and
  // draw_waiting_pictures renders it later.
  if (pictures.empty() || !picture_name_ok(panel.identifier)) return;
  picture_times[panel.identifier].waiting = panel.weak_from_this();
}

// Each waiting name is rendered once its last picture is old enough. One drawn at 10.0 and shown
// again at 10.4 stays waiting until a pass at or after 11.0.
void World::draw_waiting_pictures() {
  if (pictures.empty()) return;
  double now = system_uptime();
  for (auto& [name, picture] : picture_times) {
    auto panel = picture.waiting.lock();
    if (!panel) continue;
    // A window ordered out since, or one that took another name, is not
    // drawn under this one.
    if (!panel->is_visible() || panel->identifier != name) {
      picture.waiting.reset();
      continue;
    }
    // A throttled window keeps its waiting mark, so a later pass draws it.
    if (picture.drawn && now - picture.drawn_at < kPictureInterval) continue;
    picture.waiting.reset();
    picture.drawn = true;
    picture.drawn_at = now;
    std::error_code ec;
    // Errors are not thrown here; a folder that cannot be made shows up as a failed write below.
    std::filesystem::create_directories(pictures, ec);
    auto written = appkit_render::window_png(*panel, (std::filesystem::path(pictures) / (name + ".png")).string());
    // Told once: the interface goes on without its pictures.
    if (!written.ok() && !picture_failed) {
      picture_failed = true;
      std::fprintf(stderr, "appkit: no picture: %s\n", written.error().text.c_str());
    }
  }
}

bool World::fire_timers() {
  // Timers do not fire during menu tracking, which the false return reports.
  if (menu_tracking) return false;
  // A copy, because a firing timer may schedule another.
  auto copy = timers;
  for (auto& t : copy) t->fire();
  std::erase_if(timers, [](const std::shared_ptr<Timer>& t) { return !t->valid; });
  // The pool is drained only after the timers have run, so what they replaced outlived their
  // calls.
  drain_pool();
  draw_waiting_pictures();
  return true;
}


// ---------------------------------------------------------------------------
// Control dispatch, the same whatever window system delivered the event.

namespace dispatch {

namespace {

// The event is over: the current event goes, and what the pool kept for it.
void event_done() {
  // Clearing the event before draining means no pooled view is freed while it is still named as
  // the current event's context.
  world().current_event.reset();
  world().drain_pool();
}

Event key_press() {
  Event e;
  e.type = EventType::KeyDown;
  e.timestamp = system_uptime();
  return e;
}

// The view is in a window ordered in, neither it nor one above it hidden,
// and not a disabled control.
bool can_act(View& view) {
  // Checks the window is shown, walks up the superview chain for a hidden view, and rejects
  // disabled controls.
  Panel* window = view.window();
  if (!window || !window->is_visible()) return false;
  for (View* v = &view; v; v = v->superview()) {
    if (v->hidden) return false;
  }
  auto* control = dynamic_cast<Control*>(&view);
  return !control || control->enabled;
}

}  // namespace

bool click(View& view, Event event) {
  auto& w = world();
  if (!can_act(view)) return false;
  Panel* window = view.window();
  // A first click in a window that is not key, on a view that does not accept first mouse, only
  // makes the window key when it may become key; the click itself is used up.
  if (!window->is_key_window() && !view.accepts_first_mouse(&event)) {
    if (window->can_become_key_window()) w.key_window_ = window;
    return false;
  }
  if (auto* control = dynamic_cast<Control*>(&view)) return press(*control, event);
  // A plain view gets a synthesized mouse-down, then the given event as mouse-up, with
  // current_event set to match each call.
  Event down = event;
  down.type = EventType::LeftMouseDown;
  w.current_event = down;
  view.mouse_down(down);
  w.current_event = event;
  view.mouse_up(event);
  event_done();
  return true;
}

bool press(Control& control, Event event) {
  // Unlike click, this does not require the window to be key.
  if (!can_act(control)) return false;
  world().current_event = event;
  if (auto* button = dynamic_cast<Button*>(&control); button && button->button_type == ButtonType::Radio)
    button->state = 1;
  control.send_action();
  event_done();
  return true;
}

void mouse(View& view, const Event& event) {
  // Neither can_act nor the pool is consulted here. Any type other than down or dragged goes to
  // mouse_up.
  world().current_event = event;
  if (event.type == EventType::LeftMouseDown) view.mouse_down(event);
  else if (event.type == EventType::LeftMouseDragged) view.mouse_dragged(event);
  else view.mouse_up(event);
  world().current_event.reset();
}

bool escape(Panel& window) { return escape(window, key_press()); }

bool escape(Panel& window, const Event& key) {
  world().current_event = key;
  // The cancel always counts as handled.
  window.cancel_operation(nullptr);
  event_done();
  return true;
}

bool return_key(Panel& window) { return return_key(window, key_press()); }

bool return_key(Panel& window, const Event& key) {
  // The first enabled button, in all_views order, whose key equivalent is Return is clicked; false
  // if there is none.
  for (View* v : window.all_views()) {
    auto* b = dynamic_cast<Button*>(v);
    if (b && b->key_equivalent == "\r" && b->enabled) {
      world().current_event = key;
      b->perform_click(nullptr);
      event_done();
      return true;
    }
  }
  return false;
}

bool choose(MenuItem& item) {
  // Separators, disabled items, items without an action and items holding a submenu are refused.
  if (item.separator || !item.enabled || item.action.empty() || item.submenu) return false;
  Event e;
  e.type = EventType::LeftMouseUp;
  e.timestamp = system_uptime();
  world().current_event = e;
  // False without a target; otherwise the responder's answer.
  bool acted = item.target && item.target->respond(item.action, &item);
  event_done();
  return acted;
}

}  // namespace dispatch

void World::set_end_hook(std::function<void(int)> hook) {
  // Takes the same lock end_process reads under.
  std::lock_guard lock(end_mutex);
  end_hook = std::move(hook);
}

}  // namespace kivo_assist::appkit
