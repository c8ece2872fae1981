#include "crew/capture.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/power.hpp"

namespace kivo_assist::capture {

std::optional<Size> size_for(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  std::uint64_t width = std::min<std::uint64_t>(w, 1920);
  std::uint64_t height = std::uint64_t{h} * width / w;
  if (height > 1440) {
    height = 1440;
    width = std::uint64_t{w} * 1440 / h;
  }
  width -= width % 2;
  height -= height % 2;
  if (width == 0 || height == 0) return std::nullopt;
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

namespace {

// Lends the frame region's free slots to the stream and tells the media
// role about each filled one.
class SlotLender final : public screen_capture::Receiver {
 public:
  explicit SlotLender(FrameOut out) : out_(std::move(out)) {}

  std::optional<screen_capture::Place> lend(std::uint32_t width, std::uint32_t height) override {
    auto slot = out_.region->claim_slot(width, height);
    if (!slot) return std::nullopt;
    width_ = width;
    height_ = height;
    return screen_capture::Place{out_.region->slot(*slot).data(), width * 4, *slot};
  }

  void filled(const screen_capture::Place& place) override {
    out_.region->publish_slot(place.token);
    std::uint64_t age = clock::now_ms() - std::min(clock::now_ms(), out_.start);
    out_.media->send(ipc::Frame{place.token, width_, height_, width_ * 4, static_cast<std::int64_t>(age * 1000)});
  }

  void returned(const screen_capture::Place& place) override { out_.region->abandon_slot(place.token); }

  std::optional<screen_capture::SharedMemory> shared() const override {
    return screen_capture::SharedMemory{out_.region->fd(), out_.region->base(), out_.region->mapped_length()};
  }

 private:
  FrameOut out_;
  std::uint32_t width_ = 0, height_ = 0;
};

// How often the capture thread looks at its running stream.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);

// Follows a started stream until it needs starting again: true when its
// display changed, false when its reads have failed for `failing`. The
// first picture read puts true on the status queue.
bool watch(const screen_capture::Stream& stream, const queue::Sender<bool>& status,
           std::chrono::milliseconds failing) {
  for (bool told = false;; std::this_thread::sleep_for(kWatchEvery)) {
    const auto health = stream.health();
    if (health.changed) return true;
    if (health.failing >= failing) return false;
    if (health.read && !told) {
      status.send(true);
      told = true;
    }
  }
}

}  // namespace

namespace real {

Result<std::unique_ptr<screen_capture::Stream>> start(const FrameOut& out, screen_capture::Capturer& capturer) {
  KA_TRY_ASSIGN(auto displays, capturer.displays());
  if (displays.empty()) return fail("no display");
  std::uint32_t main = capturer.main_display();
  auto chosen = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == main; });
  if (chosen == displays.end()) chosen = displays.begin();
  auto size = size_for(chosen->width, chosen->height);
  if (!size) return fail("display has no size");
  out.media->send(ipc::Size{size->width, size->height});
  // The stream shows the display as listed here, the one "size" is for, or
  // reports it changed.
  return capturer.start(screen_capture::Settings{chosen->id, size->width, size->height, 30, *chosen},
                        std::make_shared<SlotLender>(out));
}

void run(std::shared_ptr<shm::Region> region, std::shared_ptr<const MediaLink> media, queue::Sender<bool> status,
         System system) {
  std::thread([region = std::move(region), media = std::move(media), status = std::move(status), system] {
    const std::chrono::milliseconds retry(system.retry_ms);
    for (;;) {
      const auto began = std::chrono::steady_clock::now();
      FrameOut out{region, media, clock::now_ms()};
      bool changed = false;
      if (auto stream = start(out, *system.capturer); stream.ok()) changed = watch(**stream, status, retry);
      // A display that changed is taken up again, as it is now: at once
      // after a stream that ran, one watch period after the start of one
      // that found it changed already, so that an output that keeps coming
      // and going costs an attempt a period rather than a busy loop.
      if (changed) {
        std::this_thread::sleep_until(began + kWatchEvery);
        continue;
      }
      status.send(false);
      power::declare_user_active(*system.assertions);
      std::this_thread::sleep_for(retry);
    }
  }).detach();
}

}  // namespace real
}  // namespace kivo_assist::capture
