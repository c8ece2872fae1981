// text: how much room a text takes in a font, one measure for laying a
// window out and for drawing it: the width of one line, the font's line
// height, and a text broken into lines no wider than a width.
//
// The metrics are fixed per character, so layouts come out the same on
// every machine (see `size_with_attributes`).
//
// Callers: the kit's views (labels, fields, buttons that size to fit), its
// drawing record and renderer, and the interface's layouts (src/ui).
// Thread rules: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appkit/geometry.hpp"

namespace kivo_assist::appkit {

// The width of `text` on one line and the font's line height. Each
// character has a fixed advance, a fraction of the font size by its class
// (narrow, wide, capital, Hebrew letter, digit, blank, other), a little
// wider for the heavier weights; the invisible marks (U+200B-U+200F, U+202A-U+202E,
// U+2066-U+2069) and combining marks take none. Line height: the size
// times 1.25, rounded.
Size size_with_attributes(std::string_view text, const Font& font);
double line_height(const Font& font);
// `text` broken into lines no wider than `width`, at blanks, a word longer
// than a line broken between characters; an empty text is one empty line.
std::vector<std::string> wrap_lines(std::string_view text, const Font& font, double width);

}  // namespace kivo_assist::appkit
