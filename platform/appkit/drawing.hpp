// drawing: what a view or an image draws, recorded rather than painted. A
// view's `draw_rect` and an image's representation draw into the current
// `Graphics` (NSGraphicsContext.currentContext), which keeps each shape
// and line of text in its own coordinates; nothing is painted unless
// someone replays the record (render.hpp turns it into pixels for the
// desktop's windows and the pictures). Also the images themselves: a size,
// representations that draw on demand, and how the status bar shows them.
//
// Callers: the kit's views and the interface's own views and images
// (src/ui) record; the renderer and the tests read the record.
// Thread rules: the process's main thread, like the kit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/events.hpp"
#include "appkit/geometry.hpp"

namespace kivo_assist::appkit {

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

}  // namespace kivo_assist::appkit
