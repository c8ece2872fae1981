#include "base/constants.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>

namespace kivo_assist::constants {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Bytes on which URL readers disagree: WHATWG readers drop tabs and line
// breaks anywhere and blanks and controls at either end, read a backslash as
// a slash and map non-ASCII hosts; stricter readers refuse them.
bool ambiguous_byte(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '\\'; }

}  // namespace

bool pair_id_ok(std::string_view text) {
  return text.size() == 22 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

bool sfu_allowed(std::string_view url, std::span<const std::string_view> allowed) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return ambiguous_byte(static_cast<unsigned char>(c)); }))
    return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;

  if (lowered(u.scheme()) != "wss") return false;
  if (!u.has_authority()) return false;
  // The parser takes "wss://host:x" as host, empty port and path "x"; a path
  // after an authority starts with a slash for every other reader.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return false;
  // "wss://@host" and "wss://:@host" carry an empty user name and password,
  // which a URL reader treats as none.
  if (!u.encoded_user().empty() || !u.encoded_password().empty()) return false;

  std::string_view raw_host = u.encoded_host();
  if (raw_host.empty() || raw_host.find('%') != std::string_view::npos) return false;
  std::string compared = lowered(raw_host);

  // The parser keeps default ports and wraps ports above 65535, so the port
  // text is read here: leading zeros allowed, 443 dropped, empty as none.
  std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
  while (!port.empty() && port.front() == '0' && port.size() > 1) port.remove_prefix(1);
  if (!port.empty()) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
    if (value != 443) compared += ":" + std::to_string(value);
  }
  return std::find(allowed.begin(), allowed.end(), compared) != allowed.end();
}

}  // namespace kivo_assist::constants
