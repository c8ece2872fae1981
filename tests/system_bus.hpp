// A private system bus with a stand-in login manager for a test
// (tests/logind/system_bus.py): one session of this user, this process's
// and its children's, active and unlocked unless the options say otherwise.
// While the fixture lives, DBUS_SYSTEM_BUS_ADDRESS names the private bus
// and DBUS_SESSION_BUS_ADDRESS is unset, for this process and the children
// it starts; dropping it stops the bus and puts both back.
//
//   auto bus = testing::SystemBus::start();
//   ASSERT_TRUE(bus) << "no private system bus";
//   EXPECT_EQ(bus->command("locked 1"), "ok");
//
// A process that must find no bus at all: testing::NoSystemBus.
//
// Thread rules: start, command and drop it on the test's thread, with no
// other thread reading the environment meanwhile.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kivo_assist::testing {

// Sets (or, with nullopt, unsets) an environment variable until dropped.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A system bus address where no bus answers.
struct NoSystemBus {
  ScopedEnv system{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ka-no-system-bus"};
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

class SystemBus {
 public:
  struct Options {
    bool session = true;        // false: no login session at all
    bool locked = false;
    bool active = true;
    bool display_only = false;  // only the user's display session
    bool by_id_only = false;    // found by its id (XDG_SESSION_ID) only
  };

  static std::unique_ptr<SystemBus> start(Options options) {
    std::vector<std::string> args = {KA_PYTHON, std::string(KA_TESTS_DIR) + "/logind/system_bus.py"};
    if (!options.session) args.push_back("--no-session");
    if (options.locked) args.push_back("--locked");
    if (!options.active) args.push_back("--inactive");
    if (options.display_only) args.push_back("--display-only");
    if (options.by_id_only) args.push_back("--by-id-only");
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    std::unique_ptr<SystemBus> bus(new SystemBus(rc == 0 ? pid : -1, to_child[1], from_child[0]));
    if (rc != 0) return nullptr;
    auto first = bus->read_line();
    if (!first || first->rfind("address ", 0) != 0 || bus->read_line() != "ready") return nullptr;
    bus->address_ = first->substr(8);
    bus->system_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus->address_);
    bus->session_.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    return bus;
  }
  static std::unique_ptr<SystemBus> start() { return start(Options{}); }

  ~SystemBus() {
    session_.reset();
    system_.reset();
    if (in_ >= 0) close(in_);  // the end of its input stops the bus
    if (pid_ > 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGTERM);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(20'000);
      }
    }
    if (out_ >= 0) close(out_);
  }

  const std::string& address() const { return address_; }

  // One command of the fixture; its answer line ("ok", "error ...", or ""
  // when it did not answer).
  std::string command(const std::string& line) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return read_line().value_or("");
  }

 private:
  SystemBus(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  std::optional<std::string> read_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_;
  int in_;
  int out_;
  std::string address_;
  std::optional<ScopedEnv> system_;
  std::optional<ScopedEnv> session_;
};

}  // namespace kivo_assist::testing
