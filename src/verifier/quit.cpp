/*
 * Implements the stateless quit helpers: a scan of a process listing for the host application's
 * bundle, a file that records when the quit was asked for, and the service-manager commands for
 * the helper's user unit. The caller runs job_state, passes its output to job_loaded, and feeds
 * that result and app_running's answer into steps.
 */
#include "verifier/quit.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "base/constants.hpp"

namespace kivo_assist::quit {

// The prefix needs the exact bundle path followed by "/Contents/MacOS/". For example,
// "/A/X.app2/Contents/MacOS/X" does not count for app "/A/X.app".
bool app_running(std::string_view process_list, std::string_view app) {
  std::string prefix = std::string(app) + "/Contents/MacOS/";
  while (!process_list.empty()) {
    std::size_t end = process_list.find('\n');
    std::string_view line = process_list.substr(0, end);
    // A last line without a trailing newline is still checked, because npos takes the whole
    // remainder.
    process_list = end == std::string_view::npos ? std::string_view() : process_list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\v' ||
                             line.front() == '\f' || line.front() == '\r'))
      line.remove_prefix(1);
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

Result<void> mark_link(const std::string& state_dir, std::uint64_t wall_ms) {
  std::string path = (std::filesystem::path(state_dir) / "quit_link").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("quit mark: " + std::string(std::strerror(errno)));
  std::string text = std::to_string(wall_ms);
  std::size_t done = 0;
  // Loops over short writes and retries on EINTR. A write that returns 0 is reported as EIO so the
  // loop cannot spin forever.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("quit mark: " + std::string(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Errors from close are reported too, since a failed write can first show up there.
  if (::close(fd) != 0) return fail("quit mark: " + std::string(std::strerror(errno)));
  return ok();
}

namespace {
constexpr const char* kServiceManager = "/usr/bin/systemctl";
}  // namespace

std::string job_unit() { return std::string(constants::helper_bundle_id) + ".service"; }

std::vector<std::string> job_state() {
  return {kServiceManager, "--user", "show", "--property=LoadState", "--value", job_unit()};
}

// Trailing line ends are removed, so "loaded\n" matches. Any other state, such as "not-found",
// gives false.
bool job_loaded(std::string_view state_output) {
  while (!state_output.empty() && (state_output.back() == '\n' || state_output.back() == '\r'))
    state_output.remove_suffix(1);
  return state_output == "loaded";
}

std::vector<std::vector<std::string>> steps(const std::optional<std::string>& host,
                                            const std::optional<std::string>& scheme, bool running,
                                            bool job_is_loaded) {
  std::vector<std::vector<std::string>> out;
  // Each command depends on its own conditions. When neither holds, the list comes back empty.
  if (running && host && scheme) out.push_back({"/usr/bin/open", "-g", "-a", *host, *scheme + "://quit"});
  if (job_is_loaded) out.push_back({kServiceManager, "--user", "stop", "--no-block", job_unit()});
  return out;
}

}  // namespace kivo_assist::quit
