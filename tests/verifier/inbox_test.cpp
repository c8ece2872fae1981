// The verifier loop's inputs: the order in which one turn takes them, the
// one-second tick and a tick that fell behind, and the single doorbell slot.
#include "verifier/inbox.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/clock.hpp"

namespace kivo_assist::verifier {
namespace {

using Box = Inbox<int, std::string>;

// What one turn took, as a word: "ui 10", "main 1", "tick", "bell ring".
std::string take(Box& box, const std::set<int>& from_ui) {
  auto turn = box.next_turn();
  if (auto* e = std::get_if<int>(&turn)) return (from_ui.contains(*e) ? "ui " : "main ") + std::to_string(*e);
  if (std::holds_alternative<Tick>(turn)) return "tick";
  return "bell " + std::get<std::string>(turn);
}

TEST(Inbox, TakesTheInterfaceThenTheTickThenTheMainQueueThenTheDoorbell) {
  clock::testing::Manual time(10'000, 1'765'000'000'000);
  Box box;
  int taken = 0;
  box.on_bell_taken([&] { ++taken; });
  const std::set<int> ui = {10, 11};
  EXPECT_TRUE(box.offer_bell("ring"));
  EXPECT_FALSE(box.offer_bell("second"));  // one waits already
  box.main_sink()(1);
  box.main_sink()(2);
  box.ui_sink()(10);
  box.ui_sink()(11);
  for (const char* expected : {"ui 10", "ui 11", "tick", "main 1", "main 2", "bell ring"}) {
    EXPECT_EQ(take(box, ui), expected);
  }
  EXPECT_EQ(taken, 1);

  // A new interface command goes before a main event that waits longer.
  box.main_sink()(3);
  box.ui_sink()(10);
  EXPECT_EQ(take(box, ui), "ui 10");
  EXPECT_EQ(take(box, ui), "main 3");

  // A dropped doorbell message is never taken; the slot is free again.
  EXPECT_TRUE(box.offer_bell("stale"));
  box.drop_bell();
  box.main_sink()(4);
  EXPECT_EQ(take(box, ui), "main 4");
  EXPECT_TRUE(box.offer_bell("fresh"));
  EXPECT_EQ(take(box, ui), "bell fresh");
}

TEST(Inbox, ATickThatFellBehindIsTakenOnceAndTheNextComesASecondLater) {
  clock::testing::Manual time(10'000, 1'765'000'000'000);
  Box box;
  const std::set<int> none;
  EXPECT_EQ(take(box, none), "tick");  // due at once
  time.advance(999);
  box.main_sink()(1);
  EXPECT_EQ(take(box, none), "main 1");
  time.advance(1);
  box.main_sink()(2);
  EXPECT_EQ(take(box, none), "tick");  // 11,000
  EXPECT_EQ(take(box, none), "main 2");
  // 5.5 s later: one tick, not five; the next at 17,500.
  time.advance(5'500);
  box.main_sink()(3);
  box.main_sink()(4);
  EXPECT_EQ(take(box, none), "tick");
  EXPECT_EQ(take(box, none), "main 3");
  time.advance(999);
  EXPECT_EQ(take(box, none), "main 4");
  time.advance(1);
  box.main_sink()(5);
  EXPECT_EQ(take(box, none), "tick");
}

}  // namespace
}  // namespace kivo_assist::verifier
