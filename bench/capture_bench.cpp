// Screen capture of a 1920 x 1080 Xvfb screen into the frame region at 30
// pictures a second, beside a bare MIT-SHM GetImage of the same screen in
// the same run. The time of each is host CPU per picture: this process's
// and the X server's together (the server does the copying), so a capture
// that copied each picture once more than the bare grab would show it.
// Both are paced at 30 a second (a processor that idles between pictures
// copies more slowly than one kept busy). Counters: pictures delivered per
// second, the oldest picture's age when the reader took its announcement,
// and the X server's share of the CPU per picture.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../tests/xvfb.hpp"
#include "base/clock.hpp"
#include "crew/capture.hpp"
#include "links/spawn.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using namespace kivo_assist;

constexpr int kW = 1920, kH = 1080;

testing::Xvfb* screen() {
  static std::unique_ptr<testing::Xvfb> x = testing::Xvfb::start(kW, kH);
  return x.get();
}

std::uint64_t own_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000 + std::uint64_t(t.tv_nsec);
}

std::uint64_t server_cpu_ns() {
  std::uint64_t ns = 0;
  std::string tasks = "/proc/" + std::to_string(screen()->pid()) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
      std::uint64_t on_cpu = 0;
      if (stat >> on_cpu) ns += on_cpu;
    }
    closedir(dir);
  }
  return ns;
}

// CPU nanoseconds used so far by this process and by the X server.
std::uint64_t host_cpu_ns() { return own_cpu_ns() + server_cpu_ns(); }

void BM_Capture__baseline(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("Xvfb did not start");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return state.SkipWithError("no display");
  int s = DefaultScreen(d);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap,
                                  nullptr, &info, kW, kH);
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * kH, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(d, &info);
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  // Paced like the capture, 30 a second, so that both run on a processor
  // that idles between pictures.
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::uint64_t before = host_cpu_ns();
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    state.SetIterationTime(double(host_cpu_ns() - before) / 1e9);
    next += std::chrono::microseconds(33'333);
    std::this_thread::sleep_until(next);
  }
  XShmDetach(d, &info);
  XDestroyImage(image);
  shmdt(info.shmaddr);
  XCloseDisplay(d);
}
BENCHMARK(BM_Capture__baseline)->UseManualTime()->Iterations(90)->Unit(benchmark::kMillisecond);

void BM_Capture__to_region_30fps(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("Xvfb did not start");
  auto region = shm::Region::create(1920 * 1440 * 4, 3);
  auto link = spawn::pair();
  if (!region.ok() || !link.ok()) return state.SkipWithError("no region or link");
  auto tx = link::open<ipc::MediaToAgent, ipc::AgentToMedia>(link->first.release(), [](auto) {});
  auto media = std::make_shared<const capture::MediaLink>(std::move(*tx));
  const std::uint64_t start = clock::now_ms();
  auto stream = capture::real::start({*region, media, start});
  if (!stream.ok()) return state.SkipWithError(stream.error().text.c_str());
  int reader = link->second.get();
  auto next_frame = [&]() -> std::optional<ipc::Frame> {
    for (;;) {
      auto m = ipc::read_frame<ipc::AgentToMedia>(reader);
      if (!m.ok() || !*m) return std::nullopt;
      if (auto* f = std::get_if<ipc::Frame>(&**m)) return *f;
    }
  };
  if (!next_frame()) return state.SkipWithError("no first picture");
  double oldest_ms = 0;
  std::int64_t frames = 0;
  auto began = clock::now_ms();
  std::uint64_t before = host_cpu_ns();
  const std::uint64_t server_before = server_cpu_ns();
  for (auto _ : state) {
    auto f = next_frame();
    if (!f) return state.SkipWithError("the capture stopped");
    double age = double(clock::now_ms() - start) - double(f->ts_us) / 1000;
    oldest_ms = std::max(oldest_ms, age);
    (*region)->state(f->slot).store(0, std::memory_order_release);
    std::uint64_t now = host_cpu_ns();
    state.SetIterationTime(double(now - before) / 1e9);
    before = now;
    ++frames;
  }
  double seconds = double(clock::now_ms() - began) / 1000;
  state.counters["fps"] = seconds > 0 ? double(frames) / seconds : 0;
  state.counters["oldest_ms"] = oldest_ms;
  state.counters["server_ms"] = frames ? double(server_cpu_ns() - server_before) / 1e6 / double(frames) : 0;
  stream->reset();
}
BENCHMARK(BM_Capture__to_region_30fps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

}  // namespace
