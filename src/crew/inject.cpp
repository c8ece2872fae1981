#include "crew/inject.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "x11/local_input.hpp"

namespace kivo_assist::inject::real {
namespace {

using input_events::KeyAction;

input_events::Modifier modifier_of(intents::Modifier m) {
  switch (m) {
    case intents::Modifier::Shift: return input_events::Modifier::Shift;
    case intents::Modifier::Cmd: return input_events::Modifier::Command;
    case intents::Modifier::Ctrl: return input_events::Modifier::Control;
    case intents::Modifier::Alt: return input_events::Modifier::Option;
  }
  return input_events::Modifier::Shift;
}

constexpr std::uint16_t kCapsLock = 57;

// Lets go of `pressed` in reverse order, every one attempted; the first
// failure, if any.
Result<void> release_in_reverse(input_events::Synthesiser& synth, const std::vector<input_events::Modifier>& pressed) {
  Result<void> first = ok();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    auto released = synth.modifier(*it, KeyAction::Release);
    if (!released.ok() && first.ok()) first = std::move(released);
  }
  return first;
}

// Presses `mods` in order, clicks with `click`, lets go in reverse order.
// A failing press lets go of what was pressed before it and ends the call
// with its failure; else a failing release, else the click's failure.
template <class Click>
Result<void> chord(input_events::Synthesiser& synth, const std::vector<input_events::Modifier>& mods, Click click) {
  std::vector<input_events::Modifier> pressed;
  for (auto m : mods) {
    auto down = synth.modifier(m, KeyAction::Press);
    if (!down.ok()) {
      (void)release_in_reverse(synth, pressed);
      return down;
    }
    pressed.push_back(m);
  }
  auto clicked = click();
  KA_TRY(release_in_reverse(synth, pressed));
  return clicked;
}

}  // namespace

void post(const mouse::MouseEvent& event, input_events::Input& input) {
  static constexpr input_events::MouseKind kKinds[] = {input_events::MouseKind::Move, input_events::MouseKind::Down,
                                                       input_events::MouseKind::Up, input_events::MouseKind::Drag};
  static constexpr input_events::Button kButtons[] = {input_events::Button::Left, input_events::Button::Right,
                                                      input_events::Button::Middle};
  input.post_mouse({event.x, event.y, event.clicks, kKinds[static_cast<int>(event.kind)],
                    kButtons[static_cast<int>(event.button)]},
                   kMarker);
}

Injector::Injector(input_events::Input& input, permissions::Permissions& permissions)
    : input_(input), permissions_(permissions) {}

Result<void> Injector::ready() {
  if (!permissions_.input()) return fail("no accessibility");
  if (synth_) return ok();
  KA_TRY_ASSIGN(auto synth, input_.synthesiser({kMarker, false}));
  KA_TRY_ASSIGN(auto size, synth->main_display_size());
  plan_ = mouse::MousePlan(size.width, size.height);
  synth_ = std::move(synth);
  return ok();
}

Result<void> Injector::inject(const intents::Intent& intent) {
  KA_TRY(ready());
  return std::visit(
      [&](const auto& i) -> Result<void> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, intents::Wheel>) {
          if (i.dy != 0) KA_TRY(synth_->scroll(input_events::Axis::Vertical, i.dy));
          if (i.dx != 0) KA_TRY(synth_->scroll(input_events::Axis::Horizontal, i.dx));
          return ok();
        } else if constexpr (std::is_same_v<T, intents::Text>) {
          if (i.s.empty()) return ok();
          return synth_->type_text(i.s);
        } else if constexpr (std::is_same_v<T, intents::Lock>) {
          return lock_screen();
        } else if constexpr (std::is_same_v<T, intents::Key>) {
          return i.code == kCapsLock ? caps_lock() : key(i);
        } else if constexpr (std::is_same_v<T, intents::Move> || std::is_same_v<T, intents::Press> ||
                             std::is_same_v<T, intents::Release> || std::is_same_v<T, intents::Click>) {
          // The main display as it is now: it may have moved or changed size.
          if (auto main = input_.main_display_bounds()) plan_.place(main->x, main->y, main->width, main->height);
          for (const auto& event : plan_.plan(intent, clock::now_ms())) post(event, input_);
          return ok();
        } else {
          return ok();
        }
      },
      intent);
}

Result<void> Injector::key(const intents::Key& k) {
  std::vector<input_events::Modifier> mods;
  for (auto m : k.mods) mods.push_back(modifier_of(m));
  return chord(*synth_, mods, [&] { return synth_->key(k.code, KeyAction::Click); });
}

Result<void> Injector::lock_screen() { return input_.lock_session(); }

Result<void> Injector::caps_lock() {
  int code = 0;
  auto lock = input_.open_caps_lock(&code);
  if (!lock) {
    if (code == input_events::kNoSwitch) return fail("no HID system");
    return fail("HID system not opened: " + std::to_string(code));
  }
  bool on = false;
  if (int r = lock->get(&on); r != 0) return fail("caps lock not turned: " + std::to_string(r));
  if (int r = lock->set(!on); r != 0) return fail("caps lock not turned: " + std::to_string(r));
  return ok();
}

void Injector::release_all() {
  for (const auto& event : plan_.release_all()) post(event, input_);
}

void Injector::ask_permission() { (void)input_.synthesiser({kMarker, true}); }

bool watch_local_input(session::LocalHand hand) {
  // The watch lives as long as the process; one per process.
  static std::mutex mu;
  static std::unique_ptr<local_input::Watch> watch;
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  std::thread([hand, reply] {
    auto started = local_input::start([hand] { hand.touched(clock::now_ms()); });
    std::lock_guard lock(mu);
    if (started.ok() && !watch) {
      watch = std::move(*started);
      reply->set_value(true);
    } else {
      reply->set_value(false);
    }
  }).detach();
  return answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready && answer.get();
}

}  // namespace kivo_assist::inject::real
