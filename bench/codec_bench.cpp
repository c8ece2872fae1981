// Writing and reading a small message through the codec, beside copying the
// same text.
#include <benchmark/benchmark.h>

#include "base/codec.hpp"
#include "base/session.hpp"

namespace {

using namespace kivo_assist;

struct End {
  static constexpr std::string_view tag = "end";
  session::EndReason reason{};
  static constexpr auto fields() { return std::tuple{codec::field("reason", &End::reason)}; }
};
struct Wake {
  static constexpr std::string_view tag = "wake";
};
using Message = std::variant<Wake, End>;

// The same text that BM_Codec__decode_end parses is copied each iteration, so the codec rows read
// against one string copy of equal length.
void BM_Codec__baseline(benchmark::State& state) {
  std::string text = R"({"m":"end","reason":"local_end"})";
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Codec__baseline);

void BM_Codec__encode_end(benchmark::State& state) {
  Message m = End{session::EndReason::LocalEnd};
  // DoNotOptimize takes the encoded result, so the encoding cannot be dropped as unused; the
  // variant is built once, outside the loop.
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode(m));
}
BENCHMARK(BM_Codec__encode_end);

void BM_Codec__decode_end(benchmark::State& state) {
  std::string text = R"({"m":"end","reason":"local_end"})";
  // Each iteration decodes the same text into the two-alternative Message variant.
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode<Message>(text));
}
BENCHMARK(BM_Codec__decode_end);

}  // namespace
