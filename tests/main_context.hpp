// Runs the thread's default GLib main context for a test that waits for
// something a GLib source or a D-Bus signal brings.
//
//   ASSERT_TRUE(testing::pump_until([&] { return notes.size() == 2; }));
//
// Thread rules: the thread whose default main context is run.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kivo_assist::testing {

// Runs the context until `done` or `ms` have passed; false on time out.
inline bool pump_until(const std::function<bool()>& done, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the context for `ms`, for what must not come.
inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

}  // namespace kivo_assist::testing
