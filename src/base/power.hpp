// power: keeping the Mac awake on request, and telling the system that a
// local user is active.
//
// The verifier holds one KeepAwake and sets it from the keep-awake setting
// (at start and whenever the user changes it). The agent calls
// declare_user_active when it starts, every 30 s during a session, on
// "wake", and when screen capture fails to start. Neither reports failure:
// an assertion that cannot be made leaves the holder not held, and the next
// request for the held state tries again.
//
// Both reach the system through power_assertions::Assertions (the machine's
// own by default; tests pass a power_assertions::Recording).
//
// Thread rules: a KeepAwake belongs to one thread (the verifier's loop);
// declare_user_active is safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop/power_assertions.hpp"

namespace kivo_assist::power {

class KeepAwake {
 public:
  explicit KeepAwake(power_assertions::Assertions& system = power_assertions::system()) : system_(system) {}
  // Lets go of a held assertion.
  ~KeepAwake() { set(false); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Takes ("PreventSystemSleep", level 255, "Kivo keep awake while plugged
  // in") or releases the assertion; nothing when already in that state.
  void set(bool wanted);
  bool held() const { return held_; }

 private:
  power_assertions::Assertions& system_;
  bool held_ = false;
  std::uint32_t id_ = 0;  // meaningful only while held_
};

// Declares activity of the local user named "Kivo session".
void declare_user_active(power_assertions::Assertions& system = power_assertions::system());

// The system's string object for a fixed text. A text holding a NUL byte is
// a programming error and stops the process.
power_assertions::SystemString cf_string(std::string_view text);

}  // namespace kivo_assist::power
