// inject: the controller's admitted input made real on this Mac, and the
// watch on the person's own input.
//
// inject::real::Injector is the agent's session::Inject. Pointer intents go
// through a mouse::MousePlan (sized to the main display when the first
// intent arrives, and placed on the main display's rectangle as the input
// reports it at each pointer intent, so it follows the display's changes)
// and `post`; the wheel, texts and keys by key code through
// a keyboard and scroll synthesiser made on first use; "capslock" flips the
// Caps Lock switch and ignores its modifiers. "lock" asks the login manager
// to lock the person's session and sends no key at all. Every event carries
// kMarker. Without the input permission nothing is made and "no
// accessibility" comes back.
//
// No key stays down: a chord whose press fails lets go of every modifier it
// had pressed before returning the failure, and each release is attempted
// even when an earlier one failed (the first failure is returned). Mouse
// buttons stay held between intents (drags) until released, and
// release_all lets go of every one; the agent calls it when it ends.
//
// watch_local_input starts the watch on the person's own input (at most one
// per process, kept for the rest of it): every event of the person raises
// the LocalHand to clock::now_ms; our own events never do.
//
// Thread rules: an Injector belongs to the agent's loop thread. The watch
// runs on its own thread and touches only the LocalHand.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "crew/gate.hpp"
#include "crew/intents.hpp"
#include "crew/mouse.hpp"
#include "x11/input_events.hpp"
#include "x11/permissions.hpp"

namespace kivo_assist::inject {

// The seven bytes "KIVO548" read as a big-endian number.
inline constexpr std::uint64_t kMarker = 0x004B49564F353438;

namespace real {

// Posts one planned mouse event; reports nothing.
void post(const mouse::MouseEvent& event, input_events::Input& input = input_events::system());

class Injector final : public session::Inject {
 public:
  explicit Injector(input_events::Input& input = input_events::system(),
                    permissions::Permissions& permissions = permissions::system());

  Result<void> inject(const intents::Intent& intent) override;
  void release_all() override;

  // Makes a synthesiser that prompts for the input permission when it is
  // missing, and drops it at once.
  void ask_permission();

  const mouse::MousePlan& plan() const { return plan_; }

 private:
  Result<void> ready();
  Result<void> key(const intents::Key& key);
  Result<void> lock_screen();
  Result<void> caps_lock();

  input_events::Input& input_;
  permissions::Permissions& permissions_;
  mouse::MousePlan plan_{0, 0};
  std::unique_ptr<input_events::Synthesiser> synth_;
};

// True once the watch runs (within 2 s).
bool watch_local_input(session::LocalHand hand);

}  // namespace real
}  // namespace kivo_assist::inject
