#include "links/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo_assist::spawn {

namespace {

// The lowest descriptor number the child's copies and the report pipe may
// take, above every number a child role is given.
constexpr int kParkingFloor = 32;
static_assert(kParkingFloor >= 3 + static_cast<int>(kMaxDescriptors),
              "the report pipe and the copies must park above the descriptors placed on 3, 4, 5, ...");

// Closes every descriptor from `lowest` up except `keep` (which lies above
// `lowest`): with close_range where the kernel has it (Linux 5.9 on), else
// each descriptor that /proc/self/fd lists, else every number below
// `limit`. Runs between fork and exec: only async-signal-safe calls.
void close_all_from(int lowest, int keep, unsigned long limit) {
  const auto low = static_cast<unsigned>(lowest), kept = static_cast<unsigned>(keep);
  if (close_range(low, kept - 1, 0) == 0 && close_range(kept + 1, ~0U, 0) == 0) return;
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    for (unsigned long fd = low; fd < limit; ++fd)
      if (fd != kept) close(static_cast<int>(fd));
    return;
  }
  // getdents64 fills glibc's dirent64 records; closing what was listed
  // does not disturb the listing, which goes by descriptor number.
  alignas(dirent64) char buffer[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      int fd = 0;
      const char* c = e->d_name;
      if (*c < '0' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd >= lowest && fd != keep && fd != dir) close(fd);
    }
  }
  close(dir);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
// Reports the failing call's errno on `report` and never returns.
[[noreturn]] void child_side(const char* path, char* const* argv, char* const* envp, const int* fds,
                             std::size_t n, int report, unsigned long limit) {
  int copies[kMaxDescriptors];
  int err = 0;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Phase one: every source out of the way, so that none of them sits on a
  // target number when phase two fills 3, 4, 5, ...
  for (std::size_t i = 0; i < n; ++i) {
    copies[i] = fcntl(fds[i], F_DUPFD, kParkingFloor);
    if (copies[i] < 0) {
      err = errno;
      goto failed;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (dup2(copies[i], 3 + static_cast<int>(i)) < 0) {
      err = errno;
      goto failed;
    }
    close(copies[i]);
  }
  // Nothing else goes to the child: a descriptor some library opened
  // without close-on-exec would otherwise pass (the report pipe is
  // close-on-exec and stays open until the exec).
  close_all_from(3 + static_cast<int>(n), report, limit);
  execve(path, argv, envp);
  err = errno;
failed:
  while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Reads the child's report: 0 when the program started (the report pipe
// closed on exec), else the errno of the failing step.
int read_report(int fd) {
  int err = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = read(fd, bytes + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

// The name of an environment entry "NAME=value".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment as `environment` trims it, entries first, then
// the additions.
std::vector<std::string> entries_for(const Environment& environment) {
  std::vector<std::string> out;
  auto named = [](std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto left_out = [&](std::string_view name) {
    if (environment.only && !named(*environment.only, name)) return true;
    if (named(environment.without, name)) return true;
    for (const auto& e : environment.with)
      if (name_of(e) == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!left_out(name_of(*e))) out.emplace_back(*e);
  out.insert(out.end(), environment.with.begin(), environment.with.end());
  return out;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Result<Pair> pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
    return fail("socketpair: " + system_text(errno));
  }
  return Pair{Fd(sv[0]), Fd(sv[1])};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child gone(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
}

std::optional<int> Child::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  pid_ = -1;
  if (r < 0) return std::nullopt;
  return status;
}

std::optional<int> Child::wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return std::nullopt;
  return status;
}

void Child::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<Child> spawn_role(std::string_view role, std::span<const int> fds, std::span<const std::string> extra,
                         const Environment& environment) {
  char path[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len < 0) return fail("current_exe: " + system_text(errno));
  path[len] = '\0';

  std::string failure = "spawn " + std::string(role) + ": ";
  if (fds.size() > kMaxDescriptors) return fail(failure + "too many descriptors");

  // Everything the child needs is made before the fork.
  std::string role_word(role);
  std::vector<char*> argv;
  argv.reserve(extra.size() + 3);
  argv.push_back(path);
  argv.push_back(role_word.data());
  for (const auto& a : extra) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries = entries_for(environment);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The report pipe's writing end is parked at 32 or above so that the
  // descriptors placed on 3, 4, 5, ... never land on it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) return fail(failure + system_text(errno));
  int parked = fcntl(report[1], F_DUPFD_CLOEXEC, kParkingFloor);
  int parked_err = errno;
  close(report[1]);
  if (parked < 0) {
    close(report[0]);
    return fail(failure + system_text(parked_err));
  }

  // The highest descriptor number plus one, for a kernel with neither
  // close_range nor /proc.
  struct rlimit open_files {};
  unsigned long limit = getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
                            ? static_cast<unsigned long>(open_files.rlim_cur)
                            : 65536;

  pid_t pid = fork();
  if (pid == 0) child_side(path, argv.data(), envp.data(), fds.data(), fds.size(), parked, limit);
  int fork_err = errno;
  close(parked);
  if (pid < 0) {
    close(report[0]);
    return fail(failure + system_text(fork_err));
  }
  int err = read_report(report[0]);
  close(report[0]);
  if (err != 0) {
    reap(pid);
    return fail(failure + system_text(err));
  }
  return Child(pid);
}

Result<void> claim_descriptors(int count) {
  for (int fd = 3; fd < 3 + count; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
      return fail("no descriptor " + std::to_string(fd) + ": this role is only started by the helper");
    }
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return ok();
}

}  // namespace kivo_assist::spawn
