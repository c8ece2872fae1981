// Mouse planning on a 1440 x 900 display: positions, drags, click series and
// the held buttons.
#include "crew/mouse.hpp"

#include <gtest/gtest.h>

namespace kivo_assist::mouse {
namespace {

using intents::Button;
using K = MouseKind;

MouseEvent ev(double x, double y, std::int64_t clicks, K kind, Button b = Button::Left) {
  return MouseEvent{x, y, clicks, kind, b};
}

TEST(MousePlan, CountsClicksInTimeAndPlace) {
  struct Step {
    intents::Intent intent;
    std::uint64_t at;
    std::int64_t clicks;
  };
  const std::vector<Step> steps = {
      {intents::Press{0.5, 0.5, Button::Left}, 1000, 1},
      {intents::Release{0.5, 0.5, Button::Left}, 1100, 1},
      {intents::Press{0.5014, 0.5022, Button::Left}, 1300, 2},  // (722, 452)
      {intents::Release{0.5014, 0.5022, Button::Left}, 1350, 2},
      {intents::Click{0.5014, 0.5022, Button::Left}, 1800, 3},  // 500 ms: still the series
      {intents::Click{0.5014, 0.5022, Button::Left}, 2301, 1},  // 501 ms: a new one
      {intents::Click{0.5049, 0.5022, Button::Left}, 2400, 1},  // 5 points away
      {intents::Click{0.5049, 0.5022, Button::Right}, 2450, 1},  // another button
      {intents::Click{0.5049, 0.5022, Button::Right}, 2500, 2},
      {intents::Click{0.5049, 0.5022, Button::Right}, 2550, 3},
      {intents::Click{0.5049, 0.5022, Button::Right}, 2600, 4},  // no upper bound
  };
  MousePlan plan(1440, 900);
  for (const auto& s : steps) {
    auto events = plan.plan(s.intent, s.at);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().clicks, s.clicks) << "at " << s.at;
  }
  EXPECT_EQ(plan.plan(intents::Press{0.5, 0.5, Button::Left}, 1000),
            (std::vector{ev(720, 450, 1, K::Down)}));
}

TEST(MousePlan, DragsWithTheLatestHeldButton) {
  MousePlan plan(1440, 900);
  plan.plan(intents::Press{0.1, 0.1, Button::Left}, 0);
  plan.plan(intents::Press{0.1, 0.1, Button::Right}, 10);
  EXPECT_EQ(plan.plan(intents::Move{0.5, 0.5}, 20), (std::vector{ev(720, 450, 1, K::Drag, Button::Right)}));
  EXPECT_EQ(plan.plan(intents::Release{0.5, 0.5, Button::Right}, 30),
            (std::vector{ev(720, 450, 1, K::Up, Button::Right)}));
  EXPECT_EQ(plan.plan(intents::Move{0.25, 1}, 40), (std::vector{ev(360, 900, 1, K::Drag, Button::Left)}));
  plan.plan(intents::Release{0.25, 1, Button::Left}, 50);
  EXPECT_EQ(plan.plan(intents::Move{1, 0}, 60), (std::vector{ev(1440, 0, 0, K::Move)}));
  EXPECT_EQ(plan.pos(), std::make_pair(1440.0, 0.0));
}

TEST(MousePlan, RoundsHalvesAwayFromZero) {
  MousePlan plan(3, 5);
  EXPECT_EQ(plan.plan(intents::Move{0.5, 0.5}, 0), (std::vector{ev(2, 3, 0, K::Move)}));
  EXPECT_EQ(plan.plan(intents::Move{0.1, 0.1}, 0), (std::vector{ev(0, 1, 0, K::Move)}));
}

TEST(MousePlan, ReleaseOfAButtonNeverPressedStillPostsAnUp) {
  MousePlan plan(1440, 900);
  EXPECT_EQ(plan.plan(intents::Release{0, 0, Button::Middle}, 0),
            (std::vector{ev(0, 0, 1, K::Up, Button::Middle)}));
  plan.plan(intents::Click{0, 0, Button::Left}, 100);
  plan.plan(intents::Click{0, 0, Button::Left}, 200);
  EXPECT_EQ(plan.plan(intents::Release{0, 0, Button::Middle}, 300),
            (std::vector{ev(0, 0, 2, K::Up, Button::Middle)}));
}

TEST(MousePlan, ReleaseAllLetsGoInPressOrder) {
  MousePlan plan(1440, 900);
  EXPECT_TRUE(plan.release_all().empty());
  plan.plan(intents::Press{0.5, 0.5, Button::Left}, 0);
  plan.plan(intents::Press{0.5, 0.5, Button::Middle}, 100);
  plan.plan(intents::Move{0.25, 0.5}, 200);
  EXPECT_EQ(plan.release_all(),
            (std::vector{ev(360, 450, 1, K::Up, Button::Left), ev(360, 450, 1, K::Up, Button::Middle)}));
  EXPECT_TRUE(plan.held().empty());
  EXPECT_TRUE(plan.release_all().empty());
}

TEST(MousePlan, OtherIntentsPlanNothing) {
  MousePlan plan(1440, 900);
  for (const intents::Intent& i : std::vector<intents::Intent>{intents::Wheel{1, 1}, intents::Key{0, {}},
                                                               intents::Text{"x"}, intents::Lock{}, intents::Noop{}})
    EXPECT_TRUE(plan.plan(i, 0).empty());
  EXPECT_EQ(plan.pos(), std::make_pair(0.0, 0.0));
}

// The held list follows what was posted: a held button gets no second Down,
// and a click's Up lets it go, so later moves are plain moves and the final
// release_all posts no second Up.
TEST(MousePlan, HeldButtonsStayTrueToWhatWasPosted) {
  MousePlan plan(1440, 900);
  plan.plan(intents::Press{0.5, 0.5, Button::Left}, 0);
  EXPECT_TRUE(plan.plan(intents::Press{0.5, 0.5, Button::Left}, 50).empty());
  EXPECT_EQ(plan.held(), std::vector{Button::Left});

  auto click = plan.plan(intents::Click{0.5, 0.5, Button::Left}, 100);
  ASSERT_EQ(click.size(), 2u);
  EXPECT_EQ(click[0].kind, K::Down);
  EXPECT_EQ(click[1].kind, K::Up);
  EXPECT_TRUE(plan.held().empty());
  EXPECT_EQ(plan.plan(intents::Move{0.6, 0.5}, 150), (std::vector{ev(864, 450, 0, K::Move)}));
  EXPECT_TRUE(plan.release_all().empty());
}

// On a display placed elsewhere in the global space (the right one of two
// 1920 x 1080 monitors), the fractions land in its own rectangle; placed
// anew (the display changed) the held buttons stay, and clicks are counted
// on the global positions.
TEST(MousePlan, MapsIntoThePlacedDisplaysRectangle) {
  MousePlan plan(1440, 900);
  plan.place(1920, 0, 1920, 1080);
  EXPECT_EQ(plan.plan(intents::Press{0.5, 0.5, Button::Left}, 0), (std::vector{ev(2880, 540, 1, K::Down)}));
  EXPECT_EQ(plan.plan(intents::Move{1, 1}, 10), (std::vector{ev(3840, 1080, 1, K::Drag)}));
  plan.place(1920, 0, 1280, 1024);
  EXPECT_EQ(plan.plan(intents::Release{0.5, 0.5, Button::Left}, 20), (std::vector{ev(2560, 512, 1, K::Up)}));
  EXPECT_TRUE(plan.held().empty());
  EXPECT_EQ(plan.plan(intents::Click{0.5, 0.5, Button::Left}, 30),
            (std::vector{ev(2560, 512, 1, K::Down), ev(2560, 512, 1, K::Up)}));
  EXPECT_EQ(plan.plan(intents::Click{0.5, 0.5, Button::Left}, 40),
            (std::vector{ev(2560, 512, 2, K::Down), ev(2560, 512, 2, K::Up)}));
  EXPECT_EQ(plan.plan(intents::Move{0, 0}, 50), (std::vector{ev(1920, 0, 0, K::Move)}));
}

}  // namespace
}  // namespace kivo_assist::mouse
