// The capture size, the choice of display, the frames in the region and
// the pace of attempts while the display keeps changing, over the scripted
// capturer; "size" and the pictures from one listing of the displays, on
// Xvfb; and the capture following the main monitor through display changes
// on Xorg, whose screen changes size.
//
// The capture threads these tests start never end, as in the agent, whose
// process ends with _Exit; so does this program, so that nothing they still
// use is destroyed under them at exit. The test's own X connections are
// opened as the capture opens its own (screen_pattern.hpp).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/clock.hpp"
#include "crew/capture.hpp"
#include "links/spawn.hpp"
#include "xorg_dummy.hpp"
// Last: Xlib's macros.
#include "screen_pattern.hpp"

namespace kivo_assist {
namespace {

TEST(CaptureSize, AtMost1920By1440TheShapeKeptAndEven) {
  struct Case {
    std::uint32_t w, h;
    std::optional<capture::Size> size;
  } cases[] = {
      {2560, 1600, capture::Size{1920, 1200}}, {1512, 982, capture::Size{1512, 982}},
      {2048, 1536, capture::Size{1920, 1440}}, {1080, 1920, capture::Size{810, 1440}},
      {3440, 1440, capture::Size{1920, 802}},  {1513, 983, capture::Size{1512, 982}},
      {0, 900, std::nullopt},                  {1440, 0, std::nullopt},
      {1, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::size_for(c.w, c.h), c.size) << c.w << "x" << c.h;
}

struct Rig {
  std::shared_ptr<shm::Region> region;
  spawn::Pair link;
  std::shared_ptr<const capture::MediaLink> media;
  screen_capture::Scripted capturer;

  Rig() {
    region = *shm::Region::create(1920 * 1440 * 4, 3);
    link = *spawn::pair();
    auto tx = link::open<ipc::MediaToAgent, ipc::AgentToMedia>(link.first.release(), [](auto) {});
    media = std::make_shared<const capture::MediaLink>(std::move(*tx));
  }
  std::optional<ipc::AgentToMedia> next() {
    auto m = ipc::read_frame<ipc::AgentToMedia>(link.second.get());
    if (!m.ok() || !*m) return std::nullopt;
    return **m;
  }
  // The next message within `limit`.
  std::optional<ipc::AgentToMedia> next_within(std::chrono::milliseconds limit) {
    pollfd p{link.second.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return next();
  }
};

TEST(Capture, TheMainDisplayElseTheFirstAndNoneIsAnError) {
  Rig r;
  r.capturer.set_listed({{4, 1280, 800}, {9, 2560, 1600}}, 9);
  auto stream = capture::real::start({r.region, r.media, clock::now_ms()}, r.capturer);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(r.capturer.started().back().display, 9u);
  EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Size{1920, 1200}));

  r.capturer.set_listed({{4, 1280, 800}, {9, 2560, 1600}}, 7);
  ASSERT_TRUE(capture::real::start({r.region, r.media, clock::now_ms()}, r.capturer).ok());
  EXPECT_EQ(r.capturer.started().back().display, 4u);
  EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Size{1280, 800}));

  r.capturer.set_listed({}, 0);
  auto none = capture::real::start({r.region, r.media, clock::now_ms()}, r.capturer);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "no display");
  r.capturer.set_list_error("content unavailable");
  EXPECT_EQ(capture::real::start({r.region, r.media, clock::now_ms()}, r.capturer).error().text,
            "content unavailable");
}

TEST(Capture, EachPictureGoesIntoAFreeSlotAndIsAnnouncedOrDropped) {
  clock::testing::Manual time(10'000, 1);
  Rig r;
  r.capturer.set_listed({{1, 4, 2}}, 1);
  auto stream = capture::real::start({r.region, r.media, clock::now_ms()}, r.capturer);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Size{4, 2}));
  std::vector<std::uint8_t> pixels(4 * 2 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.capturer.deliver(4, 2, pixels));
    EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Frame{i, 4, 2, 16, std::int64_t{i} * 7000}));
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), r.region->slot(i).begin()));
    EXPECT_EQ(r.region->state(i).load(), 2u);
    time.advance(7);
  }
  // All three held by the media role: the picture is dropped unannounced.
  EXPECT_FALSE(r.capturer.deliver(4, 2, pixels));
  r.region->state(1).store(0);
  ASSERT_TRUE(r.capturer.deliver(4, 2, pixels));
  EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Frame{1, 4, 2, 16, 21000}));
}

// Waits until the capturer has made `n` start attempts.
bool until_started(const screen_capture::Scripted& capturer, std::size_t n) {
  for (int i = 0; i < 500 && capturer.started().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return capturer.started().size() >= n;
}

std::vector<std::uint8_t> black(std::uint32_t w, std::uint32_t h) { return std::vector<std::uint8_t>(std::size_t{w} * h * 4); }

// "running" comes with the first picture read, never for a stream alone.
TEST(Capture, AFailedStartIsReportedAndRetriedAndRunningWaitsForTheFirstPicture) {
  static screen_capture::Scripted capturer;  // the capture thread outlives the test
  static power_assertions::Recording assertions;
  Rig r;
  capturer.set_listed({{1, 640, 480}}, 1);
  capturer.push_start_error("stream refused");
  capturer.push_start_error("stream refused");
  auto [tx, rx] = queue::make<bool>();
  capture::real::run(r.region, r.media, tx, {&capturer, &assertions, 10});
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), false);
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), false);
  ASSERT_TRUE(until_started(capturer, 3));
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_TRUE(capturer.deliver(640, 480, black(640, 480)));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), true);
  EXPECT_EQ(capturer.started().size(), 3u);
  EXPECT_EQ(capturer.running(), 1);
  // Each failed attempt declared the person active.
  EXPECT_EQ(assertions.calls.size(), 2u);
}

// Reads that keep failing are not hidden behind "running": after the
// retry time the attempt counts as failed, and attempts go on until a
// read succeeds again.
TEST(Capture, ReadsThatKeepFailingCountAsAFailedStartUntilOneSucceeds) {
  static screen_capture::Scripted capturer;
  static power_assertions::Recording assertions;
  Rig r;
  capturer.set_listed({{1, 640, 480}}, 1);
  auto [tx, rx] = queue::make<bool>();
  capture::real::run(r.region, r.media, tx, {&capturer, &assertions, 300});
  ASSERT_TRUE(until_started(capturer, 1));
  ASSERT_TRUE(capturer.deliver(640, 480, black(640, 480)));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), true);

  // Failing, but not yet for the retry time: still running.
  capturer.set_health({false, true, std::chrono::milliseconds(299)});
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(capturer.running(), 1);
  capturer.set_health({false, true, std::chrono::milliseconds(300)});
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), false);
  // The failing stream is dropped at once; a new one comes after the wait.
  EXPECT_EQ(capturer.running(), 0);
  ASSERT_TRUE(until_started(capturer, 2));
  EXPECT_EQ(assertions.calls.size(), 1u);

  // The new stream's reads fail from the start: never "running".
  capturer.set_health({false, false, std::chrono::milliseconds(300)});
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), false);
  ASSERT_TRUE(until_started(capturer, 3));
  ASSERT_TRUE(capturer.deliver(640, 480, black(640, 480)));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), true);
  EXPECT_EQ(capturer.running(), 1);
}

// The display changed (resized, moved, another became the main one): the
// stream is started again at once for the display as it is now, "size"
// first, without a failure in between.
TEST(Capture, AStreamWhoseDisplayChangedIsStartedAgainAtOnceForTheNewDisplay) {
  static screen_capture::Scripted capturer;
  static power_assertions::Recording assertions;
  Rig r;
  capturer.set_listed({{1, 1920, 1080, 0, 0}, {2, 1920, 1080, 1920, 0}}, 2);
  auto [tx, rx] = queue::make<bool>();
  capture::real::run(r.region, r.media, tx, {&capturer, &assertions, 60'000});
  EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Size{1920, 1080}));
  ASSERT_TRUE(until_started(capturer, 1));
  EXPECT_EQ(capturer.started().back().display, 2u);
  ASSERT_TRUE(capturer.deliver(1920, 1080, black(1920, 1080)));
  EXPECT_TRUE(std::holds_alternative<ipc::Frame>(r.next().value()));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), true);

  const auto asked = std::chrono::steady_clock::now();
  capturer.set_listed({{1, 1920, 1080, 0, 0}, {2, 1280, 1024, 1920, 0}}, 2);
  capturer.set_health({true, true, {}});
  EXPECT_EQ(r.next(), ipc::AgentToMedia(ipc::Size{1280, 1024}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ASSERT_TRUE(until_started(capturer, 2));
  EXPECT_EQ(capturer.started().back().width, 1280u);
  EXPECT_EQ(capturer.running(), 1);
  ASSERT_TRUE(capturer.deliver(1280, 1024, black(1280, 1024)));
  auto frame = r.next();
  ASSERT_TRUE(frame && std::holds_alternative<ipc::Frame>(*frame));
  EXPECT_EQ(std::get<ipc::Frame>(*frame).width, 1280u);
  // "running" again for the new stream; no failure was reported, nor any
  // activity declared.
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), true);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_TRUE(assertions.calls.empty());
}

// Every stream started while `flapping` finds its display changed already,
// as one does while an output keeps coming and going; once it stops, the
// streams are the scripted capturer's.
class Flapping final : public screen_capture::Capturer {
 public:
  Result<std::vector<screen_capture::Display>> displays() override { return scripted.displays(); }
  std::uint32_t main_display() override { return scripted.main_display(); }
  Result<std::unique_ptr<screen_capture::Stream>> start(const screen_capture::Settings& settings,
                                                        std::shared_ptr<screen_capture::Receiver> receiver) override {
    ++starts;
    if (flapping) return std::unique_ptr<screen_capture::Stream>(new Changed);
    return scripted.start(settings, std::move(receiver));
  }

  screen_capture::Scripted scripted;
  std::atomic<bool> flapping{true};
  std::atomic<int> starts{0};

 private:
  struct Changed final : screen_capture::Stream {
    screen_capture::Health health() const override { return {true, false, {}}; }
  };
};

// While the display keeps changing, each attempt's stream finds it changed
// from the start: the attempts come a watch period (50 ms) apart rather than
// in a busy loop, and the display is taken up once it has settled.
TEST(Capture, AStartThatFindsTheDisplayChangedWaitsAWatchPeriodBeforeTheNext) {
  static Flapping capturer;  // the capture thread outlives the test
  static power_assertions::Recording assertions;
  Rig r;
  capturer.scripted.set_listed({{1, 640, 480}}, 1);
  auto [tx, rx] = queue::make<bool>();
  capture::real::run(r.region, r.media, tx, {&capturer, &assertions, 60'000});
  for (int i = 0; i < 500 && capturer.starts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto from = std::chrono::steady_clock::now();
  const int first = capturer.starts;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int starts = capturer.starts - first;
  const auto span = std::chrono::steady_clock::now() - from;
  capturer.flapping = false;
  EXPECT_GE(first, 1);
  EXPECT_LE(starts, span / std::chrono::milliseconds(50) + 2)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
  EXPECT_GE(starts, 5) << "attempts stopped";

  ASSERT_TRUE(until_started(capturer.scripted, 1));
  ASSERT_TRUE(capturer.scripted.deliver(640, 480, black(640, 480)));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), true);
  EXPECT_EQ(capturer.scripted.running(), 1);
  // Changed displays are no failure: none was reported, nor any activity
  // declared.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_TRUE(assertions.calls.empty());
}

// What the capture says, in order: "size WxH", "frame WxH" (with
// " pattern" when the picture is the test pattern of that size, every
// pixel), "picture true" and "picture false". Each frame's slot is freed
// as the media role would.
class Told {
 public:
  Told(Rig& rig, queue::Receiver<bool>& statuses) : rig_(rig), statuses_(statuses) {}

  // Reads until `what` is said (true) or `limit` passes (false).
  bool until(const std::string& what, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (read_one()) {
        if (said.back() == what) return true;
      }
    }
    return false;
  }
  // Everything said from the `from`th line on.
  std::vector<std::string> since(std::size_t from) const {
    return {said.begin() + static_cast<std::ptrdiff_t>(std::min(from, said.size())), said.end()};
  }

  std::vector<std::string> said;

 private:
  bool read_one() {
    if (auto running = statuses_.recv_for(std::chrono::milliseconds(0))) {
      said.push_back(*running ? "picture true" : "picture false");
      return true;
    }
    auto m = rig_.next_within(std::chrono::milliseconds(20));
    if (!m) return false;
    if (auto* size = std::get_if<ipc::Size>(&*m)) {
      said.push_back("size " + std::to_string(size->width) + "x" + std::to_string(size->height));
    } else if (auto* f = std::get_if<ipc::Frame>(&*m)) {
      std::string line = "frame " + std::to_string(f->width) + "x" + std::to_string(f->height);
      auto slot = rig_.region->slot(f->slot);
      bool pattern = true;
      for (std::uint32_t y = 0; y < f->height && pattern; ++y)
        for (std::uint32_t x = 0; x < f->width && pattern; ++x) {
          const std::uint8_t* p = slot.data() + std::size_t{y} * f->stride + std::size_t{x} * 4;
          pattern = (std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]) ==
                    testing::pattern(static_cast<int>(x), static_cast<int>(y), static_cast<int>(f->width),
                                     static_cast<int>(f->height));
        }
      rig_.region->state(f->slot).store(0, std::memory_order_release);
      said.push_back(pattern ? line + " pattern" : line);
    }
    return true;
  }
  Rig& rig_;
  queue::Receiver<bool>& statuses_;
};

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs `change` (once) between the capture's listing of the displays and
// the stream's own, which the capture's start is followed by.
class ChangedBetweenListings final : public screen_capture::Capturer {
 public:
  explicit ChangedBetweenListings(const char* change) : change_(change) {}
  Result<std::vector<screen_capture::Display>> displays() override { return screen_capture::system().displays(); }
  std::uint32_t main_display() override { return screen_capture::system().main_display(); }
  Result<std::unique_ptr<screen_capture::Stream>> start(const screen_capture::Settings& settings,
                                                        std::shared_ptr<screen_capture::Receiver> receiver) override {
    if (change_) {
      EXPECT_TRUE(shell(std::exchange(change_, nullptr)));
    }
    return screen_capture::system().start(settings, std::move(receiver));
  }

 private:
  const char* change_;  // only the capture thread's once started
};

// The main monitor is resized after "size" was worked out for it and before
// the stream starts: the stream finds it changed, and the capture starts
// again with "size" for the monitor as it is now. No picture of the one
// monitor goes out scaled into the other's size.
TEST(CaptureOnXvfb, SizeAndPicturesComeFromTheSameListing) {
  auto x = testing::Xvfb::start(3840, 1080);
  ASSERT_TRUE(x) << "Xvfb did not start";
  ASSERT_TRUE(shell(testing::kSecondMonitorPrimary));
  ASSERT_TRUE(testing::draw_pattern(1280, 1024, 1920, 0));

  static ChangedBetweenListings capturer(
      "xrandr --delmonitor B && xrandr --setmonitor '*B' 1280/338x1024/270+1920+0 none");
  static power_assertions::Recording assertions;
  Rig r;
  auto [tx, rx] = queue::make<bool>();
  capture::real::run(r.region, r.media, tx, {&capturer, &assertions, 60'000});
  Told told(r, rx);
  EXPECT_TRUE(told.until("frame 1280x1024 pattern", std::chrono::seconds(5)));
  std::vector<std::string> sent;
  std::copy_if(told.said.begin(), told.said.end(), std::back_inserter(sent),
               [](const std::string& line) { return !line.starts_with("picture"); });
  sent.resize(std::min<std::size_t>(sent.size(), 3));
  EXPECT_EQ(sent, (std::vector<std::string>{"size 1920x1080", "size 1280x1024", "frame 1280x1024 pattern"}));
  EXPECT_FALSE(has(told.said, "picture false"));
}

// On Xorg with the dummy driver: two outputs side by side, the right one
// primary. Its mode is lowered (the screen shrinks) and raised again (the
// screen grows), then it is switched off,
// then a primary monitor is set past the screen's edge, then the screen
// grows under it. Each change is taken up within a second with "size" and
// frames of the new main display; reads that keep failing turn the picture
// off until one succeeds.
TEST(CaptureOnXorg, FollowsTheMainMonitorAndReportsReadsThatKeepFailing) {
  if (!testing::XorgDummy::possible()) GTEST_SKIP() << "Xorg needs root";
  auto x = testing::XorgDummy::start();
  ASSERT_TRUE(x) << "Xorg did not start";
  ASSERT_TRUE(shell("xrandr --addmode DUMMY1 1920x1080 && xrandr --addmode DUMMY1 1280x1024 && "
                    "xrandr --output DUMMY1 --mode 1920x1080 --right-of DUMMY0 --primary"));
  ASSERT_TRUE(testing::fill_screen(0, 0, 1920, 1080, 0x336699));
  ASSERT_TRUE(testing::draw_pattern(1920, 1080, 1920, 0));

  static power_assertions::Recording assertions;  // the capture thread outlives the test
  Rig r;
  auto [tx, rx] = queue::make<bool>();
  capture::real::run(r.region, r.media, tx, {&screen_capture::system(), &assertions, 1000});
  Told told(r, rx);
  ASSERT_TRUE(told.until("frame 1920x1080 pattern", std::chrono::seconds(5)));
  EXPECT_EQ(told.said.front(), "size 1920x1080");
  EXPECT_TRUE(told.until("picture true", std::chrono::seconds(2)));

  struct Change {
    const char* name;
    const char* command;
    int width, height, left;
  } changes[] = {
      {"the primary's mode lowered", "xrandr --output DUMMY1 --mode 1280x1024", 1280, 1024, 1920},
      {"the primary's mode raised again", "xrandr --output DUMMY1 --mode 1920x1080", 1920, 1080, 1920},
      {"the primary switched off", "xrandr --output DUMMY1 --off", 1920, 1080, 0},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::size_t from = told.said.size();
    ASSERT_TRUE(shell(c.command));
    ASSERT_TRUE(testing::draw_pattern(c.width, c.height, c.left, 0));
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_TRUE(told.until("size " + size, std::chrono::seconds(1)));
    EXPECT_TRUE(told.until("frame " + size + " pattern", std::chrono::seconds(3)));
    EXPECT_FALSE(has(told.since(from), "picture false"));
  }
  EXPECT_TRUE(assertions.calls.empty());

  // A primary monitor past the screen's edge (the screen is 1920 wide now).
  std::size_t from = told.said.size();
  ASSERT_TRUE(shell("xrandr --setmonitor '*X' 1280/338x1024/270+1920+0 none"));
  // A monitor set by a client comes with no event: found by reading again.
  EXPECT_TRUE(told.until("size 1280x1024", std::chrono::milliseconds(1500)));
  EXPECT_TRUE(told.until("picture false", std::chrono::seconds(2)));
  // Attempts go on, and the picture stays off while no read succeeds.
  EXPECT_FALSE(told.until("picture true", std::chrono::milliseconds(2500)));
  auto failing = told.since(from);
  EXPECT_GE(std::count(failing.begin(), failing.end(), "size 1280x1024"), 2) << "no new attempt";
  // From the first attempt on the new monitor (the stream before it shows
  // the old one until it reads the list again).
  auto attempts = std::find(failing.begin(), failing.end(), "size 1280x1024");
  EXPECT_TRUE(std::none_of(attempts, failing.end(), [](const std::string& l) { return l.starts_with("frame"); }))
      << ::testing::PrintToString(failing);

  from = told.said.size();
  ASSERT_TRUE(shell("xrandr --fb 3200x1080"));
  ASSERT_TRUE(testing::draw_pattern(1280, 1024, 1920, 0));
  EXPECT_TRUE(told.until("picture true", std::chrono::seconds(3)));
  EXPECT_TRUE(told.until("frame 1280x1024 pattern", std::chrono::seconds(3)));
}

}  // namespace
}  // namespace kivo_assist

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(failed);
}
