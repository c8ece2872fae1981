// policy: what a sandbox profile asks, read into the shapes the kernel can
// keep; confinement.cpp keeps it with Landlock, seccomp and a private mount
// namespace.
//
// The profile language's lists, symbols and strings are read, and each rule
// is turned into a path rule (reading, writing, starting programs) or a
// flag; a rule, filter or order this layer cannot keep exactly is an error.
// Rules that Linux keeps through more paths than the profile names add them
// to the read rule's denied paths: the human-interface devices for the
// iokit rule, the display's files (display_files) for the mach-lookup rule.
//
// Thread rules: read_policy reads /dev and the environment; call it from the
// thread that then applies the policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_assist::confinement {

// For one kind of file access: allowed everywhere (no rule), denied except
// beneath the listed paths, or allowed except beneath them.
struct PathRule {
  enum class Mode { Open, DenyExcept, AllowExcept } mode = Mode::Open;
  std::vector<std::string> paths;
};

struct Policy {
  PathRule read, write, exec;
  bool signals_to_self_only = false;
  bool no_fork = false;
  bool no_unix_connect = false;
  bool no_services = false;           // (deny mach-lookup)
  bool no_preference_writes = false;  // (deny user-preference-write)
  bool no_hid = false;                // (deny iokit-open) of the HID user client
};

// The policy `profile` asks for, with the paths its rules deny beyond their
// own words; nullopt with `*error` ("profile: ... at byte N", "unsupported
// ...", "... is not supported") for one this layer cannot keep.
std::optional<Policy> read_policy(std::string_view profile, std::string* error);

}  // namespace kivo_assist::confinement
