// The X11 capture under a private Xvfb: a pattern drawn on the screen comes
// back in the lent places, straight into shared memory, copied into private
// memory, and scaled; pictures follow the screen's changes (soon after a
// change, never more than 30 a second, five a second on a still screen, none
// for pointer motion), or come 30 a second from a display without DAMAGE.
// A change that reaches the stream while it lists the displays again is
// read as soon, and no picture is taken between one of RandR's notices and
// the listing after it. RandR monitors are the displays, the primary the
// main one and first; a stream shows its monitor's own rectangle, as its
// caller listed it, follows the changes inside it alone, says when that
// monitor changed, and tells how long its reads have failed.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "x11/screen_capture.hpp"
#include "xvfb.hpp"
#include "screen_pattern.hpp"

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;
using screen_capture::Place;
using screen_capture::Settings;
using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;
constexpr auto kPeriod = std::chrono::microseconds(33'333);  // at 30 a second

std::uint32_t pattern(int x, int y) { return testing::pattern(x, y, kW, kH); }

// Lends places from one memfd (shared) or from private memory, and keeps
// what was filled.
class Keeper final : public screen_capture::Receiver {
 public:
  // Room for pictures of up to `pixels` pixels.
  Keeper(bool shared, std::uint32_t stride_extra, std::size_t pixels = std::size_t{kW} * kH)
      : shared_(shared), extra_(stride_extra) {
    length_ = 4096 + 2 * pixels * 4 + 65536;
    if (shared_) {
      fd_ = memfd_create("keeper", MFD_CLOEXEC);
      EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(length_)), 0);
      base_ = static_cast<std::uint8_t*>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    } else {
      own_.resize(length_);
      base_ = own_.data();
    }
  }
  ~Keeper() override {
    if (shared_) {
      munmap(base_, length_);
      close(fd_);
    }
  }
  std::optional<Place> lend(std::uint32_t width, std::uint32_t) override {
    std::lock_guard lock(mu_);
    if (refuse_ > 0) {
      --refuse_;
      return std::nullopt;
    }
    ++lent_;
    lent_at_ = Clock::now();
    return Place{base_ + 4096, width * 4 + extra_, 7};
  }
  void filled(const Place& place) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(place.token, 7u);
    ++filled_;
    seen_.push_back(
        {Clock::now(), lent_at_, bgr(place.stride, probe_x_, probe_y_), bgr(place.stride, second_x_, second_y_)});
    done_.notify_all();
  }
  void returned(const Place&) override {
    std::lock_guard lock(mu_);
    ++returned_;
  }
  std::optional<screen_capture::SharedMemory> shared() const override {
    if (!shared_) return std::nullopt;
    return screen_capture::SharedMemory{fd_, base_, length_};
  }
  bool wait_filled(int n) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, 10s, [&] { return filled_ >= n; });
  }
  // Blue, green, red of a pixel of the latest picture.
  std::uint32_t bgr(std::uint32_t stride, int x, int y) {
    const std::uint8_t* p = base_ + 4096 + std::size_t(y) * stride + std::size_t(x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  }
  int lent() {
    std::lock_guard lock(mu_);
    return lent_;
  }
  int filled() {
    std::lock_guard lock(mu_);
    return filled_;
  }
  int returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

  // The next `n` lends find no free place.
  void refuse(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }

  // When each picture was filled, when its place was lent (as its reading
  // began), and its colours at the probe point and at the second one.
  struct Seen {
    Clock::time_point at;
    Clock::time_point begun;
    std::uint32_t colour;
    std::uint32_t second;
  };
  void probe(int x, int y) {
    std::lock_guard lock(mu_);
    probe_x_ = x;
    probe_y_ = y;
  }
  // (0, 0) unless set.
  void probe_second(int x, int y) {
    std::lock_guard lock(mu_);
    second_x_ = x;
    second_y_ = y;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The first picture filled at or after `since` whose probe shows `colour`.
  std::optional<Seen> wait_colour(Clock::time_point since, std::uint32_t colour) {
    std::unique_lock lock(mu_);
    std::optional<Seen> found;
    done_.wait_for(lock, 10s, [&] {
      for (const Seen& s : seen_)
        if (s.at >= since && s.colour == colour) found = s;
      return found.has_value();
    });
    return found;
  }

 private:
  bool shared_;
  std::uint32_t extra_;
  int fd_ = -1;
  std::size_t length_ = 0;
  std::uint8_t* base_ = nullptr;
  std::vector<std::uint8_t> own_;
  std::mutex mu_;
  std::condition_variable done_;
  int lent_ = 0, filled_ = 0, returned_ = 0;
  int probe_x_ = 0, probe_y_ = 0, second_x_ = 0, second_y_ = 0, refuse_ = 0;
  Clock::time_point lent_at_;
  std::vector<Seen> seen_;
};

// Draws on the display: fills of the root window, or of a window of its own
// shown on top of it.
class Painter {
 public:
  explicit Painter(bool in_window) : d_(testing::open_display()) {
    target_ = DefaultRootWindow(d_);
    if (in_window) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0;
      target_ = XCreateWindow(d_, target_, 100, 100, 200, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel, &a);
      XMapRaised(d_, target_);
      XSync(d_, False);
      origin_x_ = origin_y_ = 100;
    }
    gc_ = XCreateGC(d_, target_, 0, nullptr);
  }
  ~Painter() {
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  // Fills a square around (x, y) of the screen, in this painter's window;
  // with `wait` until the server has done it.
  void fill(int x, int y, std::uint32_t colour, bool wait = true) {
    XSetForeground(d_, gc_, colour);
    XFillRectangle(d_, target_, gc_, x - origin_x_ - 10, y - origin_y_ - 10, 20, 20);
    if (wait) XSync(d_, False);
    else XFlush(d_);
  }
  void sync() { XSync(d_, False); }
  // While the server is held, it reads no other client's requests; it still
  // sends them the events this painter's requests make.
  void hold_server() {
    XGrabServer(d_);
    XSync(d_, False);
  }
  void release_server() {
    XUngrabServer(d_);
    XSync(d_, False);
  }
  // Makes the screen's first output its primary one, or none if it was:
  // RandR tells every client that asked of the change, and the displays
  // stay as they were listed.
  void swap_primary() {
    xcb_connection_t* c = XGetXCBConnection(d_);
    const xcb_window_t root = DefaultRootWindow(d_);
    auto* res = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr);
    auto* primary = xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr);
    ASSERT_TRUE(res && primary && xcb_randr_get_screen_resources_outputs_length(res) > 0);
    const xcb_randr_output_t first = xcb_randr_get_screen_resources_outputs(res)[0];
    xcb_randr_set_output_primary(c, root, primary->output == first ? XCB_NONE : first);
    std::free(res);
    std::free(primary);
    XSync(d_, False);
  }
  // Moves the pointer as a device would.
  void point(int x, int y) {
    XTestFakeMotionEvent(d_, 0, x, y, 0);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  Window target_;
  GC gc_;
  int origin_x_ = 0, origin_y_ = 0;
};

class ScreenCapture : public testing::PatternedDisplay<kW, kH> {};

TEST_F(ScreenCapture, ListsTheScreenAsTheMainDisplay) {
  auto& capturer = screen_capture::system();
  auto displays = capturer.displays();
  ASSERT_TRUE(displays.ok()) << displays.error().text;
  EXPECT_EQ(*displays, (std::vector<screen_capture::Display>{{1, kW, kH}}));
  EXPECT_EQ(capturer.main_display(), 1u);
}

TEST_F(ScreenCapture, AFullSizePictureMatchesTheScreenPixelForPixel) {
  struct Case {
    const char* name;
    bool shared;
    std::uint32_t stride_extra;
  } cases[] = {
      {"straight into shared memory", true, 0},
      {"rows wider than the picture", true, 64},
      {"private memory", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keeper = std::make_shared<Keeper>(c.shared, c.stride_extra);
    auto stream = screen_capture::system().start(Settings{1, kW, kH, 30}, keeper);
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    ASSERT_TRUE(keeper->wait_filled(2));
    stream->reset();
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) wrong += keeper->bgr(kW * 4 + c.stride_extra, x, y) != pattern(x, y);
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(ScreenCapture, AScaledPictureKeepsEachQuarterInPlace) {
  auto keeper = std::make_shared<Keeper>(true, 0);
  const int w = 320, h = 240;
  auto stream = screen_capture::system().start(Settings{1, w, h, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  ASSERT_TRUE(keeper->wait_filled(1));
  stream->reset();
  EXPECT_EQ(keeper->bgr(w * 4, w * 3 / 4, h / 4), 0xFF0000u);
  EXPECT_EQ(keeper->bgr(w * 4, w / 4, h * 3 / 4), 0x00FF00u);
  EXPECT_EQ(keeper->bgr(w * 4, w * 3 / 4, h * 3 / 4), 0x0000FFu);
  // Nothing is written past the picture's last row.
  EXPECT_EQ(keeper->bgr(w * 4, 0, h), 0u);
}

// A stream started on the display, past its first picture, the next still
// one at most a fifth of a second away.
std::pair<std::shared_ptr<Keeper>, std::unique_ptr<screen_capture::Stream>> settled(int probe_x, int probe_y) {
  auto keeper = std::make_shared<Keeper>(true, 0);
  keeper->probe(probe_x, probe_y);
  auto stream = screen_capture::system().start(Settings{1, kW, kH, 30}, keeper);
  EXPECT_TRUE(stream.ok()) << stream.error().text;
  if (!stream.ok()) return {keeper, nullptr};
  EXPECT_TRUE(keeper->wait_filled(1));
  std::this_thread::sleep_for(50ms);
  return {keeper, std::move(*stream)};
}

TEST_F(ScreenCapture, AChangeIsReadWithinOneFrameInterval) {
  for (bool in_window : {false, true}) {
    SCOPED_TRACE(in_window ? "drawn in a window" : "drawn on the root window");
    Painter painter(in_window);
    auto [keeper, stream] = settled(150, 150);
    ASSERT_TRUE(stream);
    std::vector<Clock::duration> waits;
    const std::uint32_t colours[] = {0xFFFFFF, 0x000000, 0xFF00FF, 0x00FFFF, 0x808080};
    for (std::uint32_t colour : colours) {
      painter.fill(150, 150, colour);
      auto drawn = Clock::now();
      auto seen = keeper->wait_colour(drawn - 5ms, colour);
      ASSERT_TRUE(seen) << "never read: " << std::hex << colour;
      waits.push_back(seen->at - drawn);
      std::this_thread::sleep_for(150ms);
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LE(waits[waits.size() / 2], kPeriod)
        << "median " << std::chrono::duration_cast<std::chrono::milliseconds>(waits[waits.size() / 2]).count()
        << " ms";
  }
}

// A change of RandR's has the stream list the displays again at once. Here
// the server holds back its answer until a change has been made, so the
// change's notice reaches the stream while it waits for that answer, and is
// read along with it; the picture still comes at once, not with the still
// display's next one.
TEST_F(ScreenCapture, AChangeThatArrivesWhileTheDisplaysAreListedAgainIsReadWithinOneFrameInterval) {
  Painter painter(false);
  auto [keeper, stream] = settled(150, 150);
  ASSERT_TRUE(stream);
  std::vector<Clock::duration> waits;
  for (std::uint32_t colour : {0xFFFFFFu, 0x000000u, 0xFF00FFu, 0x00FFFFu, 0x808080u}) {
    // Just past a picture, so that the next still one is a fifth of a
    // second away.
    ASSERT_TRUE(keeper->wait_filled(static_cast<int>(keeper->seen().size()) + 1));
    painter.hold_server();
    painter.swap_primary();
    std::this_thread::sleep_for(30ms);  // the stream now waits on its listing
    painter.fill(150, 150, colour);
    auto drawn = Clock::now();
    painter.release_server();
    auto seen = keeper->wait_colour(drawn - 5ms, colour);
    ASSERT_TRUE(seen) << "never read: " << std::hex << colour;
    waits.push_back(seen->at - drawn);
  }
  std::sort(waits.begin(), waits.end());
  EXPECT_LE(waits[waits.size() / 2], kPeriod)
      << "median " << std::chrono::duration_cast<std::chrono::milliseconds>(waits[waits.size() / 2]).count() << " ms";
}

// Once one of RandR's notices has been read, the displays are listed again
// before any picture: one taken first might be of a rectangle that is no
// more. Here a change and a second notice reach the stream together, held
// back behind its listing for the first, a period and more after the last
// picture, so that a picture is due as the second notice is read.
TEST_F(ScreenCapture, APictureDueAsANoticeOfRandRsIsReadWaitsForTheListingAfterIt) {
  Painter painter(false);
  auto [keeper, stream] = settled(150, 150);
  ASSERT_TRUE(stream);
  const int before = screen_capture::testing::pictures_before_listing();
  for (std::uint32_t colour : {0xFFFFFFu, 0x000000u, 0xFF00FFu, 0x00FFFFu, 0x808080u}) {
    SCOPED_TRACE(colour);
    ASSERT_TRUE(keeper->wait_filled(static_cast<int>(keeper->seen().size()) + 1));
    painter.hold_server();
    painter.swap_primary();
    std::this_thread::sleep_for(50ms);  // the stream now waits on its listing
    painter.fill(150, 150, colour);
    painter.swap_primary();  // back as it was, so that the display stays as listed
    const auto drawn = Clock::now();
    painter.release_server();
    ASSERT_TRUE(keeper->wait_colour(drawn - 5ms, colour)) << "never read";
  }
  EXPECT_EQ(screen_capture::testing::pictures_before_listing() - before, 0);
}

TEST_F(ScreenCapture, AChangeWhosePictureFindsNoFreePlaceIsReadAgainAPeriodLater) {
  Painter painter(false);
  auto [keeper, stream] = settled(150, 150);
  ASSERT_TRUE(stream);
  keeper->refuse(2);
  painter.fill(150, 150, 0x123456);
  auto drawn = Clock::now();
  auto seen = keeper->wait_colour(drawn - 5ms, 0x123456);
  ASSERT_TRUE(seen) << "never read";
  // Two periods and some; read by the still screen's pictures alone, it would
  // come with the second after it, some 350 ms later.
  EXPECT_LT(seen->at - drawn, 250ms);
}

TEST_F(ScreenCapture, ABurstOfChangesGivesAFewPicturesEndingWithItsLastState) {
  Painter painter(false);
  auto [keeper, stream] = settled(150, 150);
  ASSERT_TRUE(stream);
  // 200 fills, spread over 90 ms.
  auto began = Clock::now();
  for (int i = 0; i < 200; ++i) {
    painter.fill(150, 150, i == 199 ? 0xABCDEF : 0x010101u * static_cast<std::uint32_t>(i % 200), false);
    std::this_thread::sleep_until(began + i * 450us);
  }
  painter.sync();
  auto took = Clock::now() - began;
  ASSERT_TRUE(keeper->wait_colour(began, 0xABCDEF)) << "the last state was never read";
  std::this_thread::sleep_for(300ms);
  // The burst's pictures: up to the first of its last state (the still
  // screen's pictures after it show that state too).
  std::vector<Keeper::Seen> burst;
  for (const auto& s : keeper->seen()) {
    if (s.at < began || (!burst.empty() && burst.back().colour == 0xABCDEFu)) continue;
    burst.push_back(s);
  }
  // One at once, then one a period while the burst lasts; a burst slowed
  // past 100 ms by a busy machine may have one more a period.
  const auto allowed = std::max<long>(4, took / kPeriod + 2);
  EXPECT_LE(static_cast<long>(burst.size()), allowed)
      << "burst of " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (std::size_t i = 1; i < burst.size(); ++i)
    EXPECT_GE(burst[i].begun - burst[i - 1].begun, kPeriod * 3 / 4) << "pictures " << i - 1 << " and " << i;
  // Its last state is read on a notice of its own, about a period after the
  // picture before it: not left for the still display's next picture, a
  // fifth of a second after that one.
  if (burst.size() >= 2) {
    const auto gap = burst.back().begun - burst[burst.size() - 2].begun;
    EXPECT_LT(gap, 180ms) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
  }
}

// A drawing of thousands of requests tells of its changes all along, and
// some of those notices are read only after the picture that holds them has
// been taken: such a notice asks for no picture of its own. Once the drawing
// is done, at most one picture is taken, of its end, and none after it. Its
// first stroke comes on its own, a while after the last picture, so that
// one is taken while the rest is drawn.
TEST_F(ScreenCapture, ADrawingDoneIsReadOnceAndNotAgain) {
  auto [keeper, stream] = settled(0, 0);
  ASSERT_TRUE(stream);
  keeper->probe_second(kW - 1, kH - 1);  // the last pixel drawn
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing::fill_screen(0, 0, kW, kH, 0x000000));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(testing::fill_screen(0, 0, 1, 1, pattern(0, 0)));
    ASSERT_TRUE(testing::draw_pattern(kW, kH));
    const auto drawn = Clock::now();
    // Short of a still display's next picture, which comes a fifth of a
    // second after the last one (and is not counted if a loaded machine
    // wakes this test later).
    std::this_thread::sleep_for(150ms);
    auto seen = keeper->seen();
    const auto after = std::count_if(seen.begin(), seen.end(), [&](const Keeper::Seen& s) {
      return s.begun > drawn && s.begun < drawn + 150ms;
    });
    EXPECT_LE(after, 1);
    EXPECT_EQ(seen.back().colour, pattern(0, 0));
    EXPECT_EQ(seen.back().second, pattern(kW - 1, kH - 1));
  }
}

TEST_F(ScreenCapture, AStillScreenGivesFivePicturesASecondWhetherOrNotThePointerMoves) {
  for (bool pointer_moves : {false, true}) {
    SCOPED_TRACE(pointer_moves ? "the pointer moving" : "nothing moving");
    Painter painter(false);
    auto keeper = std::make_shared<Keeper>(true, 0);
    auto began = Clock::now();
    auto stream = screen_capture::system().start(Settings{1, kW, kH, 30}, keeper);
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    for (int i = 0; Clock::now() < began + 2100ms; ++i) {
      if (pointer_moves) painter.point(20 + (i * 37) % (kW - 40), 20 + (i * 53) % (kH - 40));
      std::this_thread::sleep_for(10ms);
    }
    stream->reset();
    auto seen = keeper->seen();
    // At 0, 0.2, 0.4 ... 2 s; a busy machine may be late with some (each
    // comes a fifth of a second after the last), never early with any.
    ASSERT_GE(seen.size(), 8u);
    EXPECT_LE(seen.size(), 11u);
    std::vector<Clock::duration> gaps;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      gaps.push_back(seen[i].begun - seen[i - 1].begun);
      EXPECT_GE(gaps.back(), 200ms - 10ms) << "pictures " << i - 1 << " and " << i;
    }
    // Most on time: the count above leaves room for late ones, not for a
    // slower pace.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 200ms + 15ms)
        << "median " << std::chrono::duration_cast<std::chrono::milliseconds>(gaps[gaps.size() / 2]).count() << " ms";
  }
}

TEST_F(ScreenCapture, AScreenThatChangesAllTheTimeGivesAboutThirtyASecondUntilDropped) {
  auto keeper = std::make_shared<Keeper>(true, 0);
  std::atomic<bool> painting{true};
  std::thread animate([&] {
    Painter painter(false);
    for (std::uint32_t i = 0; painting; ++i) {
      painter.fill(300, 300, i * 0x030507);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto stream = screen_capture::system().start(Settings{1, kW, kH, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  std::this_thread::sleep_for(1s);
  stream->reset();
  int lent = keeper->lent();
  EXPECT_GE(lent, 20);
  EXPECT_LE(lent, 32);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keeper->lent(), lent);
  painting = false;
  animate.join();
}

TEST(ScreenCaptureWithoutDamage, ReadsThirtyTimesASecondAndSaysSoOnce) {
  auto x = testing::Xvfb::start(kW, kH, {"-extension", "DAMAGE"});
  ASSERT_TRUE(x) << "Xvfb did not start";
  ::testing::internal::CaptureStderr();
  int lent[2] = {0, 0};
  for (int& n : lent) {
    auto keeper = std::make_shared<Keeper>(true, 0);
    auto stream = screen_capture::system().start(Settings{1, kW, kH, 30}, keeper);
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    std::this_thread::sleep_for(1s);
    stream->reset();
    n = keeper->lent();
  }
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "[assist] the display reports no changes (no DAMAGE extension): reading it 30 times a second\n");
  for (int n : lent) {
    EXPECT_GE(n, 20);
    EXPECT_LE(n, 32);
  }
}

TEST_F(ScreenCapture, RefusesWhatItCannotCapture) {
  auto keeper = std::make_shared<Keeper>(false, 0);
  auto missing = screen_capture::system().start(Settings{2, kW, kH, 30}, keeper);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "no display 2");
  auto tiny = screen_capture::system().start(Settings{1, 1, kH, 30}, keeper);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().text, "bad picture size");

  setenv("DISPLAY", ":9999", 1);
  auto nowhere = screen_capture::system().start(Settings{1, kW, kH, 30}, keeper);
  auto listed = screen_capture::system().displays();
  setenv("DISPLAY", x_->display().c_str(), 1);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().text, "cannot open display");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text, "cannot open display");
  EXPECT_EQ(keeper->lent(), 0);
}

// ---------------------------------------------------------------------------
// Monitors.

// Waits up to `limit` for `done`.
template <class F>
bool within(Clock::duration limit, F done) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

// A 3840 x 1080 screen on two monitors, the right one ("B") primary.
std::unique_ptr<testing::Xvfb> two_monitors() {
  auto x = testing::Xvfb::start(3840, 1080);
  EXPECT_TRUE(x) << "Xvfb did not start";
  if (x) {
    EXPECT_EQ(std::system(testing::kSecondMonitorPrimary), 0);
  }
  return x;
}

TEST(ScreenCaptureMonitors, EveryMonitorIsADisplayTheMainOneFirst) {
  using D = screen_capture::Display;
  struct Case {
    const char* name;
    int width, height;
    std::vector<std::string> extra;
    const char* monitors;
    std::vector<D> listed;
  } cases[] = {
      {"no RandR: the whole screen", 1280, 800, {"-extension", "RANDR"}, nullptr, {{1, 1280, 800, 0, 0}}},
      {"the screen's own monitor", 1280, 800, {}, nullptr, {{1, 1280, 800, 0, 0}}},
      {"two monitors, the second primary", 3840, 1080, {}, testing::kSecondMonitorPrimary,
       {{1, 1920, 1080, 1920, 0}, {2, 1920, 1080, 0, 0}}},
      {"two monitors, none primary: the first listed", 2304, 800, {},
       "xrandr --setmonitor A 1280/338x800/211+0+0 screen >/dev/null && "
       "xrandr --setmonitor B 1024/270x768/203+1280+32 none >/dev/null",
       {{1, 1280, 800, 0, 0}, {2, 1024, 768, 1280, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = testing::Xvfb::start(c.width, c.height, c.extra);
    ASSERT_TRUE(x) << "Xvfb did not start";
    if (c.monitors) {
      ASSERT_EQ(std::system(c.monitors), 0);
    }
    auto& capturer = screen_capture::system();
    auto displays = capturer.displays();
    ASSERT_TRUE(displays.ok()) << displays.error().text;
    EXPECT_EQ(*displays, c.listed);
    EXPECT_EQ(capturer.main_display(), 1u);
  }

  // Two X screens: the default one's monitors first, each screen's at its
  // own origin; a display of the second screen is captured from it.
  auto x = testing::Xvfb::start_with({"-screen", "0", "1280x800x24", "-screen", "1", "1024x768x24"});
  ASSERT_TRUE(x) << "Xvfb did not start";
  auto displays = screen_capture::system().displays();
  ASSERT_TRUE(displays.ok()) << displays.error().text;
  EXPECT_EQ(*displays, (std::vector<D>{{1, 1280, 800, 0, 0}, {2, 1024, 768, 0, 0}}));
  auto keeper = std::make_shared<Keeper>(false, 0, 1024 * 768);
  auto stream = screen_capture::system().start(Settings{2, 1024, 768, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  EXPECT_TRUE(keeper->wait_filled(1));
}

TEST(ScreenCaptureMonitors, TheMainMonitorsPictureIsItsOwnRectangleOfTheScreen) {
  auto x = two_monitors();
  ASSERT_TRUE(x);
  ASSERT_TRUE(testing::fill_screen(0, 0, 1920, 1080, 0x336699));
  ASSERT_TRUE(testing::draw_pattern(1920, 1080, 1920, 0));
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "straight into shared memory" : "private memory");
    auto keeper = std::make_shared<Keeper>(shared, 0, 1920 * 1080);
    auto stream = screen_capture::system().start(Settings{1, 1920, 1080, 30}, keeper);
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    ASSERT_TRUE(keeper->wait_filled(1));
    EXPECT_EQ((*stream)->health(), (screen_capture::Health{false, true, {}}));
    stream->reset();
    int wrong = 0;
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x) wrong += keeper->bgr(1920 * 4, x, y) != testing::pattern(x, y, 1920, 1080);
    EXPECT_EQ(wrong, 0);
  }
  // Scaled, each quarter stays in place.
  auto keeper = std::make_shared<Keeper>(true, 0, 1920 * 1080);
  auto stream = screen_capture::system().start(Settings{1, 960, 540, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  ASSERT_TRUE(keeper->wait_filled(1));
  stream->reset();
  EXPECT_EQ(keeper->bgr(960 * 4, 720, 135), 0xFF0000u);
  EXPECT_EQ(keeper->bgr(960 * 4, 240, 405), 0x00FF00u);
  EXPECT_EQ(keeper->bgr(960 * 4, 720, 405), 0x0000FFu);
}

// Deletes the monitor `name` and sets it again as it was, both inside one
// server grab, so that no other client reads the list between the two (two
// xrandr commands leave room for a read that finds it gone).
bool set_again_as_it_was(const char* name) {
  xcb_connection_t* c = nullptr;
  {
    auto opening = x_session::opening();
    c = xcb_connect(nullptr, nullptr);
  }
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(c, &xcb_disconnect);
  if (xcb_connection_has_error(c)) return false;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto free_reply = [](void* p) { std::free(p); };
  std::unique_ptr<xcb_randr_query_version_reply_t, decltype(free_reply)> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr), free_reply);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(free_reply)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
      free_reply);
  std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(free_reply)> listed(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 0), nullptr), free_reply);
  if (!version || !atom || atom->atom == XCB_ATOM_NONE || !listed) return false;
  // Its record as listed, with its outputs after it.
  std::vector<std::uint8_t> monitor;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    if (it.data->name != atom->atom) continue;
    auto* bytes = reinterpret_cast<const std::uint8_t*>(it.data);
    monitor.assign(bytes, bytes + xcb_randr_monitor_info_sizeof(it.data));
  }
  if (monitor.empty()) return false;
  xcb_grab_server(c);
  auto deleted = xcb_randr_delete_monitor_checked(c, root, atom->atom);
  // Sent by hand: xcb_randr_set_monitor leaves a part of its request
  // unset, which libxcb then reads.
  xcb_randr_set_monitor_request_t request{};
  request.window = root;
  iovec parts[4] = {{}, {}, {&request, sizeof request}, {monitor.data(), monitor.size()}};
  xcb_protocol_request_t how{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_void_cookie_t set{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &how)};
  xcb_ungrab_server(c);
  std::unique_ptr<xcb_generic_error_t, decltype(free_reply)> deleting(xcb_request_check(c, deleted), free_reply);
  std::unique_ptr<xcb_generic_error_t, decltype(free_reply)> setting(xcb_request_check(c, set), free_reply);
  return !deleting && !setting;
}

// Pictures taken in `span` by a stream of a 1920 x 1080 main monitor while
// `paint` (when set) fills a square around it 100 times a second.
int pictures_while_painting(std::optional<std::pair<int, int>> paint, Clock::duration span) {
  auto keeper = std::make_shared<Keeper>(true, 0, 1920 * 1080);
  std::atomic<bool> painting{true};
  std::thread animate([&] {
    if (!paint) return;
    Painter painter(false);
    for (std::uint32_t i = 1; painting; ++i) {
      painter.fill(paint->first, paint->second, i * 0x030507);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto stream = screen_capture::system().start(Settings{1, 1920, 1080, 30}, keeper);
  EXPECT_TRUE(stream.ok()) << stream.error().text;
  std::this_thread::sleep_for(span);
  if (stream.ok()) stream->reset();
  painting = false;
  animate.join();
  return keeper->lent();
}

// Only what changes on the main monitor counts: a neighbour that changes all
// the time leaves it at a still display's pace, and so does a change that
// touches one of its edges from outside; its own changes, or one across the
// border, take it to the full rate. The main monitor lies clear of the
// screen's edges, beside the other one.
TEST(ScreenCaptureMonitors, OnlyChangesOnTheMonitorShownMakePictures) {
  auto x = testing::Xvfb::start(4000, 1200);
  ASSERT_TRUE(x) << "Xvfb did not start";
  ASSERT_EQ(std::system("xrandr --setmonitor A 1920/508x1080/286+0+60 screen >/dev/null && "
                        "xrandr --setmonitor '*B' 1920/508x1080/286+1920+60 none >/dev/null"),
            0);
  auto displays = screen_capture::system().displays();
  ASSERT_TRUE(displays.ok()) << displays.error().text;
  ASSERT_EQ(displays->front(), (screen_capture::Display{1, 1920, 1080, 1920, 60}));
  const int still = pictures_while_painting(std::nullopt, 1500ms);
  ASSERT_GE(still, 1);
  struct Case {
    const char* name;
    int x, y;  // the painted square's centre, on the screen
    bool full_rate;
  } cases[] = {
      {"the other monitor", 900, 500, false},
      {"the main monitor", 2800, 500, true},
      {"across the border", 1920, 500, true},
      // The square is 20 x 20, from (x - 10, y - 10) to (x + 9, y + 9); the
      // main monitor from (1920, 60) to (3839, 1139).
      {"ending at its left edge", 1910, 500, false},
      {"starting at its right edge", 3850, 500, false},
      {"ending at its top edge", 2800, 50, false},
      {"starting at its bottom edge", 2800, 1150, false},
  };
  // In 1.5 s a still display gives about 8 pictures, a changing one up to
  // 45; the bounds leave room for a loaded machine on either side.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = pictures_while_painting(std::pair{c.x, c.y}, 1500ms);
    if (c.full_rate) {
      EXPECT_GE(n, 20) << "still: " << still;
    } else {
      EXPECT_LE(n, 11) << "still: " << still;
    }
  }
}

// A stream shows the display its caller listed, where it was and as large,
// or reads nothing and says it changed, so that a new listing is made.
TEST(ScreenCaptureMonitors, AStreamShowsTheDisplayAsItsCallerListedItOrReportsItChanged) {
  auto x = two_monitors();
  ASSERT_TRUE(x);
  using D = screen_capture::Display;
  struct Case {
    const char* name;
    D listed;
    bool shown;
  } cases[] = {
      {"as it is", {1, 1920, 1080, 1920, 0}, true},
      {"since moved", {1, 1920, 1080, 1600, 0}, false},
      {"since resized", {1, 1280, 1024, 1920, 0}, false},
      {"another one under its id since", {1, 1920, 1080, 0, 0}, false},
      {"gone since", {3, 1920, 1080, 3840, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keeper = std::make_shared<Keeper>(true, 0, 1920 * 1080);
    auto stream = screen_capture::system().start(Settings{c.listed.id, 1920, 1080, 30, c.listed}, keeper);
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    if (c.shown) {
      ASSERT_TRUE(keeper->wait_filled(1));
      EXPECT_EQ((*stream)->health(), (screen_capture::Health{false, true, {}}));
    } else {
      EXPECT_EQ((*stream)->health(), (screen_capture::Health{true, false, {}}));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(keeper->lent(), 0);
    }
  }
}

// Monitors set by a client come with no event: the stream finds the change
// by reading the list again, within a second, and reads no more after it.
TEST(ScreenCaptureMonitors, AStreamSaysWhenItsDisplayChangedAndReadsNoMore) {
  auto shell = [](std::string command) {
    return [command] { return std::system((command + " >/dev/null").c_str()) == 0; };
  };
  struct Case {
    const char* name;
    std::function<bool()> change;
    bool changed;
  } cases[] = {
      {"the main monitor resized",
       shell("xrandr --delmonitor B && xrandr --setmonitor '*B' 1280/338x1024/270+1920+0 none"), true},
      {"the main monitor moved",
       shell("xrandr --delmonitor B && xrandr --setmonitor '*B' 1920/508x1080/286+1600+0 none"), true},
      {"the other monitor became the primary",
       shell("xrandr --delmonitor A && xrandr --setmonitor '*A' 1920/508x1080/286+0+0 screen"), true},
      {"the main monitor removed", shell("xrandr --delmonitor B"), true},
      {"the other monitor resized",
       shell("xrandr --delmonitor A && xrandr --setmonitor A 1280/338x800/211+0+0 screen"), false},
      {"the main monitor set again as it was", [] { return set_again_as_it_was("B"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = two_monitors();
    ASSERT_TRUE(x);
    auto keeper = std::make_shared<Keeper>(true, 0, 1920 * 1080);
    auto stream = screen_capture::system().start(Settings{1, 1920, 1080, 30}, keeper);
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    ASSERT_TRUE(keeper->wait_filled(1));
    ASSERT_TRUE(c.change());
    if (c.changed) {
      EXPECT_TRUE(within(1500ms, [&] { return (*stream)->health().changed; }));
      const int lent = keeper->lent();
      testing::fill_screen(0, 0, 3840, 1080, 0xFFFFFF);  // a change it would read
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(keeper->lent(), lent);
    } else {
      std::this_thread::sleep_for(1200ms);
      EXPECT_EQ((*stream)->health(), (screen_capture::Health{false, true, {}}));
    }
  }
}

// A monitor that reaches past the screen's edge cannot be read: the stream
// keeps trying and tells how long its reads have failed.
TEST(ScreenCaptureMonitors, ReadsThatFailAreToldForAsLongAsTheyFail) {
  auto x = testing::Xvfb::start(3840, 1080);
  ASSERT_TRUE(x) << "Xvfb did not start";
  ASSERT_EQ(std::system("xrandr --setmonitor '*B' 1920/508x1080/286+2880+0 none >/dev/null"), 0);
  auto keeper = std::make_shared<Keeper>(true, 0, 1920 * 1080);
  const auto begun = Clock::now();
  auto stream = screen_capture::system().start(Settings{1, 1920, 1080, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  std::this_thread::sleep_for(1s);
  auto health = (*stream)->health();
  const auto lived = Clock::now() - begun;
  EXPECT_FALSE(health.changed);
  EXPECT_FALSE(health.read);
  // From about the first read on (a loaded machine may start it late).
  EXPECT_GE(health.failing, 700ms);
  EXPECT_LE(health.failing, lived);
  // Tried again a period later each time, every place handed back once the
  // stream has stopped (the place of a read under way is still lent).
  stream->reset();
  EXPECT_EQ(keeper->filled(), 0);
  EXPECT_GE(keeper->returned(), 20);
  EXPECT_EQ(keeper->returned(), keeper->lent());
}

}  // namespace
}  // namespace kivo_assist
