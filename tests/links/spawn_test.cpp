// Starting child roles: the descriptors a child finds, start failures, and
// killing and reaping. The children are this test program itself, started
// with a test-only role word that its own main answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "links/spawn.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using namespace kivo_assist;

// Test-only role "probe-fds <report>": writes what it found on 3, 4, 5 as
// it started ("<fd> <open> <cloexec> <inode>") and every descriptor of 32
// or above ("high <fd>").
int probe_fds(const char* report_path) {
  std::ostringstream report;
  for (int fd = 3; fd <= 5; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    struct stat st {};
    bool open = flags >= 0 && fstat(fd, &st) == 0;
    report << fd << ' ' << open << ' ' << (open && (flags & FD_CLOEXEC) != 0) << ' '
           << (open ? st.st_ino : 0) << '\n';
  }
  for (int fd : kivo_assist::testing::open_descriptors()) {
    if (fd >= 32) report << "high " << fd << '\n';
  }
  std::ofstream(report_path) << report.str();
  return 0;
}

// Test-only role "probe-all <report>": writes every descriptor above the
// standard streams that it holds as it starts, each followed by a blank.
int probe_all(const char* report_path) {
  std::ostringstream report;
  for (int fd : kivo_assist::testing::open_descriptors())
    if (fd > 2) report << fd << ' ';
  std::ofstream(report_path) << report.str();
  return 0;
}

// Test-only role "probe-hold": waits until descriptor 3 ends.
int probe_hold() {
  char c;
  while (read(3, &c, 1) > 0) {
  }
  return 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ino_t inode_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return st.st_ino;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Puts the child's end of a fresh socket pair on descriptor `at` (which must
// be free), close-on-exec as every descriptor of the program is.
struct Placed {
  spawn::Fd kept;
  spawn::Fd given;
  ino_t inode = 0;
};
Placed place_socket_at(int at) {
  Placed p;
  auto pair = spawn::pair();
  EXPECT_TRUE(pair.ok());
  p.kept = spawn::Fd(fcntl(pair->first.get(), F_DUPFD_CLOEXEC, 100));
  int high = fcntl(pair->second.get(), F_DUPFD_CLOEXEC, 100);
  pair->first.reset();
  pair->second.reset();
  EXPECT_FALSE(is_open(at)) << "descriptor " << at << " is taken";
  EXPECT_EQ(dup3(high, at, O_CLOEXEC), at);
  close(high);
  p.given = spawn::Fd(at);
  p.inode = inode_of(at);
  return p;
}

bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

struct Layout {
  const char* name;
  std::vector<int> sources;  // handed to the child, in this order
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class DescriptorPlacement : public ::testing::TestWithParam<Layout> {};

TEST_P(DescriptorPlacement, ChildFindsThemOnThreeFourFiveInOrderAndNothingParkedHigh) {
  const Layout& layout = GetParam();
  std::vector<Placed> placed;
  for (int at : layout.sources) placed.push_back(place_socket_at(at));
  ASSERT_FALSE(HasFailure());

  std::string report_path = ::testing::TempDir() + "ka-spawn-report-" + layout.name;
  std::vector<std::string> extra{report_path};
  auto child = spawn::spawn_role("probe-fds", layout.sources, extra);
  ASSERT_TRUE(child.ok()) << child.error().text;
  auto status = child->wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // The caller's descriptors are still its own.
  for (int fd : layout.sources) EXPECT_TRUE(is_open(fd));

  std::ostringstream expected;
  for (std::size_t i = 0; i < 3; ++i) {
    expected << 3 + i << " 1 0 " << placed[i].inode << '\n';
  }
  EXPECT_EQ(read_file(report_path), expected.str());
  unlink(report_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Spawn, DescriptorPlacement,
                         ::testing::Values(Layout{"above", {7, 8, 9}}, Layout{"swapped", {4, 3, 5}},
                                           Layout{"rotated", {5, 3, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a child holds besides its standard streams when the caller has
// descriptors open that are not close-on-exec: a library's (low), one among
// the numbers where the child parks its copies, and one far above.
std::string held_by_child_beside_strays() {
  std::vector<Placed> placed;
  for (int at : {7, 8, 9}) placed.push_back(place_socket_at(at));
  spawn::Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<spawn::Fd> strays;
  for (int at : {12, 33, 1000}) strays.emplace_back(fcntl(null.get(), F_DUPFD, at));
  for (const auto& s : strays) EXPECT_EQ(fcntl(s.get(), F_GETFD), 0) << s.get();
  std::string report_path = ::testing::TempDir() + "ka-spawn-held-" + std::to_string(getpid());
  std::vector<std::string> extra{report_path};
  const int given[] = {7, 8, 9};
  auto child = spawn::spawn_role("probe-all", given, extra);
  if (!child.ok()) return child.error().text;
  child->wait();
  std::string held = read_file(report_path);
  unlink(report_path.c_str());
  return held;
}

TEST(Spawn, TheChildHoldsOnlyItsStandardStreamsAndThePlacedDescriptors) {
  EXPECT_EQ(held_by_child_beside_strays(), "3 4 5 ");
}

// The same on a kernel without close_range (before Linux 5.9), played by
// a forked copy of this test whose kernel refuses the call.
TEST(Spawn, WithoutCloseRangeTheChildStillHoldsOnlyWhatWasPlaced) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string held = kivo_assist::testing::refuse_system_call(SYS_close_range, ENOSYS)
                           ? held_by_child_beside_strays()
                           : "the filter could not be set";
    (void)!write(out[1], held.data(), held.size());
    _exit(0);
  }
  close(out[1]);
  std::string held;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) held.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(held, "3 4 5 ");
}

TEST(Spawn, FailedStartReportsTheRoleAndTheSystemTextAndLeavesNoChild) {
  auto open_pair = spawn::pair();
  ASSERT_TRUE(open_pair.ok());
  int closed = fcntl(open_pair->second.get(), F_DUPFD_CLOEXEC, 200);
  close(closed);
  struct Case {
    std::vector<int> fds;
    std::string error;
  } cases[] = {
      {{open_pair->second.get(), closed}, "spawn probe-fds: Bad file descriptor"},
      {std::vector<int>(9, open_pair->second.get()), "spawn probe-fds: too many descriptors"},
  };
  for (const auto& c : cases) {
    auto child = spawn::spawn_role("probe-fds", c.fds);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text, c.error);
    EXPECT_TRUE(no_child_left());
    EXPECT_TRUE(is_open(open_pair->second.get()));
  }
}

TEST(Spawn, DroppingTheHandleKillsAndReapsARunningChild) {
  auto link = spawn::pair();
  ASSERT_TRUE(link.ok());
  int given[] = {link->second.get()};
  auto child = spawn::spawn_role("probe-hold", given);
  ASSERT_TRUE(child.ok()) << child.error().text;
  link->second.reset();
  pid_t pid = child->pid();
  ASSERT_FALSE(child->try_wait()) << "the child should still be waiting";
  { spawn::Child dropped = std::move(*child); }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the killed child is left as a zombie";
  EXPECT_TRUE(no_child_left());
  char c;
  EXPECT_EQ(read(link->first.get(), &c, 1), 0);
}

TEST(Spawn, DroppingTheHandleOfAnExitedChildOnlyReapsIt) {
  auto child = spawn::spawn_role("probe-exit", {});
  ASSERT_TRUE(child.ok()) << child.error().text;
  pid_t pid = child->pid();
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 7);
  { spawn::Child dropped = std::move(*child); }
  EXPECT_TRUE(no_child_left());
}

// The child's environment as it started, read while it waits on its link.
std::vector<std::string> environment_of_child(const spawn::Environment* environment) {
  auto link = spawn::pair();
  EXPECT_TRUE(link.ok());
  int given[] = {link->second.get()};
  auto child = environment ? spawn::spawn_role("probe-hold", given, {}, *environment)
                           : spawn::spawn_role("probe-hold", given);
  EXPECT_TRUE(child.ok()) << child.error().text;
  if (!child.ok()) return {};
  auto found = kivo_assist::testing::environment_of(child->pid());
  link->first.reset();
  link->second.reset();
  child->wait();
  return found;
}

TEST(Spawn, TheChildGetsTheCallersEnvironmentLessWhatIsLeftOutOrOnlyWhatIsNamedAndWithWhatIsAdded) {
  setenv("KA_SPAWN_GONE", "secret", 1);
  setenv("KA_SPAWN_REPLACED", "old", 1);
  setenv("KA_SPAWN_KEPT", "kept=with=signs", 1);
  std::vector<std::string> callers;
  for (char** e = environ; *e; ++e) callers.emplace_back(*e);

  EXPECT_EQ(environment_of_child(nullptr), callers);

  constexpr std::string_view without[] = {"KA_SPAWN_GONE", "KA_SPAWN_NEVER_SET"};
  spawn::Environment trimmed{without, {"KA_SPAWN_REPLACED=new", "KA_SPAWN_ADDED=a\nb"}, std::nullopt};
  std::vector<std::string> expected;
  for (const auto& e : callers)
    if (!e.starts_with("KA_SPAWN_GONE=") && !e.starts_with("KA_SPAWN_REPLACED=")) expected.push_back(e);
  expected.push_back("KA_SPAWN_REPLACED=new");
  expected.push_back("KA_SPAWN_ADDED=a\nb");
  EXPECT_EQ(environment_of_child(&trimmed), expected);

  // Only the variables named, those set, in the caller's order.
  constexpr std::string_view only[] = {"KA_SPAWN_REPLACED", "KA_SPAWN_KEPT", "KA_SPAWN_NEVER_SET"};
  spawn::Environment chosen{{}, {"KA_SPAWN_ADDED=1"}, only};
  std::vector<std::string> named;
  for (const auto& e : callers)
    if (e.starts_with("KA_SPAWN_REPLACED=") || e.starts_with("KA_SPAWN_KEPT=")) named.push_back(e);
  named.push_back("KA_SPAWN_ADDED=1");
  EXPECT_EQ(environment_of_child(&chosen), named);
  for (const char* name : {"KA_SPAWN_GONE", "KA_SPAWN_REPLACED", "KA_SPAWN_KEPT"}) unsetenv(name);
}

TEST(Spawn, ClaimingDescriptorsNamesTheFirstMissingOneAndMarksTheOthersCloseOnExec) {
  // This process's 3 to 5 are free (main made sure); put sockets on 3 and 5.
  Placed three = place_socket_at(3);
  Placed five = place_socket_at(5);
  ASSERT_FALSE(HasFailure());
  fcntl(3, F_SETFD, 0);
  auto claimed = spawn::claim_descriptors(3);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().text, "no descriptor 4: this role is only started by the helper");
  EXPECT_EQ(fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(spawn::claim_descriptors(1).ok());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string role = argv[1];
    if (role == "probe-fds" && argc >= 3) return probe_fds(argv[2]);
    if (role == "probe-all" && argc >= 3) return probe_all(argv[2]);
    if (role == "probe-hold") return probe_hold();
    if (role == "probe-exit") return 7;
  }
  kivo_assist::testing::free_child_descriptors();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
