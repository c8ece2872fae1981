/*
 * Checks that clock::now_ms follows the boot-time clock, which keeps counting through suspend, and
 * that clock::wall_ms follows the realtime clock. It also checks that clock::ms_since_epoch
 * truncates to whole milliseconds and clamps times before the epoch to 0. Finally, while a
 * clock::testing::Manual exists it replaces both clocks for every thread and moves them only when
 * told; once it is destroyed, the system clocks are read again.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "clock.hpp"

namespace kivo_assist {
namespace {

// Reads the clock id in milliseconds, dropping any leftover nanoseconds, the same way the code
// under test is expected to truncate.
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
    // The reading under test is bracketed between two reads of the system clock. It can only fall
    // between them if it uses the same clock and the same truncation.
    std::uint64_t before = read_ms(c.system);
    std::uint64_t value = c.read();
    std::uint64_t after = read_ms(c.system);
    EXPECT_LE(before, value) << c.name;
    EXPECT_LE(value, after) << c.name;
  }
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
    // Twenty real milliseconds pass, but the manual clock must not move at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock::now_ms(), 5'000u);

    // A single advance moves both clocks: now goes from 5'000 to 6'999, and wall goes up by the
    // same 1'999.
    time.advance(1'999);
    std::uint64_t seen_now = 0, seen_wall = 0;
    // A second thread must see the advanced values too, so the manual time is shared by the whole
    // process and is not per-thread.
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
  // After destruction, now_ms must again be within one second of the real boot-time clock.
  EXPECT_NEAR(static_cast<double>(clock::now_ms()), static_cast<double>(read_ms(CLOCK_BOOTTIME)), 1'000.0);
}

}  // namespace
}  // namespace kivo_assist
