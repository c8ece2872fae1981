/*
 * Builds the media role's sandbox profile text from a fixed template and a state-folder path, and
 * applies it through the confinement layer. `media_profile` fills the slots of the template in
 * order, making the path safe with `quoted` (which in turn relies on `valid_utf8`), and `enter`
 * hands the finished text to `confinement::apply`.
 */
#include "crew/sandbox.hpp"

#include <array>

#include "sandbox/confinement.hpp"

namespace kivo_assist::sandbox {
namespace {

// Every name here becomes one global-name clause inside the single allow mach-lookup rule; the
// array's size must match its entry count.
constexpr std::array<std::string_view, 17> kServices = {
    "com.apple.SecurityServer",
    "com.apple.SystemConfiguration.DNSConfiguration",
    "com.apple.SystemConfiguration.configd",
    "com.apple.cfprefsd.agent",
    "com.apple.cfprefsd.daemon",
    "com.apple.diagnosticd",
    "com.apple.dnssd.service",
    "com.apple.logd",
    "com.apple.networkd",
    "com.apple.ocspd",
    "com.apple.securityd.xpc",
    "com.apple.system.DirectoryService.libinfo_v1",
    "com.apple.system.logger",
    "com.apple.system.notification_center",
    "com.apple.system.opendirectoryd.libinfo",
    "com.apple.trustd",
    "com.apple.trustd.agent",
};

constexpr std::string_view kSignalRules =
    "(deny signal)\n"
    "(allow signal (target self))";

// {signal}, {canonical}, {as_passed} and {services} are filled in.
constexpr std::string_view kTemplate =
    "(version 1)\n"
    "(allow default)\n"
    "{signal}\n"
    "(deny file-write*)\n"
    "(allow file-write* (literal \"/dev/null\") (literal \"/dev/dtracehelper\"))\n"
    "(deny file-read* (subpath \"{canonical}\") (subpath \"{as_passed}\"))\n"
    "(deny process-exec*)\n"
    "(deny process-fork)\n"
    "(deny user-preference-write)\n"
    "(deny network-outbound (remote unix-socket))\n"
    "(allow network-outbound (remote unix-socket (path-literal \"/private/var/run/mDNSResponder\")))\n"
    "(deny mach-lookup)\n"
    "(allow mach-lookup{services})\n"
    "(deny iokit-open (iokit-user-client-class \"IOHIDLibUserClient\"))\n";

// Fills the first `slot` at or after `from`; returns where the filled text
// ends, so that a path holding a slot's name is never filled again.
std::size_t fill(std::string& text, std::size_t from, std::string_view slot, std::string_view value) {
  // The search starts at `from`, so text already filled in, such as a path containing a slot's
  // name, is skipped.
  auto at = text.find(slot, from);
  text.replace(at, slot.size(), value);
  return at + value.size();
}

// Bytes as UTF-8, each maximal ill-formed part replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    // E0, ED, F0 and F4 narrow the range of only their first continuation byte, which rules out
    // overlong forms, surrogates and values above U+10FFFF; the range is reset to 80..BF after
    // that byte.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b < 0x80) {
      out += bytes[i++];
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A lead byte outside C2..F4 keeps need at 0, so no byte is consumed and it is replaced on its
    // own.
    std::size_t j = i + 1;
    while (need > 0 && j < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j;
      --need;
    }
    // An incomplete sequence becomes a single U+FFFD and scanning resumes at the byte that broke
    // it: E2 82 followed by 'A' gives U+FFFD then 'A'.
    if (need == 0 && j > i + 1) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string quoted(const std::filesystem::path& path) {
  std::string out;
  for (char c : valid_utf8(path.native())) {
    if (c == '\\') out += '\\';
    out += c;
  }
  std::string result;
  for (char c : out) {
    if (c == '"') result += '\\';
    result += c;
  }
  return result;
}

std::string media_profile(const std::filesystem::path& state_folder) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(state_folder, ec);
  // An unresolvable path stands in for itself, so both subpath rules then name the same text.
  if (ec) canonical = state_folder;
  std::string services;
  for (auto name : kServices) services += "\n  (global-name \"" + std::string(name) + "\")";
  std::string text(kTemplate);
  std::size_t at = fill(text, 0, "{signal}", kSignalRules);
  at = fill(text, at, "{canonical}", quoted(canonical));
  at = fill(text, at, "{as_passed}", quoted(state_folder));
  fill(text, at, "{services}", services);
  return text;
}

Result<void> enter(std::string_view profile) {
  // The profile reaches the library as a C string, which would end at the first nul and silently
  // drop the rest of the policy.
  if (profile.find('\0') != std::string_view::npos) return fail("profile has a nul");
  std::string text(profile);
  std::string error;
  if (confinement::apply(text.c_str(), &error) == 0) return ok();
  return fail("sandbox: " + (error.empty() ? std::string("unknown") : error));
}

}  // namespace kivo_assist::sandbox
