/*
 * Gives event field lookup, uptime and the pointer location, with uptime overridable by the
 * recorded world.
 */
#include "appkit/events.hpp"

#include <time.h>

#include "appkit/backend.hpp"
#include "appkit/world.hpp"

namespace kivo_assist::appkit {
namespace {

double boot_seconds() {
  timespec ts{};
  // CLOCK_BOOTTIME also counts time the machine spent suspended.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::int64_t cg_event_integer_field(const Event& event, int field) {
  return field == kEventSourceUserData ? event.source_user_data : 0;
}

// A set world uptime replaces the clock.
double system_uptime() { return world().uptime ? *world().uptime : boot_seconds(); }

Point mouse_location() { return backend().mouse_location(); }

}  // namespace kivo_assist::appkit
