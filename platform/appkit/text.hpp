// text: how much room a text takes in a font, one measure for laying a
// window out and for drawing it: the width of one line, the font's line
// height, and a text broken into lines no wider than a width.
//
// Text is measured with the font it is drawn in, by pango, the shaper that
// draws it (text_layout.hpp): the system font of a size stands for DejaVu
// Sans at 0.92 of that size (Regular and Medium as its Book face, Semibold
// and Bold as its Bold), with the characters it lacks taken from
// WenQuanYi Micro Hei (Chinese, Japanese, Korean) and Noto Color Emoji.
// No other font of the machine is asked, so a text measures the same on
// every machine that has these three (scripts/setup installs them); a
// machine without any of them falls back on its own fonts. Measures are
// unhinted with unrounded glyph positions, so a text takes the same room at
// any scale it is drawn at.
//
// Callers: the kit's views (labels, fields, buttons that size to fit), its
// drawing record and renderer, and the interface's layouts (src/ui).
// Thread rules: any thread; each thread shapes with its own pango context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appkit/geometry.hpp"

namespace kivo_assist::appkit {

// sizeWithAttributes: `text` on one line (a line break in it is drawn as a
// character, not a break): its width in points, and its height, the line's
// height in the tallest font its characters need, rounded up to a whole
// point. Invisible marks (directional marks and isolates, zero-width
// spaces) and combining marks take no width; bytes that are not UTF-8 count
// as U+FFFD.
Size size_with_attributes(std::string_view text, const Font& font);
// The height of a line in `font` alone (of an empty text), whole points.
double line_height(const Font& font);
// `text` broken into lines no wider than `width`, as the shaper breaks
// them: at line breaks in the text, between words (after blanks, and
// between Chinese characters), a word longer than a line between
// characters. Each line is a piece of the text without its trailing
// blanks; an empty text is one empty line.
std::vector<std::string> wrap_lines(std::string_view text, const Font& font, double width);

}  // namespace kivo_assist::appkit
