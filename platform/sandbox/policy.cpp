#include "sandbox/policy.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "sandbox/confinement.hpp"

namespace kivo_assist::confinement {
namespace {

// ---------------------------------------------------------------------------
// Reading the profile: S-expressions of lists, symbols and strings.

struct Node {
  enum class Kind { List, Symbol, String } kind = Kind::List;
  std::string text;
  std::vector<Node> items;

  bool is_symbol(std::string_view s) const { return kind == Kind::Symbol && text == s; }
  std::string show() const {
    if (kind == Kind::String) return "\"" + text + "\"";
    if (kind == Kind::Symbol) return text;
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ' ';
      out += items[i].show();
    }
    return out + ")";
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  std::optional<std::vector<Node>> forms(std::string* error) {
    std::vector<Node> out;
    for (;;) {
      skip_space();
      if (i_ == t_.size()) return out;
      if (t_[i_] != '(') return fail(error, "expected (");
      auto n = node(error);
      if (!n) return std::nullopt;
      out.push_back(std::move(*n));
    }
  }

 private:
  std::nullopt_t fail(std::string* error, std::string_view what) {
    *error = "profile: " + std::string(what) + " at byte " + std::to_string(i_);
    return std::nullopt;
  }

  void skip_space() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ';') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        return;
      }
    }
  }

  std::optional<Node> node(std::string* error) {
    skip_space();
    if (i_ == t_.size()) return fail(error, "unexpected end");
    char c = t_[i_];
    Node n;
    if (c == '(') {
      ++i_;
      for (;;) {
        skip_space();
        if (i_ == t_.size()) return fail(error, "unbalanced (");
        if (t_[i_] == ')') {
          ++i_;
          return n;
        }
        auto item = node(error);
        if (!item) return std::nullopt;
        n.items.push_back(std::move(*item));
      }
    }
    if (c == ')') return fail(error, "unexpected )");
    if (c == '"') {
      n.kind = Node::Kind::String;
      for (++i_;; ++i_) {
        if (i_ == t_.size()) return fail(error, "unterminated string");
        if (t_[i_] == '"') break;
        if (t_[i_] == '\\') {
          if (++i_ == t_.size()) return fail(error, "unterminated string");
          if (t_[i_] != '\\' && t_[i_] != '"') return fail(error, "unknown escape");
        }
        n.text += t_[i_];
      }
      ++i_;
      return n;
    }
    n.kind = Node::Kind::Symbol;
    while (i_ < t_.size() && std::string_view(" \t\r\n();\"").find(t_[i_]) == std::string_view::npos) n.text += t_[i_++];
    return n;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------
// What the profile asks, in the shapes the kernel can keep.

// (remote unix-socket), optionally with one path filter after it.
bool is_unix_socket_filter(const std::vector<Node>& filters) {
  if (filters.size() != 1) return false;
  const Node& f = filters[0];
  return f.kind == Node::Kind::List && f.items.size() >= 2 && f.items[0].is_symbol("remote") &&
         f.items[1].is_symbol("unix-socket");
}

// (global-name "...") filters only, at least one.
bool are_global_names(const std::vector<Node>& filters) {
  for (const auto& f : filters)
    if (f.kind != Node::Kind::List || f.items.size() != 2 || !f.items[0].is_symbol("global-name") ||
        f.items[1].kind != Node::Kind::String)
      return false;
  return !filters.empty();
}

// (iokit-user-client-class "IOHIDLibUserClient"): the client through which
// a program opens keyboards, mice and other human-interface devices.
bool is_hid_client(const std::vector<Node>& filters) {
  return filters.size() == 1 && filters[0].kind == Node::Kind::List && filters[0].items.size() == 2 &&
         filters[0].items[0].is_symbol("iokit-user-client-class") && filters[0].items[1].kind == Node::Kind::String &&
         filters[0].items[1].text == "IOHIDLibUserClient";
}

// A (deny op) opens a denied-except rule; (allow op (literal|subpath "p")...)
// then adds exceptions. Alone, (deny op (subpath "p")...) denies beneath
// paths under the default allow.
bool add_path_rule(PathRule& rule, bool allow, const std::vector<Node>& filters, std::string* error,
                   const std::string& shown) {
  std::vector<std::string> paths;
  for (const auto& f : filters) {
    if (f.kind != Node::Kind::List || f.items.size() != 2 || f.items[1].kind != Node::Kind::String ||
        !(f.items[0].is_symbol("literal") || f.items[0].is_symbol("subpath"))) {
      *error = "unsupported filter in " + shown;
      return false;
    }
    paths.push_back(f.items[1].text);
  }
  using Mode = PathRule::Mode;
  if (!allow && paths.empty() && rule.mode == Mode::Open) {
    rule.mode = Mode::DenyExcept;
    return true;
  }
  if (allow && !paths.empty() && rule.mode == Mode::DenyExcept) {
    rule.paths.insert(rule.paths.end(), paths.begin(), paths.end());
    return true;
  }
  if (!allow && !paths.empty() && (rule.mode == Mode::Open || rule.mode == Mode::AllowExcept)) {
    rule.mode = Mode::AllowExcept;
    rule.paths.insert(rule.paths.end(), paths.begin(), paths.end());
    return true;
  }
  *error = "unsupported rule order at " + shown;
  return false;
}

std::optional<Policy> policy_of(const std::vector<Node>& forms, std::string* error) {
  Policy p;
  bool allow_default = false;
  enum class Signals { Open, Denied, SelfOnly } signals = Signals::Open;
  for (const auto& form : forms) {
    const std::string shown = form.show();
    if (form.items.size() == 2 && form.items[0].is_symbol("version") && form.items[1].is_symbol("1")) continue;
    if (form.items.size() < 2 || !(form.items[0].is_symbol("allow") || form.items[0].is_symbol("deny")) ||
        form.items[1].kind != Node::Kind::Symbol) {
      *error = "unsupported form " + shown;
      return std::nullopt;
    }
    const bool allow = form.items[0].is_symbol("allow");
    const std::string& op = form.items[1].text;
    const std::vector<Node> filters(form.items.begin() + 2, form.items.end());
    if (op == "default") {
      if (!allow || !filters.empty()) {
        *error = "unsupported rule " + shown;
        return std::nullopt;
      }
      allow_default = true;
    } else if (op == "file-read*") {
      if (!add_path_rule(p.read, allow, filters, error, shown)) return std::nullopt;
    } else if (op == "file-write*") {
      if (!add_path_rule(p.write, allow, filters, error, shown)) return std::nullopt;
    } else if (op == "process-exec*") {
      if (!add_path_rule(p.exec, allow, filters, error, shown)) return std::nullopt;
    } else if (op == "process-fork" && !allow && filters.empty()) {
      p.no_fork = true;
    } else if (op == "signal" && !allow && filters.empty() && signals == Signals::Open) {
      signals = Signals::Denied;
    } else if (op == "signal" && allow && signals == Signals::Denied && filters.size() == 1 &&
               filters[0].items.size() == 2 && filters[0].items[0].is_symbol("target") &&
               filters[0].items[1].is_symbol("self")) {
      signals = Signals::SelfOnly;
    } else if (op == "network-outbound" && !allow && is_unix_socket_filter(filters) &&
               filters[0].items.size() == 2) {
      p.no_unix_connect = true;
    } else if (op == "network-outbound" && allow && p.no_unix_connect && is_unix_socket_filter(filters)) {
      // An exception for one socket path: no socket is made by path here at
      // all (see apply_seccomp), which keeps the rule and more.
    } else if (op == "mach-lookup" && !allow && filters.empty()) {
      p.no_services = true;
    } else if (op == "mach-lookup" && allow && p.no_services && are_global_names(filters)) {
      // Exceptions for services by name: the system services here answer
      // on D-Bus, which is refused whole (below), so none is let through.
    } else if (op == "user-preference-write" && !allow && filters.empty()) {
      p.no_preference_writes = true;
    } else if (op == "iokit-open" && !allow && is_hid_client(filters)) {
      p.no_hid = true;
    } else {
      *error = "unsupported rule " + shown;
      return std::nullopt;
    }
  }
  if (!allow_default) {
    *error = "a profile without (allow default) is not supported";
    return std::nullopt;
  }
  // Denying signals to the process itself as well is not kept here.
  if (signals == Signals::Denied) {
    *error = "(deny signal) without (allow signal (target self)) is not supported";
    return std::nullopt;
  }
  p.signals_to_self_only = signals == Signals::SelfOnly;
  // The system and session services are reached over D-Bus, whose buses
  // listen on Unix-domain sockets (by path or abstract name).
  if (p.no_services && !p.no_unix_connect) {
    *error = "(deny mach-lookup) without (deny network-outbound (remote unix-socket)) is not supported";
    return std::nullopt;
  }
  // Preferences are files, or are written by a service over D-Bus
  // (dconf).
  if (p.no_preference_writes && (p.write.mode != PathRule::Mode::DenyExcept || !p.no_unix_connect)) {
    *error = "(deny user-preference-write) without (deny file-write*) and Unix-domain sockets denied is not supported";
    return std::nullopt;
  }
  if (p.no_hid && p.read.mode == PathRule::Mode::DenyExcept) {
    *error = "(deny iokit-open) beside a read rule that denies by default is not supported";
    return std::nullopt;
  }
  if (p.no_services && p.read.mode == PathRule::Mode::DenyExcept) {
    *error = "(deny mach-lookup) beside a read rule that denies by default is not supported";
    return std::nullopt;
  }
  return p;
}

// Adds `paths` to the read rule's denied paths (the rule allows by default:
// policy_of refuses the other shape beside the rules that call this).
void deny_reading(Policy& p, std::vector<std::string> paths) {
  p.read.mode = PathRule::Mode::AllowExcept;
  for (auto& d : paths) p.read.paths.push_back(std::move(d));
}

// The device nodes through which a program reads or drives keyboards, mice
// and other human-interface devices: the input event devices, raw HID and
// USB HID devices, and the input synthesiser. The folder of input devices
// and the synthesiser are named whether or not they exist yet.
std::vector<std::string> hid_devices() {
  std::vector<std::string> out = {"/dev/input", "/dev/uinput"};
  for (auto [folder, prefix] : {std::pair{"/dev", "hidraw"}, std::pair{"/dev/usb", "hiddev"}}) {
    DIR* dir = opendir(folder);
    if (!dir) continue;
    while (dirent* e = readdir(dir))
      if (std::string_view(e->d_name).starts_with(prefix)) out.push_back(std::string(folder) + "/" + e->d_name);
    closedir(dir);
  }
  return out;
}

// Human-interface devices are kept from being opened as the read rule's
// denied paths: their names are covered in the private mount namespace
// (hide_denied), and Landlock refuses them besides, along with any device
// node that appears in /dev later (a keyboard plugged in), since only the
// entries there now are granted. Writes to them are denied by the write
// rule already. Likewise the display's files, when the window server is not
// among the services allowed: the display's sockets are refused with every
// Unix-domain socket, but a display reached over TCP asks only for the
// cookie in the authority file.
void deny_beyond_the_profile(Policy& p) {
  if (p.no_hid) deny_reading(p, hid_devices());
  if (p.no_services) deny_reading(p, display_files());
}

}  // namespace

std::optional<Policy> read_policy(std::string_view profile, std::string* error) {
  auto forms = Reader(profile).forms(error);
  if (!forms) return std::nullopt;
  auto policy = policy_of(*forms, error);
  if (policy) deny_beyond_the_profile(*policy);
  return policy;
}

std::vector<std::string> display_files() {
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    if (path.starts_with('/')) out.push_back(std::move(path));
  };
  auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  add(variable("XAUTHORITY"));
  if (std::string home = variable("HOME"); !home.empty()) add(home + "/.Xauthority");
  add(variable("XDG_RUNTIME_DIR"));
  add("/run/user/" + std::to_string(getuid()));
  std::string named = variable(kDisplayFilesVariable);
  for (std::size_t at = 0; at < named.size();) {
    std::size_t end = std::min(named.find('\n', at), named.size());
    add(named.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace kivo_assist::confinement
