// A private D-Bus daemon for a test: its own socket in a fresh folder, a
// configuration that lets every client own and call anything and that
// starts no services (nothing of the machine's is activated on it). The
// real user's buses are never touched.
//
//   auto bus = testing::DbusDaemon::start("session");
//   ASSERT_TRUE(bus) << "dbus-daemon did not start";
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
//
// Dropping the fixture stops the daemon, waits for it and removes its
// folder.
//
// Thread rules: start and drop it on the test's thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace kivo_assist::testing {

class DbusDaemon {
 public:
  // `type` is the bus's kind as the daemon names it: "session" or "system".
  static std::unique_ptr<DbusDaemon> start(const std::string& type) {
    char folder[] = "/tmp/ka-dbus-XXXXXX";
    if (!mkdtemp(folder)) return nullptr;
    std::unique_ptr<DbusDaemon> bus(new DbusDaemon(folder));
    std::string config = bus->folder_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>" << type << "</type>\n"
                             "  <listen>unix:dir=" << bus->folder_ << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string config_arg = "--config-file=" + config;
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
                          nullptr};
    int rc = posix_spawnp(&bus->pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      bus->pid_ = -1;
      close(out[0]);
      return nullptr;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.empty() || line.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(out[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    close(out[0]);
    if (line.size() < 2 || line.back() != '\n') return nullptr;
    line.pop_back();
    bus->address_ = line;
    return bus;
  }

  ~DbusDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  const std::string& address() const { return address_; }

 private:
  explicit DbusDaemon(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kivo_assist::testing
