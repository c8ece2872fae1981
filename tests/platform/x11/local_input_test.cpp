// The local-input watch under a private Xvfb: what this program posts does
// not count, another client's input through a device pair of its own does.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "x11/input_events.hpp"
#include "x11/local_input.hpp"
#include "xvfb.hpp"
#include "x_person.hpp"

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::atomic<int>& n, int at_least) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (n.load() < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LocalInput, CountsThePersonsInputAndNotOurOwn) {
  auto x = testing::Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  testing::Person person;
  ASSERT_TRUE(person.ok());

  std::atomic<int> seen{0};
  auto watch = local_input::start([&] { ++seen; });
  ASSERT_TRUE(watch.ok()) << watch.error().text;

  // Our own moves, clicks, keys and scrolls.
  auto& input = input_events::system();
  input.post_mouse({10, 10, 0, input_events::MouseKind::Move, input_events::Button::Left}, 1);
  input.post_mouse({20, 20, 1, input_events::MouseKind::Down, input_events::Button::Left}, 1);
  input.post_mouse({20, 20, 1, input_events::MouseKind::Up, input_events::Button::Left}, 1);
  auto synth = input.synthesiser({});
  ASSERT_TRUE(synth.ok());
  ASSERT_TRUE((*synth)->key(0, input_events::KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->scroll(input_events::Axis::Vertical, 1).ok());

  // Then the person presses and lets go of one key. The watch reads events
  // in order, so by the time both of the person's have come, ours would
  // have counted already.
  person.type_a();
  ASSERT_TRUE(wait_for(seen, 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.load(), 2);

  // Nothing is counted once the watch is gone.
  watch->reset();
  person.type_a();
  EXPECT_EQ(seen.load(), 2);
}

TEST(LocalInput, WithoutADisplayTheWatchDoesNotStart) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x);
  setenv("DISPLAY", ":9999", 1);
  auto watch = local_input::start([] {});
  setenv("DISPLAY", x->display().c_str(), 1);
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().text, "cannot open display");
}

}  // namespace
}  // namespace kivo_assist
