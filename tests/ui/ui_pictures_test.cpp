// Pictures of the interface for a person to look at: every window, the
// banner, the menu and the menu-bar item, in English and in Hebrew, drawn
// from what the controller put on the appkit stand-in. They are written to
// the folder named by KA_PICTURES, or to "ui-pictures" in the working
// directory (build/test/ui-pictures under ctest). Then the pictures the
// stand-in itself draws of the windows it shows.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appkit/render.hpp"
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

// A picture written, or why not.
::testing::AssertionResult drawn(const Result<void>& written) {
  if (written.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << written.error().text;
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
    EXPECT_TRUE(drawn(appkit_render::window_png(*win->panel, name(what)))) << what;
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
  EXPECT_TRUE(drawn(appkit_render::menu_png(*item.menu, name("menu"))));
}

TEST_P(Pictures, TheBanners) {
  auto& w = appkit::world();
  show(with_own_session(armed_snapshot()));
  EXPECT_TRUE(drawn(appkit_render::screen_png(*w.screens.at(0), name("banner-own-screen"))));
  EXPECT_TRUE(drawn(appkit_render::window_png(*handler->shown->banner_panel, name("banner-own"))));
  show(with_attended_session(armed_snapshot(), hebrew_ ? "דנה לוי" : "Dana Levi"));
  ASSERT_FALSE(handler->shown->screen_panels.empty());
  EXPECT_TRUE(drawn(appkit_render::window_png(*handler->shown->screen_panels[0], name("banner-attended"))));
  // A name too long for a small screen.
  w.screens.clear();
  w.add_screen(appkit::make_rect(0, 0, 480, 320), appkit::make_rect(0, 0, 480, 295), "Small");
  show(with_attended_session(armed_snapshot(), "Bartholomew Featherstonehaugh-Montgomery"));
  EXPECT_TRUE(drawn(appkit_render::screen_png(*w.screens.at(0), name("banner-small-screen"), 2)));
}

// ---------------------------------------------------------------------------
// A picture of a whole screen, read back.

// A PNG file's pixels, read with cairo (premultiplied ARGB32).
class Png {
 public:
  explicit Png(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface_); }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;
  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // Red, green and blue at (x, y), 0 to 255 (the picture is opaque).
  std::array<int, 3> at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
  }

 private:
  cairo_surface_t* surface_;
};

bool pill_blue(std::array<int, 3> c) { return c[0] < 60 && c[1] > 100 && c[1] < 150 && c[2] > 230; }
bool white(std::array<int, 3> c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; }

class ScreenPicture : public UiFixture {};

// A Chinese name far too long for the banner of a 1920-point screen: it is
// shortened so that the pill fits, and the screen's picture shows the
// pill within the screen, the text drawn from where the pill put it to
// the width it was measured at, and the end button whole beside it.
TEST_F(ScreenPicture, ALongChineseNameIsShortenedSoThatThePillFitsA1920PointScreen) {
  auto& w = appkit::world();
  w.screens.clear();
  w.add_screen(appkit::make_rect(0, 0, 1920, 1080), appkit::make_rect(0, 0, 1920, 1055), "Wide");
  start();
  std::string name;
  for (int i = 0; i < 50; ++i) name += "\u6B27\u9633\u5A1C\u5A1C";  // 200 characters
  show(with_attended_session(armed_snapshot(), name));
  ASSERT_EQ(handler->shown->screen_panels.size(), 1u);
  appkit::Panel& panel = *handler->shown->screen_panels[0];
  auto* pill = dynamic_cast<ui_appkit::BannerPill*>(panel.content_view());
  ASSERT_TRUE(pill && pill->banner);
  EXPECT_NE(pill->banner->text.find("\u2026"), std::string::npos);
  EXPECT_NE(pill->banner->text.find("\u6B27\u9633"), std::string::npos);
  EXPECT_LE(pill->width, 1920 - 16);
  EXPECT_GT(pill->width, 1920 - 16 - 40) << "shortened no more than needed";
  EXPECT_NE(pill->accessibility_label.find(name), std::string::npos);  // the whole name

  const std::string path = (folder() / "banner-chinese-1920.png").string();
  ASSERT_TRUE(drawn(appkit_render::screen_png(*w.screens.at(0), path, 1)));
  Png png(path);
  ASSERT_TRUE(png.ok());
  ASSERT_EQ(png.width(), 1920);
  appkit::Rect f = panel.frame();
  const int left = static_cast<int>(f.min_x()), top = 1080 - static_cast<int>(f.max_y());
  // The pill across its middle row: blue from its left edge to its right.
  int first = -1, last = -1;
  for (int x = 0; x < png.width(); ++x) {
    if (!pill_blue(png.at(x, top + 17))) continue;
    if (first < 0) first = x;
    last = x;
  }
  EXPECT_NEAR(first, left, 1);
  EXPECT_NEAR(last + 1, left + pill->width, 1);
  EXPECT_LT(last, 1920);
  // The text's white ink, between the grip and the end button.
  int ink_first = -1, ink_last = -1;
  for (int y = top + 6; y < top + 28; ++y) {
    for (int x = left + static_cast<int>(pill->text_x) - 4; x < left + static_cast<int>(pill->end_x); ++x) {
      if (!white(png.at(x, y))) continue;
      if (ink_first < 0 || x < ink_first) ink_first = x;
      ink_last = std::max(ink_last, x);
    }
  }
  const double text_end = left + pill->text_x + pill->text_width;
  EXPECT_GE(ink_first, left + pill->text_x - 1);
  EXPECT_LE(ink_last, text_end + 1);
  EXPECT_GE(ink_last, text_end - 4);
  // The end button: white from its left edge to its right, inside the pill.
  int button_last = -1;
  for (int x = left + static_cast<int>(pill->end_x); x < png.width(); ++x) {
    if (white(png.at(x, top + 17))) button_last = x;
  }
  EXPECT_NEAR(button_last + 1, left + pill->end_x + pill->end_width, 1);
  EXPECT_LT(button_last, left + pill->width);
}

// ---------------------------------------------------------------------------
// The stand-in shows a window by drawing it into the folder named by
// KA_APPKIT_PICTURES.

// Sets (or, with none, clears) an environment variable while alive.
class EnvSet {
 public:
  EnvSet(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvSet() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The width and height a PNG file declares; none for a file that is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(24, '\0');
  if (!in.read(head.data(), 24) || head.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || head.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ShownPictures : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    out_ = std::filesystem::temp_directory_path() / ("ka-shown-" + std::to_string(getpid()));
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
  }
  void TearDown() override {
    UiFixture::TearDown();
    std::filesystem::remove_all(out_);
  }
  // The world started again with KA_APPKIT_PICTURES as given, at uptime 100 s.
  void start_with(const char* pictures) {
    EnvSet env("KA_APPKIT_PICTURES", pictures);
    appkit::world().reset();
    appkit::world().uptime = 100;
    start();
  }
  // The banner's picture size for its window as it is now.
  std::pair<std::uint32_t, std::uint32_t> banner_size() {
    appkit::Rect f = handler->shown->banner_panel->frame();
    return {static_cast<std::uint32_t>((f.size.width + 32) * 2), static_cast<std::uint32_t>((f.size.height + 32) * 2)};
  }
  // Whether the interface told the verifier that the banner is shown.
  bool banner_shown_sent() {
    while (auto c = next()) {
      if (std::holds_alternative<ipc::cmd::BannerShown>(*c)) return true;
    }
    return false;
  }
  std::filesystem::path out_;
};

TEST_F(ShownPictures, TheBannerIsDrawnWhenOrderedInAndAgainAfterItsSecond) {
  start_with(out_.c_str());
  show(armed_snapshot());
  EXPECT_TRUE(names_in(out_).empty()) << "nothing shown, nothing drawn";

  show(with_own_session(armed_snapshot()));
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"banner.png"});
  EXPECT_EQ(png_size(out_ / "banner.png"), banner_size());
  auto controlling = banner_size();

  // "viewing" is narrower than "controlling": the next picture shows it,
  // but only once a second has passed since the last.
  appkit::world().uptime = 100.5;
  show(with_own_session(armed_snapshot(), true));
  ASSERT_NE(banner_size(), controlling);
  EXPECT_EQ(png_size(out_ / "banner.png"), controlling);
  appkit::world().uptime = 101.0;
  appkit::world().fire_timers();
  EXPECT_EQ(png_size(out_ / "banner.png"), banner_size());

  // A window that opens is drawn under its own name.
  show(with_ask(with_own_session(armed_snapshot(), true), ipc::AskStage::Ask));
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"ask.png", "banner.png"}));
  EXPECT_TRUE(png_size(out_ / "ask.png"));
}

TEST_F(ShownPictures, ABannerOrderedOutBeforeItsSecondIsNotDrawnAgain) {
  start_with(out_.c_str());
  show(with_own_session(armed_snapshot()));
  auto controlling = banner_size();
  appkit::world().uptime = 100.2;
  show(with_own_session(armed_snapshot(), true));
  show(armed_snapshot());
  appkit::world().uptime = 102;
  appkit::world().fire_timers();
  EXPECT_EQ(png_size(out_ / "banner.png"), controlling);
}

TEST_F(ShownPictures, NothingIsDrawnWithoutTheVariable) {
  auto cwd = std::filesystem::current_path();
  start_with(nullptr);
  std::filesystem::current_path(out_);
  show(with_own_session(armed_snapshot()));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(appkit::world().pictures.empty());
  EXPECT_TRUE(handler->shown->banner_panel->is_visible());
  EXPECT_TRUE(names_in(out_).empty());
}

TEST_F(ShownPictures, AFolderThatCannotBeWrittenLeavesTheBannerShown) {
  // A file where the folder should be.
  std::ofstream(out_ / "file") << "x";
  start_with((out_ / "file").c_str());
  show(with_own_session(armed_snapshot()));
  EXPECT_TRUE(banner_shown_sent());
  EXPECT_TRUE(handler->shown->banner_panel->is_visible());
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"file"});
}

class FontsReleased : public ::testing::Environment {
 public:
  void TearDown() override { appkit_render::release_fonts(); }
};
[[maybe_unused]] auto* const kFonts = ::testing::AddGlobalTestEnvironment(new FontsReleased);

INSTANTIATE_TEST_SUITE_P(Languages, Pictures, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hebrew" : "English"; });

}  // namespace
