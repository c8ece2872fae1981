/*
 * Records drawing calls as `Op`s in a `Graphics` instead of painting them. `DrawingPass` makes one
 * context current for its lifetime, and custom image representations draw into whichever context
 * is current.
 */
#include "appkit/drawing.hpp"

#include "appkit/text.hpp"

namespace kivo_assist::appkit {
namespace {

// The context `Graphics::current` returns, set only by `DrawingPass`.
Graphics* current_graphics = nullptr;

}  // namespace

Graphics* Graphics::current() { return current_graphics; }

void Graphics::fill_rounded_rect(Rect rect, double radius, const Color& color) {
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
  // A text op's rectangle is its origin plus the size measured for it in that font.
  ops.push_back(Op{Kind::Text, Rect{at, size_with_attributes(text, font)}, 0, 0, color, std::string(text), font});
}

// The previous context is saved and restored on destruction, so passes can nest.
DrawingPass::DrawingPass(Graphics& graphics) : saved_(current_graphics) { current_graphics = &graphics; }
DrawingPass::~DrawingPass() { current_graphics = saved_; }

void CustomImageRep::draw() {
  // Without a delegate nothing is drawn.
  if (delegate_) delegate_->respond(draw_selector_, this);
}

}  // namespace kivo_assist::appkit
