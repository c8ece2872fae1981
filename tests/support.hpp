// Helpers shared by the test programs: running an independent oracle (a
// Python or Node script under tests/oracles) and reading its output, files,
// descriptors and environments of processes, and a kernel that refuses a
// call.
#pragma once

#include <array>
#include <cstdlib>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <csignal>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace kivo_assist::testing {

inline std::string oracle_path(const std::string& name) {
  return std::string(KA_TESTS_DIR) + "/oracles/" + name;
}

// Runs `command` with `input` on its standard input; returns its standard
// output. Fails the calling test (via the returned status) when it exits
// non-zero.
inline int run_with_input(const std::string& command, const std::string& input, std::string& output) {
  char in_path[] = "/tmp/ka-oracle-in-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  std::string full = command + " < " + in_path;
  FILE* p = popen(full.c_str(), "r");
  if (!p) {
    unlink(in_path);
    return -1;
  }
  output.clear();
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
  int status = pclose(p);
  unlink(in_path);
  return status;
}

// A whole file as bytes ("" when missing), and a file replaced by `text`.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The environment a running process was started with, as /proc shows it:
// its "NAME=value" entries in order (none when it cannot be read).
inline std::vector<std::string> environment_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// From now on this process's kernel answers the system call `nr` with
// `error`, as a kernel without that call, or one that refuses it, would (a
// seccomp filter; for a forked child). False when the filter cannot be set.
inline bool refuse_system_call(long nr, int error) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{4, code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

inline std::string python(const std::string& script) {
  return std::string(KA_PYTHON) + " " + oracle_path(script);
}

// Limits the size of files this process may write (a full disk, in effect)
// while alive; the signal such a write raises is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }

 private:
  struct rlimit saved_ {};
  struct sigaction saved_action_ {};
};

// The descriptors this process has open.
inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

// For a test program that starts child roles: descriptors inherited from
// whoever started the tests are not ours; frees 3 to 9 for the placements
// and keeps the rest out of the children.
inline void free_child_descriptors() {
  for (int fd : open_descriptors()) {
    if (fd >= 3 && fd <= 9) close(fd);
    else if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace kivo_assist::testing
