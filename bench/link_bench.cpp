// Link ends on a socket pair: a round trip through two ends (echoed by the
// far end's handler) and a one-way stream of small messages, each beside a
// raw socket-pair exchange of the same frames in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <cstdint>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>

#include "links/ipc.hpp"
#include "links/link.hpp"
#include "links/spawn.hpp"

namespace {

using namespace kivo_assist;

struct Text {
  static constexpr std::string_view tag = "text";
  std::string s;
  static constexpr auto fields() { return std::tuple{codec::field("s", &Text::s)}; }
};
using Msg = std::variant<Text>;

const Msg kMessage = Text{std::string(48, 'k')};
// Messages per timed step of a stream, each step ending once all arrived.
constexpr int kBurst = 64;

bool read_exact(int fd, char* into, std::size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, into, n);
    if (r <= 0) return false;
    into += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Reads raw frames of `size` bytes until the stream ends, counting them
// and, with `echo`, writing each straight back.
void raw_peer(int fd, std::size_t size, bool echo, std::atomic<std::uint64_t>* count) {
  std::string buf(size, '\0');
  while (read_exact(fd, buf.data(), size)) {
    if (echo && !write_all(fd, buf)) return;
    if (count) {
      count->fetch_add(1);
      count->notify_one();
    }
  }
}

void wait_for(std::atomic<std::uint64_t>& count, std::uint64_t target) {
  for (std::uint64_t now = count.load(); now < target; now = count.load()) count.wait(now);
}

void BM_LinkRoundTrip__baseline(benchmark::State& state) {
  auto p = spawn::pair();
  std::string frame = ipc::frame_of(kMessage);
  std::thread echo(raw_peer, p->second.get(), frame.size(), true, nullptr);
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    write_all(p->first.get(), frame);
    read_exact(p->first.get(), back.data(), back.size());
  }
  shutdown(p->first.get(), SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_LinkRoundTrip__baseline)->UseRealTime();

void BM_LinkRoundTrip__link(benchmark::State& state) {
  // The handlers outlive this function on their detached reader threads,
  // so they share what they touch.
  auto p = spawn::pair();
  auto replies = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto far_tx = std::make_shared<link::LinkTx<Msg>>();
  auto near = link::open<Msg, Msg>(p->first.release(), [replies](std::optional<Msg> m) {
    if (!m) return;
    replies->fetch_add(1);
    replies->notify_one();
  });
  auto far = link::open<Msg, Msg>(p->second.release(), [far_tx](std::optional<Msg> m) {
    if (m) far_tx->send(*m);
  });
  *far_tx = std::move(*far);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    near->send(kMessage);
    wait_for(*replies, ++sent);
  }
  near->shutdown();
}
BENCHMARK(BM_LinkRoundTrip__link)->UseRealTime();

void BM_LinkStream__baseline(benchmark::State& state) {
  auto p = spawn::pair();
  std::string frame = ipc::frame_of(kMessage);
  std::atomic<std::uint64_t> got{0};
  std::thread reader(raw_peer, p->second.get(), frame.size(), false, &got);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) write_all(p->first.get(), frame);
    wait_for(got, sent += kBurst);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  shutdown(p->first.get(), SHUT_RDWR);
  reader.join();
}
BENCHMARK(BM_LinkStream__baseline)->UseRealTime();

void BM_LinkStream__link(benchmark::State& state) {
  auto p = spawn::pair();
  auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto far = link::open<Msg, Msg>(p->second.release(), [got](std::optional<Msg> m) {
    if (!m) return;
    got->fetch_add(1);
    got->notify_one();
  });
  auto near = link::open<Msg, Msg>(p->first.release(), [](std::optional<Msg>) {});
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) near->send(kMessage);
    wait_for(*got, sent += kBurst);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  near->shutdown();
}
BENCHMARK(BM_LinkStream__link)->UseRealTime();

}  // namespace
