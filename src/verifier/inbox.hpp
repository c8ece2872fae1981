// inbox: the verifier loop's inputs and the order it takes them in.
//
// Three queues feed one loop: the interface queue (the interface's commands,
// its loss, its restart timer), the main queue (crew links and background
// tasks), both unbounded, and the doorbell's messages, which arrive one at a
// time from the doorbell's own bounded queue through `offer_bell`. Beside
// them runs a one-second tick, due at once when the inbox is made.
//
// `next_turn` waits for the first input that is ready, looking in this order
// every time: the interface queue, the tick, the main queue, the doorbell.
// It takes exactly one input per turn, so a burst of interface commands is
// served before the next tick and a burst of main-queue events before the
// next doorbell message. A tick that fell behind is taken once and the next
// one is due a second later.
//
//   Inbox<Bell> inbox;
//   EventSink ui = inbox.ui_sink(), main = inbox.main_sink();
//   for (;;) std::visit(handler, inbox.next_turn());
//
// Thread rules: the sinks and `offer_bell` may be used from any thread;
// `next_turn` belongs to the loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/clock.hpp"

namespace kivo_assist::verifier {

struct Tick {
  bool operator==(const Tick&) const = default;
};

template <class Event, class Bell>
class Inbox {
 public:
  using Turn = std::variant<Event, Tick, Bell>;

  Inbox() : state_(std::make_shared<State>()) { state_->next_tick = clock::now_ms(); }

  // Puts events on the interface queue / the main queue.
  std::function<void(Event)> ui_sink() const {
    return [s = state_](Event e) { s->push(s->ui, std::move(e)); };
  }
  std::function<void(Event)> main_sink() const {
    return [s = state_](Event e) { s->push(s->main, std::move(e)); };
  }

  // Hands the loop one doorbell message; false while the one before it has
  // not been taken yet (the caller keeps it and offers it again after
  // `bell_taken` fires).
  bool offer_bell(Bell message) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->bell) return false;
      state_->bell.emplace(std::move(message));
    }
    state_->ready.notify_all();
    return true;
  }
  // Called (on the loop's thread) each time the loop takes a doorbell message.
  void on_bell_taken(std::function<void()> callback) { state_->bell_taken = std::move(callback); }
  // Forgets a doorbell message not yet taken (the doorbell was closed).
  void drop_bell() const {
    std::lock_guard lock(state_->mutex);
    state_->bell.reset();
  }

  Turn next_turn() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->ui.empty()) return take(state_->ui);
      std::uint64_t now = clock::now_ms();
      if (now >= state_->next_tick) {
        // Behind by a whole period or more: one tick now, the next in a second.
        state_->next_tick = now - state_->next_tick >= 1000 ? now + 1000 : state_->next_tick + 1000;
        return Tick{};
      }
      if (!state_->main.empty()) return take(state_->main);
      if (state_->bell) {
        Bell b = std::move(*state_->bell);
        state_->bell.reset();
        auto taken = state_->bell_taken;
        lock.unlock();
        if (taken) taken();
        return b;
      }
      state_->ready.wait_for(lock, std::chrono::milliseconds(state_->next_tick - now));
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Event> ui;
    std::deque<Event> main;
    std::optional<Bell> bell;
    std::function<void()> bell_taken;
    std::uint64_t next_tick = 0;
    void push(std::deque<Event>& q, Event e) {
      {
        std::lock_guard lock(mutex);
        q.push_back(std::move(e));
      }
      ready.notify_all();
    }
  };
  static Event take(std::deque<Event>& q) {
    Event e = std::move(q.front());
    q.pop_front();
    return e;
  }
  std::shared_ptr<State> state_;
};

}  // namespace kivo_assist::verifier
