// Fuzz target: the session gate's wire path behind a fixed key. The first
// byte chooses how the rest arrives: as a raw wire (anything an attacker can
// put on the room), or as a payload sealed with the session's input key (any
// text the controller can send), into an own, a view-only or an attended
// session with a recent local hand. The gate must never crash, never inject
// in a view-only session, never inject anything but input while the local
// hand holds (a release aside), and its state message must always seal.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

#include "crew/gate.hpp"
#include "crew/mouse.hpp"

using namespace kivo_assist;

namespace {

const envelope::Key kInput = [] {
  envelope::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}();
const envelope::Key kState{};
constexpr std::uint64_t kStart = 50'000'000;

class CheckingInject : public session::Inject {
 public:
  Result<void> inject(const intents::Intent& intent) override {
    if (view_only) std::abort();
    if (hand_held && !std::holds_alternative<intents::Release>(intent)) std::abort();
    if (std::holds_alternative<intents::Renew>(intent) || std::holds_alternative<intents::End>(intent) ||
        std::holds_alternative<intents::Noop>(intent) || std::holds_alternative<intents::Unparsable>(intent))
      std::abort();
    plan.plan(intent, kStart);
    return fail("refused");
  }
  void release_all() override { plan.release_all(); }
  bool view_only = false;
  bool hand_held = false;
  mouse::MousePlan plan{1440, 900};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  const bool view_only = (mode & 2) != 0;
  const bool attended = (mode & 4) != 0;
  auto stop = std::make_shared<std::atomic<bool>>((mode & 8) != 0);
  auto session = attended ? session::Session::attended(kStart, view_only)
                          : session::Session::unattended(kStart, (mode >> 4) * 1'000'000ull, view_only);
  session::Gate gate(kInput, kState, session, stop);
  CheckingInject injector;
  injector.view_only = view_only;
  if (attended && (mode & 16)) {
    auto hand = session::LocalHand::make();
    hand.touched(kStart + 500);
    gate.with_local_hand(hand);
    injector.hand_held = true;
  }

  const std::uint64_t now = kStart + 1'000;
  if (mode & 1) {
    if (rest.size() > envelope::kMaxPayload) return 0;
    envelope::Sealer controller(kInput);
    auto wire = controller.seal(rest);
    if (!wire.ok()) std::abort();
    gate.on_wire(*wire, now, injector);
    if (gate.opened() != (stop->load() ? 0u : 1u)) std::abort();
  } else {
    gate.on_wire(rest, now, injector);
  }
  gate.tick(now);
  if (!gate.seal_state(now, session::Gate::Permissions{true, false}, std::pair{0.5, 0.5}, false).ok()) std::abort();
  injector.release_all();
  return 0;
}
