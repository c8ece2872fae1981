// quit: the pieces of leaving that need no service: whether the host
// application runs, the mark of having asked it to quit, and the commands
// that tell it and unload the helper's launch job.
//
// The verifier's quit task (verifier.hpp) uses them after it has said what
// it owed to the service.
//
// Thread rules: plain functions; `mark_link` writes one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::quit {

// True when some line of a process list ("ps -axww -o command="), leading
// white space removed, starts with `app` followed by "/Contents/MacOS/".
// Lines end at "\n"; a "\r" before it is removed.
bool app_running(std::string_view process_list, std::string_view app);

// Writes `wall_ms` in decimal, without a newline, to "quit_link" in
// `state_dir` (created or truncated in place). Error: "quit mark: {}".
Result<void> mark_link(const std::string& state_dir, std::uint64_t wall_ms);

// The commands to run, program first: open the host's quit link in the
// background (only when it runs and its path and scheme are known), then
// always unload the helper's launch job for user `uid`.
std::vector<std::vector<std::string>> steps(const std::optional<std::string>& host,
                                            const std::optional<std::string>& scheme, bool running, uid_t uid);

}  // namespace kivo_assist::quit
