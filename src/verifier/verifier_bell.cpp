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

void BellGate::wait_with(std::shared_ptr<asio::steady_timer> timer) {
  std::lock_guard lock(mutex);
  waiter = timer;
}

void BellGate::taken() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex);
    timer = waiter.lock();
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void Verifier::open_doorbell() {
  // The doorbell task itself comes with the service link's doorbell; until
  // then the helper stays offline.
}

void Verifier::close_doorbell() {
  if (doorbell_task_) doorbell_task_->abort();
  doorbell_task_.reset();
  if (doorbell_rx_) doorbell_rx_->abort();
  doorbell_rx_.reset();
  inbox_.drop_bell();
  token_.reset();
  core_.online = false;
}

}  // namespace kivo_assist::verifier
