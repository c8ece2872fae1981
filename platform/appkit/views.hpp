// views: the views in a window and the controls among them. A view has a
// frame in its superview's coordinates, subviews, its own drawing
// (`draw_rect`, recorded by drawing.hpp) and mouse handling, and what it
// tells accessibility. A control (button, radio button, label, text field)
// sends its action to its target when a person uses it: the rules of that
// click live in dispatch.hpp, the same for every window system. Labels,
// fields and buttons size themselves by text.hpp's measure.
//
// Callers: the interface's windows (src/ui), the kit's windows, its
// back-ends and renderer, the tests.
// Thread rules: the process's main thread, like the kit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/drawing.hpp"
#include "appkit/events.hpp"
#include "appkit/geometry.hpp"

namespace kivo_assist::appkit {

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
  // cellSizeForBounds: the size the text needs within `bounds`: its widest
  // line, rounded up, and the sum of its lines' heights.
  Size cell_size_for_bounds(Rect bounds) const;
  // fittingSize: within the preferred width when the field wraps.
  Size fitting_size() const;
};

}  // namespace kivo_assist::appkit
