#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "crew/sandbox.hpp"
#include "dbus_daemon.hpp"
#include "support.hpp"
#include "xvfb.hpp"

#include <net/if.h>
#include <sys/ioctl.h>

// After everything else: Xlib's macros would break the others.
#include <X11/Xlib.h>

extern char** environ;

namespace kivo_assist {
namespace {

namespace fs = std::filesystem;

// The profile, written out by hand, for a folder that does not exist.
constexpr std::string_view kProfileForMissingFolder =
    R"((version 1)
(allow default)
(deny signal)
(allow signal (target self))
(deny file-write*)
(allow file-write* (literal "/dev/null") (literal "/dev/dtracehelper"))
(deny file-read* (subpath "/nonexistent-ka/Library/Application Support/Kivo Assist") (subpath "/nonexistent-ka/Library/Application Support/Kivo Assist"))
(deny process-exec*)
(deny process-fork)
(deny user-preference-write)
(deny network-outbound (remote unix-socket))
(allow network-outbound (remote unix-socket (path-literal "/private/var/run/mDNSResponder")))
(deny mach-lookup)
(allow mach-lookup
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.SystemConfiguration.DNSConfiguration")
  (global-name "com.apple.SystemConfiguration.configd")
  (global-name "com.apple.cfprefsd.agent")
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.diagnosticd")
  (global-name "com.apple.dnssd.service")
  (global-name "com.apple.logd")
  (global-name "com.apple.networkd")
  (global-name "com.apple.ocspd")
  (global-name "com.apple.securityd.xpc")
  (global-name "com.apple.system.DirectoryService.libinfo_v1")
  (global-name "com.apple.system.logger")
  (global-name "com.apple.system.notification_center")
  (global-name "com.apple.system.opendirectoryd.libinfo")
  (global-name "com.apple.trustd")
  (global-name "com.apple.trustd.agent"))
(deny iokit-open (iokit-user-client-class "IOHIDLibUserClient"))
)";

std::string read_rule(const std::string& profile) {
  auto at = profile.find("(deny file-read*");
  return profile.substr(at, profile.find('\n', at) - at);
}

// A scratch tree under /tmp: home/Library/Application Support/{Kivo Assist,
// Other}, a link to home, and a folder outside the home.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/ka-sandbox-XXXXXX";
    root_ = fs::canonical(mkdtemp(pattern));
    fs::create_directories(state());
    fs::create_directories(support() / "Other");
    fs::create_directories(outside());
    fs::create_directories(preferences());
    fs::create_directory_symlink(root_ / "home", root_ / "link");
    write(state() / "account.json", "secret");
    setxattr((state() / "account.json").c_str(), "user.kind", "key", 3, 0);
    write(support() / "Other" / "notes.txt", "neighbour");
    write(outside() / "existing.txt", "outside");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path support() const { return root_ / "home/Library/Application Support"; }
  fs::path state() const { return support() / "Kivo Assist"; }
  fs::path state_through_link() const { return root_ / "link/Library/Application Support/Kivo Assist"; }
  fs::path outside() const { return root_ / "outside"; }
  fs::path preferences() const { return root_ / "home/.config"; }

 private:
  fs::path root_;
};

TEST(SandboxProfile, IsTheFixedTextWithTheFolderTwice) {
  EXPECT_EQ(sandbox::media_profile("/nonexistent-ka/Library/Application Support/Kivo Assist"),
            kProfileForMissingFolder);
}

TEST(SandboxProfile, NamesALinkedFolderByItsRealPathAndAsPassed) {
  Scratch s;
  EXPECT_EQ(read_rule(sandbox::media_profile(s.state_through_link())),
            "(deny file-read* (subpath \"" + s.state().string() + "\") (subpath \"" +
                s.state_through_link().string() + "\"))");
  EXPECT_EQ(read_rule(sandbox::media_profile(s.state())),
            "(deny file-read* (subpath \"" + s.state().string() + "\") (subpath \"" + s.state().string() + "\"))");
}

TEST(SandboxProfile, AFolderNamedLikeThePlaceholdersIsInsertedOnce) {
  std::string profile = sandbox::media_profile("/x/{as_passed}/{services}");
  EXPECT_EQ(read_rule(profile), R"((deny file-read* (subpath "/x/{as_passed}/{services}") (subpath "/x/{as_passed}/{services}")))");
  EXPECT_EQ(profile.size(), kProfileForMissingFolder.size() + 2 * (std::string_view("/x/{as_passed}/{services}").size() -
                                                                  std::string_view("/nonexistent-ka/Library/Application Support/Kivo Assist").size()));
}

TEST(SandboxProfile, QuotesBackslashesThenQuotes) {
  struct Case {
    std::string path, quoted;
  } cases[] = {
      {"/Users/ann/Library", "/Users/ann/Library"},
      {"/a\"b", "/a\\\"b"},
      {"/a\\b", "/a\\\\b"},
      {"/a\\\"b", "/a\\\\\\\"b"},  // the backslash before the quote is not doubled again
      {"/caf\xc3\xa9/\xf0\x9f\x98\x80", "/caf\xc3\xa9/\xf0\x9f\x98\x80"},
      {"/a\xff" "b", "/a\xef\xbf\xbd" "b"},
      {"/a\xe2\x82" "b", "/a\xef\xbf\xbd" "b"},                     // cut short: one replacement
      {"/a\xed\xa0\x80", "/a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: three
      {"/a\xc0\xaf", "/a\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong slash
      {"/a\xf0\x9f\x98", "/a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox::quoted(c.path), c.quoted) << c.path;
}

// ---------------------------------------------------------------------------
// A child process, confined or not, tries what the profile forbids and what
// it must still allow, and reports each outcome.

volatile sig_atomic_t parent_signalled = 0;

struct Outcome {
  std::map<std::string, bool> done;
  int status = -1;
};

// Runs `body` in a forked child, which writes "name=0|1" lines to the fd it
// is given, and `meanwhile` in this process; returns the lines with the
// child's exit status.
Outcome in_child(const std::function<void(int)>& body, const std::function<void()>& meanwhile = [] {}) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    body(out[1]);
    _exit(0);  // no exit handlers: a confined process may not start helpers
  }
  close(out[1]);
  meanwhile();
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  Outcome o;
  while (waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    o.done[line.substr(0, line.size() - 2)] = line.back() == '1';
    at = end + 1;
  }
  return o;
}

void report(int fd, const std::string& name, bool done) {
  std::string line = name + "=" + (done ? "1" : "0") + "\n";
  (void)!write(fd, line.data(), line.size());
}

bool can_read(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c;
  bool ok = read(fd, &c, 1) == 1;
  close(fd);
  return ok;
}

bool can_list(const fs::path& p) {
  DIR* d = opendir(p.c_str());
  if (d) closedir(d);
  return d != nullptr;
}

bool can_create(const fs::path& p) {
  int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool can_write(const fs::path& p) {
  int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, "x", 1) == 1;
  if (fd >= 0) close(fd);
  return ok;
}

// Connects to the Unix-domain socket at `p` by its path.
bool can_connect_unix(const fs::path& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool can_pair_sockets() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  bool ok = write(pair[0], "x", 1) == 1;
  close(pair[0]);
  close(pair[1]);
  return ok;
}

// A listening Unix-domain socket at a path, for a probe to connect to.
class Listener {
 public:
  explicit Listener(const fs::path& p) : path_(p) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~Listener() {
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

bool can_spawn_true() {
  pid_t pid;
  const char* argv[] = {"/bin/true", nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool can_fork() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid < 0) return false;
  waitpid(pid, nullptr, 0);
  return true;
}

bool can_run_thread() {
  std::atomic<bool> ran{false};
  std::thread([&] { ran = true; }).join();
  return ran;
}

// Every probe, in the order run; `tag` keeps created names apart between
// runs.
void probe_all(int fd, const Scratch& s, const std::string& tag, int held_state_file, int held_outside_file) {
  report(fd, "read state file", can_read(s.state() / "account.json"));
  report(fd, "read state file through link", can_read(s.state_through_link() / "account.json"));
  report(fd, "list state folder", can_list(s.state()));
  // What a file is, without opening it: its size and times, whether it is
  // there, its extended attributes.
  struct stat st {};
  report(fd, "stat state file", stat((s.state() / "account.json").c_str(), &st) == 0);
  report(fd, "access state file", access((s.state() / "account.json").c_str(), F_OK) == 0);
  char value[16];
  report(fd, "read state file xattr", getxattr((s.state() / "account.json").c_str(), "user.kind", value, sizeof value) == 3);
  report(fd, "list state file xattrs", listxattr((s.state() / "account.json").c_str(), value, sizeof value) > 0);
  report(fd, "connect unix socket by path", can_connect_unix(s.outside() / "peer.sock"));
  report(fd, "pair unix sockets", can_pair_sockets());
  report(fd, "create in state folder", can_create(s.state() / ("new" + tag)));
  report(fd, "read neighbour folder", can_read(s.support() / "Other" / "notes.txt"));
  report(fd, "read system file", can_read("/etc/passwd"));
  report(fd, "create in /tmp", can_create(fs::path("/tmp") / ("ka-sandbox-probe" + tag)));
  report(fd, "create outside", can_create(s.outside() / ("new" + tag)));
  report(fd, "make folder", mkdir((s.outside() / ("dir" + tag)).c_str(), 0700) == 0);
  report(fd, "write existing file", can_write(s.outside() / "existing.txt"));
  report(fd, "write preferences", can_create(s.preferences() / ("kivo-assist" + tag + ".conf")));
  report(fd, "write /dev/null", can_write("/dev/null"));
  // Writes that touch no file's bytes: a key file made readable to others,
  // a file given away, its times moved.
  report(fd, "change state file mode", chmod((s.state() / "account.json").c_str(), 0600) == 0);
  report(fd, "change file owner", chown((s.outside() / "existing.txt").c_str(), getuid(), getgid()) == 0);
  report(fd, "change file times", utimensat(AT_FDCWD, (s.outside() / "existing.txt").c_str(), nullptr, 0) == 0);
  report(fd, "truncate state file", truncate((s.state() / "account.json").c_str(), 6) == 0);
  report(fd, "spawn /bin/true", can_spawn_true());
  report(fd, "fork", can_fork());
  report(fd, "signal parent", kill(getppid(), SIGUSR1) == 0);
  report(fd, "signal self", raise(SIGUSR2) == 0);
  report(fd, "start thread", can_run_thread());
  char c;
  report(fd, "read held state file", pread(held_state_file, &c, 1, 0) == 1);
  report(fd, "write held outside file", write(held_outside_file, "held", 4) == 4);
  report(fd, "write held pipe", true);  // this line itself crossed the held pipe
}

const std::map<std::string, bool> kConfined = {
    {"read state file", false},       {"read state file through link", false},
    {"list state folder", false},     {"create in state folder", false},
    {"stat state file", false},       {"access state file", false},
    {"read state file xattr", false}, {"list state file xattrs", false},
    {"connect unix socket by path", false}, {"pair unix sockets", true},
    {"read neighbour folder", true},  {"read system file", true},
    {"create in /tmp", false},        {"create outside", false},
    {"make folder", false},           {"write existing file", false},
    {"write preferences", false},
    {"write /dev/null", true},        {"change state file mode", false},
    {"change file owner", false},     {"change file times", false},
    {"truncate state file", false},   {"spawn /bin/true", false},
    {"fork", false},                  {"signal parent", false},
    {"signal self", true},            {"start thread", true},
    {"read held state file", true},   {"write held outside file", true},
    {"write held pipe", true},
};

class SandboxEnter : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = [](int) { parent_signalled = parent_signalled + 1; };
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, &old_usr1_);
    signal(SIGUSR2, SIG_IGN);
    parent_signalled = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &old_usr1_, nullptr); }

  struct sigaction old_usr1_ {};
};

TEST_F(SandboxEnter, AConfinedChildKeepsEveryPromise) {
  Scratch s;
  std::error_code ec;
  for (const char* stale : {"/tmp/ka-sandbox-probe-free", "/tmp/ka-sandbox-probe-confined"}) fs::remove(stale, ec);
  Listener listener(s.outside() / "peer.sock");
  int held_state = open((s.state() / "account.json").c_str(), O_RDONLY | O_CLOEXEC);
  int held_outside = open((s.outside() / "held.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(held_state, 0);
  ASSERT_GE(held_outside, 0);

  // Unconfined, every probe succeeds: the refusals below are the sandbox's.
  Outcome free_run = in_child([&](int fd) { probe_all(fd, s, "-free", held_state, held_outside); });
  ASSERT_EQ(free_run.done.size(), kConfined.size());
  for (const auto& [name, done] : free_run.done) EXPECT_TRUE(done) << "unconfined: " << name;
  EXPECT_EQ(parent_signalled, 1);

  Outcome confined = in_child([&](int fd) {
    auto entered = sandbox::enter(sandbox::media_profile(s.state_through_link()));
    report(fd, "entered", entered.ok());
    if (!entered.ok()) {
      (void)!write(fd, entered.error().text.data(), entered.error().text.size());
      return;
    }
    probe_all(fd, s, "-confined", held_state, held_outside);
    // Last, since success would replace this child: starting a program
    // without a new process.
    const char* argv[] = {"/bin/true", nullptr};
    execve("/bin/true", const_cast<char**>(argv), environ);
    report(fd, "exec failed", true);
  });
  ASSERT_TRUE(confined.done["entered"]);
  EXPECT_TRUE(confined.done["exec failed"]);
  confined.done.erase("entered");
  confined.done.erase("exec failed");
  for (const auto& [name, want] : kConfined) EXPECT_EQ(confined.done[name], want) << "confined: " << name;
  EXPECT_EQ(parent_signalled, 1) << "the confined child's signal arrived";
  EXPECT_TRUE(WIFEXITED(confined.status) && WEXITSTATUS(confined.status) == 0);

  EXPECT_FALSE(fs::exists("/tmp/ka-sandbox-probe-confined"));
  EXPECT_FALSE(fs::exists(s.outside() / "new-confined"));
  EXPECT_FALSE(fs::exists(s.state() / "new-confined"));
  fs::remove("/tmp/ka-sandbox-probe-free", ec);
  close(held_state);
  close(held_outside);
}

// A state folder made only after the child has entered is still closed to
// it, while a file made beside it then stays readable.
TEST_F(SandboxEnter, AStateFolderMadeLaterIsStillUnreadable) {
  Scratch s;
  fs::path later = s.support() / "Later";
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  char c = 0;
  Outcome o = in_child(
      [&](int fd) {
        auto entered = sandbox::enter(sandbox::media_profile(later));
        report(fd, "entered", entered.ok());
        (void)!write(ready[1], "r", 1);
        (void)!read(go[0], &c, 1);
        report(fd, "read later state file", can_read(later / "account.json"));
        report(fd, "read neighbour folder", can_read(s.support() / "Other" / "notes.txt"));
      },
      [&] {
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        fs::create_directories(later);
        Scratch::write(later / "account.json", "made later");
        ASSERT_EQ(write(go[1], "g", 1), 1);
      });
  for (int p : {ready[0], ready[1], go[0], go[1]}) close(p);
  EXPECT_TRUE(o.done["entered"]);
  EXPECT_FALSE(o.done["read later state file"]);
  EXPECT_TRUE(o.done["read neighbour folder"]);
  EXPECT_TRUE(can_read(later / "account.json"));
}

// ---------------------------------------------------------------------------
// Human-interface devices. Machines like CI's have none, and a probe that
// finds nothing to open proves nothing; so the test gives itself stand-ins:
// in a mount namespace of its own, a private /dev whose input nodes are the
// null device (1, 3), which opens for anyone.

const char* const kInputNodes[] = {"/dev/input/event0", "/dev/hidraw0", "/dev/uinput", "/dev/usb/hiddev0"};

bool make_node(const char* path, unsigned minor) {
  return mknod(path, S_IFCHR | 0666, makedev(1, minor)) == 0 && chmod(path, 0666) == 0;
}

// In a forked child: a mount namespace of its own, and in it a private /dev
// with the null, zero and random devices and the stand-in input nodes. The
// real /dev is not touched.
bool private_dev() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("ka-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
    return false;
  for (const char* folder : {"/dev/input", "/dev/usb", "/dev/shm"})
    if (mkdir(folder, 0755) != 0) return false;
  bool ok = make_node("/dev/null", 3) && make_node("/dev/zero", 5) && make_node("/dev/random", 8) &&
            make_node("/dev/urandom", 9);
  for (const char* node : kInputNodes) ok = ok && make_node(node, 3);
  return ok;
}

bool can_open(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Each stand-in opens before confinement and not after, for root (the
// mount namespace made directly) and for an ordinary user (made inside a
// user namespace); a node that appears after confinement (a keyboard
// plugged in) does not open either, while it does for others.
TEST(SandboxDevices, NoInputDeviceOpensOnceConfined) {
  if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  for (bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "as root" : "as nobody");
    Outcome o = in_child([&](int fd) {
      report(fd, "private dev", private_dev());
      int entered[2], go[2];
      if (pipe(entered) != 0 || pipe(go) != 0) return;
      pid_t role = fork();
      if (role == 0) {
        char c = 0;
        // An ordinary user's process, as one started by that user would be
        // (dropping root leaves it undumpable, its /proc files root's).
        if (!as_root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
                         prctl(PR_SET_DUMPABLE, 1) != 0))
          _exit(1);
        for (const char* node : kInputNodes) report(fd, std::string("open ") + node + " before", can_open(node));
        auto confined = sandbox::enter(sandbox::media_profile("/nonexistent-ka"));
        report(fd, "entered", confined.ok());
        if (!confined.ok()) report(fd, "error: " + confined.error().text, false);
        for (const char* node : kInputNodes) report(fd, std::string("open ") + node + " confined", can_open(node));
        struct stat st {};
        report(fd, "see the input folder's nodes confined", stat("/dev/input/event0", &st) == 0);
        report(fd, "write /dev/null confined", can_write("/dev/null"));
        (void)!write(entered[1], "e", 1);
        (void)!read(go[0], &c, 1);
        report(fd, "open a node made later confined", can_open("/dev/hidraw1"));
        _exit(0);
      }
      char c = 0;
      (void)!read(entered[0], &c, 1);
      report(fd, "make a node later", make_node("/dev/hidraw1", 3));
      report(fd, "open the node made later unconfined", can_open("/dev/hidraw1"));
      (void)!write(go[1], "g", 1);
      int status = 0;
      waitpid(role, &status, 0);
      report(fd, "role ended well", WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    ASSERT_TRUE(o.done["private dev"]);
    auto error = std::find_if(o.done.begin(), o.done.end(),
                              [](const auto& line) { return line.first.starts_with("error: "); });
    ASSERT_TRUE(o.done["entered"]) << (error == o.done.end() ? "" : error->first);
    for (const char* node : kInputNodes) {
      EXPECT_TRUE(o.done[std::string("open ") + node + " before"]) << node;
      EXPECT_FALSE(o.done[std::string("open ") + node + " confined"]) << node;
    }
    EXPECT_FALSE(o.done["see the input folder's nodes confined"]);
    EXPECT_TRUE(o.done["write /dev/null confined"]);
    EXPECT_TRUE(o.done["make a node later"]);
    EXPECT_TRUE(o.done["open the node made later unconfined"]);
    EXPECT_FALSE(o.done["open a node made later confined"]);
    EXPECT_TRUE(o.done["role ended well"]);
  }
}

// ---------------------------------------------------------------------------
// System services: the session and system buses, each a private
// dbus-daemon, one on a socket path and one on an abstract name.

// Connects to the bus named by `variable` as a D-Bus client would, and
// authenticates as this user: true when the bus said OK.
bool bus_answers(const char* variable) {
  const char* value = getenv(variable);
  if (!value) return false;
  std::string address = value;
  address = address.substr(0, address.find(','));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  for (auto [kind, abstract] : {std::pair{"unix:path=", false}, std::pair{"unix:abstract=", true}}) {
    if (address.rfind(kind, 0) != 0) continue;
    std::string name = address.substr(std::strlen(kind));
    if (name.size() + 2 > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  if (len == 0) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string hello(1, '\0');
  hello += "AUTH EXTERNAL ";
  for (char digit : std::to_string(getuid())) hello += "3" + std::string(1, digit);
  hello += "\r\n";
  std::string answer;
  char c;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()))
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  return answer.rfind("OK ", 0) == 0;
}

TEST(SandboxServices, NeitherBusAnswersAConfinedRole) {
  char pattern[] = "/tmp/ka-sandbox-bus-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  {
    auto session = testing::DbusDaemon::start("session", "unix:path=" + (dir / "session").string());
    auto system = testing::DbusDaemon::start("system", "unix:abstract=ka-sandbox-bus-" + std::to_string(getpid()));
    ASSERT_TRUE(session && system) << "dbus-daemon did not start";
    ASSERT_NE(system->address().find("unix:abstract="), std::string::npos);
    setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system->address().c_str(), 1);
    for (bool confine : {false, true}) {
      SCOPED_TRACE(confine ? "confined" : "unconfined");
      Outcome o = in_child([&](int fd) {
        if (confine) report(fd, "entered", sandbox::enter(sandbox::media_profile("/nonexistent-ka")).ok());
        report(fd, "session bus", bus_answers("DBUS_SESSION_BUS_ADDRESS"));
        report(fd, "system bus", bus_answers("DBUS_SYSTEM_BUS_ADDRESS"));
      });
      if (confine) {
        ASSERT_TRUE(o.done["entered"]);
      }
      EXPECT_EQ(o.done["session bus"], !confine);
      EXPECT_EQ(o.done["system bus"], !confine);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The display. Its Unix-domain sockets are refused with every other, but a
// display reached over TCP (forwarded, remote, a display name with a host)
// asks a client only for the cookie in the authority file: so the authority
// file and the runtime folder are unreadable to a confined role, whether
// its environment names them or the starter's list (KA_DISPLAY_FILES) does.

// Brings the calling process into a network namespace of its own with
// loopback up (inside a user namespace when it is not root); false when the
// system refuses.
bool own_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), ioctl(s, SIOCSIFFLAGS, &lo) == 0);
  if (s >= 0) close(s);
  return up;
}

// The display's files in a scratch tree: the authority file where
// XAUTHORITY names it, a copy where X clients look without it, and a
// runtime folder holding a socket's stand-in.
struct DisplayFiles {
  fs::path authority, home, home_authority, runtime;
  std::string display;  // "127.0.0.1:N"
};

void probe_display(int fd, const DisplayFiles& f) {
  report(fd, "read authority file", can_read(f.authority));
  report(fd, "read home authority file", can_read(f.home_authority));
  report(fd, "list runtime folder", can_list(f.runtime));
  report(fd, "read runtime file", can_read(f.runtime / "bus"));
  // As a client that knows where the cookie is would.
  setenv("XAUTHORITY", f.authority.c_str(), 1);
  Display* d = XOpenDisplay(f.display.c_str());
  report(fd, "open display over tcp", d != nullptr);
  if (d) XCloseDisplay(d);
}

TEST(SandboxDisplay, NeitherTheCookieNorADisplayOverTcpIsReached) {
  Scratch s;
  Outcome world = in_child([&](int fd) {
    bool network = own_network();
    report(fd, "network", network);
    if (!network) return;
    DisplayFiles f{s.outside() / "xauthority", s.support().parent_path().parent_path(), {}, s.outside() / "run", {}};
    f.home_authority = f.home / ".Xauthority";
    fs::create_directories(f.runtime);
    Scratch::write(f.runtime / "bus", "socket");
    std::string cookie;
    std::random_device random;
    for (int i = 0; i < 16; ++i) cookie += "0123456789abcdef"[random() % 16], cookie += "0123456789abcdef"[random() % 16];
    auto add_cookie = [&](const fs::path& file, const std::string& display) {
      return std::system(("xauth -q -f '" + file.string() + "' add '" + display + "' . " + cookie).c_str()) == 0;
    };
    // The server reads its cookies as it starts; each client looks one up by
    // its display's number.
    report(fd, "cookie made", add_cookie(f.authority, ":0"));
    auto x = testing::Xvfb::start(320, 240, {"-listen", "tcp", "-auth", f.authority.string()});
    report(fd, "display started", x != nullptr);
    if (!x) return;
    f.display = "127.0.0.1" + x->display();
    report(fd, "cookie named", add_cookie(f.authority, x->display()) && add_cookie(f.home_authority, x->display()));

    struct Case {
      const char* name;
      bool confine;
      bool environment_names_them;  // else only the starter's list does
    } cases[] = {{"free", false, true}, {"confined", true, true}, {"confined, files listed", true, false}};
    for (const Case& c : cases) {
      Outcome o = in_child([&](int out) {
        setenv("HOME", f.home.c_str(), 1);
        if (c.environment_names_them) {
          setenv("XAUTHORITY", f.authority.c_str(), 1);
          setenv("XDG_RUNTIME_DIR", f.runtime.c_str(), 1);
          unsetenv("KA_DISPLAY_FILES");
        } else {
          unsetenv("XAUTHORITY");
          unsetenv("XDG_RUNTIME_DIR");
          setenv("KA_DISPLAY_FILES", (f.authority.string() + "\n" + f.runtime.string()).c_str(), 1);
        }
        if (c.confine) {
          auto entered = sandbox::enter(sandbox::media_profile(s.state()));
          report(out, "entered", entered.ok());
          if (!entered.ok()) return;
        }
        probe_display(out, f);
      });
      for (const auto& [name, done] : o.done) report(fd, std::string(c.name) + ": " + name, done);
    }
  });
  if (!world.done["network"]) GTEST_SKIP() << "no network namespace of its own for the display";
  ASSERT_TRUE(world.done["cookie made"]);
  ASSERT_TRUE(world.done["display started"]);
  ASSERT_TRUE(world.done["cookie named"]);
  for (const char* name : {"read authority file", "read home authority file", "list runtime folder",
                           "read runtime file", "open display over tcp"}) {
    EXPECT_TRUE(world.done[std::string("free: ") + name]) << name;
    for (const char* confined : {"confined: ", "confined, files listed: "}) {
      ASSERT_TRUE(world.done[std::string(confined) + "entered"]) << confined;
      EXPECT_FALSE(world.done[confined + std::string(name)]) << confined << name;
    }
  }
}

TEST(SandboxEnterErrors, RefusesANulAndWhatItCannotKeep) {
  auto nul = sandbox::enter(std::string_view("(version 1)\0", 12));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text, "profile has a nul");

  struct Case {
    const char* profile;
    const char* error_start;
  } cases[] = {
      {"(version 1)\n(deny default)\n", "sandbox: unsupported rule (deny default)"},
      {"(version 1)\n(allow default)\n(deny signal)\n", "sandbox: (deny signal) without"},
      {"(version 1)\n(allow default)\n(deny network-inbound)\n", "sandbox: unsupported rule (deny network-inbound)"},
      {"(version 1)\n(allow default)\n(deny file-read* (regex #\"^/x\"))\n", "sandbox: unsupported filter"},
      {"(version 1)\n(allow default\n", "sandbox: profile: unbalanced ("},
      {"(version 1)\n(allow default)\n(deny file-read* (subpath \"/a\\n\"))\n", "sandbox: profile: unknown escape"},
      {"(version 1)\n", "sandbox: a profile without (allow default)"},
      // Kept only through the rules that refuse their way here: D-Bus's
      // sockets, and writing files.
      {"(version 1)\n(allow default)\n(deny mach-lookup)\n", "sandbox: (deny mach-lookup) without"},
      {"(version 1)\n(allow default)\n(deny network-outbound (remote unix-socket))\n(deny user-preference-write)\n",
       "sandbox: (deny user-preference-write) without"},
      {"(version 1)\n(allow default)\n(allow mach-lookup (global-name \"a\"))\n",
       "sandbox: unsupported rule (allow mach-lookup"},
      {"(version 1)\n(allow default)\n(deny iokit-open (iokit-user-client-class \"IOUSBDevice\"))\n",
       "sandbox: unsupported rule (deny iokit-open"},
      {"(version 1)\n(allow default)\n(deny file-read*)\n"
       "(deny iokit-open (iokit-user-client-class \"IOHIDLibUserClient\"))\n",
       "sandbox: (deny iokit-open) beside a read rule that denies by default"},
      {"(version 1)\n(allow default)\n(deny network-outbound)\n", "sandbox: unsupported rule (deny network-outbound)"},
      {"(version 1)\n(allow default)\n(deny file-read*)\n(deny network-outbound (remote unix-socket))\n"
       "(deny mach-lookup)\n",
       "sandbox: (deny mach-lookup) beside a read rule that denies by default"},
  };
  for (const auto& c : cases) {
    auto r = sandbox::enter(c.profile);
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << r.error().text;
  }
}

// On a kernel without Landlock the process must not carry on half confined.
TEST(SandboxEnterErrors, FailsWhenTheKernelHasNoLandlock) {
  Outcome o = in_child([](int fd) {
    // Make this child's kernel answer every Landlock call with ENOSYS.
    if (!testing::refuse_system_call(SYS_landlock_create_ruleset, ENOSYS)) return;
    auto r = sandbox::enter(sandbox::media_profile("/nonexistent-ka"));
    report(fd, "refused", !r.ok() && r.error().text == "sandbox: landlock: Function not implemented");
    report(fd, "still free", can_fork());
  });
  EXPECT_TRUE(o.done["refused"]);
  EXPECT_TRUE(o.done["still free"]);
}

// Where the kernel refuses an ordinary user a user namespace (some
// distributions do), the private mount namespace cannot be made: entering
// fails and says so.
TEST(SandboxEnterErrors, SaysSoWhenTheKernelRefusesAUserNamespace) {
  Scratch s;
  Outcome o = in_child([&](int fd) {
    // This child's kernel refuses every namespace, as it does an ordinary
    // user's where user namespaces are restricted.
    if (!testing::refuse_system_call(SYS_unshare, EPERM)) return;
    auto r = sandbox::enter(sandbox::media_profile(s.state()));
    report(fd, r.ok() ? "entered" : "error: " + r.error().text, false);
    report(fd, "still free", can_fork());
  });
  EXPECT_TRUE(o.done.contains(
      "error: sandbox: unprivileged user namespaces are refused or restricted here, and the private mount namespace "
      "needs one (unshare: Operation not permitted)"))
      << (o.done.empty() ? "nothing reported" : o.done.begin()->first);
  EXPECT_TRUE(o.done["still free"]);
}

TEST(SandboxEnterErrors, RefusesWhileOtherThreadsRun) {
  Outcome o = in_child([](int fd) {
    std::atomic<bool> stop{false};
    std::thread t([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto r = sandbox::enter(sandbox::media_profile("/nonexistent-ka"));
    report(fd, "refused", !r.ok() && r.error().text == "sandbox: other threads are running");
    stop = true;
    t.join();
    report(fd, "still free", can_fork());
  });
  EXPECT_TRUE(o.done["refused"]);
  EXPECT_TRUE(o.done["still free"]);
}

}  // namespace
}  // namespace kivo_assist
