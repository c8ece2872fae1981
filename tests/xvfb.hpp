// A private X display for a test: Xvfb started on a display number it
// picks itself (free at that moment), one screen of the given size at 24
// bits (32 bits per pixel), kept as it is when its last client leaves
// (-noreset), and DISPLAY pointed at it for this process and
// the children it starts. Dropping the fixture stops the server, waits for
// it and puts DISPLAY back.
//
//   auto x = testing::Xvfb::start(1280, 800);
//   ASSERT_TRUE(x) << "Xvfb did not start";
//   ... x->display() is ":N" ...
//
// Extra arguments go to the server last (e.g. {"-extension", "DAMAGE"} to
// start it without that extension, {"-listen", "tcp"} to have it listen on
// TCP port 6000 + N as well).
//
// Thread rules: start and drop it on the test's thread, with no other
// thread reading DISPLAY meanwhile.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kivo_assist::testing {

class Xvfb {
 public:
  // `extra` goes after the usual arguments, e.g. {"-extension", "DAMAGE"}.
  static std::unique_ptr<Xvfb> start(int width = 1280, int height = 800, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_with(args);
  }

  // Started with `screens` as its screen arguments, e.g. two screens joined
  // into one by Xinerama: {"+xinerama", "-screen", "0", "1280x800x24",
  // "-screen", "1", "1024x768x24"}.
  static std::unique_ptr<Xvfb> start_with(const std::vector<std::string>& screens) {
    return start_server("Xvfb", screens);
  }

  // Another X server that takes -displayfd (Xorg, say), with `args`.
  static std::unique_ptr<Xvfb> start_server(const char* program, const std::vector<std::string>& args) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    // The server writes its display number to descriptor 9, then a newline.
    constexpr int kReadyFd = 9;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    // What the caller gives comes last, so that it may turn TCP on again.
    std::vector<const char*> argv = {program, "-displayfd", "9", "-nolisten", "tcp", "-noreset"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
      close(ready[0]);
      return nullptr;
    }
    std::unique_ptr<Xvfb> x(new Xvfb(pid));
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.empty() || number.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ready[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(ready[0], &c, 1) != 1) break;
      number.push_back(c);
    }
    close(ready[0]);
    if (number.size() < 2 || number.back() != '\n') return nullptr;
    number.pop_back();
    x->display_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) x->saved_ = old;
    setenv("DISPLAY", x->display_.c_str(), 1);
    return x;
  }

  ~Xvfb() {
    if (!display_.empty()) {
      if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
      else unsetenv("DISPLAY");
    }
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
  std::optional<std::string> saved_;
};

// RandR monitors made on DISPLAY by xrandr: two of 1920 x 1080 side by side
// on a screen of 3840 x 1080, "A" on the left (holding the screen's output)
// and "B" on the right, the primary.
inline constexpr const char* kSecondMonitorPrimary =
    "xrandr --setmonitor A 1920/508x1080/286+0+0 screen >/dev/null && "
    "xrandr --setmonitor '*B' 1920/508x1080/286+1920+0 none >/dev/null";

}  // namespace kivo_assist::testing
