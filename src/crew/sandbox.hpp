// sandbox: the media role's confinement.
//
// The media role faces the network and runs a large media engine on what
// arrives from it, so it shuts itself in before it does anything else: right
// after mapping the frame region and before opening its links, it builds the
// profile from the state folder's path and enters it; a failure ends the
// role with the error text. The policy allows by default and denies what the
// role never needs: signals to other processes, writing files (but
// /dev/null), reading the state folder, starting programs, writing
// preferences, local services other than name resolution and a fixed list
// of system services, and human-interface devices.
//
// Thread rules: media_profile and quoted are pure; enter is called once,
// from the process's only thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kivo_assist::sandbox {

// The profile text for a state folder. The folder stands in the read rule
// twice: with every symbolic link resolved, and as passed (twice as passed
// when it cannot be resolved, for instance because it does not exist yet).
std::string media_profile(const std::filesystem::path& state_folder);

// The path's text (invalid UTF-8 shown as U+FFFD) with every backslash
// doubled, then every double quote preceded by a backslash.
std::string quoted(const std::filesystem::path& path);

// Confines the calling process with `profile` until it exits. Errors:
// "profile has a nul", "sandbox: {}".
Result<void> enter(std::string_view profile);

}  // namespace kivo_assist::sandbox
