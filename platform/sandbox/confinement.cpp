#include "sandbox/confinement.hpp"
#include "sandbox/policy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/result.hpp"

namespace kivo_assist::confinement {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Landlock. The installed kernel headers may predate the newer rights and
// the scope field, so the kernel's values are spelt out here.

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kScopeSignal = 1ULL << 1;  // ABI 6
// Rights that a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));
constexpr int kRulePathBeneath = 1;
constexpr unsigned kRulesetVersion = 1U << 0;

class Ruleset {
 public:
  explicit Ruleset(int fd) : fd_(fd) {}
  ~Ruleset() { close(fd_); }
  int fd() const { return fd_; }

  // Grants `rights` beneath `path` (or on it, for a file); a path that does
  // not exist, or a symbolic link, is passed over.
  bool grant(const fs::path& path, std::uint64_t rights, std::string* error) {
    int target = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return true;
    struct stat st {};
    bool ok = true;
    if (fstat(target, &st) == 0 && !S_ISLNK(st.st_mode)) {
      PathBeneathAttr rule{S_ISDIR(st.st_mode) ? rights : (rights & kFileRights), target};
      if (rule.allowed_access != 0 && syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &rule, 0) != 0) {
        *error = kivo_assist::system_error("landlock_add_rule " + path.string(), errno).text;
        ok = false;
      }
    }
    close(target);
    return ok;
  }

  // Grants `rights` everywhere except beneath `denied` (absolute paths with
  // symbolic links resolved): every entry of every folder on the way down to
  // a denied path, other than the way itself, gets the rights. The folders
  // on the way keep only what passing through them needs.
  bool grant_all_but(const std::set<fs::path>& denied, std::uint64_t rights, std::string* error) {
    std::set<fs::path> on_the_way;
    for (const auto& d : denied) {
      if (d == d.root_path()) return true;  // nothing is left to grant
      for (fs::path p = d.parent_path();; p = p.parent_path()) {
        on_the_way.insert(p);
        if (p == p.root_path()) break;
      }
    }
    return grant_below(fs::path("/"), denied, on_the_way, rights, error);
  }

 private:
  bool grant_below(const fs::path& folder, const std::set<fs::path>& denied, const std::set<fs::path>& on_the_way,
                   std::uint64_t rights, std::string* error) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return true;  // unreadable now: it stays unreadable
    std::vector<fs::path> entries;
    while (dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") entries.push_back(folder / name);
    }
    closedir(dir);
    for (const auto& entry : entries) {
      if (denied.count(entry)) continue;
      bool ok = on_the_way.count(entry) ? grant_below(entry, denied, on_the_way, rights, error)
                                        : grant(entry, rights, error);
      if (!ok) return false;
    }
    return true;
  }

  int fd_;
};

std::set<fs::path> resolved(const std::vector<std::string>& paths) {
  std::set<fs::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    out.insert((ec ? fs::path(p) : r).lexically_normal());
  }
  return out;
}

bool write_proc(const char* path, const std::string& text, std::string* error) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok) *error = kivo_assist::system_error(path, err).text;
  return ok;
}

// Landlock keeps a denied folder's files from being opened but not from
// being looked at: stat, access and reading extended attributes go by
// path. So each existing folder beneath which reading is denied is covered,
// in a mount namespace of this process alone, by an empty read-only file
// system: the names beneath it are gone for this process. Each denied
// device node is covered by itself, mounted again without devices: its
// name stays, and opening it fails for any user, root too. The namespace
// comes with a user namespace of its own when the process may not make one
// otherwise. Landlock then keeps the process from unmounting the covers (a
// Landlock-confined process may not change mounts), and seccomp refuses the
// mount calls besides.
bool hide_denied(const Policy& p, bool* hidden, std::string* error) {
  *hidden = false;
  if (p.read.mode != PathRule::Mode::AllowExcept) return true;
  std::vector<fs::path> present, devices;
  for (const auto& d : resolved(p.read.paths)) {
    struct stat st {};
    if (lstat(d.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) present.push_back(d);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) devices.push_back(d);
  }
  if (present.empty() && devices.empty()) return true;
  // Some distributions refuse an ordinary user a user namespace (a sysctl),
  // or give one in which nothing may be mounted (a security module's rule):
  // what fails once a user namespace is needed is said with that cause.
  bool in_user_namespace = false;
  auto failed = [&](std::string text) {
    *error = in_user_namespace ? "unprivileged user namespaces are refused or restricted here, and the private "
                                 "mount namespace needs one (" + text + ")"
                               : std::move(text);
    return false;
  };
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    in_user_namespace = true;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed(kivo_assist::system_error("unshare", errno).text);
    std::string why;
    if (!write_proc("/proc/self/setgroups", "deny", &why) ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1", &why) ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1", &why))
      return failed(why);
  }
  // Nothing mounted here may reach the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed(kivo_assist::system_error("mount", errno).text);
  for (const auto& d : present) {
    if (mount("none", d.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0500") != 0)
      return failed(kivo_assist::system_error("mount " + d.string(), errno).text);
  }
  for (const auto& d : devices) {
    // A remount names no access-time rule, so the node's own is kept (a
    // user namespace may not change it).
    if (mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
      return failed(kivo_assist::system_error("mount " + d.string(), errno).text);
  }
  *hidden = true;
  return true;
}

bool apply_landlock(const Policy& p, bool* hidden, std::string* error) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kRulesetVersion);
  if (abi < 1) {
    *error = kivo_assist::system_error("landlock", errno).text;
    return false;
  }
  if (!hide_denied(p, hidden, error)) return false;
  std::uint64_t write_rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                               kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) write_rights |= kRefer;
  if (abi >= 3) write_rights |= kTruncate;
  struct Kind {
    const PathRule& rule;
    std::uint64_t rights;
  } kinds[] = {{p.read, kReadFile | kReadDir}, {p.write, write_rights}, {p.exec, kExecute}};

  RulesetAttr attr{};
  for (const auto& k : kinds)
    if (k.rule.mode != PathRule::Mode::Open) attr.handled_access_fs |= k.rights;
  if (p.signals_to_self_only && abi >= 6) attr.scoped = kScopeSignal;
  if (attr.handled_access_fs == 0 && attr.scoped == 0) return true;

  long fd = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) {
    *error = kivo_assist::system_error("landlock_create_ruleset", errno).text;
    return false;
  }
  Ruleset ruleset(static_cast<int>(fd));
  for (const auto& k : kinds) {
    if (k.rule.mode == PathRule::Mode::DenyExcept) {
      for (const auto& path : resolved(k.rule.paths))
        if (!ruleset.grant(path, k.rights, error)) return false;
    } else if (k.rule.mode == PathRule::Mode::AllowExcept) {
      if (!ruleset.grant_all_but(resolved(k.rule.paths), k.rights, error)) return false;
    }
  }
  if (syscall(SYS_landlock_restrict_self, ruleset.fd(), 0) != 0) {
    *error = kivo_assist::system_error("landlock_restrict_self", errno).text;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// seccomp: starting programs, new processes and signals to other processes.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low half of arguments");
#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

class Filter {
 public:
  Filter() {
    load(offsetof(seccomp_data, arch));
    jump_if(kArch, 1, 0);
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#if defined(__x86_64__)
    // The x32 numbering would reach the same calls by other numbers.
    load(offsetof(seccomp_data, nr));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
    code_.push_back(refuse(EPERM));
#endif
  }

  void refuse_call(long nr, int error) {
    call(nr, 1);
    code_.push_back(refuse(error));
  }
  // Allowed only when the first argument, as a 32-bit value, is `value`.
  void allow_when_first_is(long nr, std::uint32_t value) {
    call(nr, 4);
    load(offsetof(seccomp_data, args[0]));
    jump_if(value, 0, 1);
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code_.push_back(refuse(EPERM));
  }
  // Refused when the second argument, as a 32-bit value, is `value`.
  void refuse_when_second_is(long nr, std::uint32_t value, int error) {
    call(nr, 3);
    load(offsetof(seccomp_data, args[1]));
    jump_if(value, 0, 1);
    code_.push_back(refuse(error));
  }
  // Refused when the first argument, as a 32-bit value, is `value`.
  void refuse_when_first_is(long nr, std::uint32_t value, int error) {
    call(nr, 3);
    load(offsetof(seccomp_data, args[0]));
    jump_if(value, 0, 1);
    code_.push_back(refuse(error));
  }
  // Allowed only when the first argument has all of `bits`.
  void allow_when_first_has(long nr, std::uint32_t bits) {
    call(nr, 4);
    load(offsetof(seccomp_data, args[0]));
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code_.push_back(refuse(EPERM));
  }

  bool install(std::string* error) {
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(code_.size()), code_.data()};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
      *error = kivo_assist::system_error("seccomp", errno).text;
      return false;
    }
    return true;
  }

 private:
  static sock_filter refuse(int error) {
    return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
  }
  void load(std::size_t offset) {
    code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
  }
  void jump_if(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no));
  }
  // Matches call `nr`, then runs the next `body` instructions, which end in
  // a return; any other call skips them.
  void call(long nr, std::uint8_t body) {
    load(offsetof(seccomp_data, nr));
    jump_if(static_cast<std::uint32_t>(nr), 0, body);
  }

  std::vector<sock_filter> code_;
};

// Calls that change a file without writing its bytes or its folder (mode,
// owner, times, extended attributes), which Landlock does not see, and
// truncating by path, which it sees only from ABI 3 on. The newer calls are
// numbered here, since the installed headers may predate them (the numbers
// are the same on every architecture).
constexpr long kFchmodat2 = 452, kSetxattrat = 463, kRemovexattrat = 466, kFileSetattr = 469;
constexpr long kUnseenWrites[] = {
#if defined(__x86_64__)
    SYS_chmod, SYS_chown, SYS_lchown, SYS_utime, SYS_utimes, SYS_futimesat,
#endif
    SYS_fchmod, SYS_fchmodat, kFchmodat2, SYS_fchown, SYS_fchownat, SYS_utimensat,
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
    kSetxattrat, kRemovexattrat, kFileSetattr, SYS_truncate,
};

bool apply_seccomp(const Policy& p, bool hidden, std::string* error) {
  const bool no_writes = p.write.mode != PathRule::Mode::Open;
  if (!p.no_fork && !p.signals_to_self_only && p.exec.mode == PathRule::Mode::Open && !no_writes &&
      !p.no_unix_connect && !hidden)
    return true;
  Filter f;
  if (p.no_unix_connect) {
    // A Unix-domain socket reaches another local program by a path (or an
    // abstract name), which the filter cannot read; so none is made at all.
    // Connected pairs (socketpair) and the sockets held from before stay.
    // io_uring would make sockets past this filter.
    f.refuse_when_first_is(SYS_socket, AF_UNIX, EACCES);
    f.refuse_call(SYS_io_uring_setup, ENOSYS);
  }
  if (hidden) {
    // The covers over the denied folders stay where they are.
    for (long nr : {SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_move_mount, SYS_open_tree, SYS_fsopen,
                    SYS_fsmount, SYS_fsconfig, SYS_mount_setattr, SYS_unshare, SYS_setns})
      f.refuse_call(nr, EPERM);
  }
  if (no_writes) {
    // Refused for every file alike, the write rule's exceptions included:
    // nothing the confined process does needs them.
    for (long nr : kUnseenWrites) f.refuse_call(nr, EPERM);
    // The inode flags (immutable, append-only, ...) are set through ioctl.
    f.refuse_when_second_is(SYS_ioctl, FS_IOC_SETFLAGS, EPERM);
    f.refuse_when_second_is(SYS_ioctl, FS_IOC_FSSETXATTR, EPERM);
  }
  if (p.exec.mode == PathRule::Mode::DenyExcept && p.exec.paths.empty()) {
    f.refuse_call(SYS_execve, EPERM);
    f.refuse_call(SYS_execveat, EPERM);
  }
  if (p.no_fork) {
#ifdef SYS_fork
    f.refuse_call(SYS_fork, EPERM);
    f.refuse_call(SYS_vfork, EPERM);
#endif
    // clone3 keeps its flags in memory the filter cannot read; the C
    // library then falls back to clone, whose flags it can.
    f.refuse_call(SYS_clone3, ENOSYS);
    f.allow_when_first_has(SYS_clone, CLONE_THREAD);
  }
  if (p.signals_to_self_only) {
    const auto self = static_cast<std::uint32_t>(getpid());
    f.allow_when_first_is(SYS_kill, self);
    f.allow_when_first_is(SYS_tgkill, self);
    f.allow_when_first_is(SYS_rt_sigqueueinfo, self);
    f.allow_when_first_is(SYS_rt_tgsigqueueinfo, self);
    f.refuse_call(SYS_tkill, EPERM);
    f.refuse_call(SYS_pidfd_send_signal, EPERM);
  }
  return f.install(error);
}

bool single_threaded(std::string* error) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    *error = kivo_assist::system_error("/proc/self/task", errno).text;
    return false;
  }
  int threads = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++threads;
  closedir(dir);
  if (threads != 1) {
    *error = "other threads are running";
    return false;
  }
  return true;
}

}  // namespace

int apply(const char* profile, std::string* error) {
  error->clear();
  auto policy = read_policy(profile, error);
  if (!policy) return -1;
  if (!single_threaded(error)) return -1;
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker stops the process through a helper that the fork rule
  // refuses, so a confined process would end with its error: check now, and
  // not again at exit.
  __lsan_do_leak_check();
#endif
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *error = kivo_assist::system_error("no_new_privs", errno).text;
    return -1;
  }
  bool hidden = false;
  if (!apply_landlock(*policy, &hidden, error) || !apply_seccomp(*policy, hidden, error)) return -1;
  return 0;
}

}  // namespace kivo_assist::confinement
