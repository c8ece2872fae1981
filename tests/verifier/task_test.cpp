// Background tasks: the value handed on, an abort that ends a task wherever
// it waits without handing anything on, and handles that outlive the task.
#include "verifier/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 takes the coroutine frames of Asio for mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo_assist {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> after(std::chrono::milliseconds wait, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> nothing() { co_return; }

TEST(Task, HandsOnItsValueAndThenCountsAsFinished) {
  asio::thread_pool pool(2);
  std::promise<int> got;
  verifier::Task task = verifier::spawn(pool.get_executor(), after(10ms, 7), [&](int v) { got.set_value(v); });
  EXPECT_EQ(got.get_future().get(), 7);
  while (!task.finished()) std::this_thread::yield();
  task.abort();  // nothing left to abort

  std::promise<void> done;
  verifier::spawn(pool.get_executor(), nothing(), [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(verifier::Task().finished());
}

TEST(Task, AnAbortEndsAWaitingTaskWithoutItsValue) {
  asio::thread_pool pool(2);
  std::atomic<bool> handed_on = false;
  const auto start = std::chrono::steady_clock::now();
  verifier::Task task = verifier::spawn(pool.get_executor(), after(10s, 1), [&](int) { handed_on = true; });
  std::this_thread::sleep_for(50ms);  // the task waits on its timer
  EXPECT_FALSE(task.finished());
  verifier::Task copy = task;
  copy.abort();
  while (!task.finished()) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(1ms);
  }
  pool.join();
  EXPECT_FALSE(handed_on);
}

}  // namespace
}  // namespace kivo_assist
