// queue: an unbounded first-in-first-out queue between threads, with any
// number of senders and one receiver.
//
// The agent's event queue and the interface's snapshot queue are such
// queues: link reader threads send, the role's loop receives.
//
//   auto [tx, rx] = queue::make<int>();
//   tx.send(1);                  // false once the receiver is gone
//   std::optional<int> v = rx.recv();   // blocks; nullopt when every sender
//                                       // is gone and nothing is left
//
// A message that cannot be queued because the receiver has gone is dropped
// and `send` returns false; callers on a link ignore that.
//
// Thread rules: a Sender may be copied and used from any thread at once; a
// Receiver belongs to one thread at a time (it is movable, not copyable).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo_assist::queue {

namespace detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // Queues `item`; false (the item dropped) when the receiver has gone.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    detach();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { detach(); }

  // The next item, waiting as long as it takes; nullopt once every sender
  // has gone and the queue is empty.
  std::optional<T> recv() { return wait_until(std::nullopt); }

  // The next item, waiting at most `timeout`; nullopt when none came.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  // The next item if one waits, without blocking.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::optional<T> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->items.empty() || state_->senders == 0; };
    if (deadline) state_->ready.wait_until(lock, *deadline, ready);
    else state_->ready.wait(lock, ready);
    return pop();
  }
  std::optional<T> pop() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    state_->items.clear();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kivo_assist::queue
