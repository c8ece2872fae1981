// The session banner: its words, the shortening of a long name so the pill
// fits the narrowest screen, and its place at the edges of one and two
// screens.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/codec.hpp"
#include "ui/uiview.hpp"

namespace kivo_assist {
namespace {

using uiview::BannerPlace;
using uiview::BannerView;
using uiview::Point;
using uiview::Rect;

const std::string I = "\u2068", P = "\u2069";

ipc::Snapshot in_session(ipc::SessionKind kind, bool view_only, std::optional<std::uint64_t> minutes,
                         std::string account = "Dan") {
  ipc::Snapshot s;
  s.power = ipc::PowerView::HelpOnly;
  s.session = ipc::SessionView{"c", std::move(account), view_only, true, kind, minutes};
  return s;
}

TEST(UiviewBanner, Words) {
  EXPECT_EQ(uiview::banner_in(ipc::Snapshot{}, false), std::nullopt);
  struct Case {
    ipc::SessionKind kind;
    bool view_only;
    std::optional<std::uint64_t> minutes;
    bool hebrew;
    BannerView want;
  };
  const auto own = ipc::SessionKind::Own;
  const auto attended = ipc::SessionKind::Attended;
  const std::vector<Case> cases{
      {own, false, std::nullopt, false, {"Dan is controlling this Mac", "End session", "Dan", false, false}},
      {own, true, 5, false, {"Dan is viewing this Mac", "End session", "Dan", false, false}},
      {own, false, std::nullopt, true,
       {"\u200F\u2066Dan\u2069 שולט במחשב הזה", "סיום החיבור", "Dan", true, false}},
      {own, true, std::nullopt, true, {"\u200F\u2066Dan\u2069 צופה במחשב הזה", "סיום החיבור", "Dan", true, false}},
      {attended, false, 12, false,
       {I + "Dan" + P + " can control this Mac, 12 minutes left", "End session", "Dan", false, true}},
      {attended, true, std::nullopt, false, {I + "Dan" + P + " can see this Mac", "End session", "Dan", false, true}},
      {attended, true, 1, true,
       {"\u200Fל-" + I + "Dan" + P + " יש צפייה במחשב הזה, נשארה דקה אחת", "סיום החיבור", "Dan", true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uiview::banner_in(in_session(c.kind, c.view_only, c.minutes), c.hebrew), c.want) << c.want.text;
  }
  // A name holding braces is shown as it is.
  EXPECT_EQ(uiview::banner_in(in_session(own, false, std::nullopt, "{} {}"), false)->text,
            "{} {} is controlling this Mac");
}

// ---------------------------------------------------------------------------
// Fitting.

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// 7 points a character in the medium weight, 8 in semibold.
double measure(std::string_view text, bool semibold) { return static_cast<double>(code_points(text)) * (semibold ? 8.0 : 7.0) + 0.5; }

double pill_width(const BannerView& b) {
  return std::trunc(measure(b.end_label, true)) + 24 + std::trunc(measure(b.text, false)) + 42;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = codec::utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

TEST(UiviewBannerFitting, ShortensToTheLargestNameThatFits) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += i % 3 == 0 ? "\u05D3" : i % 3 == 1 ? "\xF0\x9F\x98\x80" : "x";
  const BannerView full = *uiview::banner_in(in_session(ipc::SessionKind::Attended, false, 12, name), false);
  const std::vector<std::string> chars = [&] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < name.size();) {
      const std::size_t n = codec::utf8_sequence(std::string_view(name).substr(i));
      out.push_back(name.substr(i, n));
      i += n;
    }
    return out;
  }();
  ASSERT_EQ(chars.size(), 40u);
  // The text with the name cut to its first ceil(k/2) and last floor(k/2) characters.
  const auto cut = [&](std::size_t k) {
    std::string s = I;
    for (std::size_t i = 0; i < (k + 1) / 2; ++i) s += chars[i];
    s += "\u2026";
    for (std::size_t i = 40 - k / 2; i < 40; ++i) s += chars[i];
    return s + P + " can control this Mac, 12 minutes left";
  };
  // 441 points hold the text with the whole name cut away.
  for (double available : {300.0, 441.0, 460.0, 555.0, 640.0, 700.0}) {
    const BannerView fitted = uiview::banner_fitting(full, available, measure);
    std::size_t best = 0;
    for (std::size_t k = 0; k < 40; ++k) {
      BannerView b = full;
      b.text = cut(k);
      if (pill_width(b) <= available) best = k;
    }
    EXPECT_EQ(fitted.text, cut(best)) << available;
    EXPECT_TRUE(valid_utf8(fitted.text));
    if (available >= 441) {
      EXPECT_LE(pill_width(fitted), available);
    }
    EXPECT_EQ(fitted.name, full.name);
    EXPECT_EQ(fitted.end_label, full.end_label);
    EXPECT_TRUE(fitted.fixed);
  }
  // Room for everything, or no screen at all: unchanged.
  EXPECT_EQ(uiview::banner_fitting(full, 10000, measure), full);
  EXPECT_EQ(uiview::banner_fitting(full, std::numeric_limits<double>::infinity(), measure), full);
}

TEST(UiviewBannerFitting, EdgeCases) {
  // Too narrow for anything: a one-character name becomes the ellipsis alone.
  BannerView one = *uiview::banner_in(in_session(ipc::SessionKind::Own, false, std::nullopt, "Z"), false);
  EXPECT_EQ(uiview::banner_fitting(one, 10, measure).text, "\u2026 is controlling this Mac");
  // The isolated name is the one shortened, not the same letter in the words around it.
  BannerView lamed = *uiview::banner_in(in_session(ipc::SessionKind::Attended, false, std::nullopt, "ל"), true);
  EXPECT_EQ(uiview::banner_fitting(lamed, 10, measure).text, "\u200Fל-" + I + "\u2026" + P + " יש שליטה במחשב הזה");
  // The own Hebrew text holds the name between U+2066 and U+2069.
  BannerView own = *uiview::banner_in(in_session(ipc::SessionKind::Own, true, std::nullopt, "abcdefghij"), true);
  EXPECT_EQ(uiview::banner_fitting(own, 10, measure).text, "\u200F\u2066\u2026\u2069 צופה במחשב הזה");
  // An empty name, or a name the text does not hold: nothing to shorten.
  BannerView b{"some long text", "End session", "", false, false};
  EXPECT_EQ(uiview::banner_fitting(b, 10, measure), b);
  b.name = "absent";
  EXPECT_EQ(uiview::banner_fitting(b, 10, measure), b);
  // Widths below zero or not a number count as zero.
  const uiview::Measure odd = [](std::string_view, bool semibold) {
    return semibold ? -5.0 : std::numeric_limits<double>::quiet_NaN();
  };
  EXPECT_EQ(uiview::banner_fitting(one, 66, odd), one);
  // A very long name takes few measurements.
  int calls = 0;
  BannerView huge = *uiview::banner_in(
      in_session(ipc::SessionKind::Attended, false, 3, std::string(200000, 'q')), false);
  const BannerView fitted = uiview::banner_fitting(huge, 500, [&](std::string_view t, bool s) {
    ++calls;
    return measure(t, s);
  });
  EXPECT_LE(pill_width(fitted), 500);
  EXPECT_LT(calls, 25);
}

// ---------------------------------------------------------------------------
// Places.

constexpr double kW = 300, kH = 34;
const Rect kMain{0, 0, 1440, 875};            // below the menu bar
const Rect kSecond{1440, -200, 1920, 1080};  // to the right, lower

TEST(UiviewBannerPlace, OriginsAtTheEdges) {
  struct Case {
    std::optional<BannerPlace> place;
    Rect visible;
    Point want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {std::nullopt, kMain, {570, 831}},                        // centred, 10 below the top
      {BannerPlace{"Main", 0, 0}, kMain, {0, 841}},             // top left
      {BannerPlace{"Main", 1, 1}, kMain, {1140, 0}},            // bottom right
      {BannerPlace{"Main", nan, 2}, kMain, {570, 0}},           // x not a number: the middle; y beyond: the bottom
      {BannerPlace{"Main", -3, std::numeric_limits<double>::infinity()}, kMain, {0, 420.5}},
      {std::nullopt, kSecond, {2250, 836}},
      {BannerPlace{"Second", 1, 0}, kSecond, {3060, 846}},
      {BannerPlace{"Second", 0, 1}, kSecond, {1440, -200}},
      {std::nullopt, Rect{0, 0, 200, 20}, {0, -14}},            // larger than the screen: left and top edges
      {std::nullopt, Rect{0, 0, 1440, 38}, {570, 0}},           // less than 10 points to spare
  };
  for (const Case& c : cases) {
    const Point p = uiview::banner_origin(c.place, c.visible, kW, kH);
    EXPECT_EQ(p, c.want) << (c.place ? c.place->x : -1) << " " << (c.place ? c.place->y : -1) << " " << c.visible.x;
  }
}

TEST(UiviewBannerPlace, PlacesAtTheEdgesAndBack) {
  struct Case {
    Rect visible;
    Rect window;
    double x, y;
  };
  const std::vector<Case> cases{
      {kMain, {0, 841, kW, kH}, 0, 0},
      {kMain, {1140, 0, kW, kH}, 1, 1},
      {kMain, {570, 420.5, kW, kH}, 0.5, 0.5},
      {kMain, {-50, 2000, kW, kH}, 0, 0},        // outside: limited to the room
      {kMain, {9000, -40, kW, kH}, 1, 1},
      {kMain, {12, 3, 1440, kH}, 0.5, 1 - 3.0 / 841},  // as wide as the screen
      {kMain, {285, 0, kW, 875}, 285.0 / 1140, 0},     // as tall
      {kMain, {0, 0, 2000, 2000}, 0.5, 0},
      {kSecond, {3060, 846, kW, kH}, 1, 0},
      {kSecond, {1440, -200, kW, kH}, 0, 1},
      {kSecond, {0, 0, kW, kH}, 0, 846.0 / 1046},  // left of this screen: its left edge
  };
  for (const Case& c : cases) {
    const BannerPlace place = uiview::banner_place("Screen", c.visible, c.window);
    EXPECT_EQ(place.screen, "Screen");
    EXPECT_DOUBLE_EQ(place.x, c.x) << c.window.x << " " << c.window.y;
    EXPECT_DOUBLE_EQ(place.y, c.y) << c.window.x << " " << c.window.y;
  }
  // A pill left anywhere inside either screen comes back to the same origin.
  for (const Rect& screen : {kMain, kSecond}) {
    for (double fx : {0.0, 0.25, 0.5, 1.0}) {
      for (double fy : {0.0, 0.3, 1.0}) {
        const Point p = uiview::banner_origin(BannerPlace{"S", fx, fy}, screen, kW, kH);
        const BannerPlace back = uiview::banner_place("S", screen, Rect{p.x, p.y, kW, kH});
        EXPECT_NEAR(back.x, fx, 1e-12);
        EXPECT_NEAR(back.y, fy, 1e-12);
      }
    }
  }
  // Frames that are not numbers give the middle, never a non-finite place.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const BannerPlace odd = uiview::banner_place("S", Rect{nan, nan, 1440, 875}, Rect{nan, nan, kW, kH});
  EXPECT_EQ(odd.x, 0.5);
  EXPECT_EQ(odd.y, 0.5);
}

}  // namespace
}  // namespace kivo_assist
