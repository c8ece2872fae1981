// Link ends against a raw socket peer and against each other: what the
// handler sees, what the peer reads, and how a link ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#include "links/ipc.hpp"
#include "links/link.hpp"
#include "links/spawn.hpp"

namespace {

using namespace kivo_assist;
using namespace std::chrono_literals;

// A message with no fields; the test bodies name it as {"m":"wake"}.
struct Wake {
  static constexpr std::string_view tag = "wake";
  bool operator==(const Wake&) const = default;
};
// Its one field, listed by `fields()` for the codec, gives bodies such as {"m":"text","s":"one"}.
struct Text {
  static constexpr std::string_view tag = "text";
  std::string s;
  static constexpr auto fields() { return std::tuple{codec::field("s", &Text::s)}; }
  bool operator==(const Text&) const = default;
};
using Msg = std::variant<Wake, Text>;

// What a handler was called with, in order; nullopt is the last call.
struct Seen {
  // The handler runs on the link's reader thread while the test reads from its own, so every
  // access goes through this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Msg>> calls;

  void add(std::optional<Msg> m) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(m));
    // Waking every waiter on each call lets `wait_end` recheck whether the last entry is the final
    // nullopt.
    changed.notify_all();
  }
  // Waits until the last call has come; false after 5 s without it.
  bool wait_end() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return !calls.empty() && !calls.back(); });
  }
  // Returns a copy taken under the lock, so comparisons never race with a late handler call.
  std::vector<std::optional<Msg>> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The handler holds its own share of `seen`, so `use_count` tells whether the link has released
// the handler.
auto recorder(std::shared_ptr<Seen> seen) {
  return [seen](std::optional<Msg> m) { seen->add(std::move(m)); };
}

// A 4-byte big-endian length, then the body: a 13-byte body gets the header 00 00 00 0D.
std::string frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

void write_all(int fd, const std::string& bytes) {
  // One write must take every byte; a short write fails the test instead of being retried.
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until the peer's end of the stream (or 5 s pass).
std::string read_to_end(int fd) {
  timeval limit{5, 0};
  // With a 5 s receive timeout a silent peer makes `read` fail, and the result then ends in "<no
  // end>"; only a read of 0 means the stream really ended.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return n == 0 ? got : got + "<no end>";
}

// `ours` becomes the link under test and `peer` stays a raw socket the test writes and reads
// itself.
struct Link : ::testing::Test {
  void SetUp() override {
    auto p = spawn::pair();
    ASSERT_TRUE(p.ok());
    ours = std::move(p->first);
    peer = std::move(p->second);
  }
  link::LinkTx<Msg> open() {
    // `release` hands the descriptor over to the link; on failure an empty `LinkTx` is returned
    // after the expectation has failed.
    auto tx = link::open<Msg, Msg>(ours.release(), recorder(seen));
    EXPECT_TRUE(tx.ok());
    return tx.ok() ? std::move(*tx) : link::LinkTx<Msg>();
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  spawn::Fd ours, peer;
};

TEST_F(Link, TheHandlerGetsEveryMessageInOrderThenOneLastCallAndIsThenReleased) {
  auto tx = open();
  write_all(peer.get(), frame(R"({"m":"text","s":"one"})") + frame(R"({"m":"wake"})") +
                            frame(R"({"m":"text","s":"two","extra":[1]})"));
  // Closing the peer ends the stream, which is what makes the reader make its last call.
  peer.reset();
  ASSERT_TRUE(seen->wait_end());
  std::vector<std::optional<Msg>> expected{Msg{Text{"one"}}, Msg{Wake{}}, Msg{Text{"two"}}, std::nullopt};
  EXPECT_EQ(seen->snapshot(), expected);
  // The handler (holding the other share of `seen`) goes after its last call.
  for (int i = 0; i < 500 && seen.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen.use_count(), 1);
}

TEST_F(Link, FramesCutAnywhereAcrossReadsArriveWhole) {
  auto tx = open();
  std::vector<std::optional<Msg>> expected;
  std::string bytes;
  // Small frames, then the largest ones, so that a large frame starts late
  // in whatever the reader holds; the JSON around "s" takes 19 bytes.
  std::vector<std::size_t> sizes{0, 1};
  sizes.insert(sizes.end(), 120, 1000);
  for (std::size_t size : {std::size_t{30000}, std::size_t{64000}, ipc::kFrameMax - 19, ipc::kFrameMax - 19,
                           std::size_t{5}}) {
    sizes.push_back(size);
  }
  for (std::size_t size : sizes) {
    Msg m = Text{std::string(size, 'c')};
    bytes += ipc::frame_of(m);
    expected.emplace_back(std::move(m));
  }
  expected.emplace_back(std::nullopt);
  std::thread writer([&] {
    // Writes cycle through these sizes, so headers and bodies are split at many points: the first
    // header arrives as 1 byte and then 3, and a 70001-byte write spans more than one frame.
    const std::size_t chunks[] = {1, 3, 4096, 70001, 5, 131072};
    for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
      std::size_t n = std::min(chunks[i % std::size(chunks)], bytes.size() - at);
      ASSERT_EQ(write(peer.get(), bytes.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    }
    peer.reset();
  });
  // Joining before waiting is fine, because the link's reader drains the socket while the writer
  // blocks.
  writer.join();
  ASSERT_TRUE(seen->wait_end());
  auto calls = seen->snapshot();
  ASSERT_EQ(calls.size(), expected.size());
  // Compared as a bool, so a failure does not print the bodies of many kilobytes.
  EXPECT_TRUE(calls == expected);
}

TEST_F(Link, ABadFrameEndsTheReaderButThisEndStillSends) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a frame over the limit", std::string("\x00\x01\x00\x01", 4) + "{}"},
      {"a body of another type", frame(R"({"m":"sleep"})")},
      {"an empty frame", frame("")},
  };
  // Each case sends a good wake, then the bad bytes, then a second wake. Only the first wake is
  // delivered, and the reader stops at the bad bytes: a header announcing 65537 bytes, a tag that
  // `Msg` does not have, or an empty body.
  for (const auto& c : cases) {
    // A fresh socket pair and a fresh record for each case.
    SetUp();
    seen = std::make_shared<Seen>();
    auto tx = open();
    write_all(peer.get(), frame(R"({"m":"wake"})") + c.bytes + frame(R"({"m":"wake"})"));
    ASSERT_TRUE(seen->wait_end()) << c.what;
    std::vector<std::optional<Msg>> expected{Msg{Wake{}}, std::nullopt};
    EXPECT_EQ(seen->snapshot(), expected) << c.what;
    tx.send(Text{"still here"});
    tx.flush_and_close();
    char buf[64];
    // `flush_and_close` has returned, so the frame must already be readable; a non-blocking read
    // checks exactly that.
    ssize_t n = recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              frame(R"({"m":"text","s":"still here"})"))
        << c.what;
  }
}

TEST_F(Link, MessagesFromSeveralThreadsKeepEachThreadsOrder) {
  auto tx = open();
  // Padding of i * 37 % 3000 bytes, for example 700 for i = 100, varies the frame sizes.
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&tx, t] {
      // Sizes vary so that frames also arrive cut across reads and writes.
      for (int i = 0; i < kEach; ++i) {
        tx.send(Text{std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i * 37 % 3000, 'p')});
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int read = 0; read < kThreads * kEach; ++read) {
    // Reading while the senders still run keeps the socket from filling up and stalling them.
    auto m = ipc::read_frame<Msg>(peer.get());
    ASSERT_TRUE(m.ok() && *m) << "frame " << read;
    const auto& text = std::get<Text>(**m).s;
    int t = std::stoi(text.substr(0, text.find(':')));
    int i = std::stoi(text.substr(text.find(':') + 1));
    // The padding length after the last ':' must match i, so a body mixed with another thread's
    // bytes is caught.
    ASSERT_EQ(text.size() - text.rfind(':') - 1, static_cast<std::size_t>(i * 37 % 3000));
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ++next[static_cast<std::size_t>(t)];
  }
  for (auto& s : senders) s.join();
  tx.flush_and_close();
  // Nothing is left unwritten once `flush_and_close` returns.
  EXPECT_EQ(tx.pending(), 0u);
}

TEST_F(Link, FlushAndCloseReturnsOnceEverythingQueuedBeforeItIsReadable) {
  auto tx = open();
  constexpr int kCount = 60;
  std::string expected;
  for (int i = 0; i < kCount; ++i) {
    tx.send(Text{std::string(100, static_cast<char>('a' + i % 26))});
    expected += ipc::frame_of(Msg{Text{std::string(100, static_cast<char>('a' + i % 26))}});
  }
  tx.flush_and_close();
  EXPECT_EQ(tx.pending(), 0u);
  tx.send(Wake{});
  EXPECT_EQ(tx.pending(), 0u) << "a send after closing is dropped uncounted";

  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, expected);
}

TEST_F(Link, DroppingTheSendingHalfStillWritesWhatWasQueued) {
  {
    auto tx = open();
    for (int i = 0; i < 100; ++i) tx.send(Text{std::to_string(i)});
  }
  for (int i = 0; i < 100; ++i) {
    auto m = ipc::read_frame<Msg>(peer.get());
    ASSERT_TRUE(m.ok() && *m) << "message " << i;
    EXPECT_EQ(**m, Msg{Text{std::to_string(i)}});
  }
  // The reader outlives the dropped sending half and still makes its last call when the peer
  // closes.
  peer.reset();
  EXPECT_TRUE(seen->wait_end());
}

// A writer that cannot go on must not leave a link that looks alive while
// every later message is lost: both ends see the link end.
TEST_F(Link, AFailedWriterEndsTheLinkForBothSides) {
  // A text of kFrameMax characters makes a body 19 bytes over the limit. In the other case the
  // peer stops reading after the first frame, so later writes fail.
  struct Case {
    const char* what;
    bool peer_stops_reading;
    std::size_t text_size;
  } cases[] = {
      {"a message over the frame limit", false, ipc::kFrameMax},
      {"a peer that no longer reads", true, 10},
  };
  for (const auto& c : cases) {
    SetUp();
    seen = std::make_shared<Seen>();
    auto tx = open();
    tx.send(Text{"before"});
    if (c.peer_stops_reading) {
      auto first = ipc::read_frame<Msg>(peer.get());
      ASSERT_TRUE(first.ok() && *first) << c.what;
      shutdown(peer.get(), SHUT_RD);
    }
    tx.send(Text{std::string(c.text_size, 'x')});
    tx.send(Text{"after"});
    // When the peer has already read "before" itself, nothing but the end of the stream is left
    // for it.
    EXPECT_EQ(read_to_end(peer.get()), c.peer_stops_reading ? "" : frame(R"({"m":"text","s":"before"})"))
        << c.what << ": the peer must get what came before and then see the end";
    EXPECT_TRUE(seen->wait_end()) << c.what << ": this end's reader must end too";
    // The message the writer failed on is still counted in `pending`, so the count is at least 1.
    std::uint64_t before = tx.pending();
    EXPECT_GE(before, 1u);
    tx.send(Wake{});
    EXPECT_EQ(tx.pending(), before + 1) << "a send after a write failure is dropped but counted";
  }
}

TEST_F(Link, ShutdownEndsBothReadersAndTwoEndsTalkUntilThen) {
  auto ours_tx = open();
  auto theirs_seen = std::make_shared<Seen>();
  // Handing the peer descriptor to a second link makes both sides link ends.
  auto theirs = link::open<Msg, Msg>(peer.release(), recorder(theirs_seen));
  ASSERT_TRUE(theirs.ok());
  ours_tx.send(Text{"ping"});
  theirs->send(Text{"pong"});
  // Waits up to about 500 ms until each side has its message, so the shutdown cannot overtake
  // them.
  for (int i = 0; i < 500 && (seen->snapshot().empty() || theirs_seen->snapshot().empty()); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ours_tx.shutdown();
  ASSERT_TRUE(seen->wait_end());
  ASSERT_TRUE(theirs_seen->wait_end());
  EXPECT_EQ(seen->snapshot(), (std::vector<std::optional<Msg>>{Msg{Text{"pong"}}, std::nullopt}));
  EXPECT_EQ(theirs_seen->snapshot(), (std::vector<std::optional<Msg>>{Msg{Text{"ping"}}, std::nullopt}));
}

TEST(LinkOpen, ADescriptorThatCannotBeDuplicatedFailsAndTheHandlerIsNeverCalled) {
  auto seen = std::make_shared<Seen>();
  // -1 cannot be duplicated, so `open` fails with "link: " followed by the system's error text.
  // The handler is never called, and a use count of 1 shows it was released.
  auto tx = link::open<Msg, Msg>(-1, recorder(seen));
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().text, "link: Bad file descriptor");
  EXPECT_TRUE(seen->snapshot().empty());
  EXPECT_EQ(seen.use_count(), 1);
}

}  // namespace
