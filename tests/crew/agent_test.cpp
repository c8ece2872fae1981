// The agent as a process under a private Xvfb, with this test playing the
// verifier and the media role on its descriptors (this program started as
// "agent" runs agent::run), and the permission roles run by hand.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "crew/agent.hpp"
#include "links/ipc.hpp"
#include "links/shm.hpp"
#include "links/spawn.hpp"
#include "support.hpp"
#include "system_bus.hpp"
#include "xvfb.hpp"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>

#include "screen_pattern.hpp"
#include "x_keys.hpp"
#include "x_person.hpp"

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This is the size of the private X display the fixture starts, and the expected size of every
// frame in the single-monitor tests.
constexpr int kW = 640, kH = 480;

// Gives the colour, in 0xRRGGBB form, that the fixture drew at (x, y).
std::uint32_t pattern(int x, int y) { return testing::pattern(x, y, kW, kH); }

// Opens a new X connection on each call, so the result is always the pointer's current position.
// It returns root-window coordinates.
std::pair<int, int> pointer_at() {
  Display* d = XOpenDisplay(nullptr);
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {rx, ry};
}

// One message from `fd` within `limit`, or nothing.
template <class T>
std::optional<T> next(int fd, std::chrono::milliseconds limit = 5s) {
  // Waits up to limit for the descriptor to become readable. Gives nothing on a timeout, a poll
  // error, a read error, or a read that brings no message.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  auto m = ipc::read_frame<T>(fd);
  if (!m.ok() || !*m) return std::nullopt;
  return **m;
}

// Writes two lowercase hex digits per byte, with the high nibble first.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

ipc::Bytes unhex(const std::string& h) {
  ipc::Bytes out;
  // Reads the text two characters at a time; a trailing odd character is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The independent envelope: opens each wire with `key`, gives the payloads.
std::vector<std::string> open_all(const codec::Key32& key, const std::vector<ipc::Bytes>& wires) {
  std::string lines;
  for (const auto& w : wires)
    lines += R"({"op":"open","key":")" + hex(key) + R"(","wire":")" + hex(w) + "\"}\n";
  std::string out;
  EXPECT_EQ(testing::run_with_input(testing::python("envelope.py"), lines, out), 0);
  std::vector<std::string> payloads;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    auto j = nlohmann::json::parse(out.substr(at, end - at));
    auto bytes = unhex(j.value("payload", std::string()));
    payloads.emplace_back(bytes.begin(), bytes.end());
    at = end + 1;
  }
  return payloads;
}

// Asks envelope.py to seal payload under key with the given counter, and returns the wire bytes.
// The tests give each key's wires increasing counters: 1, then 2.
ipc::Bytes seal(const codec::Key32& key, std::uint64_t counter, const std::string& payload) {
  std::string line = R"({"op":"seal","key":")" + hex(key) + R"(","counter":)" + std::to_string(counter) +
                     R"(,"payload":")" + hex(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())) + "\"}\n";
  std::string out;
  EXPECT_EQ(testing::run_with_input(testing::python("envelope.py"), line, out), 0);
  return unhex(nlohmann::json::parse(out)["wire"].get<std::string>());
}

// The test's side of one running agent: the shared frame region, the test's ends of the verifier
// and media socket pairs, and the child process.
struct Agent {
  std::shared_ptr<shm::Region> region;
  spawn::Fd verifier, media;
  spawn::Child child;
};

Agent start_agent(const char* role = "agent") {
  Agent a;
  // The region is created with three slots, and the frame tests check that every frame's slot
  // index is below 3.
  auto region = shm::Region::create(11'059'200, 3);
  auto v = spawn::pair();
  auto m = spawn::pair();
  EXPECT_TRUE(region.ok() && v.ok() && m.ok());
  a.region = *region;
  // The child gets its ends of the links in a fixed order: verifier, then media, then the region's
  // descriptor.
  int fds[] = {v->second.get(), m->second.get(), a.region->fd()};
  auto child = spawn::spawn_role(role, fds);
  EXPECT_TRUE(child.ok()) << child.error().text;
  a.child = std::move(*child);
  // The test keeps the other ends of both pairs. Resetting the verifier end later is how
  // TheVerifierGoneEndsTheAgent closes that link.
  a.verifier = std::move(v->first);
  a.media = std::move(m->first);
  return a;
}

// Reads the verifier link until "ended" (skipping reports); its reason.
std::optional<session::EndReason> ended_reason(int fd) {
  // Any other message, such as Permissions or Picture, is skipped. Nothing is returned if the link
  // stays quiet for 5 s or closes.
  while (auto m = next<ipc::AgentToVerifier>(fd)) {
    if (auto* e = std::get_if<ipc::Ended>(&*m)) return e->reason;
  }
  return std::nullopt;
}

bool exited_zero(spawn::Child& child) {
  // The child must have exited normally with status 0. Death by a signal or any other exit code
  // counts as failure.
  auto status = child.wait();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class AgentRole : public testing::PatternedDisplay<kW, kH> {};

TEST_F(AgentRole, RunsASessionFromStartToEnd) {
  Agent a = start_agent();
  ASSERT_TRUE(a.child.pid() > 0);
  // The agent's first message to the verifier must be Permissions, with both input and screen
  // granted on the fixture's display.
  EXPECT_EQ(next<ipc::AgentToVerifier>(a.verifier.get()), ipc::AgentToVerifier(ipc::Permissions{true, true}));

  codec::Key32 input_key, state_key;
  // The two keys have different bytes, so a state opened with the wrong key would fail in
  // open_all.
  for (int i = 0; i < 32; ++i) {
    input_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
    state_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
  }
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::Start{input_key, state_key, false, 0, false}}).ok());

  // The media role hears the size first, then frames and sealed states.
  std::optional<ipc::Size> size;
  std::optional<ipc::Frame> frame;
  std::vector<ipc::Bytes> states;
  std::vector<Clock::time_point> times;
  bool size_first = false;
  auto deadline = Clock::now() + 10s;
  // Stops once the first frame and at least six sealed states have arrived, or after 10 s.
  while ((!frame || states.size() < 6) && Clock::now() < deadline) {
    auto m = next<ipc::AgentToMedia>(a.media.get());
    ASSERT_TRUE(m);
    if (auto* s = std::get_if<ipc::Size>(&*m)) {
      size = *s;
      // This is true only if the size arrived before any frame did.
      size_first = !frame;
    } else if (auto* f = std::get_if<ipc::Frame>(&*m)) {
      if (!frame) {
        frame = *f;
        ASSERT_LT(f->slot, 3u);
        auto slot = a.region->slot(f->slot);
        int wrong = 0;
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            const std::uint8_t* p = slot.data() + std::size_t(y) * f->stride + std::size_t(x) * 4;
            // Each pixel is 4 bytes with blue in byte 0, green in byte 1 and red in byte 2. The
            // pixel is rebuilt as 0xRRGGBB and compared with the drawn pattern.
            wrong += (std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]) != pattern(x, y);
          }
        EXPECT_EQ(wrong, 0);
      }
      // Every frame's slot state is set back to 0, the first one only after its pixels were
      // checked. The release order keeps the reads before this store.
      a.region->state(f->slot).store(0, std::memory_order_release);
    } else if (auto* s = std::get_if<ipc::Sealed>(&*m)) {
      states.push_back(s->wire);
      times.push_back(Clock::now());
    }
  }
  ASSERT_TRUE(size && frame);
  EXPECT_TRUE(size_first);
  EXPECT_EQ(*size, (ipc::Size{kW, kH}));
  EXPECT_EQ(frame->width, std::uint32_t(kW));
  EXPECT_EQ(frame->height, std::uint32_t(kH));
  EXPECT_EQ(frame->stride, std::uint32_t(kW * 4));
  ASSERT_GE(states.size(), 6u);
  // The gap from times[1] to times[5] spans four intervals, so 150 to 400 ms means one state every
  // 37.5 to 100 ms.
  auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(times[5] - times[1]).count();
  EXPECT_GE(spread, 150);
  EXPECT_LE(spread, 400);
  // Each state must be a one-element JSON array holding a "state" with both permissions, seen 0
  // because no wire has been opened yet, and view_only false.
  auto opened = open_all(state_key, states);
  ASSERT_EQ(opened.size(), states.size());
  for (const auto& text : opened) {
    auto j = nlohmann::json::parse(text);
    ASSERT_TRUE(j.is_array() && j.size() == 1) << text;
    EXPECT_EQ(j[0]["t"], "state");
    EXPECT_EQ(j[0]["permissions"], nlohmann::json::parse(R"({"input":true,"screen":true})"));
    EXPECT_EQ(j[0]["seen"], 0);
    EXPECT_EQ(j[0]["view_only"], false);
  }

  // A move from the controller moves the X pointer.
  auto wire = seal(input_key, 1, R"([{"t":"move","x":0.5,"y":0.25}])");
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{wire}}).ok());
  deadline = Clock::now() + 5s;
  while (pointer_at() != std::pair{320, 120} && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pointer_at(), (std::pair{320, 120}));
  // States go on meanwhile; the ones of the next 200 ms come after the move.
  std::vector<ipc::Bytes> after;
  // The states gathered here are checked at the end: the latest of them must already reflect the
  // move.
  for (auto until = Clock::now() + 200ms; Clock::now() < until;)
    if (auto m = next<ipc::AgentToMedia>(a.media.get(), 1s))
      if (auto* s = std::get_if<ipc::Sealed>(&*m)) after.push_back(s->wire);

  // A second "start" changes nothing (its keys are not taken), and a wire
  // one byte short is dropped: the next move under the first key still acts.
  codec::Key32 other{};
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::Start{other, other, true, 0, false}}).ok());
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{ipc::Bytes(535, 1)}}).ok());
  // Counter 2 follows counter 1 under the same input key. x 0.25 and y 0.25 map to (160, 120).
  wire = seal(input_key, 2, R"([{"t":"move","x":0.25,"y":0.25}])");
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{wire}}).ok());
  deadline = Clock::now() + 5s;
  while (pointer_at() != std::pair{160, 120} && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pointer_at(), (std::pair{160, 120}));

  // "end": the controller gets a sealed "ended", the verifier "ended".
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::End{session::EndReason::LocalEnd}}).ok());
  // The verifier must get Ended carrying the same reason it sent in End.
  EXPECT_EQ(ended_reason(a.verifier.get()), session::EndReason::LocalEnd);
  EXPECT_TRUE(exited_zero(a.child));
  std::vector<ipc::Bytes> last;
  // After the child has exited, the media link is drained until it stays quiet for 1 s.
  while (auto m = next<ipc::AgentToMedia>(a.media.get(), 1s))
    if (auto* s = std::get_if<ipc::Sealed>(&*m)) last.push_back(s->wire);
  ASSERT_FALSE(last.empty());
  auto finals = open_all(state_key, last);
  // The final sealed message must be the "ended" payload, with the reason in its word form and the
  // keys in alphabetical order.
  EXPECT_EQ(finals.back(), R"([{"reason":"local_end","t":"ended"}])");
  // The latest state acknowledges the move and shows where the pointer is.
  ASSERT_FALSE(after.empty());
  auto j = nlohmann::json::parse(open_all(state_key, after).back());
  // seen counts the one opened move, and the pointer is reported as a fraction of the display:
  // 320/640 and 120/480.
  EXPECT_EQ(j[0]["seen"], 1);
  EXPECT_EQ(j[0]["pointer"], nlohmann::json::parse(R"({"x":0.5,"y":0.25})"));
}

TEST_F(AgentRole, InAnAttendedSessionThePersonAtTheMacComesFirst) {
  testing::Person person;
  ASSERT_TRUE(person.ok());
  Agent a = start_agent();
  codec::Key32 input_key{}, state_key{};
  input_key[0] = 7;
  state_key[0] = 9;
  // Only this start sets the last Start field to true; the other tests pass false.
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::Start{input_key, state_key, false, 0, true}}).ok());
  // The first state says the session runs, and so the watch has started.
  for (bool stated = false; !stated;) {
    auto m = next<ipc::AgentToMedia>(a.media.get());
    ASSERT_TRUE(m);
    stated = std::holds_alternative<ipc::Sealed>(*m);
  }
  const auto before = pointer_at();
  person.type_a();
  std::this_thread::sleep_for(200ms);  // the watch stamps on its own thread
  auto wire = seal(input_key, 1, R"([{"t":"move","x":0.1,"y":0.1}])");
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{wire}}).ok());
  // Once a state acknowledges the wire, its move has been dropped.
  std::vector<ipc::Bytes> states;
  for (auto until = Clock::now() + 300ms; Clock::now() < until;)
    if (auto m = next<ipc::AgentToMedia>(a.media.get(), 1s))
      if (auto* s = std::get_if<ipc::Sealed>(&*m)) states.push_back(s->wire);
  ASSERT_FALSE(states.empty());
  // seen is 1, so the wire was opened and counted, yet the pointer is still where it was before
  // the move.
  EXPECT_EQ(nlohmann::json::parse(open_all(state_key, states).back())[0]["seen"], 1);
  EXPECT_EQ(pointer_at(), before);

  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::End{session::EndReason::Off}}).ok());
  // The agent also exits with status 0 when it ends an attended session.
  EXPECT_EQ(ended_reason(a.verifier.get()), session::EndReason::Off);
  EXPECT_TRUE(exited_zero(a.child));
}

// The controller's "lock": the login manager (a stand-in on a private
// system bus) is asked to lock the person's session, and no key reaches the
// display.
TEST_F(AgentRole, LockAsksTheLoginManagerToLockThePersonsSession) {
  auto bus = testing::SystemBus::start();
  ASSERT_TRUE(bus) << "no private system bus";
  testing::KeyListener keys;
  ASSERT_TRUE(keys.ok());
  Agent a = start_agent();
  codec::Key32 input_key{}, state_key{};
  input_key[0] = 3;
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::Start{input_key, state_key, false, 0, false}}).ok());
  auto wire = seal(input_key, 1, R"([{"t":"lock"}])");
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{wire}}).ok());
  std::string calls;
  for (auto until = Clock::now() + 5s; calls != "ok c1" && Clock::now() < until; std::this_thread::sleep_for(20ms))
    calls = bus->command("lock-calls");
  EXPECT_EQ(calls, "ok c1");
  // The listener must have counted no key event on the display.
  EXPECT_EQ(keys.count(), 0);

  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::End{session::EndReason::Off}}).ok());
  EXPECT_EQ(ended_reason(a.verifier.get()), session::EndReason::Off);
  EXPECT_TRUE(exited_zero(a.child));
}

// "agent-hurried" is the agent on a clock that runs 100 times fast.
TEST_F(AgentRole, TwoMinutesWithoutAWireThatOpensEndTheSession) {
  // In that role, main advances the manual clock by 1'000 ms every 10 real ms. Two minutes of
  // agent time therefore pass in about 1.2 s of real time.
  Agent a = start_agent("agent-hurried");
  codec::Key32 input_key{}, state_key{};
  state_key[5] = 1;
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::Start{input_key, state_key, false, 0, false}}).ok());
  // Wires that do not open (a wrong key) do not count as heard.
  codec::Key32 wrong{};
  wrong[0] = 1;
  // This wire is sealed under a key the agent was not given, so it does not open.
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{seal(wrong, 1, R"([{"t":"noop"}])")}}).ok());
  EXPECT_EQ(ended_reason(a.verifier.get()), session::EndReason::ControllerGone);
  EXPECT_TRUE(exited_zero(a.child));
  std::vector<ipc::Bytes> sealed;
  while (auto m = next<ipc::AgentToMedia>(a.media.get(), 1s))
    if (auto* s = std::get_if<ipc::Sealed>(&*m)) sealed.push_back(s->wire);
  ASSERT_FALSE(sealed.empty());
  // The controller's last message gives the reason as controller_gone.
  EXPECT_EQ(open_all(state_key, sealed).back(), R"([{"reason":"controller_gone","t":"ended"}])");
}

TEST_F(AgentRole, AnEndBeforeAnyStartIsAnsweredAndSealsNothing) {
  Agent a = start_agent();
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::End{session::EndReason::Off}}).ok());
  EXPECT_EQ(ended_reason(a.verifier.get()), session::EndReason::Off);
  EXPECT_TRUE(exited_zero(a.child));
  // No message of any kind reaches the media link within 200 ms.
  EXPECT_FALSE(next<ipc::AgentToMedia>(a.media.get(), 200ms));
}

TEST_F(AgentRole, TheVerifierGoneEndsTheAgent) {
  Agent a = start_agent();
  EXPECT_TRUE(next<ipc::AgentToVerifier>(a.verifier.get()));
  // Closing the test's end of the verifier link must be enough for the agent to exit with status
  // 0.
  a.verifier.reset();
  EXPECT_TRUE(exited_zero(a.child));
}

// Hears the mouse button presses that reach the root window (nothing else
// is shown), with where they were.
class RootClicks {
 public:
  // If the display cannot be opened, d_ stays null and ok() is false. XSync makes sure the
  // selection takes effect before any click is sent.
  RootClicks() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XSelectInput(d_, DefaultRootWindow(d_), ButtonPressMask);
    XSync(d_, False);
  }
  ~RootClicks() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The next press, within `limit`.
  std::optional<std::pair<int, int>> next(std::chrono::milliseconds limit) {
    // Drains all pending events, then waits up to 20 ms for the connection, repeating until limit
    // runs out.
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // Other event types are read and discarded. Only the first press is returned, in root
        // coordinates.
        if (e.type == ButtonPress) return std::pair{e.xbutton.x_root, e.xbutton.y_root};
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return std::nullopt;
  }

 private:
  Display* d_;
};

// One X screen on two monitors side by side, the right one primary: the
// supporter sees the right one, and a click in the middle of the picture
// lands in the middle of it.
TEST(AgentOnMonitors, TheSupporterSeesAndClicksThePrimaryMonitor) {
  // A single 3840×1080 X screen, split into two 1920-wide monitors.
  auto x = testing::Xvfb::start(3840, 1080);
  ASSERT_TRUE(x) << "Xvfb did not start";
  ASSERT_EQ(std::system(testing::kSecondMonitorPrimary), 0);
  // The left monitor is filled with a single colour and the right one gets the pattern. A frame
  // that matches the pattern can therefore only come from the right monitor.
  ASSERT_TRUE(testing::fill_screen(0, 0, 1920, 1080, 0x336699));
  ASSERT_TRUE(testing::draw_pattern(1920, 1080, 1920, 0));
  RootClicks clicks;
  ASSERT_TRUE(clicks.ok());

  Agent a = start_agent();
  codec::Key32 input_key{}, state_key{};
  input_key[0] = 5;
  state_key[0] = 6;
  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::Start{input_key, state_key, false, 0, false}}).ok());
  std::optional<ipc::Size> size;
  std::optional<ipc::Frame> frame;
  for (auto deadline = Clock::now() + 10s; !frame && Clock::now() < deadline;) {
    auto m = next<ipc::AgentToMedia>(a.media.get());
    ASSERT_TRUE(m);
    if (auto* s = std::get_if<ipc::Size>(&*m)) size = *s;
    if (auto* f = std::get_if<ipc::Frame>(&*m)) frame = *f;
  }
  ASSERT_TRUE(size && frame);
  EXPECT_EQ(*size, (ipc::Size{1920, 1080}));
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  auto slot = a.region->slot(frame->slot);
  int wrong = 0;
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      const std::uint8_t* p = slot.data() + std::size_t(y) * frame->stride + std::size_t(x) * 4;
      // The pattern is compared in coordinates relative to the monitor, at the monitor's own size
      // of 1920×1080.
      wrong += (std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]) != testing::pattern(x, y, 1920, 1080);
    }
  EXPECT_EQ(wrong, 0);
  // The slot is returned after the check, just as in RunsASessionFromStartToEnd.
  a.region->state(frame->slot).store(0, std::memory_order_release);
  // The verifier hears that the picture runs.
  bool running = false;
  // Reports are read for up to 5 s until a Picture arrives with running set to true.
  for (auto deadline = Clock::now() + 5s; !running && Clock::now() < deadline;)
    if (auto m = next<ipc::AgentToVerifier>(a.verifier.get()))
      if (auto* p = std::get_if<ipc::Picture>(&*m)) running = p->running;
  EXPECT_TRUE(running);

  auto wire = seal(input_key, 1, R"([{"t":"click","x":0.5,"y":0.5,"b":"left"}])");
  ASSERT_TRUE(ipc::write_frame(a.media.get(), ipc::MediaToAgent{ipc::Sealed{wire}}).ok());
  // The middle of the right monitor is 1920 + 0.5*1920 = 2880 across and 0.5*1080 = 540 down on
  // the whole screen.
  EXPECT_EQ(clicks.next(5s), (std::pair{2880, 540}));

  ASSERT_TRUE(ipc::write_frame(a.verifier.get(), ipc::VerifierToAgent{ipc::End{session::EndReason::Off}}).ok());
  EXPECT_EQ(ended_reason(a.verifier.get()), session::EndReason::Off);
  EXPECT_TRUE(exited_zero(a.child));
}

// The permission roles of the real executable: one line each.
std::string run_exe(const std::string& role) {
  // Runs the built executable with the role as its argument and empty input. It must exit with 0,
  // and its output is returned.
  std::string out;
  EXPECT_EQ(testing::run_with_input(std::string(KA_EXE) + " " + role, "", out), 0);
  return out;
}

TEST_F(AgentRole, ThePermissionRolesPrintBothPermissions) {
  // On the fixture's display, every role reports both permissions as granted.
  for (const char* role : {"check", "ask-input", "ask-screen"}) EXPECT_EQ(run_exe(role), "{\"input\":true,\"screen\":true}\n");
  setenv("DISPLAY", ":9999", 1);
  // With DISPLAY set to an unreachable display, every role reports both permissions as not
  // granted.
  for (const char* role : {"check", "ask-input", "ask-screen"}) EXPECT_EQ(run_exe(role), "{\"input\":false,\"screen\":false}\n");
  // Puts DISPLAY back to the fixture's display, so later tests in the process still reach it.
  setenv("DISPLAY", x_->display().c_str(), 1);
}

}  // namespace
}  // namespace kivo_assist

int main(int argc, char** argv) {
  // The tests expect the agent to exit with status 0. A normal end must therefore leave the
  // process from inside agent::run; coming back here returns 1, which fails those tests.
  if (argc >= 2 && std::string(argv[1]) == "agent-hurried") {
    // The manual clock is static, so it outlives main's scope for the detached thread that
    // advances it. It starts with now at 1'000'000 ms.
    static kivo_assist::clock::testing::Manual time(1'000'000, 1'700'000'000'000);
    // Advances both clocks by 1'000 ms every 10 ms of real time, which is 100 times faster than
    // real time, for as long as the process lives.
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        time.advance(1'000);
      }
    }).detach();
    auto result = kivo_assist::agent::run();
    std::fprintf(stderr, "[assist] %s\n", result.ok() ? "agent came back" : result.error().text.c_str());
    return 1;
  }
  if (argc >= 2 && std::string(argv[1]) == "agent") {
    auto result = kivo_assist::agent::run();
    std::fprintf(stderr, "[assist] %s\n", result.ok() ? "agent came back" : result.error().text.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
