// mouse: turns the controller's pointer intents into mouse events on the
// main display, with held buttons, drags and multi-click counting.
//
// A pointer intent's fractions become whole points on a display of
// width x height points (halves away from zero; x = 1 gives `width`, one
// point past the last column, posted as is), offset by the display's top
// left corner in the global space (0, 0 unless `place`d elsewhere). Move drags with the button
// pressed most recently while any is held. Press and Click count clicks: the
// count rises when the same button comes again within 500 ms and 4 points
// (on the rounded positions) of the latest press or click, else it is 1;
// there is no upper bound. Release posts an Up whether or not the button was
// held, with the latest count (1 before any press).
//
// The held list stays true to what was posted: a press of a button already
// held posts nothing (no second Down), and a click on a held button lets it
// go with its Up. release_all lets go of every held button in press order.
//
// Callers: the injector, on the agent's loop; the agent's ending step
// (release_all).
//
// Thread rules: one owner; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "crew/intents.hpp"

namespace kivo_assist::mouse {

enum class MouseKind : std::uint8_t { Move, Down, Up, Drag };

struct MouseEvent {
  double x = 0, y = 0;       // global display points, whole numbers
  std::int64_t clicks = 0;   // the click-state value (0 for a plain move)
  MouseKind kind = MouseKind::Move;
  intents::Button button = intents::Button::Left;  // left for a plain move
  bool operator==(const MouseEvent&) const = default;
};

class MousePlan {
 public:
  // Two clicks count as one series within this time and distance.
  static constexpr std::uint64_t kClickMs = 500;
  static constexpr double kClickPoints = 4;

  // Nothing held, no click yet, the pointer at (0, 0); the display's corner
  // at (0, 0).
  MousePlan(double width, double height);

  // The display the plan maps onto from now on: its top left corner in the
  // global space and its size, in points. Held buttons, click memory and
  // the position stay.
  void place(double x, double y, double width, double height);

  // Events for one intent at monotonic time `now` (empty, one or two).
  // Intents that are not pointer intents give none.
  std::vector<MouseEvent> plan(const intents::Intent& intent, std::uint64_t now);
  // The same, appended to `out` (an injector's reused list).
  void plan(const intents::Intent& intent, std::uint64_t now, std::vector<MouseEvent>& out);

  // One Up per held button, in press order, at the current position with
  // clicks 1; nothing held afterwards. Nothing else changes.
  std::vector<MouseEvent> release_all();

  const std::vector<intents::Button>& held() const { return held_; }
  std::pair<double, double> pos() const { return pos_; }
  double width() const { return width_; }
  double height() const { return height_; }

 private:
  std::pair<double, double> target(double x, double y) const;
  std::int64_t count_click(intents::Button b, std::pair<double, double> p, std::uint64_t now);
  bool is_held(intents::Button b) const;
  void let_go(intents::Button b);

  std::vector<intents::Button> held_;
  std::uint64_t last_click_at_ = 0;
  std::pair<double, double> last_click_pos_{0, 0};
  std::optional<intents::Button> last_click_button_;
  std::int64_t clicks_ = 0;
  double x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  std::pair<double, double> pos_{0, 0};
};

}  // namespace kivo_assist::mouse
