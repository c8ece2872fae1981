#include "base/tcc.hpp"

#include "base/constants.hpp"

namespace kivo_assist::tcc {
namespace {

// The path without its last component ("" when there is none to drop).
std::string_view parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string_view name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_app(std::string_view path) {
  std::string_view n = name(path);
  return n.size() > 4 && n.substr(n.size() - 4) == ".app";
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> containing_app(std::string_view executable) {
  // Up from the executable: B, A, the helper's bundle, LoginItems, Library,
  // Contents, the host application.
  std::string_view p = executable;
  std::string_view chain[7];
  for (auto& step : chain) {
    p = parent(p);
    if (p.empty() || p == "/") return std::nullopt;
    step = p;
  }
  if (!is_app(chain[2]) || name(chain[3]) != "LoginItems" || name(chain[4]) != "Library" ||
      name(chain[5]) != "Contents" || !is_app(chain[6]))
    return std::nullopt;
  return std::string(chain[6]);
}

std::optional<std::string> plist_value(const std::string& app, const std::string& key,
                                       process_runner::Runner& runner) {
  auto outcome = runner.run("/usr/bin/plutil", {"-extract", key, "raw", app + "/Contents/Info.plist"}, true);
  if (!outcome.started || outcome.exit_status != 0 || !valid_utf8(outcome.output)) return std::nullopt;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  std::string_view text = outcome.output;
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  return std::string(text);
}

std::vector<std::pair<std::string, std::string>> entries_of(Service service,
                                                            const std::optional<std::string>& host_bundle_id) {
  std::string own(constants::helper_bundle_id);
  if (service == Service::Accessibility) return {{"Accessibility", own}};
  std::vector<std::pair<std::string, std::string>> out{{"ScreenCapture", own}};
  if (host_bundle_id) out.emplace_back("ScreenCapture", *host_bundle_id);
  return out;
}

void clear_entries(Service service, process_runner::Runner& runner) {
  std::optional<std::string> host_id;
  if (auto own = runner.own_path(); own.ok())
    if (auto app = containing_app(*own)) host_id = plist_value(*app, "CFBundleIdentifier", runner);
  for (const auto& [name, id] : entries_of(service, host_id))
    (void)runner.run("/usr/bin/tccutil", {"reset", name, id}, false);
}

}  // namespace kivo_assist::tcc
