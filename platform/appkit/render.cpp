// The pictures of the stand-in's windows, screens and menus, drawn with
// cairo and pango.
#include "appkit/render.hpp"

#include "appkit/text_layout.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

namespace kivo_assist::appkit_render {

using namespace appkit;

namespace {

void set_color(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// The radius is clamped to half the shorter side so the corner arcs never overlap: w=40, h=10, r=8
// gives r=5. The four arcs run clockwise in cairo's downward y from the top right, and the new
// sub-path keeps a line from joining it to the previous point.
void rounded_path(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A unit circle drawn under a translate and scale becomes the ellipse; cairo keeps the path in
// device space, so the restore leaves the shape but undoes the scale, and a later stroke is not
// stretched with it.
void oval_path(cairo_t* cr, double x, double y, double w, double h) {
  cairo_save(cr);
  cairo_translate(cr, x + w / 2, y + h / 2);
  cairo_scale(cr, w / 2, h / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

// The logical width and height of a layout, in points.
Size extent(PangoLayout* layout) {
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  // Pango measures in its own units, PANGO_SCALE to a point.
  return Size{static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

// One line of text at its natural size in the box whose top left is (x,
// top) in cairo space, aligned within `width`, centred vertically in the
// font's line height. A line wider than its box (a code set large, a field
// holding more than it shows) is tightened to the box, as the kit tightens
// before it truncates.
void draw_line(cairo_t* cr, std::string_view text, const Font& font, const Color& color, double x,
                      double top, double width, TextAlignment align) {
  PangoLayout* layout = text_layout(text, font);
  Size natural = extent(layout);
  // Only a line wider than a positive width shrinks: 120 points in a 100 point box gives sx =
  // 100/120, drawn 100; a zero width leaves the natural size.
  double sx = natural.width > width && width > 0 ? width / natural.width : 1.0;
  double drawn = natural.width * sx;
  double dx = x;
  // Alignment uses the shrunk width, so a tightened line always starts at x.
  if (align == TextAlignment::Right) dx = x + width - drawn;
  else if (align == TextAlignment::Center) dx = x + (width - drawn) / 2;
  set_color(cr, color);
  cairo_save(cr);
  // Centres the ink box in the font's line height; a layout taller than the line starts above top.
  cairo_translate(cr, dx, top + (line_height(font) - natural.height) / 2);
  // The squeeze is horizontal only: the glyphs keep their height.
  cairo_scale(cr, sx, 1);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  // Each call builds its own layout and releases it here.
  g_object_unref(layout);
}

// Replays a recording; `to_cairo` maps the view's own points.
template <class Map>
void replay(cairo_t* cr, const Graphics& g, Map to_cairo) {
  // Each operation's rect is in the view's own upward points; its top left corner (min_x, max_y)
  // is mapped into cairo space, and the path built from it is filled or stroked below.
  for (const auto& op : g.ops) {
    Rect r = op.rect;
    auto tl = to_cairo(Point{r.min_x(), r.max_y()});
    switch (op.kind) {
      case Graphics::Kind::FillRoundedRect:
      case Graphics::Kind::StrokeRoundedRect:
        rounded_path(cr, tl.x, tl.y, r.size.width, r.size.height, op.radius);
        break;
      case Graphics::Kind::FillOval:
      case Graphics::Kind::StrokeOval:
        oval_path(cr, tl.x, tl.y, r.size.width, r.size.height);
        break;
      case Graphics::Kind::Text: {
        // At its natural size where the view put it: the view measured it
        // with this same layout.
        PangoLayout* layout = text_layout(op.text, op.font);
        Size drawn = extent(layout);
        cairo_save(cr);
        set_color(cr, op.color);
        // Text is not squeezed to its rect, only centred vertically in it, and `continue` skips
        // the fill and stroke below, which only shapes need.
        cairo_move_to(cr, tl.x, tl.y + (r.size.height - drawn.height) / 2);
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
        g_object_unref(layout);
        continue;
      }
    }
    set_color(cr, op.color);
    // Stroked kinds use the operation's own line width; every other shape is filled.
    if (op.kind == Graphics::Kind::StrokeRoundedRect || op.kind == Graphics::Kind::StrokeOval) {
      cairo_set_line_width(cr, op.line_width);
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
    }
  }
}

// Used only for views whose draw_rect recorded nothing; a view that is neither a text field nor a
// button draws nothing here.
void draw_control(cairo_t* cr, View& view, double x, double top) {
  Rect f = view.frame();
  double w = f.size.width, h = f.size.height;
  if (auto* field = dynamic_cast<TextField*>(&view)) {
    if (field->bezeled) {
      // The half-point inset puts the 1-point border on whole pixels at scale 1, and the white
      // fill is kept for the stroke.
      cairo_rectangle(cr, x + 0.5, top + 0.5, w - 1, h - 1);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_fill_preserve(cr);
      cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      // The field's one line sits 4 points in from each side, centred vertically.
      draw_line(cr, field->string_value, field->font, field->text_color, x + 4, top + (h - line_height(field->font)) / 2,
                w - 8, field->alignment);
      return;
    }
    double y = top;
    // An unbezeled field wraps its text to its width and stacks the lines from the top, each
    // advanced by its own measured height.
    for (const auto& line : field->lines_in(w)) {
      draw_line(cr, line, field->font, field->text_color, x, y, w, field->alignment);
      y += size_with_attributes(line, field->font).height;
    }
    return;
  }
  auto* button = dynamic_cast<Button*>(&view);
  if (!button) return;
  // A disabled button is drawn at 40% strength.
  double alpha = button->enabled ? 1.0 : 0.4;
  if (button->button_type == ButtonType::Radio) {
    bool right = button->image_position == ImagePosition::ImageRight;
    // The radio circle (radius 7) sits 9 points in from the side its image position names; the
    // title takes the other 22 points onwards, right aligned when the circle is on the right.
    double cx = right ? x + w - 9 : x + 9, cy = top + h / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, 7, 0, 2 * M_PI);
    // A nonzero state draws a filled blue disc with a white centre; otherwise a white disc with a
    // faint ring.
    if (button->state) {
      cairo_set_source_rgba(cr, 0, 122 / 255.0, 1, alpha);
      cairo_fill(cr);
      cairo_arc(cr, cx, cy, 2.5, 0, 2 * M_PI);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_fill(cr);
    } else {
      cairo_set_source_rgba(cr, 1, 1, 1, 1);
      cairo_fill_preserve(cr);
      cairo_set_source_rgba(cr, 0, 0, 0, 0.35 * alpha);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
    draw_line(cr, button->title, button->font, Color::label().with_alpha(0.85 * alpha), right ? x : x + 22,
              top + (h - line_height(button->font)) / 2, w - 22, right ? TextAlignment::Right : TextAlignment::Left);
    return;
  }
  // An enabled button whose key equivalent is Return is drawn as the default: blue fill and white
  // title.
  bool primary = button->key_equivalent == "\r" && button->enabled;
  if (button->bordered) {
    // The bordered shape is inset 3.5 points at top and bottom, so a 30-point button gets a
    // 23-point capsule.
    rounded_path(cr, x + 0.5, top + 3.5, w - 1, h - 7, 5);
    if (primary) cairo_set_source_rgb(cr, 0, 122 / 255.0, 1);
    else cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.2);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }
  Color text = primary ? Color::white() : Color::label().with_alpha(0.85 * alpha);
  draw_line(cr, button->title, button->font, text, x, top + (h - line_height(button->font)) / 2, w,
            TextAlignment::Center);
}

// Draws `view` and its subviews; (x, top) is the view's top left in cairo
// space.
void draw_tree(cairo_t* cr, View& view, double x, double top) {
  // A hidden view hides its whole subtree.
  if (view.hidden) return;
  Graphics g;
  {
    // The pass is scoped so recording ends before the operations are replayed.
    DrawingPass pass(g);
    view.draw_rect(view.bounds());
  }
  double h = view.frame().size.height;
  if (!g.ops.empty()) {
    // Flips the view's upward y: with h=30, a point at y=30 lands on top and y=0 on top+30.
    replay(cr, g, [&](Point p) { return Point{x + p.x, top + h - p.y}; });
  } else {
    draw_control(cr, view, x, top);
  }
  for (const auto& child : view.subviews()) {
    Rect c = child->frame();
    // A child's top in cairo space is the parent's top plus the distance from the parent's top
    // edge: in a 100-point parent, a child spanning y 10 to 40 starts at top+60.
    draw_tree(cr, *child, x + c.min_x(), top + h - c.max_y());
  }
}

// The window at (x, top) in cairo space: background, title bar, content.
void draw_panel(cairo_t* cr, Panel& panel, double x, double top) {
  Rect f = panel.frame();
  double w = f.size.width, h = f.size.height;
  bool titled = (panel.style_mask() & kStyleTitled) != 0;
  // Only opaque or titled panels get a background and outline; titled ones get 10-point corners.
  if (panel.opaque || titled) {
    rounded_path(cr, x, top, w, h, titled ? 10 : 0);
    set_color(cr, panel.background_color);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }
  // The title is drawn only when title_visibility is 0, 6 points below the top.
  if (titled && panel.title_visibility == 0) {
    draw_line(cr, panel.title, Font::system(13, Weight::Bold), Color::label(), x, top + 6, w, TextAlignment::Center);
  }
  if (titled && !panel.close_button_hidden) {
    // Three discs of radius 6 at 14, 34 and 54 points across, shown whenever the close button is
    // not hidden.
    const double colours[3][3] = {{1, 0.37, 0.34}, {1, 0.74, 0.18}, {0.16, 0.79, 0.25}};
    for (int i = 0; i < 3; ++i) {
      cairo_new_sub_path(cr);
      cairo_arc(cr, x + 14 + 20 * i, top + 14, 6, 0, 2 * M_PI);
      cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
      cairo_fill(cr);
    }
  }
  if (View* content = panel.content_view()) {
    double ch = content->frame().size.height;
    // The content is anchored to the bottom of the frame, leaving any extra height above it for
    // the title bar.
    draw_tree(cr, *content, x, top + h - ch);
  }
}

// Draws an image's representations at (x, top).
void draw_image(cairo_t* cr, Image& image, double x, double top) {
  // Every representation is drawn at the same place, each later one over the earlier.
  for (auto& rep : image.representations) {
    Graphics g;
    {
      DrawingPass pass(g);
      rep->draw();
    }
    double h = image.size.height;
    replay(cr, g, [&](Point p) { return Point{x + p.x, top + h - p.y}; });
  }
}

// Writes the surface as a PNG at `path`, through a temporary file beside it.
Result<void> write_png(cairo_surface_t* surface, const std::string& path) {
  cairo_status_t drawn = cairo_surface_status(surface);
  // A surface already in error, such as a failed allocation, is reported rather than written.
  if (drawn != CAIRO_STATUS_SUCCESS) return fail(std::string("picture: ") + cairo_status_to_string(drawn));
  const std::string temporary = path + ".partial";
  // Writing to a sibling file and renaming it over `path` means an existing picture is replaced
  // only by a complete one; a failed write or rename removes the partial file.
  cairo_status_t written = cairo_surface_write_to_png(surface, temporary.c_str());
  if (written != CAIRO_STATUS_SUCCESS) {
    ::remove(temporary.c_str());
    return fail(path + ": " + cairo_status_to_string(written));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // errno is saved first because remove may change it.
    int err = errno;
    ::remove(temporary.c_str());
    return fail(path + ": " + system_text(err));
  }
  return ok();
}

// An image surface of the size in points at `scale`, with its context
// scaled to points; both go when the canvas does.
struct Canvas {
  // The pixel size is truncated: 100.7 points at scale 2 gives 201 pixels. The context is scaled
  // so all drawing is in points.
  Canvas(double width, double height, double scale)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * scale),
                                           static_cast<int>(height * scale))),
        cr(cairo_create(surface)) {
    cairo_scale(cr, scale, scale);
  }
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // Copying is deleted so the surface and context are destroyed exactly once.
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  // Ends the drawing and writes the picture.
  Result<void> write(const std::string& path) {
    // Pending drawing is flushed to the pixels before they are written.
    cairo_surface_flush(surface);
    return write_png(surface, path);
  }
  cairo_surface_t* surface;
  cairo_t* cr;
};

}  // namespace

// No margin or backdrop: the panel fills the context from its top left.
void draw_window(cairo_t* cr, Panel& panel) { draw_panel(cr, panel, 0, 0); }

Pixels image_pixels(Image& image, double scale) {
  Canvas canvas(image.size.width, image.size.height, scale);
  draw_image(canvas.cr, image, 0, 0);
  cairo_surface_flush(canvas.surface);
  Pixels out;
  out.width = cairo_image_surface_get_width(canvas.surface);
  out.height = cairo_image_surface_get_height(canvas.surface);
  int stride = cairo_image_surface_get_stride(canvas.surface);
  const unsigned char* data = cairo_image_surface_get_data(canvas.surface);
  // A surface without data, as from an error, yields an empty picture.
  if (!data) return Pixels{};
  out.argb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  // Rows are copied one by one because the stride may exceed width times four; 3 by 2 pixels gives
  // 6 values.
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::copy(row, row + out.width, out.argb.begin() + static_cast<std::ptrdiff_t>(y) * out.width);
  }
  return out;
}

Result<void> window_png(Panel& panel, const std::string& path, double scale) {
  Rect f = panel.frame();
  double margin = 16;
  // A 16-point margin on every side: a 200 by 100 panel gives 232 by 132 points, 464 by 264 pixels
  // at scale 2.
  Canvas canvas(f.size.width + 2 * margin, f.size.height + 2 * margin, scale);
  cairo_set_source_rgb(canvas.cr, 0.78, 0.82, 0.88);
  cairo_paint(canvas.cr);
  draw_panel(canvas.cr, panel, margin, margin);
  return canvas.write(path);
}

Result<void> screen_png(const Screen& screen, const std::string& path, double scale) {
  Rect sf = screen.frame;
  Canvas canvas(sf.size.width, sf.size.height, scale);
  cairo_t* cr = canvas.cr;
  cairo_set_source_rgb(cr, 0.36, 0.47, 0.62);
  cairo_paint(cr);
  // The menu bar's height is what the visible frame leaves at the top: a 900-point screen whose
  // visible frame ends at 875 gets a 25-point bar.
  double bar = sf.max_y() - screen.visible_frame.max_y();
  if (bar > 0) {
    cairo_rectangle(cr, 0, 0, sf.size.width, bar);
    cairo_set_source_rgba(cr, 0.95, 0.95, 0.97, 0.95);
    cairo_fill(cr);
    double right = sf.size.width - 12;
    // Status items are laid right to left from 12 points inside the right edge, each title
    // followed by its image, with 16 points between items; items without a button are skipped.
    for (auto& item : world().status_items) {
      if (!item->button) continue;
      auto& b = *item->button;
      Font font = Font::system(13);
      double tw = size_with_attributes(b.title, font).width;
      double iw = b.image ? b.image->size.width + 4 : 0;
      double x = right - tw - iw;
      draw_line(cr, b.title, font, Color::label(), x, (bar - line_height(font)) / 2, tw + 4, TextAlignment::Left);
      if (b.image) draw_image(cr, *b.image, x + tw + 4, (bar - b.image->size.height) / 2);
      right = x - 16;
    }
  }
  for (auto& panel : world().visible_panels()) {
    Rect f = panel->frame();
    // Panels are placed relative to the screen's own origin with y flipped, each drawn over those
    // before it in the order visible_panels gives.
    draw_panel(cr, *panel, f.min_x() - sf.min_x(), sf.max_y() - f.max_y());
  }
  return canvas.write(path);
}

Result<void> menu_png(const Menu& menu, const std::string& path, double scale) {
  struct Row {
    const MenuItem* item;
    int depth;
  };
  std::vector<Row> rows;
  // Items are flattened depth first, so a submenu's rows follow its item directly, indented 18
  // points per level.
  std::function<void(const Menu&, int)> walk = [&](const Menu& m, int depth) {
    for (auto& item : m.items) {
      rows.push_back(Row{item.get(), depth});
      if (item->submenu) walk(*item->submenu, depth + 1);
    }
  };
  walk(menu, 0);
  double width = 420, height = 12;
  // Height is 12 plus 11 per separator, 34 per item with a font of its own, 22 otherwise: two
  // plain items and a separator give 67; rows start at y 6, leaving 6 at each end.
  for (auto& r : rows) height += r.item->separator ? 11 : r.item->attributed_title_font ? 34 : 22;
  Canvas canvas(width, height, scale);
  cairo_t* cr = canvas.cr;
  rounded_path(cr, 0, 0, width, height, 8);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.97);
  cairo_fill(cr);
  double y = 6;
  for (auto& r : rows) {
    double indent = 22 + 18 * r.depth;
    if (r.item->separator) {
      cairo_rectangle(cr, indent - 12, y + 5, width - indent, 1);
      cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
      cairo_fill(cr);
      y += 11;
      continue;
    }
    Font font = r.item->attributed_title_font ? *r.item->attributed_title_font : Font::system(13);
    double rh = r.item->attributed_title_font ? 34 : 22;
    Color c = r.item->enabled ? Color::label() : Color::tertiary_label();
    // A nonzero state puts a check mark just left of the title's indent.
    if (r.item->state) draw_line(cr, "\u2713", Font::system(13), c, indent - 16, y + (rh - 16) / 2, 14, TextAlignment::Left);
    draw_line(cr, r.item->title, font, c, indent, y + (rh - line_height(font)) / 2, width - indent - 24,
              TextAlignment::Left);
    // An item with a submenu gets an arrow near the right edge.
    if (r.item->submenu) draw_line(cr, "\u25B8", Font::system(13), c, width - 22, y + (rh - 16) / 2, 14, TextAlignment::Left);
    y += rh;
  }
  return canvas.write(path);
}

void release_fonts() {
  release_text_fonts();
  pango_cairo_font_map_set_default(nullptr);
}

}  // namespace kivo_assist::appkit_render
