// spawn: socket pairs for the process links, and child roles of this very
// executable started with their descriptors in place.
//
// The verifier makes one pair per link (`pair`), keeps the first socket,
// hands the second to a child started with `spawn_role`, and then closes its
// own copy of what it handed over. The child finds the descriptors it was
// given on 3, 4, 5, ... in the order given, and claims them with
// `claim_descriptors` (which also marks them close-on-exec again).
//
//   auto link = spawn::pair();                       // "socketpair: {}"
//   auto child = spawn::spawn_role("ui", {{link->second.get()}});
//   link->second.reset();                            // the child holds it now
//   ... link::open(link->first.release(), handler) ...
//
// Every descriptor made here is close-on-exec, as is every other the program
// opens; beyond that, `spawn_role` closes whatever else is open in the child
// before its program starts (a library's descriptor opened without
// close-on-exec, say). So a child holds nothing but its standard streams and
// the descriptors `spawn_role` places. A child gets the caller's environment
// as its `Environment` trims it.
//
// A `Child` kills its process with SIGKILL when it is destroyed while the
// process still runs, and always reaps it: no zombie outlives the handle.
//
// Thread rules: `pair` and `spawn_role` may be called from any thread (the
// child runs only async-signal-safe calls between fork and exec);
// `spawn_role` reads the environment, which no thread may change meanwhile. A `Child`
// and an `Fd` belong to one owner at a time; they are movable, not copyable.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::spawn {

// An owned descriptor, closed when destroyed; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what it holds (a failing close is ignored).
  void reset();

 private:
  int fd_ = -1;
};

// A connected pair of Unix stream sockets, both blocking and close-on-exec.
struct Pair {
  Fd first;   // kept by the starter
  Fd second;  // handed to the child
};

// Error: "socketpair: {}" with the system's error text.
Result<Pair> pair();

// A started child process.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child (SIGKILL) unless it has been reaped already, then reaps
  // it. Waits only for the killed process to be collected.
  ~Child();

  // -1 once reaped (or for an empty handle).
  pid_t pid() const { return pid_; }
  // Reaps the child when it has ended: its wait status (as waitpid gives
  // it); nullopt while it still runs or when there is nothing to reap.
  std::optional<int> try_wait();
  // Waits for the child to end and reaps it; nullopt when there is nothing
  // to wait for.
  std::optional<int> wait();
  // Sends SIGKILL (the handle still reaps the process later).
  void kill();

 private:
  pid_t pid_ = -1;
};

// Most descriptors a child can be given.
inline constexpr std::size_t kMaxDescriptors = 8;

// What a child gets of the caller's environment: all of it but the
// variables named in `without`, or, when `only` is given, just the
// variables it names; and `with` ("NAME=value" each) in place of any
// variable of the same name.
struct Environment {
  std::span<const std::string_view> without;
  std::vector<std::string> with;
  std::optional<std::span<const std::string_view>> only;
};

// Starts this executable with `role` as its first argument, then `extra`,
// with the standard streams and working directory of the caller, the
// caller's environment as `environment` trims it, and with `fds[i]` placed
// on descriptor 3 + i (not close-on-exec), and no other descriptor but the
// standard streams open. The descriptors stay the caller's: nothing here
// closes them.
// Errors: "current_exe: {}" when the executable's path cannot be found;
// "spawn {role}: {}" when the child could not be started, including a
// descriptor that is not open or more than kMaxDescriptors of them. A failed
// start leaves no child behind.
Result<Child> spawn_role(std::string_view role, std::span<const int> fds,
                         std::span<const std::string> extra = {}, const Environment& environment = {});

// The child's side: checks descriptors 3 .. 3 + count - 1 in order and marks
// each close-on-exec. Error, for the first that is not open:
// "no descriptor {}: this role is only started by the helper".
Result<void> claim_descriptors(int count);

}  // namespace kivo_assist::spawn
