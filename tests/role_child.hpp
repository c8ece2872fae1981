// This test program started again as a child with a role word of its own
// (its main() runs the role when argv[1] is that word), on the same
// DISPLAY, with GTK's accessibility bridge off and nothing on the real
// session or system bus. Its standard output is read line by line;
// dropping it stops the child (SIGTERM) and waits for it.
//
//   testing::RoleChild child("clicked-by");
//   EXPECT_EQ(child.line(), "ready");
//
// Thread rules: the test's thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kivo_assist::testing {

class RoleChild {
 public:
  explicit RoleChild(const char* role) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
        env.emplace_back(v);
    }
    env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent");
    env.emplace_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe", role, nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~RoleChild() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  RoleChild(const RoleChild&) = delete;
  RoleChild& operator=(const RoleChild&) = delete;

  // The next line it says within `timeout_ms`, without its newline; none
  // when it says nothing more by then (or has ended).
  std::optional<std::string> line(int timeout_ms = 10'000) {
    std::string said;
    for (char c;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0 || read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return said;
      said.push_back(c);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace kivo_assist::testing
