// One sealed controller wire through the session gate (opened, unpadded,
// parsed, checked and planned into mouse events for the injector), beside
// opening the same wire alone, which no gate can avoid. BM_Gate__latency
// also reports the 99th percentile from the wire's arrival to the injector's
// call, in microseconds (counter p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "crew/gate.hpp"
#include "crew/mouse.hpp"

namespace {

using namespace kivo_assist;

const envelope::Key kInput = [] {
  envelope::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
const envelope::Key kState{};

constexpr std::string_view kPayload = R"([{"t":"move","x":0.5123,"y":0.4821}])";
constexpr std::size_t kRun = 4096;
constexpr std::uint64_t kNow = 1'000'000;

std::vector<envelope::Wire> sealed_run() {
  envelope::Sealer sealer(kInput);
  std::vector<envelope::Wire> wires;
  wires.reserve(kRun);
  for (std::size_t i = 0; i < kRun; ++i)
    wires.push_back(*sealer.seal({reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()}));
  return wires;
}

// Plans each pointer intent into mouse events, as the agent's injector
// does, and stands in for posting them.
class PlanningInject : public session::Inject {
 public:
  Result<void> inject(const intents::Intent& intent) override {
    if (on_inject) on_inject();
    events.clear();
    plan.plan(intent, kNow, events);
    for (const auto& e : events) {
      ++posted;
      last = e;
    }
    return ok();
  }
  void release_all() override { plan.release_all(); }

  mouse::MousePlan plan{1440, 900};
  std::vector<mouse::MouseEvent> events;
  std::uint64_t posted = 0;
  mouse::MouseEvent last{};
  void (*on_inject)() = nullptr;
};

std::unique_ptr<session::Gate> fresh_gate() {
  return std::make_unique<session::Gate>(kInput, kState, session::Session::unattended(kNow, 0, false),
                                         std::make_shared<std::atomic<bool>>(false));
}

// Each gate accepts each wire once: a new one (outside the timing) when the
// run of wires is used up.
void renew_when_spent(benchmark::State& state, std::unique_ptr<session::Gate>& gate, std::size_t& next) {
  if (next < kRun) return;
  state.PauseTiming();
  gate = fresh_gate();
  next = 0;
  state.ResumeTiming();
}

void BM_Gate__baseline(benchmark::State& state) {
  const auto wires = sealed_run();
  auto opener = std::make_unique<envelope::Opener>(kInput);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kRun) {
      state.PauseTiming();
      opener = std::make_unique<envelope::Opener>(kInput);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = opener->open(wires[next++]);
    if (!opened.ok()) std::abort();
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_Gate__baseline);

void BM_Gate__wire(benchmark::State& state) {
  const auto wires = sealed_run();
  auto gate = fresh_gate();
  PlanningInject injector;
  std::size_t next = 0;
  for (auto _ : state) {
    renew_when_spent(state, gate, next);
    auto reason = gate->on_wire(wires[next++], kNow, injector);
    benchmark::DoNotOptimize(reason);
  }
  if (injector.posted != static_cast<std::uint64_t>(state.iterations())) std::abort();
}
BENCHMARK(BM_Gate__wire);

std::chrono::steady_clock::time_point g_injected;
void stamp_injected() { g_injected = std::chrono::steady_clock::now(); }

void BM_Gate__latency(benchmark::State& state) {
  const auto wires = sealed_run();
  auto gate = fresh_gate();
  PlanningInject injector;
  injector.on_inject = stamp_injected;
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 20);
  std::size_t next = 0;
  for (auto _ : state) {
    renew_when_spent(state, gate, next);
    const auto arrived = std::chrono::steady_clock::now();
    auto reason = gate->on_wire(wires[next++], kNow, injector);
    benchmark::DoNotOptimize(reason);
    if (latencies_us.size() < latencies_us.capacity())
      latencies_us.push_back(std::chrono::duration<double, std::micro>(g_injected - arrived).count());
  }
  if (!latencies_us.empty()) {
    auto p99 = latencies_us.begin() + static_cast<std::ptrdiff_t>(latencies_us.size() * 99 / 100);
    std::nth_element(latencies_us.begin(), p99, latencies_us.end());
    state.counters["p99_us"] = *p99;
  }
}
BENCHMARK(BM_Gate__latency);

}  // namespace
