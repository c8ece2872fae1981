// Shared by the interface's tests: snapshots of the usual situations, and
// an interface controller on the appkit stand-in whose commands a test
// reads from the verifier's end of a real link.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "appkit/appkit.hpp"
#include "base/clock.hpp"
#include "base/queue.hpp"
#include "links/ipc.hpp"
#include "links/link.hpp"
#include "links/spawn.hpp"
#include "ui/ui_appkit.hpp"

namespace kivo_assist::testing {

// 2026-03-05 09:30 UTC.
inline constexpr std::uint64_t kWall = 1'772'703'000'000;

inline ipc::Snapshot armed_snapshot() {
  ipc::Snapshot s;
  s.power = ipc::PowerView::Armed;
  s.account = "ada@example.org";
  s.fingerprint = "0123456789abcdef0123456789abcdef";
  s.doorbell = true;
  s.pair = ipc::stage::None{};
  s.screen_allowed = true;
  s.input_allowed = true;
  s.assist_id = "482913577";
  return s;
}

inline ipc::Snapshot with_own_session(ipc::Snapshot s, bool view_only = false) {
  s.session = ipc::SessionView{"0123456789abcdef0123456789abcdef", "ada@example.org", view_only, true,
                               ipc::SessionKind::Own, std::nullopt};
  return s;
}

inline ipc::Snapshot with_attended_session(ipc::Snapshot s, std::string name = "Dana Levi",
                                           std::optional<std::uint64_t> minutes = 42) {
  s.power = ipc::PowerView::HelpOnly;
  s.session = ipc::SessionView{"fedcba9876543210fedcba9876543210", std::move(name), false, true,
                               ipc::SessionKind::Attended, minutes};
  return s;
}

inline ipc::Snapshot with_ask(ipc::Snapshot s, ipc::AskStage stage, std::string id = "c0ffee00c0ffee00c0ffee00c0ffee00",
                              std::string name = "Dana Levi") {
  s.power = ipc::PowerView::HelpOnly;
  ipc::AskView ask;
  ask.connection_id = std::move(id);
  ask.stage = stage;
  ask.name = std::move(name);
  ask.control_asked = true;
  s.attended.ask = ask;
  return s;
}

inline ipc::Snapshot with_supporter(ipc::Snapshot s, std::string uid = "u-dana", std::string name = "Dana",
                                    std::string verified = "Dana Levi") {
  s.attended.supporters.push_back(ipc::SupporterView{std::move(uid), std::move(name), std::move(verified), {}, 3});
  return s;
}

// A controller started on the stand-in (a fresh world, HOME in a temporary
// folder), its link's other end held by the test, the clocks stopped.
class UiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    appkit::world().reset();
    home_ = std::filesystem::temp_directory_path() / ("ka-ui-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    handler.reset();
    if (peer_ >= 0) close(peer_);
    appkit::world().reset();
    std::filesystem::remove_all(home_);
  }

  // Starts the controller (after the test arranged the world).
  void start() {
    auto pair = spawn::pair();
    ASSERT_TRUE(pair.ok());
    peer_ = pair->first.release();
    auto [tx, rx] = queue::make<ipc::Snapshot>();
    snapshots = tx;
    auto link = link::open<ipc::Snapshot, ipc::UiCommand>(pair->second.release(), [](std::optional<ipc::Snapshot>) {});
    ASSERT_TRUE(link.ok());
    handler = ui_appkit::start(std::move(rx), std::move(*link));
  }

  // The next command the verifier reads, waiting at most two seconds.
  std::optional<ipc::UiCommand> next() {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return std::nullopt;
    auto frame = ipc::read_frame<ipc::UiCommand>(peer_);
    if (!frame.ok() || !*frame) return std::nullopt;
    return **frame;
  }
  // True when nothing was sent since the last read: a marker sent now is
  // the next command.
  bool nothing_sent() {
    handler->send(ipc::cmd::Quit{});
    auto n = next();
    return n && std::holds_alternative<ipc::cmd::Quit>(*n);
  }

  // Hands the snapshot over and runs one timer step.
  void show(const ipc::Snapshot& s) {
    snapshots.send(s);
    appkit::world().fire_timers();
  }

  std::filesystem::path state_dir() const { return home_ / "Library/Application Support/Kivo Assist"; }

  ui_appkit::Win* window(int slot) {
    auto& w = handler->shown->windows[static_cast<std::size_t>(slot)];
    return w ? &*w : nullptr;
  }
  appkit::Control* control(std::int64_t tag) { return appkit::world().find_control(tag); }

  clock::testing::Manual time{50'000, kWall};
  std::unique_ptr<ui_appkit::Handler> handler;
  queue::Sender<ipc::Snapshot> snapshots;

 private:
  std::filesystem::path home_;
  int peer_ = -1;
};

}  // namespace kivo_assist::testing
