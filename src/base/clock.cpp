#include "base/clock.hpp"

#include <atomic>
#include <cassert>
#include <ctime>

namespace kivo_assist::clock {
namespace {

std::atomic<bool> manual{false};
std::atomic<std::uint64_t> manual_now{0};
std::atomic<std::uint64_t> manual_wall{0};

}  // namespace

std::uint64_t ms_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::uint64_t now_ms() {
  if (manual.load(std::memory_order_acquire)) return manual_now.load(std::memory_order_acquire);
  // The boot-time clock keeps counting through suspend, as the monotonic
  // clock of the target system does; CLOCK_MONOTONIC here would stop.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t wall_ms() {
  if (manual.load(std::memory_order_acquire)) return manual_wall.load(std::memory_order_acquire);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ms_since_epoch(ts.tv_sec, ts.tv_nsec);
}

std::uint64_t wall_us() {
  if (manual.load(std::memory_order_acquire)) return manual_wall.load(std::memory_order_acquire) * 1000;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

namespace testing {

Manual::Manual(std::uint64_t now_ms, std::uint64_t wall_ms) {
  manual_now.store(now_ms, std::memory_order_release);
  manual_wall.store(wall_ms, std::memory_order_release);
  [[maybe_unused]] bool was = manual.exchange(true, std::memory_order_acq_rel);
  assert(!was && "only one clock::testing::Manual at a time");
}

Manual::~Manual() { manual.store(false, std::memory_order_release); }

void Manual::advance(std::uint64_t ms) {
  manual_now.fetch_add(ms, std::memory_order_acq_rel);
  manual_wall.fetch_add(ms, std::memory_order_acq_rel);
}

void Manual::set_now(std::uint64_t now_ms) { manual_now.store(now_ms, std::memory_order_release); }
void Manual::set_wall(std::uint64_t wall_ms) { manual_wall.store(wall_ms, std::memory_order_release); }

}  // namespace testing
}  // namespace kivo_assist::clock
