// The link ends of the four roles, driven over real socket pairs by a peer
// in the test; the interface's end also runs in a child process of its own
// (this program started as "ui-end"), since it ends its process.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crew/agent.hpp"
#include "crew/media.hpp"
#include "base/queue.hpp"
#include "ui/ui_appkit.hpp"
#include "verifier/verifier.hpp"

extern char** environ;

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;

// A socket pair: `end` goes to the link end under test, `peer` stays here.
struct Pair {
  int end = -1;
  int peer = -1;
};

Pair make_pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {sv[0], sv[1]};
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string header(std::size_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return h;
}

// One frame holding `body` as it stands.
bool send_body(int fd, const std::string& body) { return write_all(fd, header(body.size()) + body); }

template <class T>
bool send(int fd, const T& message) {
  return send_body(fd, codec::encode(message));
}

// Reads and drops whatever comes until the stream ends: true once the other
// side has closed every copy of its socket (for a link end: its reader is
// done, its handler's last call included).
bool wait_closed(int fd, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    // A reset says the same when the other side closed with our bytes unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

ipc::Bytes numbered_wire(std::uint32_t i) {
  ipc::Bytes wire(536, 0xA5);
  wire[0] = static_cast<std::uint8_t>(i >> 8);
  wire[1] = static_cast<std::uint8_t>(i);
  return wire;
}

// ---------------------------------------------------------------------------
// The verifier's three ends.

TEST(VerifierLinkEnds, StampEveryEventWithTheGenerationTheyWereOpenedWith) {
  auto [tx, rx] = queue::make<verifier::Event>();
  verifier::EventSink sink = [tx = tx](verifier::Event e) { tx.send(std::move(e)); };

  // An interface of generation 7, an agent of the old crew 3 and one of the
  // new crew 4, and the new crew's media role.
  Pair ui = make_pair(), old_agent = make_pair(), agent = make_pair(), media = make_pair();
  auto ui_tx = verifier::open_ui_link(ui.end, 7, sink);
  auto old_tx = verifier::open_agent_link(old_agent.end, 3, sink);
  auto agent_tx = verifier::open_agent_link(agent.end, 4, sink);
  auto media_tx = verifier::open_media_link(media.end, 4, sink);
  ASSERT_TRUE(ui_tx.ok() && old_tx.ok() && agent_tx.ok() && media_tx.ok());

  auto next = [&]() -> verifier::Event {
    auto e = rx.recv_for(10s);
    EXPECT_TRUE(e.has_value());
    return e ? *e : verifier::Event{};
  };
  using verifier::event::Agent, verifier::event::Media, verifier::event::Ui;

  // Commands in order; a body that does not decode ends the link at once,
  // and what follows it is never delivered.
  ASSERT_TRUE(send(ui.peer, ipc::UiCommand{ipc::cmd::KeepAwake{true}}));
  ASSERT_TRUE(send(ui.peer, ipc::UiCommand{ipc::cmd::BannerShown{}}));
  ASSERT_TRUE(send_body(ui.peer, R"({"m":"reboot"})"));
  ASSERT_TRUE(send(ui.peer, ipc::UiCommand{ipc::cmd::Quit{}}));
  EXPECT_EQ(next(), verifier::Event(Ui{7, ipc::cmd::KeepAwake{true}}));
  EXPECT_EQ(next(), verifier::Event(Ui{7, ipc::cmd::BannerShown{}}));
  EXPECT_EQ(next(), verifier::Event(Ui{7, std::nullopt}));

  ASSERT_TRUE(send(old_agent.peer, ipc::AgentToVerifier{ipc::Ended{session::EndReason::Expired}}));
  EXPECT_EQ(next(), verifier::Event(Agent{3, ipc::Ended{session::EndReason::Expired}}));
  close(old_agent.peer);
  EXPECT_EQ(next(), verifier::Event(Agent{3, std::nullopt}));

  ASSERT_TRUE(send(agent.peer, ipc::AgentToVerifier{ipc::Picture{true}}));
  EXPECT_EQ(next(), verifier::Event(Agent{4, ipc::Picture{true}}));
  ASSERT_TRUE(send(media.peer, ipc::MediaToVerifier{ipc::Joined{}}));
  EXPECT_EQ(next(), verifier::Event(Media{4, ipc::Joined{}}));
  ASSERT_TRUE(send(media.peer, ipc::MediaToVerifier{ipc::Left{}}));
  EXPECT_EQ(next(), verifier::Event(Media{4, ipc::Left{}}));
  // A frame announcing more than 65,536 bytes ends the reader too.
  ASSERT_TRUE(write_all(media.peer, header(65537)));
  EXPECT_EQ(next(), verifier::Event(Media{4, std::nullopt}));
  close(agent.peer);
  EXPECT_EQ(next(), verifier::Event(Agent{4, std::nullopt}));

  // The interface end writes snapshots.
  ui_tx->send(ipc::Snapshot{});
  std::string got(4 + 340, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    ssize_t n = read(ui.peer, got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, header(340) + codec::encode(ipc::Snapshot{}));

  EXPECT_FALSE(rx.try_recv().has_value());
  close(ui.peer);
  close(media.peer);
}

// ---------------------------------------------------------------------------
// The agent's two ends.

TEST(AgentLinkEnds, AtMost256SealedWiresWaitInTheQueue) {
  auto [tx, rx] = queue::make<agent::Event>();
  auto backlog = std::make_shared<envelope::Backlog>();

  auto deliver = [&](std::uint32_t first, std::uint32_t count) {
    Pair p = make_pair();
    {
      auto link = agent::open_media_link(p.end, tx, backlog);
      ASSERT_TRUE(link.ok());
      for (std::uint32_t i = first; i < first + count; ++i)
        ASSERT_TRUE(send(p.peer, ipc::MediaToAgent{ipc::Sealed{numbered_wire(i)}}));
      shutdown(p.peer, SHUT_WR);
    }
    ASSERT_TRUE(wait_closed(p.peer));
    close(p.peer);
  };

  // 300 wires to a loop that takes nothing: the first 256 wait, in order.
  deliver(0, 300);
  EXPECT_EQ(backlog->load(), 256u);
  ASSERT_EQ(rx.size(), 256u);
  auto first = agent::take_event(rx, *backlog, 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, agent::Event(agent::event::Sealed{numbered_wire(0)}));
  EXPECT_EQ(backlog->load(), 255u);

  // Once the loop has taken one, the next wire is queued again, and only it.
  deliver(1000, 2);
  EXPECT_EQ(backlog->load(), 256u);
  ASSERT_EQ(rx.size(), 256u);
  std::optional<agent::Event> last;
  while (auto e = agent::take_event(rx, *backlog, 0ms)) last = e;
  EXPECT_EQ(last, agent::Event(agent::event::Sealed{numbered_wire(1000)}));
  EXPECT_EQ(backlog->load(), 0u);
}

TEST(AgentLinkEnds, ClosingTheMediaLinkQueuesNothing) {
  // The plain end of the stream, and a message of another link type that
  // ends the reader (the wire behind it is never counted).
  const std::vector<std::string> before_close = {"", R"({"m":"size","width":2,"height":2})"};
  for (const auto& body : before_close) {
    auto [tx, rx] = queue::make<agent::Event>();
    auto backlog = std::make_shared<envelope::Backlog>();
    Pair p = make_pair();
    {
      auto link = agent::open_media_link(p.end, tx, backlog);
      ASSERT_TRUE(link.ok());
      if (!body.empty()) {
        ASSERT_TRUE(send_body(p.peer, body));
        ASSERT_TRUE(send(p.peer, ipc::MediaToAgent{ipc::Sealed{numbered_wire(1)}}));
      }
      shutdown(p.peer, SHUT_WR);
    }
    ASSERT_TRUE(wait_closed(p.peer)) << body;
    EXPECT_EQ(rx.size(), 0u) << body;
    EXPECT_EQ(backlog->load(), 0u) << body;
    close(p.peer);
  }
}

// "end", and the loss of the verifier link, set the stop flag before their
// event is queued, so a loop taking the event always finds the flag set;
// other messages leave it alone. Run many times with the loop waiting, so
// that a flag set only after queuing would be caught.
TEST(AgentLinkEnds, TheStopFlagIsSetBeforeEndOrVerifierGoneIsQueued) {
  for (int round = 0; round < 100; ++round) {
    bool by_end = round % 2 == 0;
    auto [tx, rx] = queue::make<agent::Event>();
    auto stop = std::make_shared<agent::StopFlag>(false);
    auto backlog = std::make_shared<envelope::Backlog>();
    Pair p = make_pair();
    auto link = agent::open_verifier_link(p.end, tx, stop);
    ASSERT_TRUE(link.ok());

    struct Seen {
      agent::Event event;
      bool stop;
    };
    std::vector<Seen> seen;
    std::atomic<std::size_t> taken{0};
    std::thread loop([&, rx = std::move(rx)]() mutable {
      while (auto e = agent::take_event(rx, *backlog, 10s)) {
        seen.push_back({*e, stop->load(std::memory_order_acquire)});
        ++taken;
        if (std::holds_alternative<agent::event::VerifierGone>(*e)) break;
      }
    });

    ipc::Start start{{}, {}, true, 77, true};
    ASSERT_TRUE(send(p.peer, ipc::VerifierToAgent{ipc::Wake{}}));
    ASSERT_TRUE(send(p.peer, ipc::VerifierToAgent{start}));
    if (by_end) {
      ASSERT_TRUE(send(p.peer, ipc::VerifierToAgent{ipc::End{session::EndReason::Superseded}}));
    }
    ASSERT_TRUE(send(p.peer, ipc::VerifierToAgent{ipc::AskPermissions{}}));
    if (!by_end) {
      // Every message is taken before the link goes, with the flag still down.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (taken < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    close(p.peer);
    loop.join();

    std::vector<agent::Event> expected = {agent::event::Verifier{ipc::Wake{}}, agent::event::Verifier{start}};
    if (by_end) expected.push_back(agent::event::Verifier{ipc::End{session::EndReason::Superseded}});
    expected.push_back(agent::event::Verifier{ipc::AskPermissions{}});
    expected.push_back(agent::event::VerifierGone{});
    ASSERT_EQ(seen.size(), expected.size()) << round;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].event, expected[i]) << round << " " << i;
      bool is_end = by_end && i == 2;
      bool is_gone = i + 1 == seen.size();
      if (is_end || is_gone) {
        EXPECT_TRUE(seen[i].stop) << round << " " << i;
      } else if (!by_end) {
        EXPECT_FALSE(seen[i].stop) << round << " " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The media role's two ends and its brake.

TEST(MediaLinkEnds, ForwardMessagesUnchangedThenTheLossOfEachLink) {
  auto [tx, rx] = queue::make<media::Event>();
  Pair v = make_pair();
  auto verifier_link = media::open_verifier_link(v.end, [tx = tx](media::Event e) { tx.send(std::move(e)); });
  ASSERT_TRUE(verifier_link.ok());
  ipc::Join join{"wss://sfu.example/rtc", "tok", "AAAA"};
  ASSERT_TRUE(send(v.peer, ipc::VerifierToMedia{join}));
  ASSERT_TRUE(send(v.peer, ipc::VerifierToMedia{ipc::Leave{}}));
  close(v.peer);
  EXPECT_EQ(rx.recv_for(10s), media::Event(join));
  EXPECT_EQ(rx.recv_for(10s), media::Event(ipc::Leave{}));
  EXPECT_EQ(rx.recv_for(10s), media::Event(media::event::VerifierGone{}));

  // The agent link hands each message, then none, to its handler on the
  // link's reader thread. The records are read once the call for the end
  // has returned.
  std::vector<std::optional<ipc::AgentToMedia>> calls;
  std::vector<std::thread::id> threads;
  auto [ended_tx, ended] = queue::make<bool>();
  Pair a = make_pair();
  {
    auto agent_link = media::open_agent_link(a.end, [&, ended_tx = ended_tx](std::optional<ipc::AgentToMedia> m) {
      bool last = !m;
      calls.push_back(std::move(m));
      threads.push_back(std::this_thread::get_id());
      if (last) ended_tx.send(true);
    });
    ASSERT_TRUE(agent_link.ok());
    ASSERT_TRUE(send(a.peer, ipc::AgentToMedia{ipc::Size{1728, 1116}}));
    ASSERT_TRUE(send(a.peer, ipc::AgentToMedia{ipc::Frame{1, 1728, 1116, 6912, 5000}}));
    ASSERT_TRUE(send(a.peer, ipc::AgentToMedia{ipc::Sealed{numbered_wire(9)}}));
    shutdown(a.peer, SHUT_WR);
  }
  ASSERT_TRUE(ended.recv_for(10s).has_value());
  ASSERT_TRUE(wait_closed(a.peer));
  close(a.peer);
  std::vector<std::optional<ipc::AgentToMedia>> expected = {
      ipc::Size{1728, 1116}, ipc::Frame{1, 1728, 1116, 6912, 5000}, ipc::Sealed{numbered_wire(9)}, std::nullopt};
  EXPECT_EQ(calls, expected);
  ASSERT_EQ(threads.size(), 4u);
  for (auto id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Input goes to a stalled agent only while at most 255 wires wait unwritten.
TEST(MediaLinkEnds, ForwardingStopsAt256UnwrittenWires) {
  Pair p = make_pair();
  int small = 4096;
  setsockopt(p.end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto link = media::open_agent_link(p.end, [](std::optional<ipc::AgentToMedia>) {});
  ASSERT_TRUE(link.ok());

  // Offer input until the agent's socket is full and the brake has held
  // for a while.
  std::size_t forwarded = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto last_sent = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (media::may_forward_input(*link)) {
      link->send(ipc::MediaToAgent{ipc::Sealed{numbered_wire(static_cast<std::uint32_t>(forwarded))}});
      ++forwarded;
      last_sent = std::chrono::steady_clock::now();
      ASSERT_LE(link->pending(), 256u);
    } else if (std::chrono::steady_clock::now() - last_sent > 100ms) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_FALSE(media::may_forward_input(*link));
  EXPECT_EQ(link->pending(), 256u);
  EXPECT_GE(forwarded, 256u);

  // The agent reads again: the wires drain and input flows once more.
  const std::size_t frame = 4 + codec::encode(ipc::MediaToAgent{ipc::Sealed{numbered_wire(0)}}).size();
  std::size_t want = forwarded * frame, got = 0;
  std::vector<char> buf(65536);
  while (got < want) {
    ssize_t n = read(p.peer, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  deadline = std::chrono::steady_clock::now() + 10s;
  while (link->pending() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(link->pending(), 0u);
  EXPECT_TRUE(media::may_forward_input(*link));
  close(p.peer);
}

// ---------------------------------------------------------------------------
// The interface's end, in a child process.

// The child: prints the "power" word of every snapshot it receives, one per
// line, while a second thread keeps busy; the link end alone ends it.
int run_ui_end() {
  signal(SIGPIPE, SIG_IGN);
  auto [tx, rx] = queue::make<ipc::Snapshot>();
  auto link = ui_appkit::open_verifier_link(3, tx);
  if (!link.ok()) return 3;
  std::thread([] {
    for (;;) std::this_thread::sleep_for(1ms);
  }).detach();
  while (auto s = rx.recv()) {
    std::printf("%s\n", std::string(codec::word_of(s->power)).c_str());
    std::fflush(stdout);
  }
  return 2;
}

struct UiChild {
  pid_t pid = -1;
  int link = -1;
  int out = -1;
};

UiChild start_ui_end() {
  UiChild c;
  Pair p = make_pair();
  int pipe_fds[2];
  if (p.end < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
  // Above 3, so that placing it on 3 clears close-on-exec.
  int child_end = fcntl(p.end, F_DUPFD_CLOEXEC, 10);
  close(p.end);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  char role[] = "ui-end";
  char* argv[] = {self, role, nullptr};
  if (posix_spawn(&c.pid, self, &actions, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(child_end);
  close(pipe_fds[1]);
  c.link = p.peer;
  c.out = pipe_fds[0];
  return c;
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// The exit status, or -1 when the child is still running after 10 s (it is
// then killed).
int exit_status(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(5ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(InterfaceLinkEnd, TheProcessExitsWithZeroWhenItsReaderStops) {
  struct Case {
    const char* name;
    // Ends the link from the verifier's side; the test closes the socket
    // itself afterwards, once.
    std::function<void(int)> end_it;
  };
  const Case cases[] = {
      {"end of stream", [](int fd) { shutdown(fd, SHUT_WR); }},
      {"oversized frame", [](int fd) { write_all(fd, header(65537)); }},
      {"body that does not decode", [](int fd) { send_body(fd, R"({"power":"on","doorbell":false})"); }},
      {"end inside a frame", [](int fd) {
         write_all(fd, header(340) + "{");
         shutdown(fd, SHUT_WR);
       }},
  };
  for (const Case& c : cases) {
    UiChild child = start_ui_end();
    ASSERT_GT(child.pid, 0) << c.name;
    ipc::Snapshot armed;
    armed.power = ipc::PowerView::Armed;
    ASSERT_TRUE(send(child.link, armed));
    EXPECT_EQ(read_line(child.out), "armed") << c.name;
    c.end_it(child.link);
    EXPECT_EQ(exit_status(child.pid), 0) << c.name;
    close(child.link);
    close(child.out);
  }
}

}  // namespace
}  // namespace kivo_assist

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "ui-end") return kivo_assist::run_ui_end();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
