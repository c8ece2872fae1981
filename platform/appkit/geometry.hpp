// geometry: the values the application kit lays out and paints with, in the
// kit's own conventions: points, sizes and rectangles in points, the origin
// of every frame at its bottom left with y growing upwards; colours (plain
// sRGB, or one of the system's named colours); fonts (the system font by
// size and weight, with or without digits of one width).
//
// Callers: every module of the kit, its back-ends and its renderer, and the
// interface's layouts (src/ui).
// Thread rules: plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kivo_assist::appkit {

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

}  // namespace kivo_assist::appkit
