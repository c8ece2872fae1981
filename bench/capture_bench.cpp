// Screen capture of a 1920 x 1080 Xvfb screen into the frame region at 30
// pictures a second, beside a bare MIT-SHM GetImage of the same screen in
// the same run. The time of each is host CPU per picture: this process's
// and the X server's together (the server does the copying), so a capture
// that copied each picture once more than the bare grab would show it.
// Both are paced at 30 a second (a processor that idles between pictures
// copies more slowly than one kept busy): the capture follows the screen's
// changes, so a small patch of the screen is repainted 60 times a second
// while either runs. Counters: pictures delivered per second (per_second,
// not "fps", which the ratio script reads as a frame-rate row without a
// baseline), the oldest picture's age when the reader took its
// announcement, and the X server's share of the CPU per picture. The
// CaptureMonitor rows do the same on one monitor of two (the main one). The
// CaptureStill rows count the pictures of a still main monitor, beside a
// neighbour that changes 20 times a second.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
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

std::uint64_t server_cpu_ns(pid_t server = screen()->pid()) {
  std::uint64_t ns = 0;
  std::string tasks = "/proc/" + std::to_string(server) + "/task";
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
std::uint64_t host_cpu_ns(pid_t server = screen()->pid()) { return own_cpu_ns() + server_cpu_ns(server); }

// Repaints a 16 x 16 patch of the screen at (x, y) once every `every` (60
// times a second by default) until dropped.
class Animation {
 public:
  explicit Animation(int x = 8, int y = 8, std::chrono::microseconds every = std::chrono::microseconds(16'667))
      : thread_([this, x, y, every] {
          Display* d = XOpenDisplay(nullptr);
          if (!d) return;
          GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
          auto next = std::chrono::steady_clock::now();
          for (unsigned long i = 0; !stop_; ++i) {
            XSetForeground(d, gc, i * 0x010203);
            XFillRectangle(d, DefaultRootWindow(d), gc, x, y, 16, 16);
            XSync(d, False);
            next += every;
            std::this_thread::sleep_until(next);
          }
          XFreeGC(d, gc);
          XCloseDisplay(d);
        }) {}
  ~Animation() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One bare MIT-SHM grab of a kW x kH rectangle of the screen (at (x, y);
// the whole screen by default) into a segment of its own.
class BareGrab {
 public:
  explicit BareGrab(int x = 0, int y = 0) : d_(XOpenDisplay(nullptr)), x_(x), y_(y) {
    if (!d_) return;
    int s = DefaultScreen(d_);
    image_ = XShmCreateImage(d_, DefaultVisual(d_, s), static_cast<unsigned>(DefaultDepth(d_, s)), ZPixmap, nullptr,
                             &info_, kW, kH);
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kH, IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    XShmAttach(d_, &info_);
    XSync(d_, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~BareGrab() {
    if (!d_) return;
    XShmDetach(d_, &info_);
    XDestroyImage(image_);
    shmdt(info_.shmaddr);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void grab() { XShmGetImage(d_, DefaultRootWindow(d_), image_, x_, y_, AllPlanes); }

 private:
  Display* d_;
  int x_, y_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
};

// The agent's capture of the screen into a frame region, its messages read
// here as the media role would.
class CaptureRun {
 public:
  CaptureRun() {
    auto region = shm::Region::create(1920 * 1440 * 4, 3);
    auto link = spawn::pair();
    if (!region.ok() || !link.ok()) {
      error_ = "no region or link";
      return;
    }
    region_ = *region;
    reader_ = std::move(link->second);
    auto tx = link::open<ipc::MediaToAgent, ipc::AgentToMedia>(link->first.release(), [](auto) {});
    auto media = std::make_shared<const capture::MediaLink>(std::move(*tx));
    start_ = clock::now_ms();
    auto stream = capture::real::start({region_, media, start_});
    if (!stream.ok()) {
      error_ = stream.error().text;
      return;
    }
    stream_ = std::move(*stream);
    if (!next()) error_ = "no first picture";
  }
  // The next "frame" message; its slot is freed at once.
  std::optional<ipc::Frame> next() {
    for (;;) {
      auto m = ipc::read_frame<ipc::AgentToMedia>(reader_.get());
      if (!m.ok() || !*m) return std::nullopt;
      if (auto* f = std::get_if<ipc::Frame>(&**m)) {
        region_->state(f->slot).store(0, std::memory_order_release);
        return *f;
      }
    }
  }
  // Reads and frees whatever the capture has sent so far (the pictures of
  // a still screen among it), so that the next "frame" is one taken after
  // this call.
  void drain() {
    pollfd p{reader_.get(), POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      if (!next()) return;
      p.revents = 0;
    }
  }
  // How many "frame" messages come within `span`; their slots are freed.
  int count_for(std::chrono::steady_clock::duration span) {
    int n = 0;
    for (auto end = std::chrono::steady_clock::now() + span;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{reader_.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return n;
      if (!next()) return n;
      ++n;
    }
  }
  const std::string& error() const { return error_; }
  std::uint64_t start() const { return start_; }

 private:
  std::shared_ptr<shm::Region> region_;
  spawn::Fd reader_;
  std::uint64_t start_ = 0;
  std::unique_ptr<screen_capture::Stream> stream_;
  std::string error_;
};

// Bare grabs paced at 30 a second, host CPU per grab (this process and the
// X server `server`).
void paced_grabs(benchmark::State& state, BareGrab& bare, pid_t server) {
  // Paced like the capture, 30 a second, so that both run on a processor
  // that idles between pictures; each picture's time runs to the next, as
  // the capture's does, so both carry the animation's cost.
  auto next = std::chrono::steady_clock::now();
  std::uint64_t before = host_cpu_ns(server);
  for (auto _ : state) {
    bare.grab();
    next += std::chrono::microseconds(33'333);
    std::this_thread::sleep_until(next);
    std::uint64_t now = host_cpu_ns(server);
    state.SetIterationTime(double(now - before) / 1e9);
    before = now;
  }
}

// The capture's pictures as they come, host CPU per picture (this process
// and the X server `server`), with the counters named at the top.
void captured_pictures(benchmark::State& state, CaptureRun& run, pid_t server) {
  double oldest_ms = 0;
  std::int64_t frames = 0;
  auto began = clock::now_ms();
  std::uint64_t before = host_cpu_ns(server);
  const std::uint64_t server_before = server_cpu_ns(server);
  for (auto _ : state) {
    auto f = run.next();
    if (!f) return state.SkipWithError("the capture stopped");
    double age = double(clock::now_ms() - run.start()) - double(f->ts_us) / 1000;
    oldest_ms = std::max(oldest_ms, age);
    std::uint64_t now = host_cpu_ns(server);
    state.SetIterationTime(double(now - before) / 1e9);
    before = now;
    ++frames;
  }
  double seconds = double(clock::now_ms() - began) / 1000;
  state.counters["per_second"] = seconds > 0 ? double(frames) / seconds : 0;
  state.counters["oldest_ms"] = oldest_ms;
  state.counters["server_ms"] = frames ? double(server_cpu_ns(server) - server_before) / 1e6 / double(frames) : 0;
}

void BM_Capture__baseline(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("Xvfb did not start");
  Animation animation;  // as for the capture
  BareGrab bare;
  if (!bare.ok()) return state.SkipWithError("no display");
  paced_grabs(state, bare, screen()->pid());
}
BENCHMARK(BM_Capture__baseline)->UseManualTime()->Iterations(90)->Unit(benchmark::kMillisecond);

void BM_Capture__to_region_30fps(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("Xvfb did not start");
  Animation animation;
  CaptureRun run;
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  captured_pictures(state, run, screen()->pid());
}
BENCHMARK(BM_Capture__to_region_30fps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

// The capture's share of a change's way to the viewer: wall time from a
// repaint of part of the still screen (the server has done it) to the
// capture's "frame" message for it, beside one bare grab of the whole
// screen. Changes come 50 ms apart, so none waits for the 1/30 s spacing.
void BM_CaptureChange__baseline(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("Xvfb did not start");
  BareGrab bare;
  if (!bare.ok()) return state.SkipWithError("no display");
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto before = std::chrono::steady_clock::now();
    bare.grab();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
  }
}
BENCHMARK(BM_CaptureChange__baseline)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_CaptureChange__repaint_to_frame(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("Xvfb did not start");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return state.SkipWithError("no display");
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  {
    CaptureRun run;
    if (!run.error().empty()) state.SkipWithError(run.error().c_str());
    for (unsigned long i = 0; run.error().empty() && state.KeepRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      run.drain();
      XSetForeground(d, gc, (i % 2) ? 0xFFFFFF : 0x000000);
      XFillRectangle(d, DefaultRootWindow(d), gc, 400, 400, 240, 240);
      XSync(d, False);
      auto before = std::chrono::steady_clock::now();
      if (!run.next()) {
        state.SkipWithError("the capture stopped");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    }
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}
BENCHMARK(BM_CaptureChange__repaint_to_frame)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// One monitor of two: a 3840 x 1080 screen shown on two 1920 x 1080 RandR
// monitors, the right one primary, the animation inside it. The capture
// reads the main monitor's rectangle alone, beside a bare grab of that same
// rectangle; both paced and counted as above.
std::unique_ptr<testing::Xvfb> two_monitors() {
  auto x = testing::Xvfb::start(2 * kW, kH);
  if (x && std::system(testing::kSecondMonitorPrimary) != 0) x.reset();
  return x;
}

void BM_CaptureMonitor__baseline(benchmark::State& state) {
  auto x = two_monitors();
  if (!x) return state.SkipWithError("Xvfb with two monitors did not start");
  Animation animation(kW + 8, 8);
  BareGrab bare(kW, 0);
  if (!bare.ok()) return state.SkipWithError("no display");
  paced_grabs(state, bare, x->pid());
}
BENCHMARK(BM_CaptureMonitor__baseline)->UseManualTime()->Iterations(90)->Unit(benchmark::kMillisecond);

void BM_CaptureMonitor__one_of_two_30fps(benchmark::State& state) {
  auto x = two_monitors();
  if (!x) return state.SkipWithError("Xvfb with two monitors did not start");
  Animation animation(kW + 8, 8);
  CaptureRun run;
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  captured_pictures(state, run, x->pid());
}
BENCHMARK(BM_CaptureMonitor__one_of_two_30fps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

// A still main monitor, its pictures a second while nothing on the screen
// changes (the baseline) and while the other monitor changes 20 times a
// second. Each iteration is one second, and its time is the number of
// pictures taken in it in milliseconds (1 ms for one picture), so that the
// ratio is that of the two rates. The seconds begin half a second after a
// picture, so that each holds as many still pictures however the two runs
// fall.
void still_main_monitor(benchmark::State& state, bool busy_neighbour) {
  auto x = two_monitors();
  if (!x) return state.SkipWithError("Xvfb with two monitors did not start");
  std::optional<Animation> animation;
  if (busy_neighbour) animation.emplace(8, 8, std::chrono::microseconds(50'000));
  CaptureRun run;
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.drain();
  int pictures = 0;
  for (auto _ : state) {
    const int n = run.count_for(std::chrono::seconds(1));
    pictures += n;
    state.SetIterationTime(n / 1000.0);
  }
  state.counters["per_second"] = state.iterations() ? double(pictures) / double(state.iterations()) : 0;
}

void BM_CaptureStill__baseline(benchmark::State& state) { still_main_monitor(state, false); }
BENCHMARK(BM_CaptureStill__baseline)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_CaptureStill__busy_neighbour(benchmark::State& state) { still_main_monitor(state, true); }
BENCHMARK(BM_CaptureStill__busy_neighbour)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
