// The "ui" role as the verifier sees it: a child started with spawn_role,
// its link on descriptor 3, the test playing the verifier on the other end.
//
// The child is this test program answering the role word "ui" with the
// real role (ui_appkit::run), on the appkit stand-in, with its clocks
// stopped. What a person at the Mac does comes in as lines on descriptor 4
// (the script), which the stand-in's run loop reads on the main thread in
// place of the system's events:
//   tick                 the run loop's timers fire once
//   advance <ms>         both clocks move forward
//   click <tag> [synthetic]   a pointer click on the control with that tag
//   escape               Escape on the front window
//   lock / unlock        the screen locks or unlocks
// Each line is answered with one line: "ok", "acted" or "refused".
// Started with "ask-screen", the program plays the permission's helper
// role instead and says which descriptors it holds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "appkit/appkit.hpp"
#include "base/clock.hpp"
#include "links/ipc.hpp"
#include "links/spawn.hpp"
#include "ui/ui_appkit.hpp"
#include "ui/ui_support.hpp"
#include "xvfb.hpp"

namespace {

using namespace kivo_assist;
namespace kt = kivo_assist::testing;

// ---------------------------------------------------------------------------
// The child.

std::string answer_line(const std::string& line, clock::testing::Manual& time) {
  auto& w = appkit::world();
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "tick") {
    w.fire_timers();
    return "ok";
  }
  if (word == "advance") {
    std::uint64_t ms = 0;
    in >> ms;
    time.advance(ms);
    return "ok";
  }
  if (word == "click") {
    std::int64_t tag = 0;
    std::string how;
    in >> tag >> how;
    auto* control = w.find_control(tag);
    if (!control) return "refused";
    return w.click(*control, {.synthetic = how == "synthetic"}) ? "acted" : "refused";
  }
  if (word == "escape") {
    auto panels = w.visible_panels();
    if (panels.empty()) return "refused";
    w.key_window_ = panels.back().get();
    return w.press_escape() ? "acted" : "refused";
  }
  if (word == "lock") {
    w.post_distributed("com.apple.screenIsLocked");
    return "ok";
  }
  if (word == "unlock") {
    w.post_distributed("com.apple.screenIsUnlocked");
    return "ok";
  }
  return "refused";
}

int scripted_ui() {
  std::signal(SIGPIPE, SIG_IGN);
  if (!spawn::claim_descriptors(2).ok()) return 2;
  clock::testing::Manual time(50'000, kivo_assist::testing::kWall);
  appkit::world().on_run = [&time] {
    std::string pending;
    char buf[256];
    for (;;) {
      ssize_t n = read(4, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::string reply = answer_line(line, time) + "\n";
        if (write(4, reply.data(), reply.size()) < 0) return;
      }
    }
  };
  auto ran = ui_appkit::run(3);
  return ran.ok() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The verifier's side.

class UiRole : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("ka-ui-role-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    auto link = spawn::pair();
    auto script = spawn::pair();
    ASSERT_TRUE(link.ok() && script.ok());
    int fds[] = {link->second.get(), script->second.get()};
    auto child = spawn::spawn_role("ui", fds);
    ASSERT_TRUE(child.ok()) << child.error().text;
    child_ = std::move(*child);
    link_ = std::move(link->first);
    script_ = std::move(script->first);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // One script line and its answer.
  std::string say(const std::string& line) {
    std::string out = line + "\n";
    if (write(script_.get(), out.data(), out.size()) < 0) return "";
    std::string reply;
    char c;
    while (read(script_.get(), &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

  std::optional<ipc::UiCommand> next(int timeout_ms = 2000) {
    pollfd p{link_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    auto frame = ipc::read_frame<ipc::UiCommand>(link_.get());
    if (!frame.ok() || !*frame) return std::nullopt;
    return **frame;
  }

  void send(const ipc::Snapshot& s) { ASSERT_TRUE(ipc::write_frame(link_.get(), s).ok()); }

  // Timer steps until a command comes (the snapshot crosses the child's
  // reader thread first).
  std::optional<ipc::UiCommand> tick_until_sent() {
    for (int i = 0; i < 200; ++i) {
      say("tick");
      if (auto c = next(10)) return c;
    }
    return std::nullopt;
  }

  // True when nothing else was sent: the lock report made now comes next.
  bool nothing_sent() {
    say("lock");
    auto c = next();
    say("unlock");
    auto d = next();
    return c && std::holds_alternative<ipc::cmd::ScreenLocked>(*c) && std::get<ipc::cmd::ScreenLocked>(*c).locked &&
           d && std::holds_alternative<ipc::cmd::ScreenLocked>(*d);
  }

  spawn::Child child_;
  spawn::Fd link_;
  spawn::Fd script_;

 private:
  std::filesystem::path home_;
};

template <class T>
std::optional<T> as(const std::optional<ipc::UiCommand>& c) {
  if (!c || !std::holds_alternative<T>(*c)) return std::nullopt;
  return std::get<T>(*c);
}

TEST_F(UiRole, ReportsTheScreenThenTheBannerAndTheAskAndCountsOnlyLocalArmedClicks) {
  auto first = as<ipc::cmd::ScreenLocked>(next());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->locked);

  send(kt::with_own_session(kt::armed_snapshot()));
  EXPECT_TRUE(as<ipc::cmd::BannerShown>(tick_until_sent()));
  say("tick");
  say("tick");
  EXPECT_TRUE(nothing_sent());

  auto ask = kt::with_ask(kt::armed_snapshot(), ipc::AskStage::Ask);
  send(ask);
  auto shown = as<ipc::cmd::AskShown>(tick_until_sent());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->connection_id, ask.attended.ask->connection_id);
  say("tick");
  EXPECT_TRUE(nothing_sent());

  std::string allow = std::to_string(ui_appkit::button_tag(ui_appkit::kAskSlot, 1));
  say("advance 1999");
  say("tick");
  EXPECT_EQ(say("click " + allow), "refused");
  EXPECT_TRUE(nothing_sent());
  say("advance 1");
  say("tick");
  EXPECT_EQ(say("click " + allow + " synthetic"), "acted");
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(say("click " + allow), "acted");
  auto answer = as<ipc::cmd::AskAnswer>(next());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, ipc::AskAnswer::Allow);
  EXPECT_TRUE(answer->pointer);
  EXPECT_EQ(answer->connection_id, ask.attended.ask->connection_id);

  // A new ask; Escape denies it.
  ask.attended.ask->connection_id = "0000000000000000000000000000beef";
  send(ask);
  ASSERT_TRUE(as<ipc::cmd::AskShown>(tick_until_sent()));
  EXPECT_EQ(say("escape"), "acted");
  auto deny = as<ipc::cmd::AskAnswer>(next());
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->answer, ipc::AskAnswer::Deny);
  EXPECT_FALSE(deny->pointer);
  EXPECT_EQ(deny->connection_id, "0000000000000000000000000000beef");

  // The verifier goes: the role ends with status 0.
  link_.reset();
  auto status = child_.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The helper's own executable, which nobody scripts: it shows what it is
// sent on a private display nobody looks at, and reports as it should.
TEST(UiRoleEntry, TheHelpersOwnInterfaceReportsAndEndsWithItsLink) {
  auto x = kt::Xvfb::start(1280, 800);
  ASSERT_TRUE(x) << "Xvfb did not start";
  auto link = spawn::pair();
  ASSERT_TRUE(link.ok());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(link->second.get(), 3);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no session bus is reached
    const char* argv[] = {KA_EXE, "ui", nullptr};
    execv(KA_EXE, const_cast<char**>(argv));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  link->second.reset();
  int fd = link->first.get();
  auto read_next = [fd]() -> std::optional<ipc::UiCommand> {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return std::nullopt;
    auto frame = ipc::read_frame<ipc::UiCommand>(fd);
    if (!frame.ok() || !*frame) return std::nullopt;
    return **frame;
  };
  // The lock state first, whatever the login session says.
  ASSERT_TRUE(as<ipc::cmd::ScreenLocked>(read_next()));
  ASSERT_TRUE(ipc::write_frame(fd, kt::with_attended_session(kt::armed_snapshot())).ok());
  EXPECT_TRUE(as<ipc::cmd::BannerShown>(read_next()));
  link->first.reset();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(UiRoleEntry, RefusesToRunOffTheMainThread) {
  auto pair = spawn::pair();
  ASSERT_TRUE(pair.ok());
  int fd = pair->second.release();
  Result<void> result = ok();
  std::thread([&] { result = ui_appkit::run(fd); }).join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "the UI runs on the main thread");
  EXPECT_LT(fcntl(fd, F_GETFD), 0);  // closed
}

// A permission's fix runs its helper role holding only its standard
// streams: not a descriptor some library opened without close-on-exec
// (here a region of memory, and the copy of standard error that capturing
// it keeps).
TEST(UiRoleEntry, APermissionsHelperHoldsOnlyItsStandardStreams) {
  const int leaked = memfd_create("ka-leaked", 0);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  ::testing::internal::CaptureStderr();
  ui_appkit::fix_permission(ipc::Permission::ScreenRecording);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ask-screen holds 0 1 2\n"
            "[assist] settings: nothing to grant on X11: every program on the display may see the screen\n");
  close(leaked);
}

// The helper role as this program plays it: says on standard error which
// descriptors it holds.
int list_descriptors(std::string_view role) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  std::vector<int> held;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (int fd = std::atoi(e->d_name); fd != dirfd(dir)) held.push_back(fd);
  }
  closedir(dir);
  std::sort(held.begin(), held.end());
  std::string line(role);
  line += " holds";
  for (int fd : held) line += " " + std::to_string(fd);
  std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ui") return scripted_ui();
  if (argc >= 2 && std::string_view(argv[1]) == "ask-screen") return list_descriptors(argv[1]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
