/*
 * Defines the named system colours as fixed sRGB values tagged with their names.
 */
#include "appkit/geometry.hpp"

namespace kivo_assist::appkit {

Color Color::white() { return Color{1, 1, 1, 1, "white"}; }
Color Color::clear() { return Color{0, 0, 0, 0, "clear"}; }
// The components are 8-bit values divided by 255.
Color Color::system_green() { return Color{52 / 255.0, 199 / 255.0, 89 / 255.0, 1, "systemGreen"}; }
// This has the same components as `control_accent`; only the name differs, and `==` compares it.
Color Color::system_blue() { return Color{0, 122 / 255.0, 1, 1, "systemBlue"}; }
Color Color::system_red() { return Color{1, 59 / 255.0, 48 / 255.0, 1, "systemRed"}; }
// The label colours are black and differ only in alpha.
Color Color::label() { return Color{0, 0, 0, 0.85, "label"}; }
Color Color::secondary_label() { return Color{0, 0, 0, 0.5, "secondaryLabel"}; }
Color Color::tertiary_label() { return Color{0, 0, 0, 0.26, "tertiaryLabel"}; }
Color Color::quaternary_label() { return Color{0, 0, 0, 0.1, "quaternaryLabel"}; }
Color Color::separator() { return Color{0, 0, 0, 0.1, "separator"}; }
Color Color::link() { return Color{0, 104 / 255.0, 218 / 255.0, 1, "link"}; }
Color Color::control_accent() { return Color{0, 122 / 255.0, 1, 1, "controlAccent"}; }

}  // namespace kivo_assist::appkit
