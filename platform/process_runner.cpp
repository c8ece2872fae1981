/*
 * Runs a tool to its end with posix_spawn, with its standard streams tied to /dev/null or a pipe,
 * and finds this executable through /proc/self/exe. system() hands out one process-wide
 * PosixRunner. Recording keeps its calls, canned outcomes and own path under one mutex.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kivo_assist::process_runner {
namespace {

class PosixRunner final : public Runner {
 public:
  Outcome run(const std::string& program, const std::vector<std::string>& args, bool capture_output) override {
    Outcome outcome;
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child, except the copy made by dup2 onto
    // descriptor 1; if the pipe cannot be made, the outcome stays not started.
    if (capture_output && pipe2(out, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end before reading, or read would never see end of file while
    // this process still held it.
    if (capture_output) close(out[1]);
    if (rc == 0) {
      outcome.started = true;
      if (capture_output) {
        char buf[4096];
        for (;;) {
          ssize_t n = read(out[0], buf, sizeof buf);
          if (n > 0) outcome.output.append(buf, static_cast<std::size_t>(n));
          else if (n == 0 || errno != EINTR) break;
        }
      }
      int status = 0;
      // Reaps the child and retries after signals; a status from anything but a normal exit leaves
      // exit_status empty.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    }
    if (capture_output) close(out[0]);
    return outcome;
  }

  Result<std::string> own_path() override {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return system_error("own path", errno);
    // readlink truncates silently and adds no NUL, so a result that fills the whole buffer counts
    // as too long.
    if (static_cast<std::size_t>(n) >= sizeof buf) return fail("own path: too long");
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace

Runner& system() {
  static PosixRunner runner;
  return runner;
}

Outcome Recording::run(const std::string& program, const std::vector<std::string>& args, bool capture_output) {
  std::lock_guard lock(mu_);
  // Every call is noted, whether or not an answer was set for its program.
  calls_.push_back({program, args, capture_output});
  auto it = answers_.find(program);
  return it == answers_.end() ? Outcome{} : it->second;
}

Result<std::string> Recording::own_path() {
  std::lock_guard lock(mu_);
  if (!own_path_) return fail("own path: unknown");
  return *own_path_;
}

void Recording::answer(const std::string& program, Outcome outcome) {
  std::lock_guard lock(mu_);
  answers_[program] = std::move(outcome);
}

void Recording::set_own_path(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  own_path_ = std::move(path);
}

std::vector<Recording::Call> Recording::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace kivo_assist::process_runner
