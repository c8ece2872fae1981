// The capture size, the choice of display and the frames in the region,
// over the scripted capturer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "crew/capture.hpp"
#include "links/spawn.hpp"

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

}  // namespace
}  // namespace kivo_assist
