// The session banner and the ask window on a private X display: from a
// changed snapshot written to the interface's link (the helper's own "ui"
// role, on its desktop back-end) to the banner's window (34 high), or the
// ask's (384 wide), mapped on the X screen, beside a bare GTK window of this
// program being made, shown and mapped on the same display in the same run.
// All are seen the same way: a MapNotify of a top-level window, read by a
// connection of its own (with no window manager, mapped is viewable). Each
// sample first takes the window down again (a snapshot without a session
// or ask; the bare window destroyed); a first round, not counted, warms
// each up.
//
// The program, its X server and the helper run on one CPU, the idlest when
// the measure begins: each figure is mostly a chain of wake-ups between
// them (a GTK window made and shown waits on the X server a dozen times),
// and a wake-up on another CPU of a virtual machine may cost ten times one
// on the same CPU, in spells that last for many samples. Left free, one
// row could be measured in such a spell and another not.
//
// BM_Banner__shown/p50 and /p99 and BM_Banner__ask/p50 and /p99
// against BM_Banner__baseline/p50 and /p99, in milliseconds, nearest-rank
// over KA_BANNER_SAMPLES samples (100 by default, so p99 is the second
// largest).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "links/ipc.hpp"
#include "links/spawn.hpp"
#include "ui/ui_support.hpp"
#include "xvfb.hpp"
// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

namespace {

using namespace kivo_assist;
namespace kt = kivo_assist::testing;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Top-level windows mapped and unmapped, seen by a connection of its own.
class Watcher {
 public:
  Watcher() : d_(XOpenDisplay(nullptr)) {
    if (d_) {
      XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
      XSync(d_, False);
    }
  }
  ~Watcher() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // Waits (up to 5 s, running `pump` meanwhile) for a window of `size` to
  // be mapped (or one seen mapped to be unmapped); false on time out.
  struct Size {
    int width = 0, height = 0;  // 0: any
  };
  bool wait(bool mapped, Size size, const std::function<void()>& pump) {
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == UnmapNotify && !mapped && std::erase(shown_, e.xunmap.window) > 0) return true;
        if (e.type != MapNotify) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, e.xmap.window, &a)) continue;
        if ((size.width && a.width != size.width) || (size.height && a.height != size.height)) continue;
        // Known by its id from now on: a destroyed window has no attributes.
        shown_.push_back(e.xmap.window);
        if (mapped) return true;
      }
      pump();
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 1);
    }
    return false;
  }

 private:
  Display* d_;
  std::vector<Window> shown_;
};

// The idle time of each CPU so far (idle and waiting for I/O), in ticks.
std::map<int, std::uint64_t> idle_ticks() {
  std::map<int, std::uint64_t> out;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int cpu = 0;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (in >> cpu >> user >> nice >> system >> idle >> iowait) out[cpu] = idle + iowait;
  }
  return out;
}

// While it lives, this thread and what it starts run on one CPU of those
// it may run on: the one idlest over a twentieth of a second (else the one
// it runs on now). The CPUs it may run on are given back at the end.
class OnOneCpu {
 public:
  OnOneCpu() {
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    auto before = idle_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto after = idle_ticks();
    int chosen = sched_getcpu();
    std::uint64_t most = 0;
    for (const auto& [cpu, ticks] : after) {
      auto was = before.find(cpu);
      if (!CPU_ISSET(cpu, &allowed_) || was == before.end() || ticks - was->second <= most) continue;
      most = ticks - was->second;
      chosen = cpu;
    }
    if (chosen < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t allowed_{};
  bool pinned_ = false;
};

struct Figures {
  std::vector<double> shown, ask, baseline;
  bool ok = false;
};

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>((p * v.size() + 99) / 100);
  return v[std::max<std::size_t>(rank, 1) - 1];
}

Figures measure() {
  Figures f;
  int samples = 100;
  if (const char* n = std::getenv("KA_BANNER_SAMPLES")) samples = std::max(2, std::atoi(n));
  OnOneCpu pinned;
  auto x = kt::Xvfb::start(1280, 800);
  if (!x) return f;
  Watcher watcher;
  if (!watcher.ok()) return f;
  auto link = spawn::pair();
  if (!link.ok()) return f;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(link->second.get(), 3);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* argv[] = {KA_EXE, "ui", nullptr};
    execv(KA_EXE, const_cast<char**>(argv));
    _exit(127);
  }
  link->second.reset();
  int fd = link->first.get();
  // The helper's commands are read and dropped as they come.
  auto drain = [fd] {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      auto frame = ipc::read_frame<ipc::UiCommand>(fd);
      if (!frame.ok() || !*frame) return;
    }
  };
  // Ready once it told of the screen.
  pollfd ready{fd, POLLIN, 0};
  bool fine = poll(&ready, 1, 10'000) > 0;
  auto idle = kt::armed_snapshot();
  const Watcher::Size banner{0, 34}, ask{384, 0};
  // Per window: one round first, not counted (the first drawing loads the
  // fonts), then the samples.
  auto time = [&](const ipc::Snapshot& showing, Watcher::Size size, std::vector<double>& into) {
    for (int i = -1; i < samples && fine; ++i) {
      fine = ipc::write_frame(fd, idle).ok() && (i == -1 || watcher.wait(false, size, drain));
      auto t0 = Clock::now();
      fine = fine && ipc::write_frame(fd, showing).ok() && watcher.wait(true, size, drain);
      if (fine && i >= 0) into.push_back(ms_since(t0));
    }
    fine = fine && ipc::write_frame(fd, idle).ok() && watcher.wait(false, size, drain);
  };
  time(kt::with_own_session(idle), banner, f.shown);
  time(kt::with_ask(idle, ipc::AskStage::Ask), ask, f.ask);
  link->first.reset();
  int status = 0;
  waitpid(pid, &status, 0);

  // A bare window of this program, made, shown and destroyed as often.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  if (fine && gtk_init_check(nullptr, nullptr)) {
    auto pump = [] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    };
    for (int i = -1; i < samples && fine; ++i) {
      auto t0 = Clock::now();
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
      gtk_window_set_default_size(GTK_WINDOW(w), 300, 34);
      gtk_window_move(GTK_WINDOW(w), 490, 10);
      gtk_widget_show(w);
      fine = watcher.wait(true, banner, pump);
      if (fine && i >= 0) f.baseline.push_back(ms_since(t0));
      gtk_widget_destroy(w);
      fine = fine && watcher.wait(false, banner, pump);
    }
    pump();
  }
  f.ok = fine && !f.shown.empty() && !f.ask.empty() && !f.baseline.empty();
  return f;
}

const Figures& figures() {
  static const Figures f = measure();
  return f;
}

void report(benchmark::State& state, std::vector<double> Figures::*row, int p) {
  const Figures& f = figures();
  if (!f.ok) {
    state.SkipWithError("the banner, the ask or the bare window was not mapped (no Xvfb?)");
    return;
  }
  const auto& values = f.*row;
  for (auto _ : state) state.SetIterationTime(percentile(values, p) / 1000);
  state.counters["samples"] = static_cast<double>(values.size());
}

const bool registered = [] {
  for (int p : {50, 99}) {
    std::string suffix = "/p" + std::to_string(p);
    const std::pair<const char*, std::vector<double> Figures::*> rows[] = {
        {"baseline", &Figures::baseline}, {"shown", &Figures::shown}, {"ask", &Figures::ask}};
    for (const auto& [name, row] : rows) {
      benchmark::RegisterBenchmark(("BM_Banner__" + std::string(name) + suffix).c_str(),
                                   [p, row = row](benchmark::State& s) { report(s, row, p); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
