// quit: the pieces of leaving that need no service: whether the host
// application runs, the mark of having asked it to quit, and the commands
// that tell it and stop the helper's per-user launch job.
//
// The launch job is the systemd user unit named after the helper's bundle
// identifier (`job_unit`), which the install puts beside the executable.
// It is stopped through the user's service manager only when that manager
// has it loaded (`job_state` answers "loaded"); a helper started any other
// way has no job to stop, and that is no failure.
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

// The launch job's unit: the helper's bundle identifier and ".service".
std::string job_unit();

// The command that prints the launch job's load state as the user's
// service manager knows it ("loaded", "not-found", "masked", ...).
std::vector<std::string> job_state();

// True when `state_output` (what `job_state` printed) says "loaded".
bool job_loaded(std::string_view state_output);

// The commands to run, program first: open the host's quit link in the
// background (only when it runs and its path and scheme are known), then
// stop the launch job without waiting for it (only when it is loaded: the
// stop ends this very process too, which is already on its way out).
std::vector<std::vector<std::string>> steps(const std::optional<std::string>& host,
                                            const std::optional<std::string>& scheme, bool running,
                                            bool job_is_loaded);

}  // namespace kivo_assist::quit
