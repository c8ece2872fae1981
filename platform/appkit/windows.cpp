/*
 * Backs screens and panels with the back-end and the shared world. The screen list comes from
 * backend(), while the front-to-back order and the key window live in world() rather than in the
 * panel. A visible panel reports each frame or content change to the back-end through
 * panel_changed; ordering in, ordering out and becoming key each have their own back-end call.
 * Content views and windows taken off screen are pushed onto world().pool, so they stay alive
 * until the current event is over. A panel's frame includes its title bar, and its content view is
 * sized to the content area alone.
 */
#include "appkit/windows.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "appkit/backend.hpp"
#include "appkit/world.hpp"

namespace kivo_assist::appkit {

std::vector<std::shared_ptr<Screen>> Screen::screens() { return backend().screens(); }

std::shared_ptr<Screen> Screen::main_screen() {
  auto s = screens();
  return s.empty() ? nullptr : s.front();
}

Panel::Panel(Rect content_rect, std::uint64_t style_mask, int backing, bool defer)
    : style_mask_(style_mask), backing_(backing), defer_(defer) {
  // A titled 400 x 300 content rect gives a 400 x 328 frame with the same origin.
  frame_ = frame_rect_for_content_rect(content_rect);
  content_ = std::make_shared<View>(Rect{{0, 0}, content_rect.size});
  // The content view gets this window and keeps a null superview.
  content_->attach(this, nullptr);
}

Panel::~Panel() {
  backend().panel_destroyed(*this);
  // The views are detached so they do not keep a pointer to this destroyed panel.
  if (content_) content_->attach(nullptr, nullptr);
  if (world().key_window_ == this) world().key_window_ = nullptr;
}

Rect Panel::frame_rect_for_content_rect(Rect content) const {
  Rect r = content;
  if ((style_mask_ & kStyleTitled) && !(style_mask_ & kStyleFullSizeContentView)) r.size.height += kTitleBarHeight;
  return r;
}

void Panel::set_frame(Rect frame, bool display) {
  (void)display;
  frame_ = frame;
  if (visible_) backend().panel_changed(*this);
}

void Panel::set_frame_origin(Point origin) {
  frame_.origin = origin;
  if (visible_) backend().panel_changed(*this);
}

void Panel::set_frame_top_left_point(Point point) { set_frame_origin(Point{point.x, point.y - frame_.size.height}); }

void Panel::center() {
  auto main = Screen::main_screen();
  if (!main) return;
  Rect v = main->visible_frame;
  // With a visible frame of (0, 0, 1440, 875) and a 400 x 328 panel: x = floor(520) = 520, and y =
  // floor(547 - 182.33) = 364.
  set_frame_origin(Point{std::floor(v.min_x() + (v.size.width - frame_.size.width) / 2),
                          std::floor(v.max_y() - frame_.size.height - (v.size.height - frame_.size.height) / 3)});
}

void Panel::set_content_size(Size size) {
  // The top edge stays where it is, as the kit keeps it.
  double top = frame_.max_y();
  Rect f = frame_rect_for_content_rect(Rect{frame_.origin, size});
  // For a top edge at 700 and a new frame 228 high, the origin's y becomes 472.
  f.origin.y = top - f.size.height;
  frame_ = f;
  if (content_) content_->set_frame_size(size);
  if (visible_) backend().panel_changed(*this);
}

void Panel::set_content_view(std::shared_ptr<View> view) {
  if (content_) {
    content_->attach(nullptr, nullptr);
    // The old content is pooled, because an action in one of its views may still be running.
    world().pool.push_back(content_);
  }
  // The first responder may belong to the old content, and the new content has not been painted
  // yet.
  first_responder_ = nullptr;
  drawn_ = false;
  content_ = std::move(view);
  if (content_) {
    // The content view fills the content area (its frame is its size).
    content_->set_frame(Rect{{0, 0}, content_->frame().size});
    content_->attach(this, nullptr);
  }
  if (visible_) backend().panel_changed(*this);
}

void Panel::order_front_regardless() {
  auto& w = world();
  // shared_from_this requires the panel to be owned by a shared_ptr; without one it throws
  // std::bad_weak_ptr.
  auto self = shared_from_this();
  // Erasing and then appending moves a panel that is already shown to the front instead of listing
  // it twice.
  std::erase(w.ordered, self);
  w.ordered.push_back(self);
  bool ordering_in = !visible_;
  visible_ = true;
  if (ordering_in) backend().panel_ordered_in(*this);
  else backend().panel_changed(*this);
}

void Panel::make_key_and_order_front(Object* sender) {
  (void)sender;
  order_front_regardless();
  if (can_become_key_window()) {
    world().key_window_ = this;
    backend().panel_made_key(*this);
  }
}

void Panel::order_out(Object* sender) {
  (void)sender;
  auto& w = world();
  // Pooling keeps the panel alive after it leaves `ordered`, which may hold its last owner; a
  // panel with no shared owner is skipped.
  if (auto self = weak_from_this().lock()) w.pool.push_back(self);
  // Matching by raw pointer also works when the panel has no shared owner.
  std::erase_if(w.ordered, [this](const std::shared_ptr<Panel>& p) { return p.get() == this; });
  visible_ = false;
  drawn_ = false;
  if (w.key_window_ == this) w.key_window_ = nullptr;
  backend().panel_ordered_out(*this);
}

bool Panel::is_on_screen() const { return backend().panel_on_screen(*this); }

bool Panel::is_key_window() const { return world().key_window_ == this; }

std::shared_ptr<Screen> Panel::screen() const {
  std::shared_ptr<Screen> best;
  double best_area = 0;
  for (const auto& s : Screen::screens()) {
    double w = std::min(frame_.max_x(), s->frame.max_x()) - std::max(frame_.min_x(), s->frame.min_x());
    double h = std::min(frame_.max_y(), s->frame.max_y()) - std::max(frame_.min_y(), s->frame.min_y());
    // A screen that only touches the frame at an edge does not count; because the comparison is
    // strict, a tie keeps the earlier screen.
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
  // When the panel is key, the back-end is told again through panel_made_key; the result is always
  // true.
  if (is_key_window()) backend().panel_made_key(*this);
  return true;
}

std::vector<View*> Panel::all_views() const {
  std::vector<View*> out;
  // std::function lets the lambda call itself recursively.
  std::function<void(View*)> walk = [&](View* v) {
    out.push_back(v);
    for (const auto& c : v->subviews()) walk(c.get());
  };
  if (content_) walk(content_.get());
  return out;
}

}  // namespace kivo_assist::appkit
