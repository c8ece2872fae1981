#include "system/process_runner.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kivo_assist::process_runner {

std::string Limited::describe() const {
  if (!outcome.started) return "did not start";
  if (timed_out) return "timed out";
  if (outcome.exit_status) return "exit status " + std::to_string(*outcome.exit_status);
  return "ended by a signal";
}

namespace {

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

class PosixRunner final : public Runner {
 public:
  Outcome run(const std::string& program, const std::vector<std::string>& args, bool capture_output) override {
    return run_until(program, args, capture_output, std::nullopt).outcome;
  }

  Limited run_limited(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                      std::uint64_t timeout_ms) override {
    return run_until(program, args, capture_output, steady_ms() + timeout_ms);
  }

  Result<std::string> own_path() override {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return system_error("own path", errno);
    if (static_cast<std::size_t>(n) >= sizeof buf) return fail("own path: too long");
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  static Limited run_until(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                           std::optional<std::uint64_t> deadline) {
    Limited limited;
    Outcome& outcome = limited.outcome;
    int out[2] = {-1, -1};
    if (capture_output && pipe2(out, O_CLOEXEC) != 0) return limited;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else: not a descriptor some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_output) close(out[1]);
    if (rc != 0) {
      if (capture_output) close(out[0]);
      return limited;
    }
    outcome.started = true;

    // Milliseconds to wait at most before looking again (50 without a limit).
    auto wait_ms = [&]() -> int {
      if (!deadline) return 50;
      std::uint64_t now = steady_ms();
      return now >= *deadline ? 0 : static_cast<int>(std::min<std::uint64_t>(*deadline - now, 50));
    };
    auto time_up = [&] { return deadline && steady_ms() >= *deadline; };

    int read_fd = capture_output ? out[0] : -1;
    int status = 0;
    bool reaped = false;
    char buf[4096];
    for (;;) {
      if (read_fd >= 0) {
        pollfd p{read_fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms()) > 0) {
          ssize_t n = read(read_fd, buf, sizeof buf);
          if (n > 0) {
            outcome.output.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            close(read_fd);
            read_fd = -1;
          }
        }
      } else {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          reaped = true;
          break;
        }
        if (w < 0 && errno != EINTR) break;
        if (!deadline) {
          while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          reaped = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms(), 5)));
      }
      if (time_up()) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
          reaped = true;
        } else {
          limited.timed_out = true;
          kill(pid, SIGKILL);
        }
        break;
      }
    }
    if (read_fd >= 0) close(read_fd);
    if (!reaped) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!limited.timed_out && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    return limited;
  }
};

}  // namespace

Runner& system() {
  static PosixRunner runner;
  return runner;
}

Limited Recording::answer_for(const std::string& program, const std::vector<std::string>& args,
                              bool capture_output, std::optional<std::uint64_t> timeout_ms) {
  std::vector<std::string> stand_in;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({program, args, capture_output});
    if (timeout_ms) {
      if (auto it = limited_answers_.find(program); it != limited_answers_.end()) return it->second;
    }
    if (auto it = answers_.find(program); it != answers_.end()) return Limited{it->second, false};
    auto it = stand_ins_.find(program);
    if (it == stand_ins_.end()) return Limited{};
    stand_in = it->second;
  }
  std::vector<std::string> rest(stand_in.begin() + 1, stand_in.end());
  rest.insert(rest.end(), args.begin(), args.end());
  if (timeout_ms) return system().run_limited(stand_in.front(), rest, capture_output, *timeout_ms);
  return Limited{system().run(stand_in.front(), rest, capture_output), false};
}

Outcome Recording::run(const std::string& program, const std::vector<std::string>& args, bool capture_output) {
  return answer_for(program, args, capture_output, std::nullopt).outcome;
}

Limited Recording::run_limited(const std::string& program, const std::vector<std::string>& args,
                               bool capture_output, std::uint64_t timeout_ms) {
  return answer_for(program, args, capture_output, timeout_ms);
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

void Recording::answer_limited(const std::string& program, Limited limited) {
  std::lock_guard lock(mu_);
  limited_answers_[program] = std::move(limited);
}

void Recording::stand_in(const std::string& program, std::vector<std::string> stand_in) {
  std::lock_guard lock(mu_);
  stand_ins_[program] = std::move(stand_in);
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
