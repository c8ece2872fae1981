// clock: the two time bases of the system.
//
// now_ms is monotonic milliseconds from an arbitrary origin that keeps
// counting while the machine sleeps; read it for every timer, deadline and
// duration, and only compare or subtract its values. wall_ms is milliseconds
// since the Unix epoch (0 for a clock set before 1970); read it for every
// time that is sent, stored or shown.
//
// Tests move time instead of waiting. clock::testing::Manual stops both
// clocks at the values it is given, for the whole process, until it goes out
// of scope:
//
//   clock::testing::Manual time(/*now_ms=*/5'000, /*wall_ms=*/1'700'000'000'000);
//   core.on_ring(...);            // reads now_ms() == 5'000
//   time.advance(1'999);          // both clocks move forward by 1,999 ms
//   core.tick();                  // reads now_ms() == 6'999
//   time.set_now(10'000);         // or jump the monotonic clock alone
//
// Only one Manual may exist at a time.
//
// Thread rules: every function is safe from any thread; a Manual's changes
// are seen by every thread at once.
#pragma once

#include <cstdint>

namespace kivo_assist::clock {

std::uint64_t now_ms();
std::uint64_t wall_ms();
// The wall clock in microseconds: seconds * 1,000,000 + nanoseconds / 1000
// (under a Manual, its wall time * 1000); 0 before the epoch.
std::uint64_t wall_us();

// seconds * 1000 + nanoseconds / 1,000,000, truncated; 0 for any time before
// the epoch. REQUIRES: 0 <= nanoseconds < 1,000,000,000.
std::uint64_t ms_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);

namespace testing {

class Manual {
 public:
  Manual(std::uint64_t now_ms, std::uint64_t wall_ms);
  ~Manual();
  Manual(const Manual&) = delete;
  Manual& operator=(const Manual&) = delete;

  void advance(std::uint64_t ms);
  void set_now(std::uint64_t now_ms);
  void set_wall(std::uint64_t wall_ms);
};

}  // namespace testing
}  // namespace kivo_assist::clock
