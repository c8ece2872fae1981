/*
 * Each intent first moves the stored position through `target`, then emits events and updates the
 * held list and the click series, so `plan`, `count_click` and `let_go` share state across calls
 * and must see intents in arrival order. Coordinates are resolved against whatever `place` set
 * last, while button and click state carry over.
 */
#include "crew/mouse.hpp"

#include <algorithm>
#include <cmath>

namespace kivo_assist::mouse {

using intents::Button;

MousePlan::MousePlan(double width, double height) : width_(width), height_(height) {}

void MousePlan::place(double x, double y, double width, double height) {
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
}

// std::round sends halves away from zero: on a 1728-point display at corner (0, 0), x = 0.5 gives
// 864 and x = 0.00029 gives 0.5 rounded to 1.
std::pair<double, double> MousePlan::target(double x, double y) const {
  return {x_ + std::round(x * width_), y_ + std::round(y * height_)};
}

bool MousePlan::is_held(Button b) const { return std::find(held_.begin(), held_.end(), b) != held_.end(); }

void MousePlan::let_go(Button b) { held_.erase(std::remove(held_.begin(), held_.end(), b), held_.end()); }

std::int64_t MousePlan::count_click(Button b, std::pair<double, double> p, std::uint64_t now) {
  // A time that does not move forward (same or earlier than the last click) counts as zero
  // elapsed, so it still joins the series.
  const std::uint64_t since = now > last_click_at_ ? now - last_click_at_ : 0;
  // Before any click `last_click_button_` is empty and cannot equal `b`, so the first press or
  // click always starts at 1; pressing at t=1000 and again at t=1400 within 4 points on both axes
  // gives 2.
  const bool series = last_click_button_ == b && since <= kClickMs &&
                      std::fabs(p.first - last_click_pos_.first) <= kClickPoints &&
                      std::fabs(p.second - last_click_pos_.second) <= kClickPoints;
  const std::int64_t count = series ? clicks_ + 1 : 1;
  last_click_at_ = now;
  last_click_pos_ = p;
  last_click_button_ = b;
  clicks_ = count;
  return count;
}

std::vector<MouseEvent> MousePlan::plan(const intents::Intent& intent, std::uint64_t now) {
  std::vector<MouseEvent> out;
  plan(intent, now, out);
  return out;
}

void MousePlan::plan(const intents::Intent& intent, std::uint64_t now, std::vector<MouseEvent>& out) {
  if (const auto* m = std::get_if<intents::Move>(&intent)) {
    pos_ = target(m->x, m->y);
    // Drag takes the most recently pressed button still held and always carries a click count of
    // 1.
    if (held_.empty())
      out.push_back({pos_.first, pos_.second, 0, MouseKind::Move, Button::Left});
    else
      out.push_back({pos_.first, pos_.second, 1, MouseKind::Drag, held_.back()});
  } else if (const auto* p = std::get_if<intents::Press>(&intent)) {
    // The position moves even when the press is then ignored, so a later event starts from here.
    pos_ = target(p->x, p->y);
    // Already down: a second Down would leave the system and our list at odds.
    if (is_held(p->button)) return;
    held_.push_back(p->button);
    const std::int64_t count = count_click(p->button, pos_, now);
    out.push_back({pos_.first, pos_.second, count, MouseKind::Down, p->button});
  } else if (const auto* r = std::get_if<intents::Release>(&intent)) {
    pos_ = target(r->x, r->y);
    let_go(r->button);
    // Up repeats the count of the latest press or click, whichever button that was, and only falls
    // back to 1 when nothing has been clicked yet.
    const std::int64_t count = last_click_button_ ? clicks_ : 1;
    out.push_back({pos_.first, pos_.second, count, MouseKind::Up, r->button});
  } else if (const auto* c = std::get_if<intents::Click>(&intent)) {
    pos_ = target(c->x, c->y);
    // Counted before the button is let go, so the Down and the Up of this click carry the same
    // count.
    const std::int64_t count = count_click(c->button, pos_, now);
    // The click's Up lets go of the button, also one that was held.
    let_go(c->button);
    out.push_back({pos_.first, pos_.second, count, MouseKind::Down, c->button});
    out.push_back({pos_.first, pos_.second, count, MouseKind::Up, c->button});
  }
}

std::vector<MouseEvent> MousePlan::release_all() {
  std::vector<MouseEvent> out;
  out.reserve(held_.size());
  for (Button b : held_) out.push_back({pos_.first, pos_.second, 1, MouseKind::Up, b});
  held_.clear();
  return out;
}

}  // namespace kivo_assist::mouse
