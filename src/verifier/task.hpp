// task: a background task of the verifier that the main loop can abort.
//
// spawn runs a coroutine on a strand of its own over the runtime's executor
// and hands its value to `done` when it ends normally; a task that is
// aborted, or that throws, ends without calling `done`. The Task handle
// lets the loop ask whether the task has ended and abort it: the abort is
// a terminal cancellation delivered on the task's strand, so it ends the
// task wherever it waits (a service call, a timer, the token watch).
//
//   verifier::Task t = verifier::spawn(pool.get_executor(), body(), [](Report r) { ... });
//   t.abort();        // from the loop thread; the task stops at its wait
//   t.finished();     // true once its body has returned or thrown
//
// Thread rules: a Task may be copied and used from any thread. `done` runs
// on the task's strand, never on the caller's thread; it must only hand the
// value on (to a queue, a promise).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kivo_assist::verifier {

class Task {
 public:
  // The handle of no task: finished, and abort does nothing.
  Task() = default;

  // The body has returned or thrown (or this is the handle of no task).
  bool finished() const { return state_ == nullptr || state_->done.load(); }
  // Ends the task at its next wait; nothing once it has finished.
  void abort() const;

  struct State {
    explicit State(boost::asio::any_io_executor executor) : strand(boost::asio::make_strand(std::move(executor))) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> done{false};
  };

  template <class T, class Done>
  friend Task spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body, Done done);

 private:
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

inline void Task::abort() const {
  if (state_ == nullptr) return;
  boost::asio::post(state_->strand, [state = state_] {
    if (!state->done.load()) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// Starts `body` on a new strand of `executor`. `done` (a callable taking T,
// or nothing for void) receives the value when the body returns normally.
template <class T, class Done>
Task spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body, Done done) {
  auto state = std::make_shared<Task::State>(std::move(executor));
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(state->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(slot, [state, done = std::move(done)](std::exception_ptr e) mutable {
                            state->done.store(true);
                            if (!e) done();
                          }));
  } else {
    boost::asio::co_spawn(state->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(slot, [state, done = std::move(done)](std::exception_ptr e, T value) mutable {
                            state->done.store(true);
                            if (!e) done(std::move(value));
                          }));
  }
  return Task(std::move(state));
}

// A task whose end nobody waits for.
template <class T>
Task spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    return spawn(std::move(executor), std::move(body), [] {});
  } else {
    return spawn(std::move(executor), std::move(body), [](T) {});
  }
}

}  // namespace kivo_assist::verifier
