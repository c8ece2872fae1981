// uiview_text: the characters of a text as the view builders count them
// (private to the uiview module).
//
// A character is one valid UTF-8 sequence; each byte that starts no valid
// sequence counts as one character of its own (U+FFFD for its properties)
// and is kept as it was, so nothing is ever cut in half.
//
// Thread rules: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo_assist::uiview::text {

struct Char {
  char32_t cp;             // U+FFFD for a stray byte
  std::string_view bytes;  // the character's own bytes in the text
};

std::vector<Char> chars_of(std::string_view s);

}  // namespace kivo_assist::uiview::text
