// A 1920 x 1080 BGRA picture through the frame region (write into a slot,
// then the reader's claim, a look at the bytes and the release), beside a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "links/shm.hpp"

namespace {

using namespace kivo_assist;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kRow = kWidth * 4;
constexpr std::size_t kBytes = std::size_t{kRow} * kHeight;

void BM_Region__baseline(benchmark::State& state) {
  std::vector<std::uint8_t> src(kBytes, 0x5A), dst(kBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Region__baseline);

void through_region(benchmark::State& state, std::uint32_t stride) {
  auto region = shm::Region::create(1920 * 1440 * 4, 3);
  if (!region.ok()) {
    state.SkipWithError(region.error().text.c_str());
    return;
  }
  std::vector<std::uint8_t> src(std::size_t{stride} * (kHeight - 1) + kRow, 0x5A);
  for (auto _ : state) {
    auto stored = (*region)->write_frame(kWidth, kHeight, stride, src);
    std::uint32_t ready = 2;
    if (!stored || !(*region)->state(stored->slot).compare_exchange_strong(ready, 3, std::memory_order_acq_rel)) {
      state.SkipWithError("slot not handed over");
      return;
    }
    auto slot = (*region)->slot(stored->slot);
    benchmark::DoNotOptimize(slot[0] + slot[kBytes - 1]);
    (*region)->state(stored->slot).store(0, std::memory_order_release);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_Region__packed_1080p(benchmark::State& state) { through_region(state, kRow); }
BENCHMARK(BM_Region__packed_1080p);

// The capture's rows often come padded to a wider stride.
void BM_Region__strided_1080p(benchmark::State& state) { through_region(state, kRow + 256); }
BENCHMARK(BM_Region__strided_1080p);

}  // namespace
