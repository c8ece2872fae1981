// The verifier's loop end to end against the local service
// (tests/service/server.js), with its crew played by this program:
//   VerifierProcess: ring_to_hello   the service rings an armed Mac over the
//                                    doorbell; done when the Mac's signed
//                                    hello reaches the service;
//                    grant_to_start  the account's own grant (signed by the
//                                    independent controller,
//                                    tests/oracles/controller.py) arrives over
//                                    the doorbell; done when the agent gets
//                                    "start", after the verdict post, the join
//                                    call and the media role's start;
// beside one bare HTTPS call to the same service with the verifier's client.
//
// This file holds the benchmark program's main: the verifier starts its
// crew from its own executable, so started as "agent" or "media" the
// program plays that role instead of running benchmarks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "controller_peer.hpp"
#include "service/local_service.hpp"
#include "state/device.hpp"
#include "verifier/verifier.hpp"

namespace {

using namespace kivo_assist;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kUid = "acct-bench";
// The own rings one verifier may answer in an hour.
constexpr int kRingsPerVerifier = 18;
constexpr int kGrants = 16;

// ---------------------------------------------------------------------------
// The crew as this program plays it.

// The agent: on "start", one byte to the FIFO named by KA_BENCH_FIFO, then
// the session is over ("ended"), as if the controller left.
int bench_agent() {
  if (!spawn::claim_descriptors(3).ok()) return 1;
  const char* fifo = std::getenv("KA_BENCH_FIFO");
  int signal = fifo ? ::open(fifo, O_WRONLY | O_CLOEXEC) : -1;
  for (;;) {
    auto body = ipc::read_frame_body(3);
    if (!body.ok() || !*body) return 0;
    if ((*body)->find(R"("m":"start")") == std::string::npos) continue;
    if (signal >= 0) (void)!::write(signal, "s", 1);
    (void)ipc::write_frame(3, ipc::AgentToVerifier{ipc::Ended{session::EndReason::ControllerEnd}});
  }
}

// The media role: reads its link until it ends.
int bench_media() {
  if (!spawn::claim_descriptors(3).ok()) return 1;
  for (;;) {
    auto body = ipc::read_frame_body(3);
    if (!body.ok() || !*body) return 0;
  }
}

// ---------------------------------------------------------------------------
// The Mac and the service.

std::string cid(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A paired, armed Mac's verifier whose loop runs on a thread of its own,
// online through the local service's doorbell; the service, and the
// controller's side of the account.
class Mac {
 public:
  Mac() {
    char dir[] = "/tmp/ka-verifier-bench-XXXXXX";
    root_ = ::mkdtemp(dir);
    fifo_path_ = root_ / "started";
    ::mkfifo(fifo_path_.c_str(), 0600);
    fifo_ = ::open(fifo_path_.c_str(), O_RDWR | O_CLOEXEC);
    ::setenv("KA_BENCH_FIFO", fifo_path_.c_str(), 1);

    store::StateDir state = *store::StateDir::open(root_ / "state");
    (void)state.save_account(store::Account{kUid, "Bench", device::account_fingerprint_of(kUid)});
    (void)state.save_settings(store::Settings{true, false, false, false});
    auto core = verifier_core::VerifierCore::open(state, "Bench Mac");
    cpi::Settings settings;
    settings.origin = service.origin();
    auto cpi = cpi::Cpi::create(settings);
    if (!core.ok() || !cpi.ok()) return;
    verifier::Options options;
    options.service = settings;
    options.bell.ws_origin = service.ws_origin();
    verifier_ = std::make_unique<verifier::Verifier>(std::move(*core), std::move(*cpi), std::move(options));
    verifier_->core().machine.ui_up = true;
    verifier_->run_effects({machine::OpenDoorbell{}});
    passkeys_ = testing::peer_passkeys(root_ / "state");

    loop_ = std::thread([this] {
      verifier_->turns_for_testing(3'600'000, [this] {
        online_ = verifier_->core().online;
        return stop_.load();
      });
    });
    for (int i = 0; i < 2'000 && !online_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ~Mac() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    verifier_.reset();
    if (fifo_ >= 0) ::close(fifo_);
    ::unsetenv("KA_BENCH_FIFO");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  bool online() const { return online_; }

  // The service rings the Mac for the account; the `count`-th answer call
  // the service receives after it, which is the hello.
  nlohmann::json ring(const std::string& id, int count) {
    service.command({{"op", "emit"},
                     {"event", "assist_device_ring"},
                     {"data", {{"connection_id", id},
                               {"room", "assist-room-" + id},
                               {"kind", "own"},
                               {"uid", kUid},
                               {"passkeys", passkeys_}}}});
    nlohmann::json got = service.command({{"op", "await"}, {"url", "/cpi/assist_device_answer"}, {"count", count}});
    return nlohmann::json::parse(got["request"]["body"].get<std::string>());
  }

  // The account's grant for a hello, and the join reply for its room.
  nlohmann::json own_grant(const nlohmann::json& hello) {
    const std::string id = hello["connection_id"];
    nlohmann::json c = {{"kind", "own"},     {"context", "helper_hello"}, {"hello", hello["blob"]},
                        {"sig", hello["sig"]}, {"connection_id", id},      {"granted_to", kUid}};
    nlohmann::json answer = controller(nlohmann::json::array({c}))["results"][0];
    nlohmann::json join = {{"code", 1},
                           {"data", {{"url", std::string("wss://") + KA_MEDIA_HOST + "/rtc"},
                                     {"token", "room-token"},
                                     {"room", "assist-room-" + id}}}};
    service.command({{"op", "reply"}, {"name", "assist_device_join"}, {"body", join.dump()}});
    return {{"connection_id", id}, {"grant", answer["grant"]}, {"assertion", answer["assertion"]}};
  }

  void push_grant(const nlohmann::json& grant) {
    service.command({{"op", "emit"}, {"event", "assist_device_grant"}, {"data", grant}});
  }

  // Waits until the agent has got "start".
  bool started() {
    char byte = 0;
    return ::read(fifo_, &byte, 1) == 1;
  }

  testing::LocalService service;

 private:
  nlohmann::json controller(const nlohmann::json& cases) const { return testing::controller_peer(root_ / "state", cases); }

  fs::path root_;
  fs::path fifo_path_;
  int fifo_ = -1;
  nlohmann::json passkeys_;
  std::unique_ptr<verifier::Verifier> verifier_;
  std::thread loop_;
  std::atomic<bool> online_{false};
  std::atomic<bool> stop_{false};
};

bool came_online(benchmark::State& state, const Mac& mac) {
  if (!mac.online()) state.SkipWithError("the Mac did not come online");
  return mac.online();
}

void BM_VerifierProcess__baseline(benchmark::State& state) {
  testing::LocalService service;
  cpi::Settings settings;
  settings.origin = service.origin();
  auto cpi = cpi::Cpi::create(settings);
  boost::asio::thread_pool pool(1);
  for (auto _ : state) {
    auto outcome = boost::asio::co_spawn(pool, cpi->call("assist_device_ping", codec::Json::object({})),
                                         boost::asio::use_future)
                       .get();
    if (!outcome.ok()) state.SkipWithError("the call failed");
  }
  pool.join();
}
BENCHMARK(BM_VerifierProcess__baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerifierProcess__ring_to_hello(benchmark::State& state) {
  Mac mac;
  if (!came_online(state, mac)) return;
  unsigned n = 0;
  for (auto _ : state) {
    const std::string id = cid(++n);
    auto start = Clock::now();
    nlohmann::json hello = mac.ring(id, static_cast<int>(n));
    state.SetIterationTime(seconds_since(start));
    if (hello["kind"] != "hello" || hello["connection_id"] != id) state.SkipWithError("no hello for the ring");
  }
}
BENCHMARK(BM_VerifierProcess__ring_to_hello)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRingsPerVerifier);

void BM_VerifierProcess__grant_to_start(benchmark::State& state) {
  Mac mac;
  if (!came_online(state, mac)) return;
  unsigned n = 0;
  for (auto _ : state) {
    // Untimed: the ring that warms the agent, and the controller's grant.
    // Each session before has ended (its agent said so right after "start").
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string id = cid(++n);
    nlohmann::json hello = mac.ring(id, static_cast<int>(2 * n - 1));  // after each earlier hello and verdict
    nlohmann::json grant = mac.own_grant(hello);
    auto start = Clock::now();
    mac.push_grant(grant);
    bool started = mac.started();
    state.SetIterationTime(seconds_since(start));
    if (!started) state.SkipWithError("the agent got no start");
  }
}
BENCHMARK(BM_VerifierProcess__grant_to_start)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kGrants);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "agent") return bench_agent();
  if (argc >= 2 && std::string(argv[1]) == "media") return bench_media();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
