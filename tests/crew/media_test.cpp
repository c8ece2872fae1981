// The media role against the scripted room: the join and its refusals, the
// loop's relay and endings, frames from the region, the room task; then the
// role as a process (one kept from its sandbox among them), and the real
// room library inside the sandbox.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "crew/media.hpp"
#include "crew/sandbox.hpp"
#include "links/spawn.hpp"
#include "state/store.hpp"
#include "room/room_client_fake.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

namespace fs = std::filesystem;
namespace rc = room_client;
using namespace std::chrono_literals;

// This key text is sent verbatim in every Join; the join test checks that it reaches the room
// options unchanged and 44 characters long.
const std::string kKey = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";
const std::string kToken = "token-1";

// The URL uses the first host on the build's list, so a join passes the host check unless a test
// passes another URL.
std::string allowed_url() { return "wss://" + std::string(constants::media_hosts[0]) + "/room"; }

// The script starts from the defaults with one change applied, so each case states only what it
// alters.
rc::Script script(const std::function<void(rc::Script&)>& change) {
  rc::Script s;
  change(s);
  return s;
}

// The fill byte lets a test tell which wire reached the far side.
ipc::Bytes wire(std::size_t n, std::uint8_t fill = 7) { return ipc::Bytes(n, fill); }

// The far end of one link: what arrives, and a way to send.
template <class In, class Out>
struct Far {
  // A nullopt in the queue marks the link's end, as distinct from a queue that is merely empty.
  queue::Receiver<std::optional<In>> inbox;
  link::LinkTx<Out> tx;

  static Far open(int fd) {
    auto [s, r] = queue::make<std::optional<In>>();
    // The link's callback is turned into queue sends, so next() can wait with a timeout instead of
    // blocking inside the link.
    auto tx = link::open<In, Out>(fd, [s](std::optional<In> m) mutable {
      if (m) s.send(std::optional<In>(std::move(*m)));
      else s.send(std::nullopt);
    });
    // EXPECT and not ASSERT, because gtest's ASSERT cannot return from a function that returns a
    // value.
    EXPECT_TRUE(tx.ok());
    return Far{std::move(r), std::move(*tx)};
  }
  // The next message; none when the link ended or nothing came in time.
  std::optional<In> next(std::chrono::milliseconds wait = 5s) {
    // recv_for gives nothing on timeout, and an inner nullopt means the link ended; both come back
    // to the caller as none.
    auto m = inbox.recv_for(wait);
    return m ? std::move(*m) : std::nullopt;
  }
};

using VerifierFar = Far<ipc::MediaToVerifier, ipc::VerifierToMedia>;
using AgentFar = Far<ipc::MediaToAgent, ipc::AgentToMedia>;

// This is room for one 64 x 48 BGRA frame (64 * 48 * 4 = 12288 bytes) plus 256 more, 12544 bytes
// in all.
constexpr std::uint64_t kSlotSize = 64 * 48 * 4 + 256;

// The role's loop on a thread of this process, over real links and region
// and the scripted room.
class Role {
 public:
  // `agent_reads`: false leaves the agent's far end unread until
  // read_agent() (a stalled agent).
  explicit Role(rc::Script script = {}, bool agent_reads = true) {
    client_->script = std::move(script);
    // The region has three slots, shared by the agent-link handler and the frame tests that run on
    // a Role.
    region_ = std::move(*shm::Region::create(kSlotSize, 3));
    auto [sender, receiver] = queue::make<media::Event>();
    receiver_ = std::move(receiver);
    // Each pair is a connected pair of descriptors. The first end goes to the media side and the
    // second to the test's far end.
    auto v = spawn::pair();
    auto a = spawn::pair();
    // Verifier messages become events on the same queue that the loop reads, in arrival order.
    auto to_verifier = media::open_verifier_link(v->first.release(), [sender](media::Event e) mutable {
      sender.send(std::move(e));
    });
    // The agent-link handler gets the region and the picture, so it can record sizes and take
    // frames outside the loop.
    auto to_agent = media::open_agent_link(a->first.release(), media::on_agent_message(region_, picture_, sender));
    verifier_.emplace(VerifierFar::open(v->second.release()));
    // The agent's end is kept unopened here, so a test can hold back reading and stall the agent.
    agent_fd_ = std::move(a->second);
    if (agent_reads) read_agent();
    // The crew is the state the loop shares with the links: the picture, both senders and the
    // event sender.
    crew_ = media::Crew{picture_, std::make_shared<link::LinkTx<ipc::MediaToAgent>>(std::move(*to_agent)),
                        std::make_shared<link::LinkTx<ipc::MediaToVerifier>>(std::move(*to_verifier)), sender};
  }

  // Posting Leave makes a running loop return, so the join below cannot hang on a loop that is
  // still waiting.
  ~Role() {
    if (loop_.joinable()) {
      crew_.events.send(media::Event{media::event::Leave{}});
      loop_.join();
    }
    // The agent link's handler and the room task hold the picture until
    // they are done.
    crew_.to_agent->shutdown();
    // The wait lasts at most 500 x 5 ms, until only the role and its crew hold the picture.
    for (int i = 0; i < 500 && picture_.use_count() > 2; ++i) std::this_thread::sleep_for(5ms);
  }

  void start(std::vector<std::string> allowed = {}) {
    allowed_ = std::move(allowed);
    loop_ = std::thread([this] {
      // An empty list falls back to the build's media hosts, which most tests rely on.
      std::vector<std::string_view> hosts(allowed_.begin(), allowed_.end());
      if (hosts.empty()) hosts.assign(constants::media_hosts.begin(), constants::media_hosts.end());
      // The client source counts each load and hands back the scripted client, so a test can tell
      // whether the library was ever asked for.
      media::event_loop(receiver_, crew_, [this] {
        ++loads_;
        return Result<std::shared_ptr<rc::Client>>(std::shared_ptr<rc::Client>(client_));
      }, hosts);
      // This is set only after event_loop has returned; ended() polls it.
      ended_ = true;
    });
  }
  // Waits until the loop has returned.
  bool ended(std::chrono::milliseconds wait = 5s) {
    // The thread is joined only once ended_ is set, so ended() never blocks past its wait.
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (ended_) {
        loop_.join();
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Opening the far end starts reading, which drains everything that waited while the agent was
  // stalled.
  void read_agent() { agent_.emplace(AgentFar::open(agent_fd_.release())); }
  void post(media::Event e) { crew_.events.send(std::move(e)); }
  // The Join is sent over the real verifier link, exactly as the verifier would send it.
  void join(const std::string& url = allowed_url()) { verifier_->tx.send(ipc::Join{url, kToken, kKey}); }
  // Joins and waits for "joined".
  void joined() {
    join();
    auto m = verifier_->next();
    // A failed ASSERT returns only from this helper; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(m && std::holds_alternative<ipc::Joined>(*m));
  }
  // Waits until the loop has taken everything posted so far: a full wire
  // posted last has gone out.
  void settle() {
    auto before = room() ? room()->data().size() : 0;
    // Events are handled in order, so once this full-size wire reaches the room, everything posted
    // before it has been handled. Before a join there is no room, and the wait ends at once.
    post(media::event::Sealed{wire(media::kWireSize, 0xEE)});
    // The wait lasts at most 1000 x 2 ms.
    for (int i = 0; i < 1000 && room() && room()->data().size() == before; ++i) std::this_thread::sleep_for(2ms);
  }

  // This is the room the scripted client made last, or null before any connection.
  std::shared_ptr<rc::ScriptedRoom> room() const { return client_->room(); }
  std::shared_ptr<rc::ScriptedSource> live_source() {
    // The picture's lock is taken for the read; the cast gives null when no source is live.
    return std::dynamic_pointer_cast<rc::ScriptedSource>(picture_->with([](media::Picture& p) { return p.source; }));
  }

  std::shared_ptr<rc::Scripted> client_ = std::make_shared<rc::Scripted>();
  std::shared_ptr<shm::Region> region_;
  std::shared_ptr<media::LockedPicture> picture_ = std::make_shared<media::LockedPicture>();
  std::optional<VerifierFar> verifier_;
  std::optional<AgentFar> agent_;
  spawn::Fd agent_fd_;
  media::Crew crew_;
  std::atomic<int> loads_{0};

 private:
  queue::Receiver<media::Event> receiver_;
  std::vector<std::string> allowed_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
};

// Places a width x height BGRA picture of one colour in the region and
// returns its slot.
std::uint32_t place(shm::Region& region, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra) {
  std::vector<std::uint8_t> pixels;
  // The pixels are packed, so each row is w * 4 bytes, which is the stride passed below.
  for (std::uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), bgra.begin(), bgra.end());
  auto stored = region.write_frame(w, h, w * 4, pixels);
  EXPECT_TRUE(stored.has_value());
  // A failed write has already failed the test through the EXPECT above; slot 0 keeps the caller
  // going.
  return stored ? stored->slot : 0;
}

// The raw state number; the frame tests read 2 right after write_frame and 0 once take_frame has
// freed the slot.
std::uint32_t state_of(const shm::Region& region, std::uint32_t slot) { return region.state(slot).load(); }

// ---------------------------------------------------------------------------
// The join.

TEST(MediaJoin, PublishesTheScreenEncryptedWithTheKeyTextAndReportsJoined) {
  Role role;
  role.start();
  role.joined();

  // Exactly one connection is made, and its options must carry end-to-end encryption.
  auto connections = role.client_->connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& c = connections[0];
  EXPECT_EQ(c.url, allowed_url());
  EXPECT_EQ(c.token, kToken);
  // With auto-subscribe off, the role receives no remote tracks.
  EXPECT_FALSE(c.options.auto_subscribe);
  ASSERT_TRUE(c.options.e2ee.has_value());
  EXPECT_EQ(c.options.e2ee->type, rc::Encryption::Gcm);
  // The 44 bytes of the text as received, not the 32 it encodes.
  EXPECT_EQ(c.options.e2ee->shared_key, kKey);
  EXPECT_EQ(c.options.e2ee->shared_key.size(), 44u);
  // The key provider settings are checked value for value, because a mismatch with the far side
  // would leave frames undecryptable.
  EXPECT_EQ(c.options.e2ee->key_provider.ratchet_window_size, 0);
  EXPECT_EQ(c.options.e2ee->key_provider.failure_tolerance, -1);
  EXPECT_EQ(c.options.e2ee->key_provider.key_derivation, rc::KeyDerivation::Pbkdf2);
  EXPECT_EQ(c.options.e2ee->key_provider.ratchet_salt, "LKFrameEncryptionKey");
  EXPECT_EQ(c.options.e2ee->key_provider.key_ring_size, 16);

  auto sources = role.client_->sources();
  ASSERT_EQ(sources.size(), 1u);
  // No Size came before the join, so the source takes the default dimensions.
  EXPECT_EQ(sources[0]->width(), media::kDefaultWidth);
  EXPECT_EQ(sources[0]->height(), media::kDefaultHeight);
  EXPECT_TRUE(sources[0]->screencast());
  // The source that was made is the one now live in the picture, which take_frame feeds.
  EXPECT_EQ(role.live_source(), sources[0]);

  auto published = role.room()->published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first->name(), "screen");
  // The "screen" track is published over that same source, as a VP8 screen share capped at 3
  // Mbit/s and 30 fps.
  EXPECT_EQ(published[0].first->source(), sources[0]);
  const auto& o = published[0].second;
  ASSERT_TRUE(o.video_encoding.has_value());
  EXPECT_EQ(o.video_encoding->max_bitrate, 3'000'000u);
  EXPECT_EQ(o.video_encoding->max_framerate, 30.0);
  EXPECT_EQ(o.video_codec, rc::VideoCodec::Vp8);
  EXPECT_EQ(o.source, rc::TrackSource::ScreenShare);
}

TEST(MediaJoin, TheSourceTakesTheSizeAnnouncedBeforeTheJoinOnly) {
  Role role;
  role.start();
  role.agent_->tx.send(ipc::Size{1920, 1080});
  // The test waits until the first Size has reached the picture, so the join below sees 1920 x
  // 1080.
  for (int i = 0; i < 1000 && !role.picture_->with([](media::Picture& p) { return p.size.has_value(); }); ++i)
    std::this_thread::sleep_for(2ms);
  role.joined();
  role.agent_->tx.send(ipc::Size{800, 600});
  // The later Size does update the picture (the wait ends when the width becomes 800), yet the
  // source keeps its first dimensions.
  for (int i = 0; i < 1000 && role.picture_->with([](media::Picture& p) { return p.size->first != 800; }); ++i)
    std::this_thread::sleep_for(2ms);
  auto sources = role.client_->sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]->width(), 1920u);
  EXPECT_EQ(sources[0]->height(), 1080u);
}

TEST(MediaJoin, ASecondJoinIsIgnoredAndOneAfterAFailureIsTriedAgain) {
  // The first connect fails with this text, and the role must print it on stderr with its prefix.
  Role role(script([](rc::Script& s) { s.connect_error = "Connection refused"; }));
  ::testing::internal::CaptureStderr();
  role.start();
  role.join();
  auto first = role.verifier_->next();
  ASSERT_TRUE(first && std::holds_alternative<ipc::JoinFailed>(*first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[assist media] Connection refused\n");

  // Once the error is cleared, a second Join connects, so a failure does not stop later attempts.
  role.client_->change_script([](rc::Script& s) { s.connect_error.reset(); });
  role.joined();
  role.join();
  // settle makes sure the third Join has been handled before connections are counted; the third
  // adds no connection.
  role.settle();
  EXPECT_EQ(role.client_->connections().size(), 2u);
  EXPECT_FALSE(role.verifier_->next(50ms).has_value()) << "a second join answers nothing";
}

TEST(MediaJoin, AHostOffTheListIsRefusedWithoutTouchingTheLibrary) {
  Role role;
  ::testing::internal::CaptureStderr();
  role.start();
  role.join("wss://elsewhere.example/room");
  auto m = role.verifier_->next();
  ASSERT_TRUE(m && std::holds_alternative<ipc::JoinFailed>(*m));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[assist media] host not on this build's list\n");
  // No load means the host check runs before the library is asked for.
  EXPECT_EQ(role.loads_, 0);
  EXPECT_TRUE(role.client_->connections().empty());
}

TEST(MediaJoin, EachRefusalIsReportedWithItsWords) {
  struct Case {
    const char* name;
    rc::Script script;
    const char* text;
    bool closed;  // the room was closed before the failure was reported
  } cases[] = {
      {"no library", {}, "room library: not here", false},
      {"connect", script([](rc::Script& s) { s.connect_error = "engine: signal failure"; }), "engine: signal failure", false},
      {"encryption stays off", script([](rc::Script& s) { s.encryption_turns_on = false; }), "end to end encryption did not turn on", false},
      {"publish", script([](rc::Script& s) { s.publish_error = "track publication timed out"; }), "track publication timed out", false},
      {"publication not AES-GCM",
       script([](rc::Script& s) { s.publication_encryption = rc::Encryption::None; }),
       "the track would go out unencrypted",
       true},
      {"custom encryption",
       script([](rc::Script& s) { s.publication_encryption = rc::Encryption::Custom; }),
       "the track would go out unencrypted",
       true},
      {"no frame cryptor", script([](rc::Script& s) { s.cryptor_made = false; }), "the track would go out unencrypted", true},
      {"frame cryptor disabled", script([](rc::Script& s) { s.cryptor_enabled = false; }), "the track would go out unencrypted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<rc::Scripted>();
    client->script = c.script;
    // The links are null because join is called directly, without the loop or any link.
    media::Crew crew{std::make_shared<media::LockedPicture>(), nullptr, nullptr, {}};
    // Only the "no library" case fails at loading, and its words must come back as the join's
    // error.
    media::ClientSource source = [&]() -> Result<std::shared_ptr<rc::Client>> {
      if (std::string(c.name) == "no library") return fail("room library: not here");
      return std::shared_ptr<rc::Client>(client);
    };
    auto r = media::join(allowed_url(), kToken, kKey, source, crew);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
    // A room is counted as closed only for the encryption checks made after publishing; earlier
    // failures leave no room or an unclosed one.
    EXPECT_EQ(client->room() ? client->room()->closes() : 0, c.closed ? 1 : 0);
    EXPECT_FALSE(crew.picture->with([](media::Picture& p) { return p.source != nullptr; }))
        << "no source goes live";
  }
}

// ---------------------------------------------------------------------------
// The loop.

TEST(MediaLoop, OnlyWholeWiresGoOutOnStateAndOnlyOnceJoined) {
  Role role;
  role.start();
  // This wire is posted straight to the queue before any room exists, and it must not be sent
  // later.
  role.post(media::event::Sealed{wire(536, 1)});  // before the join: dropped
  role.joined();
  // Only exactly 536 bytes is a whole wire; 535 and 537 are dropped.
  role.agent_->tx.send(ipc::Sealed{wire(535, 2)});
  role.agent_->tx.send(ipc::Sealed{wire(537, 3)});
  role.agent_->tx.send(ipc::Sealed{wire(536, 4)});
  // The agent link delivers on its own thread, so the test waits for the first wire before
  // settling.
  for (int i = 0; i < 1000 && role.room()->data().empty(); ++i) std::this_thread::sleep_for(2ms);
  role.settle();
  auto data = role.room()->data();
  // There are two entries: the 536-byte wire filled with 4, and settle's own marker.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].payload, wire(536, 4));
  EXPECT_EQ(data[0].topic, "ka.state");
  EXPECT_TRUE(data[0].reliable);
  EXPECT_TRUE(data[0].destinations.empty());
}

TEST(MediaLoop, LeaveBeforeAnyJoinEndsAtOnceAndSendsNothing) {
  Role role;
  role.start();
  role.verifier_->tx.send(ipc::Leave{});
  // Leave with no room ends the loop without connecting or answering the verifier.
  EXPECT_TRUE(role.ended());
  EXPECT_TRUE(role.client_->connections().empty());
  EXPECT_FALSE(role.verifier_->next(50ms).has_value());
}

TEST(MediaLoop, EveryEndingClosesTheRoom) {
  for (const char* ending : {"leave", "verifier gone", "agent gone"}) {
    SCOPED_TRACE(ending);
    Role role;
    role.start();
    role.joined();
    std::string e = ending;
    if (e == "leave") role.verifier_->tx.send(ipc::Leave{});
    if (e == "verifier gone") role.verifier_->tx.shutdown();
    if (e == "agent gone") role.agent_->tx.shutdown();
    ASSERT_TRUE(role.ended());
    // Each of the three endings closes the room exactly once.
    EXPECT_EQ(role.room()->closes(), 1);
  }
}

// ---------------------------------------------------------------------------
// Frames.

struct FrameBench {
  // The bench has a three-slot region and a picture whose live source is a scripted 64 x 48
  // screencast.
  std::shared_ptr<shm::Region> region = std::move(*shm::Region::create(kSlotSize, 3));
  media::LockedPicture picture;
  std::shared_ptr<rc::ScriptedSource> source = std::make_shared<rc::ScriptedSource>(64, 48, true);
  FrameBench() {
    picture.with([&](media::Picture& p) { p.source = source; });
  }
};

TEST(MediaFrames, AReadyFrameIsConvertedToNv12AndItsSlotFreed) {
  FrameBench b;
  // Pure red, then pure white: BT.601 studio range.
  struct Colour {
    std::array<std::uint8_t, 4> bgra;
    int y, u, v;
  } colours[] = {{{0, 0, 255, 255}, 82, 90, 240}, {{255, 255, 255, 255}, 235, 128, 128}};
  for (const auto& c : colours) {
    std::uint32_t slot = place(*b.region, 6, 4, c.bgra);
    // A 6 x 4 frame at stride 24, which is 6 * 4 bytes a row, with an explicit timestamp.
    media::take_frame(*b.region, b.picture, slot, 6, 4, 24, 33'000);
    // Once converted, the slot returns to 0 so the writer can reuse it.
    EXPECT_EQ(state_of(*b.region, slot), 0u);
  }
  auto frames = b.source->frames();
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].width, 6u);
    EXPECT_EQ(frames[i].height, 4u);
    EXPECT_EQ(frames[i].timestamp_us, 33'000);
    EXPECT_EQ(frames[i].rotation, 0);
    ASSERT_EQ(frames[i].y.size(), 24u);
    // NV12 holds one Y byte per pixel (24) and one interleaved U,V pair per 2 x 2 block, so 3 * 2
    // * 2 = 12 bytes.
    ASSERT_EQ(frames[i].uv.size(), 12u);
    for (auto y : frames[i].y) EXPECT_NEAR(y, colours[i].y, 2);
    for (std::size_t k = 0; k < frames[i].uv.size(); k += 2) {
      EXPECT_NEAR(frames[i].uv[k], colours[i].u, 2);
      EXPECT_NEAR(frames[i].uv[k + 1], colours[i].v, 2);
    }
  }
}

TEST(MediaFrames, RowsAreReadAtTheAnnouncedStride) {
  FrameBench b;
  // 2 x 2 white pixels in rows of 16 bytes, the padding black.
  std::vector<std::uint8_t> pixels(32, 0);
  for (int row = 0; row < 2; ++row)
    for (int i = 0; i < 8; ++i) pixels[row * 16 + i] = 255;
  auto stored = b.region->write_frame(4, 2, 16, pixels);  // stored packed at 16 bytes a row
  ASSERT_TRUE(stored);
  // The frame is read as 2 x 2 at stride 16. Read packed at 8 instead, the second row would start
  // in the black padding, and its Y would fall far below 235.
  media::take_frame(*b.region, b.picture, stored->slot, 2, 2, 16, 1);
  auto frames = b.source->frames();
  ASSERT_EQ(frames.size(), 1u);
  for (auto y : frames[0].y) EXPECT_NEAR(y, 235, 2);
}

TEST(MediaFrames, ATimestampOfZeroIsTheWallClockInMicroseconds) {
  FrameBench b;
  // The frame below with timestamp 0 gets the second value times 1000, read as milliseconds, which
  // gives the expected microseconds.
  clock::testing::Manual time(5'000, 1'700'000'000'123);
  media::take_frame(*b.region, b.picture, place(*b.region, 2, 2, {1, 2, 3, 255}), 2, 2, 8, 0);
  media::take_frame(*b.region, b.picture, place(*b.region, 2, 2, {1, 2, 3, 255}), 2, 2, 8, 33'000);
  auto frames = b.source->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].timestamp_us, 1'700'000'000'123'000);
  EXPECT_EQ(frames[1].timestamp_us, 33'000);
}

TEST(MediaFrames, AMessageThatDoesNotFitTheRegionLeavesTheSlotAlone) {
  FrameBench b;
  std::uint32_t slot = place(*b.region, 2, 2, {1, 2, 3, 255});
  // The case values are derived from the region itself, so the limits follow its actual slot count
  // and size.
  const std::uint32_t count = b.region->slot_count();
  const auto size = static_cast<std::uint32_t>(b.region->slot_size());
  struct Case {
    const char* name;
    std::uint32_t slot, width, height, stride;
  } cases[] = {
      {"slot number equal to the count", count, 2, 2, 8},
      {"stride below four bytes a pixel", slot, 2, 2, 7},
      {"no width", slot, 0, 2, 8},
      {"no height", slot, 2, 0, 8},
      {"one byte beyond the slot", slot, 1, 1, size + 1},
      {"a width whose rows overflow 32 bits", slot, 1u << 30, 1, 0xFFFFFFFEu},
  };
  for (const auto& c : cases) {
    media::take_frame(*b.region, b.picture, c.slot, c.width, c.height, c.stride, 1);
    // The slot stays at 2, neither freed nor taken, for every refused message.
    EXPECT_EQ(state_of(*b.region, slot), 2u) << c.name;
  }
  // Exactly the slot's size is taken.
  media::take_frame(*b.region, b.picture, slot, 1, 1, size, 1);
  EXPECT_EQ(state_of(*b.region, slot), 0u);
  EXPECT_EQ(b.source->frames().size(), 1u);
}

TEST(MediaFrames, ASlotThatIsNotReadyIsLeftAlone) {
  FrameBench b;
  for (auto s : {shm::SlotState::BeingWritten, shm::SlotState::Free, shm::SlotState::BeingRead}) {
    // Slot 1 is forced into each other state, standing in for a writer or reader at work.
    b.region->state(1).store(static_cast<std::uint32_t>(s));
    media::take_frame(*b.region, b.picture, 1, 2, 2, 8, 1);
    EXPECT_EQ(state_of(*b.region, 1), static_cast<std::uint32_t>(s));
  }
  EXPECT_TRUE(b.source->frames().empty());
}

TEST(MediaFrames, WithoutALiveSourceTheFrameIsDroppedAndTheSlotFreed) {
  FrameBench b;
  // Parking leaves no live source, as happens while reconnecting.
  b.picture.with([](media::Picture& p) { p.park(); });
  std::uint32_t slot = place(*b.region, 2, 2, {1, 2, 3, 255});
  media::take_frame(*b.region, b.picture, slot, 2, 2, 8, 1);
  // The frame is dropped, but the slot is still freed so the writer is not starved.
  EXPECT_EQ(state_of(*b.region, slot), 0u);
  EXPECT_TRUE(b.source->frames().empty());
}

TEST(MediaPicture, ParkUnparkAndDrop) {
  auto a = std::make_shared<rc::ScriptedSource>(1, 1, true);
  auto b = std::make_shared<rc::ScriptedSource>(2, 2, true);
  media::Picture p;
  p.size = std::pair{3u, 4u};
  // With nothing parked, unpark leaves the live source as it is.
  p.unpark();  // nothing parked: nothing changes
  EXPECT_EQ(p.source, nullptr);
  p.source = a;
  p.park();
  // A second park with nothing live keeps a parked instead of clearing it.
  p.park();  // nothing live: the parked source stays
  EXPECT_EQ(p.source, nullptr);
  EXPECT_EQ(p.parked, a);
  p.source = b;
  // unpark puts the parked a back and releases the live b.
  p.unpark();  // the live one is let go
  EXPECT_EQ(p.source, a);
  EXPECT_EQ(p.parked, nullptr);
  p.park();
  p.source = b;
  p.drop_source();
  EXPECT_EQ(p.source, nullptr);
  EXPECT_EQ(p.parked, nullptr);
  // drop_source clears both pointers but keeps the recorded size.
  EXPECT_EQ(p.size, (std::pair{3u, 4u}));
}

TEST(MediaAgentLink, SealedWiresOfAnyLengthReachTheLoopAndTheEndIsAgentGone) {
  auto [sender, receiver] = queue::make<media::Event>();
  auto picture = std::make_shared<media::LockedPicture>();
  // A one-slot region is enough, since no frame is taken here.
  auto handler = media::on_agent_message(std::move(*shm::Region::create(kSlotSize, 1)), picture, sender);
  for (ipc::AgentToMedia m : {ipc::AgentToMedia{ipc::Sealed{wire(3)}},
                              ipc::AgentToMedia{ipc::Size{0, 7}}})  // a size is recorded unchecked
    handler(m);
  // nullopt is the link's end, which reaches the loop as AgentGone after the earlier events.
  handler(std::nullopt);
  EXPECT_EQ(receiver.try_recv(), (media::Event{media::event::Sealed{wire(3)}}));
  EXPECT_EQ(receiver.try_recv(), (media::Event{media::event::AgentGone{}}));
  EXPECT_EQ(picture->with([](media::Picture& p) { return p.size; }), (std::pair{0u, 7u}));
}

// ---------------------------------------------------------------------------
// The room task.

TEST(MediaRoom, OnlyWholeWiresOnInputReachTheAgent) {
  Role role;
  role.start();
  role.joined();
  auto room = role.room();
  auto data = [](std::size_t n, std::optional<std::string> topic, std::uint8_t fill) {
    return rc::RoomEvent{rc::event::DataReceived{wire(n, fill), std::move(topic), "controller"}};
  };
  // Only a 536-byte wire on "ka.input" is relayed; a wrong size, the "ka.state" topic and a
  // missing topic are all dropped.
  room->play(data(535, "ka.input", 1));
  room->play(data(536, "ka.state", 2));
  room->play(data(536, std::nullopt, 3));
  room->play(data(536, "ka.input", 4));
  auto m = role.agent_->next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<ipc::Sealed>(*m).wire, wire(536, 4));
  // drained waits until the room task has handled every played event, so the quiet check below is
  // meaningful.
  ASSERT_TRUE(room->drained(5000));
  EXPECT_FALSE(role.agent_->next(50ms).has_value());
}

TEST(MediaRoom, InputStopsWhen256MessagesWaitForTheAgent) {
  Role role({}, /*agent_reads=*/false);
  role.start();
  role.joined();
  // With the agent not reading, fill the link until frames stay unwritten,
  // then top it up to exactly 255 waiting.
  auto& to_agent = *role.crew_.to_agent;
  // Wires are sent until the pending count stops moving for 20 ms, meaning the socket buffer is
  // full and the writer is stuck.
  for (int i = 0; i < 100000; ++i) {
    to_agent.send(ipc::Sealed{wire(536, 0x11)});
    std::uint64_t now = to_agent.pending();
    if (now == 0) continue;
    std::this_thread::sleep_for(20ms);
    if (to_agent.pending() == now) break;  // the writer is stuck
  }
  ASSERT_GT(to_agent.pending(), 0u);
  ASSERT_LE(to_agent.pending(), 255u);
  while (to_agent.pending() < 255) to_agent.send(ipc::Sealed{wire(536, 0x11)});
  ASSERT_EQ(to_agent.pending(), 255u);

  auto input = rc::RoomEvent{rc::event::DataReceived{wire(536, 0x22), "ka.input", "controller"}};
  // At 255 waiting the input is accepted, bringing the count to 256.
  role.room()->play(input);  // 255 waiting: queued
  ASSERT_TRUE(role.room()->drained(5000));
  EXPECT_EQ(to_agent.pending(), 256u);
  // At 256 waiting the input is dropped, and the count stays put.
  role.room()->play(input);  // 256 waiting: dropped
  ASSERT_TRUE(role.room()->drained(5000));
  EXPECT_EQ(to_agent.pending(), 256u);

  role.read_agent();
  int forwarded = 0;
  // The test reads until 300 ms pass quietly; of the two 0x22 inputs, only the first got through.
  while (auto m = role.agent_->next(300ms))
    if (std::get<ipc::Sealed>(*m).wire == wire(536, 0x22)) ++forwarded;
  EXPECT_EQ(forwarded, 1);
}

TEST(MediaRoom, AReconnectParksTheVideoUntilEveryTrackIsSealedAgain) {
  Role role;
  role.start();
  role.joined();
  auto room = role.room();
  auto source = role.live_source();
  ASSERT_NE(source, nullptr);
  room->play(rc::event::Reconnecting{});
  // The second Reconnecting finds nothing live, and the first source stays parked.
  room->play(rc::event::Reconnecting{});  // finds nothing live: parks once
  ASSERT_TRUE(room->drained(5000));
  EXPECT_EQ(role.live_source(), nullptr);
  // A frame taken while parked reaches no source, though its slot is freed.
  media::take_frame(*role.region_, *role.picture_, place(*role.region_, 2, 2, {0, 0, 0, 255}), 2, 2, 8, 1);
  EXPECT_TRUE(source->frames().empty()) << "no frame while reconnecting";

  // Reconnected with a sealed track brings the same source back live.
  room->play(rc::event::Reconnected{});
  ASSERT_TRUE(room->drained(5000));
  EXPECT_EQ(role.live_source(), source);
  media::take_frame(*role.region_, *role.picture_, place(*role.region_, 2, 2, {0, 0, 0, 255}), 2, 2, 8, 1);
  EXPECT_EQ(source->frames().size(), 1u);
  // A reconnect that ends sealed tells the verifier nothing.
  EXPECT_FALSE(role.verifier_->next(50ms).has_value());
}

TEST(MediaRoom, TheVideoEndsWhenATrackWouldGoOutUnencrypted) {
  struct Case {
    const char* name;
    std::function<void(rc::ScriptedRoom&)> play;
  } cases[] = {
      {"reconnected without publications",
       [](rc::ScriptedRoom& r) {
         r.set_publications({});
         r.play(rc::event::Reconnecting{});
         r.play(rc::event::Reconnected{});
       }},
      {"reconnected with the cryptor disabled",
       [](rc::ScriptedRoom& r) {
         r.set_cryptor_enabled(false);
         r.play(rc::event::Reconnected{});
       }},
      {"published unencrypted",
       [](rc::ScriptedRoom& r) {
         r.play(rc::event::LocalTrackPublished{rc::Publication{"TR_1", rc::Encryption::None}});
       }},
      {"republished under a track without a cryptor",
       [](rc::ScriptedRoom& r) {
         r.play(rc::event::LocalTrackRepublished{rc::Publication{"TR_9", rc::Encryption::Gcm}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Role role;
    role.start();
    role.joined();
    auto room = role.room();
    ::testing::internal::CaptureStderr();
    c.play(*room);
    // The unencrypted track is reported to the verifier as a failed join.
    auto m = role.verifier_->next();
    ASSERT_TRUE(m && std::holds_alternative<ipc::JoinFailed>(*m));
    // The task prints last, then lets its share of the picture go (the
    // role, its crew and the agent link's handler keep theirs).
    for (int i = 0; i < 1000 && role.picture_.use_count() > 3; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[assist media] the track would go out unencrypted\n");
    // Both the live and the parked source are gone, so no later frame can leave.
    EXPECT_EQ(role.picture_->with([](media::Picture& p) { return p.source || p.parked; }), false);
    // The task has ended: input is not relayed any more; the room stays
    // joined and still carries state wires.
    room->play(rc::RoomEvent{rc::event::DataReceived{wire(536), "ka.input", "controller"}});
    EXPECT_FALSE(role.agent_->next(100ms).has_value());
    // settle's wire still goes out: state keeps flowing and the room stays open.
    role.settle();
    EXPECT_EQ(room->data().size(), 1u);
    EXPECT_EQ(room->closes(), 0);
  }
}

TEST(MediaRoom, ASealedPublicationOrRepublicationChangesNothing) {
  Role role;
  role.start();
  role.joined();
  auto room = role.room();
  room->play(rc::event::LocalTrackPublished{rc::Publication{"TR_1", rc::Encryption::Gcm}});
  room->play(rc::event::LocalTrackRepublished{rc::Publication{"TR_1", rc::Encryption::Gcm}});
  // An unrelated event is ignored along with the sealed ones.
  room->play(rc::event::Other{});
  ASSERT_TRUE(room->drained(5000));
  EXPECT_NE(role.live_source(), nullptr);
  EXPECT_FALSE(role.verifier_->next(50ms).has_value());
}

TEST(MediaRoom, TheRoomsEndIsLeftThenLeave) {
  for (bool disconnected : {true, false}) {
    SCOPED_TRACE(disconnected ? "disconnected" : "stream ended");
    Role role;
    role.start();
    role.joined();
    // Both a Disconnected event and the end of the event stream count as the room ending.
    if (disconnected) role.room()->play(rc::event::Disconnected{});
    else role.room()->end_events();
    auto m = role.verifier_->next();
    // The verifier hears Left, after which the loop leaves and closes the room once.
    ASSERT_TRUE(m && std::holds_alternative<ipc::Left>(*m));
    ASSERT_TRUE(role.ended()) << "the loop was told to leave";
    EXPECT_EQ(role.room()->closes(), 1);
  }
}

// ---------------------------------------------------------------------------
// The role as a process: this test program started as "media" (or one of the
// test-only roles its main answers) with real links and region.

// A scratch home whose state folder exists and holds a file.
class Home {
 public:
  Home() {
    char pattern[] = "/tmp/ka-media-home-XXXXXX";
    // canonical resolves any symbolic link in the temporary path.
    root_ = fs::canonical(mkdtemp(pattern));
    fs::create_directories(state());
    std::ofstream(state() / "account.json") << "secret";
    if (const char* h = std::getenv("HOME")) saved_ = h;
    // HOME is changed for this process, so roles spawned from it resolve their state folder under
    // the scratch root.
    setenv("HOME", root_.c_str(), 1);
  }
  ~Home() {
    // The old HOME is restored, or HOME is unset if there was none, so later tests see the
    // original environment.
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path state() const { return root_ / "Library/Application Support/Kivo Assist"; }

 private:
  fs::path root_;
  std::optional<std::string> saved_;
};

// The role started as a child over fresh links and a region; stderr goes to
// a file read by `errors()`.
class Process {
 public:
  explicit Process(std::string role, std::vector<std::string> extra = {}) {
    region_ = std::move(*shm::Region::create(kSlotSize, 3));
    auto v = spawn::pair();
    auto a = spawn::pair();
    // For the moment of the spawn, this process's stderr points at a temporary file, so the child
    // inherits it. The saved copy sits at descriptor 10 or above with close-on-exec, so the child
    // does not inherit it.
    char path[] = "/tmp/ka-media-stderr-XXXXXX";
    int err = mkostemp(path, O_CLOEXEC);
    errors_path_ = path;
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 10);
    dup2(err, 2);
    // The order is the verifier end, the agent end, then the region; the probe below reads the
    // region as descriptor 5, the third of these.
    int fds[] = {v->second.get(), a->second.get(), region_->fd()};
    auto child = spawn::spawn_role(role, fds, extra);
    // This process's own stderr is restored immediately after the spawn.
    dup2(saved, 2);
    close(saved);
    close(err);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text);
    if (child.ok()) child_ = std::move(*child);
    verifier_.emplace(VerifierFar::open(v->first.release()));
    agent_.emplace(AgentFar::open(a->first.release()));
  }
  ~Process() { unlink(errors_path_.c_str()); }

  // The exit status, or -1 when the child did not end within `wait`.
  int exit_status(std::chrono::milliseconds wait = 20s) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      // A child ended by a signal is reported as 128 plus the signal number.
      if (auto status = child_.try_wait()) return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  std::string errors() const { return testing::read_file(errors_path_); }

  std::shared_ptr<shm::Region> region_;
  std::optional<VerifierFar> verifier_;
  std::optional<AgentFar> agent_;

 private:
  spawn::Child child_;
  std::string errors_path_;
};

TEST(MediaProcess, WithoutItsDescriptorsTheRoleDoesNotStart) {
  char path[] = "/tmp/ka-media-stderr-XXXXXX";
  int err = mkostemp(path, O_CLOEXEC);
  int saved = fcntl(2, F_DUPFD_CLOEXEC, 10);
  dup2(err, 2);
  // With no descriptors passed, the role finds no descriptor 3, says so, and exits with status 1.
  auto child = spawn::spawn_role("media", {});
  dup2(saved, 2);
  close(saved);
  close(err);
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(testing::read_file(path), "[assist] no descriptor 3: this role is only started by the helper\n");
  unlink(path);
}

TEST(MediaProcess, EachEndingBeforeAJoinExitsWithStatusZeroAndSaysNothing) {
  for (const char* ending : {"leave", "verifier gone", "agent gone"}) {
    SCOPED_TRACE(ending);
    Home home;
    Process p("media");
    std::string e = ending;
    if (e == "leave") p.verifier_->tx.send(ipc::Leave{});
    if (e == "verifier gone") p.verifier_->tx.shutdown();
    if (e == "agent gone") p.agent_->tx.shutdown();
    EXPECT_EQ(p.exit_status(), 0) << p.errors();
    // Before a join the role sends nothing, so the verifier sees only the link closing.
    EXPECT_FALSE(p.verifier_->next(1s).has_value()) << "only the link's end";
    EXPECT_EQ(p.errors(), "");
  }
}

// Where the kernel refuses an ordinary user a user namespace, the role
// cannot enter its sandbox: it says why once, on standard error, and ends
// before it opens a link, which the verifier reads as a media role that
// left.
TEST(MediaProcess, ARoleKeptFromItsSandboxSaysWhyOnceAndEnds) {
  Home home;
  // In this role, main makes unshare fail with EPERM before running the media role.
  Process p("media-no-userns");
  EXPECT_EQ(p.exit_status(), 1);
  EXPECT_EQ(p.errors(),
            "[assist] sandbox: unprivileged user namespaces are refused or restricted here, and the private mount "
            "namespace needs one (unshare: Operation not permitted)\n");
  EXPECT_FALSE(p.verifier_->next(1s).has_value()) << "only the link's end";
}

TEST(MediaRealLibrary, AMissingLibraryIsAJoinFailure) {
  media::Crew crew{std::make_shared<media::LockedPicture>(), nullptr, nullptr, {}};
  auto r = media::join(allowed_url(), kToken, kKey, [] { return rc::livekit_at("/nonexistent-ka/rtc.node"); }, crew);
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks that the text starts with this prefix; the library's own reason
  // follows it.
  EXPECT_EQ(r.error().text.rfind("room library: /nonexistent-ka/rtc.node: ", 0), 0u) << r.error().text;
}

// Test-only role "livekit-probe": enters the media sandbox, loads the room
// library, makes a screencast source and a "screen" track, and hands it
// frames from the region; reports each step on standard error.
int livekit_probe() {
  auto say = [](const std::string& line) { std::fprintf(stderr, "[probe] %s\n", line.c_str()); };
  // Each failing step exits with its own status, 2 through 6, so the exit status tells which step
  // failed.
  if (!spawn::claim_descriptors(3).ok()) return 2;
  auto region = shm::Region::from_fd(5);
  auto home = store::StateDir::default_root();
  if (!region.ok() || !home.ok()) return 2;
  auto entered = sandbox::enter(sandbox::media_profile(*home));
  if (!entered.ok()) {
    say(entered.error().text);
    return 3;
  }
  say("confined");
  auto client = rc::livekit();
  if (!client.ok()) {
    say(client.error().text);
    return 4;
  }
  say("loaded");
  auto source = (*client)->new_video_source(64, 48, true);
  if (!source.ok()) return 5;
  auto track = (*client)->new_video_track("screen", *source);
  if (!track.ok()) return 6;
  say("track " + (*track)->name() + " on " + std::to_string((*source)->width()) + "x" +
      std::to_string((*source)->height()));
  media::LockedPicture picture;
  picture.with([&](media::Picture& p) { p.source = *source; });
  std::vector<std::uint8_t> pixels(64 * 48 * 4, 0x80);
  int taken = 0;
  for (int i = 0; i < 5; ++i) {
    // The stride is 256 bytes, which is 64 * 4 for a packed row.
    auto stored = (*region)->write_frame(64, 48, 256, pixels);
    if (!stored) continue;
    media::take_frame(**region, picture, stored->slot, 64, 48, 256, 1000 * (i + 1));
    // A frame counts only if take_frame freed its slot.
    if ((*region)->state(stored->slot).load() == 0) ++taken;
  }
  say("frames " + std::to_string(taken));
  // std::_Exit skips stdio flushing and exit handlers, so stderr is flushed first.
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(MediaRealLibrary, LoadsInTheSandboxAndTakesFrames) {
  Home home;
  Process p("livekit-probe");
  EXPECT_EQ(p.exit_status(), 0);
  // All four steps are expected in order, with all five frames taken.
  EXPECT_EQ(p.errors(), "[probe] confined\n[probe] loaded\n[probe] track screen on 64x48\n[probe] frames 5\n");
}

// A local port with nothing listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero from value-initialisation, so the kernel picks a free loopback port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Closing the socket leaves that port with nothing listening.
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(MediaRealLibrary, AClosedPortIsAJoinFailureInTheLibrarysWords) {
  Home home;
  const std::string host = "127.0.0.1:" + std::to_string(closed_port());
  // media-local allows this loopback host, so the join reaches the library rather than the host
  // check.
  Process p("media-local", {host});
  p.verifier_->tx.send(ipc::Join{"wss://" + host + "/", kToken, kKey});
  auto m = p.verifier_->next(30s);
  ASSERT_TRUE(m.has_value()) << p.errors();
  EXPECT_TRUE(std::holds_alternative<ipc::JoinFailed>(*m));
  p.verifier_->tx.send(ipc::Leave{});
  EXPECT_EQ(p.exit_status(), 0);
  std::string errors = p.errors();
  EXPECT_EQ(errors.rfind("[assist media] ", 0), 0u) << errors;
  // The refusal text comes from the library's connect attempt and is printed with the role's
  // prefix.
  EXPECT_NE(errors.find("Connection refused"), std::string::npos) << errors;
  EXPECT_EQ(errors.back(), '\n');
}

}  // namespace
}  // namespace kivo_assist


int main(int argc, char** argv) {
  using namespace kivo_assist;
  // With SIGPIPE ignored, writing to a closed link returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string role = argc >= 2 ? argv[1] : "";
  // The test binary also serves as the role processes: with one of these names it runs that role
  // instead of the tests.
  if (role == "media" || role == "media-local" || role == "livekit-probe" || role == "media-no-userns") {
    Result<void> r = ok();
    if (role == "media") {
      r = media::run();
    } else if (role == "media-no-userns") {
      // The kernel of a system that refuses an ordinary user every namespace.
      if (!kivo_assist::testing::refuse_system_call(SYS_unshare, EPERM)) return 2;
      r = media::run();
    } else if (role == "media-local" && argc >= 3) {
      std::string_view host = argv[2];
      r = media::run_with(std::span<const std::string_view>(&host, 1));
    } else if (role == "livekit-probe") {
      return livekit_probe();
    }
    // A role that returns here always exits with status 1, after printing its error or "returned".
    std::fprintf(stderr, "[assist] %s\n", r.ok() ? "returned" : r.error().text.c_str());
    return 1;
  }
  kivo_assist::testing::free_child_descriptors();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
