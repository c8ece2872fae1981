// The X11 capture under a private Xvfb: a pattern drawn on the screen comes
// back in the lent places, straight into shared memory, copied into private
// memory, and scaled.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "screen_capture.hpp"
#include "xvfb.hpp"
#include "screen_pattern.hpp"

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;
using screen_capture::Place;

constexpr int kW = 640, kH = 480;

std::uint32_t pattern(int x, int y) { return testing::pattern(x, y, kW, kH); }

// Lends places from one memfd (shared) or from private memory, and keeps
// what was filled.
class Keeper final : public screen_capture::Receiver {
 public:
  Keeper(bool shared, std::uint32_t stride_extra) : shared_(shared), extra_(stride_extra) {
    length_ = 4096 + 2 * std::size_t{kW} * kH * 4 + 65536;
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
    ++lent_;
    return Place{base_ + 4096, width * 4 + extra_, 7};
  }
  void filled(const Place& place) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(place.token, 7u);
    ++filled_;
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
    auto stream = screen_capture::system().start({1, kW, kH, 30}, keeper);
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
  auto stream = screen_capture::system().start({1, w, h, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  ASSERT_TRUE(keeper->wait_filled(1));
  stream->reset();
  EXPECT_EQ(keeper->bgr(w * 4, w * 3 / 4, h / 4), 0xFF0000u);
  EXPECT_EQ(keeper->bgr(w * 4, w / 4, h * 3 / 4), 0x00FF00u);
  EXPECT_EQ(keeper->bgr(w * 4, w * 3 / 4, h * 3 / 4), 0x0000FFu);
  // Nothing is written past the picture's last row.
  EXPECT_EQ(keeper->bgr(w * 4, 0, h), 0u);
}

TEST_F(ScreenCapture, DeliversAboutThirtyPicturesASecondAndStopsWhenDropped) {
  auto keeper = std::make_shared<Keeper>(true, 0);
  auto stream = screen_capture::system().start({1, kW, kH, 30}, keeper);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  std::this_thread::sleep_for(1s);
  stream->reset();
  int lent = keeper->lent();
  EXPECT_GE(lent, 20);
  EXPECT_LE(lent, 32);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keeper->lent(), lent);
}

TEST_F(ScreenCapture, RefusesWhatItCannotCapture) {
  auto keeper = std::make_shared<Keeper>(false, 0);
  auto missing = screen_capture::system().start({2, kW, kH, 30}, keeper);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "no display 2");
  auto tiny = screen_capture::system().start({1, 1, kH, 30}, keeper);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().text, "bad picture size");

  setenv("DISPLAY", ":9999", 1);
  auto nowhere = screen_capture::system().start({1, kW, kH, 30}, keeper);
  auto listed = screen_capture::system().displays();
  setenv("DISPLAY", x_->display().c_str(), 1);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().text, "cannot open display");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text, "cannot open display");
  EXPECT_EQ(keeper->lent(), 0);
}

}  // namespace
}  // namespace kivo_assist
