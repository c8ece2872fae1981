#include "appkit/text.hpp"

#include <cmath>

namespace kivo_assist::appkit {
namespace {

// One code point from `s` at `i` (advanced); U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cont >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0x0300 && c <= 0x036F) || (c >= 0x0591 && c <= 0x05C7 && c != 0x05BE && c != 0x05C0 &&
                                          c != 0x05C3 && c != 0x05C6);
}

double advance(char32_t c, const Font& font) {
  double f;
  if (invisible(c)) return 0;
  if (c == ' ' || c == 0xA0) f = 0.32;
  else if (c >= '0' && c <= '9') f = 0.6;
  else if (std::u32string_view(U"iljtfrI.,:;'!|()[]\u2019\u05F3").find(c) != std::u32string_view::npos) f = 0.34;
  else if (c == 'm' || c == 'w' || c == 'M' || c == 'W' || c == 0x2026) f = 0.86;
  else if (c >= 'A' && c <= 'Z') f = 0.62;
  else if (c >= 0x05D0 && c <= 0x05EA) f = 0.48;
  else f = 0.56;
  double heavy = font.weight == Weight::Regular ? 1.0 : font.weight == Weight::Medium ? 1.03
                 : font.weight == Weight::Semibold ? 1.06 : 1.08;
  return font.size * f * heavy;
}

double width_of(std::string_view text, const Font& font) {
  double w = 0;
  for (std::size_t i = 0; i < text.size();) w += advance(next_code_point(text, i), font);
  return w;
}

}  // namespace

Size size_with_attributes(std::string_view text, const Font& font) {
  return Size{width_of(text, font), line_height(font)};
}

double line_height(const Font& font) { return std::round(font.size * 1.25); }

std::vector<std::string> wrap_lines(std::string_view text, const Font& font, double width) {
  std::vector<std::string> lines;
  std::string line;
  double line_w = 0;
  std::size_t i = 0;
  auto flush = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    line.clear();
    line_w = 0;
  };
  while (i < text.size()) {
    if (text[i] == '\n') {
      flush();
      ++i;
      continue;
    }
    // The next word with the blanks before it.
    std::size_t start = i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t word_start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    std::string_view blanks = text.substr(start, word_start - start);
    std::string_view word = text.substr(word_start, i - word_start);
    double bw = width_of(blanks, font), ww = width_of(word, font);
    if (line_w + bw + ww <= width || line.empty()) {
      if (line.empty() && ww > width) {
        // A word longer than a line: broken between characters.
        for (std::size_t k = 0; k < word.size();) {
          std::size_t at = k;
          double a = advance(next_code_point(word, k), font);
          if (line_w + a > width && !line.empty()) flush();
          line.append(word.substr(at, k - at));
          line_w += a;
        }
        continue;
      }
      line.append(blanks).append(word);
      line_w += bw + ww;
    } else {
      flush();
      i = word_start;  // the word starts the next line, without its blanks
    }
  }
  if (!line.empty() || lines.empty()) flush();
  return lines;
}

}  // namespace kivo_assist::appkit
