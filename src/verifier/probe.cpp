// The computer's name and the permission probe of the verifier.
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "system/computer_name.hpp"
#include "system/process_runner.hpp"
#include "verifier/verifier.hpp"

namespace kivo_assist::verifier {

namespace {

// True for the code points that trim removes from either end. This covers tab through carriage
// return, the space, U+0085, the no-break space U+00A0 and the wider spaces above them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// C0 controls, DEL and the C1 range. Tab and newline fall in both sets, so trim removes them at
// the ends and erase_if removes them inside the name.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text as code points, each byte that starts no UTF-8 sequence read as
// U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // n is the length of the sequence that starts at i. A byte that starts none moves i on by one
    // byte only, so decoding picks up again at the next byte.
    std::size_t n = codec::utf8_sequence(text.substr(i));
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    char32_t c = 0;
    // The masks drop the length bits of the lead byte and the 10 prefix of each continuation byte.
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    if (n == 1) c = b(0);
    else if (n == 2) c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    else if (n == 3) c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    else c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// If every code point is white space, end stops at start and the vector is left empty.
void trim(std::vector<char32_t>& cps) {
  std::size_t start = 0;
  while (start < cps.size() && is_white_space(cps[start])) ++start;
  std::size_t end = cps.size();
  while (end > start && is_white_space(cps[end - 1])) --end;
  cps = std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(start),
                              cps.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

// Trimming comes before erasing, so a control character that sits inside the name never shields
// white space next to it. For example, " \x01 Mac" trims to "\x01 Mac", drops to " Mac" and trims
// again to "Mac".
std::string clean_device_name(std::string_view raw) {
  std::vector<char32_t> cps = code_points(raw);
  trim(cps);
  std::erase_if(cps, is_control);
  // Removing control characters can bare white space at either end (a name
  // of blanks and control characters only): trim once more.
  trim(cps);
  // The cut counts code points, so no character is split. The UTF-8 result can therefore be longer
  // than kDeviceNameMax bytes.
  if (cps.size() > kDeviceNameMax) cps.resize(kDeviceNameMax);
  std::string out;
  for (char32_t c : cps) codec::append_utf8(out, c);
  if (out.empty()) return "Mac";
  return out;
}

std::string device_name() { return clean_device_name(computer_name::read()); }

// 1 and 0 carry the two booleans, and 2 marks an unreadable answer. For example,
// {"screen":true,"input":false} gives {1,0}. A missing or non-boolean field makes both values 2.
PermissionReading read_permissions(std::string_view output) {
  PermissionReading unknown{2, 2};
  auto parsed = codec::parse(output);
  if (!parsed.ok() || !parsed->is_object()) return unknown;
  const codec::Json* screen = parsed->find("screen");
  const codec::Json* input = parsed->find("input");
  if (!screen || !screen->is_bool() || !input || !input->is_bool()) return unknown;
  return PermissionReading{static_cast<std::uint8_t>(screen->as_bool() ? 1 : 0),
                           static_cast<std::uint8_t>(input->as_bool() ? 1 : 0)};
}

// Runs this same executable with "check" under the timeout. Failing to find its own path or a
// failed run gives the unknown reading {2,2}.
PermissionReading probe_permissions(std::uint64_t timeout_ms) {
  auto exe = process_runner::system().own_path();
  if (!exe.ok()) return PermissionReading{2, 2};
  process_runner::Limited out = process_runner::system().run_limited(*exe, {"check"}, true, timeout_ms);
  if (!out.succeeded()) return PermissionReading{2, 2};
  return read_permissions(out.outcome.output);
}

}  // namespace kivo_assist::verifier
