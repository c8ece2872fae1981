/*
 * Holds or drops a system assertion that prevents sleep and declares user activity for a session;
 * every name given to the system passes through cf_string, which stops the process on an embedded
 * NUL byte.
 */
#include "base/power.hpp"

#include <cstdio>
#include <cstdlib>

namespace kivo_assist::power {

power_assertions::SystemString cf_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    std::fprintf(stderr, "[assist] system string with a NUL byte\n");
    std::abort();
  }
  return power_assertions::SystemString(text);
}

void KeepAwake::set(bool wanted) {
  if (wanted == held_) return;
  // Reaching here means wanted differs from held_, so release runs only while held; clearing first
  // leaves held_ false when create fails.
  held_ = false;
  if (!wanted) {
    system_.release(id_);
    return;
  }
  auto type = cf_string("PreventSystemSleep");
  auto name = cf_string("Kivo keep awake while plugged in");
  std::uint32_t id = 0;
  if (system_.create(type, 255, name, &id) == power_assertions::kSuccess) {
    held_ = true;
    id_ = id;
  }
}

void declare_user_active(power_assertions::Assertions& system) {
  auto name = cf_string("Kivo session");
  std::uint32_t ignored = 0;
  system.declare_user_activity(name, 0, &ignored);
}

}  // namespace kivo_assist::power
