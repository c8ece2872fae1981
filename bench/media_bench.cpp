// A 1920 x 1080 frame from the region through take_frame: beside libyuv's
// own BGRA-to-NV12 conversion of the same picture (the cost of the slot
// protocol, the buffer and the frame around it), and into a source of the
// room library beside a bare copy of the picture's bytes.
#include <benchmark/benchmark.h>

#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <vector>

#include "crew/media.hpp"

namespace {

using namespace kivo_assist;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kRow = kWidth * 4;
constexpr std::size_t kBytes = std::size_t{kRow} * kHeight;

// A source that takes frames and does nothing with them.
class Idle final : public room_client::VideoSource {
 public:
  std::uint32_t width() const override { return kWidth; }
  std::uint32_t height() const override { return kHeight; }
  bool screencast() const override { return true; }
  void capture_frame(const room_client::VideoFrame& frame) override { benchmark::DoNotOptimize(frame.buffer); }
};

std::shared_ptr<shm::Region> region_with_picture() {
  auto region = shm::Region::create(kBytes, 1);
  if (!region.ok()) return nullptr;
  std::vector<std::uint8_t> picture(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) picture[i] = static_cast<std::uint8_t>(i * 31);
  (*region)->write_frame(kWidth, kHeight, kRow, picture);
  return *region;
}

// One frame through take_frame: the slot marked ready again, then taken.
void take(benchmark::State& state, media::Source source) {
  auto region = region_with_picture();
  if (!region) {
    state.SkipWithError("no frame region");
    return;
  }
  media::LockedPicture picture;
  picture.with([&](media::Picture& p) { p.source = std::move(source); });
  for (auto _ : state) {
    region->state(0).store(static_cast<std::uint32_t>(shm::SlotState::Ready), std::memory_order_release);
    media::take_frame(*region, picture, 0, kWidth, kHeight, kRow, 1);
    if (region->state(0).load() != 0) {
      state.SkipWithError("the slot was not freed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_TakeFrame__baseline(benchmark::State& state) {
  auto region = region_with_picture();
  room_client::Nv12Buffer nv12(kWidth, kHeight);
  for (auto _ : state) {
    libyuv::ARGBToNV12(region->slot(0).data(), kRow, nv12.data_y(), nv12.stride_y(), nv12.data_uv(),
                       nv12.stride_uv(), kWidth, kHeight);
    benchmark::DoNotOptimize(nv12.data_y());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_TakeFrame__baseline);

void BM_TakeFrame__take_frame(benchmark::State& state) { take(state, std::make_shared<Idle>()); }
BENCHMARK(BM_TakeFrame__take_frame);

void BM_SlotToSource__baseline(benchmark::State& state) {
  auto region = region_with_picture();
  std::vector<std::uint8_t> dst(kBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), region->slot(0).data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SlotToSource__baseline);

// Into a screencast source of the room library (not published: the
// library copies the frame and hands it to nobody).
void BM_SlotToSource__room_library(benchmark::State& state) {
  auto client = room_client::livekit();
  if (!client.ok()) {
    state.SkipWithError(client.error().text.c_str());
    return;
  }
  auto source = (*client)->new_video_source(kWidth, kHeight, true);
  if (!source.ok()) {
    state.SkipWithError(source.error().text.c_str());
    return;
  }
  take(state, *source);
}
BENCHMARK(BM_SlotToSource__room_library);

}  // namespace
