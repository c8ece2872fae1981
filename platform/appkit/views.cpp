/*
 * Implements the view tree and the controls' behaviour. Attaching walks a subtree, so every view
 * in it learns its window and superview, and frame_in_window sums the superviews' origins to place
 * a view in its window. Buttons send their action through Control::send_action while highlighted
 * and size themselves from their title's measured width. The three text field factories all start
 * from a label sized to its text; wrapping fields are measured line by line through wrap_lines.
 */
#include "appkit/views.hpp"

#include <algorithm>
#include <cmath>

#include "appkit/text.hpp"

namespace kivo_assist::appkit {

// Children are shared and may outlive this view, so their back pointers are cleared rather than
// left dangling.
View::~View() {
  for (auto& child : subviews_) child->superview_ = nullptr;
}

void View::add_subview(std::shared_ptr<View> view) {
  // Attaching first gives the new view and its whole subtree this view's window; if this view has
  // none yet, they get it when this view is attached later.
  view->attach(window_, this);
  subviews_.push_back(std::move(view));
}

void View::attach(Panel* window, View* superview) {
  // A null superview leaves superview_ unchanged, so a window attaching or detaching its content
  // view never rewrites it.
  if (superview) superview_ = superview;
  window_ = window;
  for (auto& child : subviews_) child->attach(window, this);
}

Rect View::frame_in_window() const {
  Rect r = frame_;
  // A button at (10, 5) inside a box at (20, 30) in the content view at (0, 0) is placed at (30,
  // 35).
  for (View* up = superview_; up; up = up->superview_) {
    r.origin.x += up->frame_.origin.x;
    r.origin.y += up->frame_.origin.y;
  }
  return r;
}

bool Control::send_action() {
  if (!target || action.empty()) return false;
  return target->respond(action, this);
}

void Button::perform_click(Object* sender) {
  (void)sender;
  if (!enabled) return;
  // The radio button turns on before the action is sent, so the target already reads state 1.
  if (button_type == ButtonType::Radio) state = 1;
  highlighted = true;
  send_action();
  highlighted = false;
}

void Button::size_to_fit() {
  double text = size_with_attributes(title, font).width;
  // Radio and switch buttons get 22 points beside the title and an 18-point height; other buttons
  // get 26 and 21. A title 40.3 wide gives 41 + 26 = 67.
  if (button_type == ButtonType::Radio || button_type == ButtonType::Switch) {
    set_frame_size(Size{std::ceil(text) + 22, 18});
  } else {
    set_frame_size(Size{std::ceil(text) + 26, 21});
  }
}

std::shared_ptr<TextField> TextField::label_with_string(std::string_view text) {
  auto f = std::make_shared<TextField>(Rect{});
  f->string_value = std::string(text);
  f->set_frame_size(size_with_attributes(text, f->font));
  return f;
}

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
  // The fixed 96 x 21 size replaces the size that label_with_string measured from the text.
  f->set_frame_size(Size{96, 21});
  return f;
}

std::vector<std::string> TextField::lines_in(double width) const {
  if (!wraps) return {string_value};
  return wrap_lines(string_value, font, width);
}

Size TextField::cell_size_for_bounds(Rect bounds) const {
  double w = 0, h = 0;
  for (const auto& l : lines_in(bounds.size.width)) {
    Size line = size_with_attributes(l, font);
    w = std::max(w, line.width);
    h += line.height;
  }
  // The height is left as is because each line's height is already whole points.
  return Size{std::ceil(w), h};
}

Size TextField::fitting_size() const {
  // Here 1e9 stands for no limit, so the text is measured as one unbroken line unless the field
  // wraps and has a preferred width.
  double width = wraps && preferred_max_layout_width > 0 ? preferred_max_layout_width : 1e9;
  return cell_size_for_bounds(make_rect(0, 0, width, 1e4));
}

}  // namespace kivo_assist::appkit
