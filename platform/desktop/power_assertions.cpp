/*
 * Maps sleep and activity assertions onto Linux. system() returns one process-wide
 * LinuxAssertions: it supports only PreventSystemSleep at level 255, running one systemd-inhibit
 * child per assertion and keeping its pid and input pipe under an id until release; user activity
 * resets the X screen saver. Recording is a test double that logs every call, hands out ids from a
 * counter and can be set to fail a number of creates.
 */
#include "desktop/power_assertions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "x11/x_session.hpp"

extern char** environ;

namespace kivo_assist::power_assertions {
namespace {

// A sleep inhibitor held by `systemd-inhibit ... sh -c 'echo held; exec cat'`:
// the line "held" says the login manager granted it; closing the child's
// standard input (or this process ending) lets it go.
class LinuxAssertions final : public Assertions {
 public:
  std::uint32_t create(const SystemString& type, std::uint32_t level, const SystemString& name,
                       std::uint32_t* id) override {
    // Any other type or level is reported as unsupported rather than as an error.
    if (type.view() != "PreventSystemSleep" || level != 255) return kUnsupported;
    int to_child[2], from_child[2];
    // Close-on-exec keeps other children from inheriting these ends; the dup2 actions give the
    // child its copies as descriptors 0 and 1.
    if (pipe2(to_child, O_CLOEXEC) != 0) return kError;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return kError;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else: not the pipes' other ends, nor a descriptor some library
    // opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string why = "--why=" + std::string(name.view());
    const char* argv[] = {"systemd-inhibit", "--what=sleep", "--mode=block", "--who=Kivo Assist", why.c_str(),
                          "/bin/sh", "-c", "echo held; exec cat >/dev/null", nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH for the program; a nonzero rc means no child exists to kill or
    // reap.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the child's ends are closed, so a child that exits yields end-of-file
    // on from_child.
    close(to_child[0]);
    close(from_child[1]);
    char line[5] = {};
    bool granted = false;
    if (rc == 0) {
      pollfd p{from_child[0], POLLIN, 0};
      // Waits up to 2000 ms for exactly "held\n"; a timeout, short read or other text counts as
      // refused.
      if (poll(&p, 1, 2000) == 1) granted = read(from_child[0], line, 5) == 5 && std::string_view(line, 5) == "held\n";
    }
    close(from_child[0]);
    if (!granted) {
      close(to_child[1]);
      if (rc == 0) {
        // A running child that was not granted is killed and reaped, so neither a zombie nor an
        // inhibitor remains.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      return kError;
    }
    std::lock_guard lock(mu_);
    *id = next_id_++;
    held_[*id] = {pid, to_child[1]};
    return kSuccess;
  }

  std::uint32_t release(std::uint32_t id) override {
    Holder h;
    {
      std::lock_guard lock(mu_);
      auto it = held_.find(id);
      if (it == held_.end()) return kError;
      h = it->second;
      held_.erase(it);
    }
    close(h.input);  // the child's cat ends, and the inhibitor with it
    // Waits, outside the lock, for the child to exit; this blocks until it does.
    waitpid(h.pid, nullptr, 0);
    return kSuccess;
  }

  // On X11 the nearest thing: the display's screen saver starts counting
  // idle time afresh.
  std::uint32_t declare_user_activity(const SystemString&, std::uint32_t type, std::uint32_t* id) override {
    // Only activity type 0 is supported.
    if (type != 0) return kUnsupported;
    auto conn = x_session::open();
    if (!conn) return kUnsupported;
    XResetScreenSaver(conn->get());
    // The sync makes the reset reach the server before the connection closes; id 0 needs no
    // release.
    if (!conn->sync().ok()) return kError;
    *id = 0;
    return kSuccess;
  }

 private:
  struct Holder {
    pid_t pid = -1;
    int input = -1;
  };
  std::mutex mu_;
  std::map<std::uint32_t, Holder> held_;
  std::uint32_t next_id_ = 1;
};

}  // namespace

Assertions& system() {
  // A function-local static, built once on first use even when several threads call at the same
  // moment.
  static LinuxAssertions instance;
  return instance;
}

std::uint32_t Recording::create(const SystemString& type, std::uint32_t level, const SystemString& name,
                                std::uint32_t* id) {
  calls.push_back({"create", std::string(type.view()), std::string(name.view()), level});
  // Each failed create is recorded but takes no id.
  if (fail_creates > 0) {
    --fail_creates;
    return kError;
  }
  *id = next_id_++;
  held.push_back(*id);
  return kSuccess;
}

std::uint32_t Recording::release(std::uint32_t id) {
  calls.push_back({"release", "", "", id});
  auto it = std::find(held.begin(), held.end(), id);
  if (it == held.end()) return kError;
  held.erase(it);
  return kSuccess;
}

std::uint32_t Recording::declare_user_activity(const SystemString& name, std::uint32_t type, std::uint32_t* id) {
  calls.push_back({"declare", "", std::string(name.view()), type});
  *id = next_id_++;
  return kSuccess;
}

}  // namespace kivo_assist::power_assertions
