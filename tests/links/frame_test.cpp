// Frames on a real socket pair, checked byte for byte from the other end.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

#include "links/ipc.hpp"
#include "links/spawn.hpp"

namespace {

using namespace kivo_assist;

// The only alternative of Message here; the codec writes its tag as the "m" word, and the
// defaulted equality lets decoded messages be compared.
struct Wake {
  static constexpr std::string_view tag = "wake";
  bool operator==(const Wake&) const = default;
};
using Message = std::variant<Wake>;

// Each test gets a fresh connected pair: ours is the end under test, and peer plays the other
// process.
struct Frames : ::testing::Test {
  void SetUp() override {
    auto p = spawn::pair();
    ASSERT_TRUE(p.ok());
    ours = std::move(p->first);
    peer = std::move(p->second);
  }
  // A short write fails the test instead of leaving half a frame queued.
  void peer_writes(const std::string& bytes) {
    ASSERT_EQ(write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the peer can read without waiting.
  std::string peer_reads() {
    std::string got;
    char buf[65536];
    // The loop ends when recv returns 0 on close or -1 once the queue is drained, so only bytes
    // already sent are returned.
    ssize_t n;
    while ((n = recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  spawn::Fd ours, peer;
};

// Length bytes go most significant first: header(65537) gives 00 01 00 01.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST_F(Frames, AMessageIsItsBigEndianLengthAndItsCompactJson) {
  ASSERT_TRUE(ipc::write_frame(ours.get(), Message{Wake{}}).ok());
  // The 12 byte body gives the length 00 00 00 0C.
  EXPECT_EQ(peer_reads(), std::string("\x00\x00\x00\x0C", 4) + R"({"m":"wake"})");
}

TEST_F(Frames, TheLargestBodyIs65536Bytes) {
  // A JSON string of n characters is n + 2 bytes of JSON.
  std::string largest(ipc::kFrameMax - 2, 'a');
  ASSERT_TRUE(ipc::write_frame(ours.get(), largest).ok());
  std::string sent = peer_reads();
  ASSERT_EQ(sent.size(), 4 + ipc::kFrameMax);
  EXPECT_EQ(sent.substr(0, 4), std::string("\x00\x01\x00\x00", 4));

  // Echoing the bytes back makes ours read its own largest frame.
  peer_writes(sent);
  auto back = ipc::read_frame<std::string>(ours.get());
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(**back, largest);

  // One more letter makes a 65537 byte body, which must be refused before any header byte goes
  // out.
  auto refused = ipc::write_frame(ours.get(), largest + "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "frame too big");
  EXPECT_EQ(peer_reads(), "") << "nothing of a refused frame may be sent";
}

TEST_F(Frames, AnOversizedAnnouncementIsRefusedBeforeAnyBodyByteIsRead) {
  // After the refusal, all ten body bytes must still be queued on ours.
  peer_writes(header(65537) + "0123456789");
  auto r = ipc::read_frame<std::string>(ours.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "frame too big");
  char buf[16];
  EXPECT_EQ(recv(ours.get(), buf, sizeof buf, MSG_DONTWAIT), 10);
}

TEST_F(Frames, TheStreamEndingWhereAFrameCouldBeginOrInsideItsLengthIsTheEnd) {
  for (std::size_t kept = 0; kept <= 3; ++kept) {
    SetUp();
    peer_writes(header(12) + R"({"m":"wake"})" + header(12).substr(0, kept));
    // Closing the peer ends the stream after zero to three length bytes of a next frame.
    peer.reset();
    auto first = ipc::read_frame<Message>(ours.get());
    // End of stream is an ok result that holds no message.
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ(**first, Message{Wake{}});
    auto end = ipc::read_frame<Message>(ours.get());
    ASSERT_TRUE(end.ok()) << "after " << kept << " length bytes: " << end.error().text;
    EXPECT_FALSE(*end);
  }
}

TEST_F(Frames, BodiesThatAreNotExactlyOneMessageAreErrorsNotTheEnd) {
  struct Case {
    const char* what;
    std::string bytes;
    // Only the cut body closes the peer; otherwise the reader would wait for the rest of its 12
    // bytes.
    bool closes;
  } cases[] = {
      {"a cut body", header(12) + R"({"m":"wa)", true},
      {"an empty body", header(0), false},
      {"a second value", header(24) + R"({"m":"wake"}{"m":"wake"})", false},
      {"a stray letter", header(13) + R"({"m":"wake"}x)", false},
      {"an unknown tag", header(12) + R"({"m":"woke"})", false},
  };
  for (const auto& c : cases) {
    SetUp();
    peer_writes(c.bytes);
    if (c.closes) peer.reset();
    auto r = ipc::read_frame<Message>(ours.get());
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

TEST_F(Frames, WhitespaceAfterTheBodyInsideTheFrameIsAllowed) {
  // 17 is the 12 bytes of JSON plus the five whitespace characters after it.
  peer_writes(header(17) + "{\"m\":\"wake\"}\n \t\r ");
  auto r = ipc::read_frame<Message>(ours.get());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(**r, Message{Wake{}});
}

TEST_F(Frames, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
  peer.reset();
  // The process must survive this write rather than die of SIGPIPE.
  auto r = ipc::write_frame(ours.get(), Message{Wake{}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Broken pipe");
}

}  // namespace
