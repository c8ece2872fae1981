#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "base/clock.hpp"

namespace kivo_assist {
namespace {

std::uint64_t read_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// now_ms must be the clock that keeps counting through suspend; wall_ms the
// calendar clock.
TEST(Clock, ReadsTheRightSystemClock) {
  struct Case {
    const char* name;
    std::uint64_t (*read)();
    clockid_t system;
  } cases[] = {{"now_ms", clock::now_ms, CLOCK_BOOTTIME}, {"wall_ms", clock::wall_ms, CLOCK_REALTIME}};
  for (const auto& c : cases) {
    std::uint64_t before = read_ms(c.system);
    std::uint64_t value = c.read();
    std::uint64_t after = read_ms(c.system);
    EXPECT_LE(before, value) << c.name;
    EXPECT_LE(value, after) << c.name;
  }
}

// Where the machine has never slept, the boot-time and monotonic clocks read
// the same; a time namespace puts the boot-time clock a day ahead, as after
// a day of sleep, and now_ms must follow it.
TEST(Clock, NowCountsTheTimeTheMachineSlept) {
  constexpr std::uint64_t kSleptMs = 86'400'000;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    auto say = [&](const std::string& text) {
      (void)!write(report[1], text.data(), text.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWTIME) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWTIME) != 0)
      say(std::string("no time namespace: ") + std::strerror(errno));
    int offsets = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    const std::string ahead = "boottime " + std::to_string(kSleptMs / 1000) + " 0\n";
    if (offsets < 0 || write(offsets, ahead.data(), ahead.size()) != static_cast<ssize_t>(ahead.size()))
      say(std::string("no time offsets: ") + std::strerror(errno));
    close(offsets);
    // The namespace holds the process's children, not the process itself.
    pid_t inside = fork();
    if (inside == 0) {
      std::uint64_t before = read_ms(CLOCK_BOOTTIME);
      std::uint64_t value = clock::now_ms();
      std::uint64_t after = read_ms(CLOCK_BOOTTIME);
      std::uint64_t monotonic = read_ms(CLOCK_MONOTONIC);
      std::string text = after < monotonic + kSleptMs - 1'000 ? "offset not applied"
                         : before <= value && value <= after
                             ? "ok"
                             : "now_ms " + std::to_string(value) + " outside " + std::to_string(before) + ".." +
                                   std::to_string(after) + " (monotonic " + std::to_string(monotonic) + ")";
      (void)!write(report[1], text.data(), text.size());
      _exit(0);
    }
    int status = 0;
    waitpid(inside, &status, 0);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (text.rfind("no time", 0) == 0) GTEST_SKIP() << text;
  EXPECT_EQ(text, "ok");
}

TEST(Clock, EpochMillisecondsTruncateAndStopAtZero) {
  struct Case {
    std::int64_t seconds, nanoseconds;
    std::uint64_t ms;
  } cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {1, 999'999'999, 1'999},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 999'999'999, 0},  // one nanosecond before the epoch
      {-86'400, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(clock::ms_since_epoch(c.seconds, c.nanoseconds), c.ms) << c.seconds;
}

TEST(Clock, ManualTimeMovesOnlyWhenToldAndEverywhere) {
  {
    clock::testing::Manual time(5'000, 1'700'000'000'000);
    EXPECT_EQ(clock::now_ms(), 5'000u);
    EXPECT_EQ(clock::wall_ms(), 1'700'000'000'000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock::now_ms(), 5'000u);

    time.advance(1'999);
    std::uint64_t seen_now = 0, seen_wall = 0;
    std::thread([&] {
      seen_now = clock::now_ms();
      seen_wall = clock::wall_ms();
    }).join();
    EXPECT_EQ(seen_now, 6'999u);
    EXPECT_EQ(seen_wall, 1'700'000'001'999u);

    time.set_now(10'000);
    time.set_wall(0);
    EXPECT_EQ(clock::now_ms(), 10'000u);
    EXPECT_EQ(clock::wall_ms(), 0u);
  }
  // Back on the system's clocks.
  EXPECT_GT(clock::wall_ms(), 1'600'000'000'000u);
  EXPECT_NEAR(static_cast<double>(clock::now_ms()), static_cast<double>(read_ms(CLOCK_BOOTTIME)), 1'000.0);
}

}  // namespace
}  // namespace kivo_assist
