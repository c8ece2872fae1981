// Pictures of the interface for a person to look at: every window, the
// banner, the menu and the menu-bar item, in English and in Hebrew, drawn
// from what the controller put on the appkit stand-in. They are written to
// the folder named by KA_PICTURES, or to "ui-pictures" in the working
// directory (build/test/ui-pictures under ctest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ui/render.hpp"
#include "ui/ui_support.hpp"

namespace {

using namespace kivo_assist;
using namespace kivo_assist::testing;

std::filesystem::path folder() {
  const char* env = std::getenv("KA_PICTURES");
  std::filesystem::path p = env && *env ? env : "ui-pictures";
  std::filesystem::create_directories(p);
  return p;
}

class Pictures : public UiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    hebrew_ = GetParam();
    appkit::world().languages = {hebrew_ ? "he-IL" : "en-GB"};
    start();
  }
  std::string name(const std::string& what) const {
    return (folder() / (what + (hebrew_ ? "-he.png" : "-en.png"))).string();
  }
  void window_png(int slot, const std::string& what) {
    auto* win = window(slot);
    ASSERT_TRUE(win) << what;
    EXPECT_TRUE(render::window_png(*win->panel, name(what))) << what;
  }
  bool hebrew_ = false;
};

ipc::Snapshot choose_without_input(bool replaced) {
  auto s = with_ask(armed_snapshot(), ipc::AskStage::Choose, "c0ffee00c0ffee00c0ffee00c0ffee00",
                    "Dana Levi-Montalcini");
  s.input_allowed = false;
  s.attended.ask->replaced = replaced;
  return s;
}

TEST_P(Pictures, EveryWindow) {
  auto ask = with_ask(armed_snapshot(), ipc::AskStage::Ask, "c0ffee00c0ffee00c0ffee00c0ffee00",
                      hebrew_ ? "דנה לוי" : "Dana Levi");
  ask.attended.ask->via_code = true;
  show(ask);
  time.advance(2'000);
  show(ask);
  window_png(ui_appkit::kAskSlot, "ask");

  show(choose_without_input(false));
  window_png(ui_appkit::kAskSlot, "ask-choose");

  auto lookalike = with_ask(armed_snapshot(), ipc::AskStage::Lookalike);
  show(lookalike);
  window_png(ui_appkit::kAskSlot, "ask-lookalike");

  auto waiting = armed_snapshot();
  waiting.power = ipc::PowerView::Unpaired;
  waiting.pair = ipc::stage::Waiting{"https://assist.kivo.example/assist-device/pair"};
  show(waiting);
  window_png(ui_appkit::kPairSlot, "pairing-waiting");

  auto review = waiting;
  review.pair = ipc::stage::Review{"ada@example.org", "0123456789abcdef0123456789abcdef", "Ada's MacBook Air"};
  review.attended.pair_blocked_until = kWall + 3 * 3'600'000;
  show(review);
  window_png(ui_appkit::kPairSlot, "pairing-review");
  handler->shown->pair_choice = 1;
  handler->shown->reviewing = true;
  handler->draw_windows();
  window_png(ui_appkit::kPairSlot, "pairing-warning");

  auto presence = with_attended_session(armed_snapshot(), hebrew_ ? "דנה לוי" : "Dana Levi");
  presence.attended.presence = true;
  show(presence);
  window_png(ui_appkit::kPresenceSlot, "presence");

  auto sheet = armed_snapshot();
  sheet.attended.sheet = store::Sheet{"Dana Levi", kWall - 3'600'000, kWall - 1'200'000, false};
  show(sheet);
  window_png(ui_appkit::kSheetSlot, "after-session");

  auto renaming = with_supporter(armed_snapshot(), "u-dana", hebrew_ ? "דנה" : "Dana", "Dana Levi");
  show(renaming);
  handler->shown->rename_target = "u-dana";
  handler->draw_windows();
  window_png(ui_appkit::kRenameSlot, "rename");

  // The menu and the menu-bar item.
  auto& item = *appkit::world().status_items.at(0);
  EXPECT_TRUE(render::menu_png(*item.menu, name("menu")));
}

TEST_P(Pictures, TheBanners) {
  auto& w = appkit::world();
  show(with_own_session(armed_snapshot()));
  EXPECT_TRUE(render::screen_png(*w.screens.at(0), name("banner-own-screen")));
  EXPECT_TRUE(render::window_png(*handler->shown->banner_panel, name("banner-own")));
  show(with_attended_session(armed_snapshot(), hebrew_ ? "דנה לוי" : "Dana Levi"));
  ASSERT_FALSE(handler->shown->screen_panels.empty());
  EXPECT_TRUE(render::window_png(*handler->shown->screen_panels[0], name("banner-attended")));
  // A name too long for a small screen.
  w.screens.clear();
  w.add_screen(appkit::make_rect(0, 0, 480, 320), appkit::make_rect(0, 0, 480, 295), "Small");
  show(with_attended_session(armed_snapshot(), "Bartholomew Featherstonehaugh-Montgomery"));
  EXPECT_TRUE(render::screen_png(*w.screens.at(0), name("banner-small-screen"), 2));
}

class FontsReleased : public ::testing::Environment {
 public:
  void TearDown() override { render::release_fonts(); }
};
[[maybe_unused]] auto* const kFonts = ::testing::AddGlobalTestEnvironment(new FontsReleased);

INSTANTIATE_TEST_SUITE_P(Languages, Pictures, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hebrew" : "English"; });

}  // namespace
