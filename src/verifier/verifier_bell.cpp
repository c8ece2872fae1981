// The verifier's doorbell: the task, the hand-over of its messages to the
// loop, and what the loop does with each.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "verifier/verifier.hpp"

namespace kivo_assist::verifier {

namespace asio = boost::asio;

namespace {

// Takes the doorbell queue's messages one at a time and offers each to the
// inbox, waiting until the loop has taken the one before: the queue of 64
// stays the only place where messages wait.
asio::awaitable<void> hand_over(doorbell::Receiver rx, std::function<bool(BellTurn)> offer,
                                std::shared_ptr<BellGate> gate) {
  // One timer serves the whole task and is registered with the gate before every offer, so
  // BellGate::taken can cut its one-second wait short and the refused message is offered again as
  // soon as the loop has taken the one before.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    // An empty receive means the doorbell queue has closed, and the hand-over then ends.
    auto message = co_await rx.recv();
    if (!message) co_return;
    BellTurn turn = [m = std::move(*message)](Verifier& v) { v.on_doorbell(m); };
    for (;;) {
      gate->wait_with(timer);
      if (offer(turn)) break;
      // A refused offer waits one second or until the gate cancels the wait; the wait's error code
      // is ignored because either way the same message is simply offered again.
      timer->expires_after(std::chrono::seconds(1));
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      // The task's own cancellation is checked after each wait, so an aborted hand-over stops
      // instead of retrying forever.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

}  // namespace

void BellGate::wait_with(std::shared_ptr<asio::steady_timer> timer) {
  std::lock_guard lock(mutex);
  waiter = timer;
}

void BellGate::taken() {
  // The weak pointer is read under the mutex, but the cancel is posted to the timer's own
  // executor, so the timer is only touched there and never from the loop's thread.
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex);
    timer = waiter.lock();
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void Verifier::open_doorbell() {
  if (doorbell_task_) return;
  auto [tx, rx] = doorbell::make_queue(pool_->get_executor());
  // Any bell turn left from an earlier queue is dropped and the old hand-over aborted before the
  // new pair starts, so no message of a previous doorbell reaches the loop.
  inbox_.drop_bell();
  if (doorbell_rx_) doorbell_rx_->abort();
  auto inbox = inbox_;
  doorbell_rx_ = start_task(hand_over(std::move(rx), [inbox](BellTurn t) { return inbox.offer_bell(std::move(t)); },
                                 bell_gate_));
  doorbell_task_ = start_task(doorbell::run(cpi_, core_.device_key, tx, options_.bell));
}

void Verifier::close_doorbell() {
  if (doorbell_task_) doorbell_task_->abort();
  doorbell_task_.reset();
  if (doorbell_rx_) doorbell_rx_->abort();
  // Closing also forgets the token and marks the core offline.
  doorbell_rx_.reset();
  inbox_.drop_bell();
  token_.reset();
  core_.online = false;
}

void Verifier::on_doorbell(const doorbell::Doorbell& message) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, doorbell::Token>) {
          on_token(m.device_token);
        } else if constexpr (std::is_same_v<M, doorbell::Offline>) {
          on_offline();
        } else if constexpr (std::is_same_v<M, doorbell::Ring>) {
          // An unattended ring carries passkeys, which update the owners before the ring itself is
          // handled.
          if (!m.attended) {
            core_.set_passkeys(m.uid, m.passkeys);
            on_ring(m.connection_id, m.room, false, false);
          } else {
            on_ring(m.connection_id, m.room, true, m.via_code);
          }
        } else if constexpr (std::is_same_v<M, doorbell::Passkeys>) {
          core_.set_passkeys(m.uid, m.passkeys);
        } else if constexpr (std::is_same_v<M, doorbell::AssistId>) {
          core_.set_assist_id(m.uid, m.assist_id);
        } else if constexpr (std::is_same_v<M, doorbell::Grant>) {
          on_grant(m.connection_id, m.grant, m.assertion);
        } else {
          // The remaining message kind ends the ask of its connection at the current monotonic
          // time.
          core_.ask_over(m.connection_id, clock::now_ms());
        }
      },
      message);
}

}  // namespace kivo_assist::verifier
