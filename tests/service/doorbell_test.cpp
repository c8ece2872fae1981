// The doorbell against the local service: socket.io for the sign-in, pings
// and events, a raw WebSocket path for frames socket.io never sends, and
// the rules over values (rings, grants, the held token, deadlines, the
// back-off) as tables.
#include "service/doorbell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.hpp"
#include "service/local_service.hpp"

namespace kivo_assist::doorbell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using testing::LocalService;

codec::Json json(std::string_view text) { return *codec::parse(text); }

// ---------------------------------------------------------------------------
// Rules over values.

TEST(DoorbellRules, RingOfTakesOnlyValidRings) {
  struct Case {
    std::string_view data;
    std::optional<Ring> ring;
  };
  const codec::Json null = codec::Json::null();
  const Case cases[] = {
      {R"({"connection_id":"c","room":"r"})", Ring{"c", "r", "", null, false, false}},
      {R"({"connection_id":"c","room":"r","via_code":true,"uid":"u","passkeys":[1]})",
       Ring{"c", "r", "u", json("[1]"), false, false}},
      {R"({"kind":"own","connection_id":"c","room":"r","uid":5})", Ring{"c", "r", "", null, false, false}},
      {R"({"kind":"attended","connection_id":"c","room":"r","via_code":true})", Ring{"c", "r", "", null, true, true}},
      {R"({"kind":"attended","connection_id":"c","room":"r","via_code":"true"})",
       Ring{"c", "r", "", null, true, false}},
      {R"({"kind":null,"connection_id":"c","room":"r"})", std::nullopt},
      {R"({"kind":"Own","connection_id":"c","room":"r"})", std::nullopt},
      {R"({"kind":"own","kind":"own","connection_id":"c","room":"r"})", std::nullopt},
      {R"({"connection_id":1,"room":"r"})", std::nullopt},
      {R"({"connection_id":"c"})", std::nullopt},
      {R"(["c","r"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data));
    EXPECT_EQ(ring_of(json(c.data)), c.ring);
  }
}

TEST(DoorbellRules, GrantsAndWithdrawnAsksNeedStringFields) {
  EXPECT_EQ(grant_of(json(R"({"connection_id":"c","grant":"g"})")), (Grant{"c", "g", codec::Json::null()}));
  EXPECT_EQ(grant_of(json(R"({"connection_id":"c","grant":"g","assertion":{"a":1}})")),
            (Grant{"c", "g", json(R"({"a":1})")}));
  EXPECT_EQ(grant_of(json(R"({"connection_id":"c"})")), std::nullopt);
  EXPECT_EQ(grant_of(json(R"({"connection_id":"c","grant":{}})")), std::nullopt);
  EXPECT_EQ(ask_over_of(json(R"({"connection_id":"c"})")), AskOver{"c"});
  EXPECT_EQ(ask_over_of(json(R"({"connection_id":2})")), std::nullopt);
  EXPECT_EQ(ask_over_of(json("[]")), std::nullopt);
}

TEST(DoorbellRules, HeldTokenIsUsableUntilAMinuteBeforeItsExpiry) {
  HeldToken held{"t", 1'000'000};
  EXPECT_EQ(held.usable(1'000'000 - 60'001), "t");
  EXPECT_EQ(held.usable(1'000'000 - 60'000), std::nullopt);
  EXPECT_EQ(held.usable(2'000'000), std::nullopt);
  EXPECT_EQ((HeldToken{"t", 0}).usable(0), std::nullopt);
  EXPECT_EQ((HeldToken{"t", UINT64_MAX}).usable(UINT64_MAX - 60'001), "t");
  held.refused();
  EXPECT_EQ(held.usable(0), std::nullopt);
}

TEST(DoorbellRules, ReadDeadlineSaturatesAndIsBounded) {
  EXPECT_EQ(read_deadline(engineio::Open{25'000, 5'000}), milliseconds(30'000));
  EXPECT_EQ(read_deadline(engineio::Open{}), milliseconds(45'000));
  EXPECT_EQ(read_deadline(engineio::Open{0, 0}), milliseconds(0));
  EXPECT_EQ(read_deadline(engineio::Open{UINT64_MAX, UINT64_MAX}), hours(1));
  EXPECT_EQ(read_deadline(engineio::Open{UINT64_MAX, 1}), hours(1));
  EXPECT_EQ(read_deadline(engineio::Open{3'599'999, 1}), hours(1));
  EXPECT_EQ(read_deadline(engineio::Open{3'600'000, 1}), hours(1));
  EXPECT_EQ(read_deadline(engineio::Open{9'223'372'036'854'775'807u, 9'223'372'036'854'775'807u}, milliseconds(5)),
            milliseconds(5));
}

TEST(DoorbellRules, BackoffDoublesToItsBoundAndFallsBack) {
  Settings s;
  std::vector<long> waits;
  milliseconds b = s.backoff_start;
  for (int i = 0; i < 10; ++i) waits.push_back((b = next_backoff(b, false, s)).count() / 1000);
  EXPECT_EQ(waits, (std::vector<long>{4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  EXPECT_EQ(next_backoff(milliseconds(300'000), true, s), milliseconds(2'000));
}

TEST(DoorbellQueue, ClosingTheReceiverEndsSendersWaitingForRoom) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_queue(pool.get_executor(), 1);
  EXPECT_TRUE(tx.try_send(Offline{}));
  EXPECT_FALSE(tx.try_send(AskOver{"c"}));  // full: dropped
  Doorbell waiting = Token{"t"};
  std::future<bool> sent = asio::co_spawn(pool, tx.send(std::move(waiting)), asio::use_future);
  EXPECT_EQ(sent.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(rx.try_recv(), Doorbell(Offline{}));
  EXPECT_TRUE(sent.get());  // room came
  EXPECT_EQ(rx.try_recv(), Doorbell(Token{"t"}));

  EXPECT_TRUE(tx.try_send(Offline{}));
  Doorbell late = Token{"u"};
  sent = asio::co_spawn(pool, tx.send(std::move(late)), asio::use_future);
  EXPECT_EQ(sent.wait_for(milliseconds(100)), std::future_status::timeout);
  rx.close();
  ASSERT_EQ(sent.wait_for(seconds(2)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(tx.try_send(Offline{}));
  pool.join();
}

// ---------------------------------------------------------------------------
// Against the local service.

struct Harness {
  explicit Harness(LocalService& service, std::size_t capacity = queue_size)
      : service(service), queue(make_queue(pool.get_executor(), capacity)) {
    client = *cpi::Cpi::create(cpi::Settings{service.origin()});
    settings.ws_origin = service.ws_origin();
    settings.backoff_start = milliseconds(100);
    settings.backoff_max = milliseconds(400);
  }
  ~Harness() {
    stop();
    queue.second.close();  // as the verifier drops it: side tasks waiting for room give up
    pool.join();
  }

  void start() {
    // As the verifier runs a task: on a strand, where the abort is emitted
    // too (a cancellation signal is not safe across threads).
    asio::co_spawn(strand, run(client, key, queue.first, settings),
                   asio::bind_cancellation_slot(abort.slot(), [this](std::exception_ptr) { ended.set_value(); }));
    running = true;
  }
  void stop() {
    if (!running) return;
    asio::post(strand, [this] { abort.emit(asio::cancellation_type::terminal); });
    ended.get_future().wait();
    running = false;
  }
  bool once_now(HeldToken& held) {
    return asio::co_spawn(pool, once(client, key, queue.first, held, settings), asio::use_future).get();
  }

  // The next message, waiting up to `wait`.
  std::optional<Doorbell> next(milliseconds wait = milliseconds(10'000)) {
    auto until = steady_clock::now() + wait;
    for (;;) {
      if (auto m = queue.second.try_recv()) return m;
      if (steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  // Messages until one of type T, which is returned; the others are kept.
  template <class T>
  std::optional<T> until(milliseconds wait = milliseconds(10'000)) {
    while (auto m = next(wait)) {
      if (auto* hit = std::get_if<T>(&*m)) return *hit;
      skipped.push_back(*m);
    }
    return std::nullopt;
  }
  int hellos() {
    int n = 0;
    for (const auto& r : service.requests()) n += r["url"] == "/cpi/assist_device_hello";
    return n;
  }

  LocalService& service;
  asio::thread_pool pool{2};
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(pool);
  std::pair<Sender, Receiver> queue;
  cpi::Cpi client = *cpi::Cpi::create();
  std::shared_ptr<const device::DeviceKey> key =
      std::make_shared<const device::DeviceKey>(device::DeviceKey::generate());
  Settings settings;
  asio::cancellation_signal abort;
  std::promise<void> ended;
  bool running = false;
  std::vector<Doorbell> skipped;
};

// Pings every second: the connection must outlive several intervals.
class DoorbellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new LocalService(1'000, 1'000); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->command({{"op", "bell"}}); }
  static LocalService* service_;
};
LocalService* DoorbellTest::service_ = nullptr;

TEST_F(DoorbellTest, SignsInAnswersPingsAndForwardsEvents) {
  Harness h(*service_);
  h.start();
  std::optional<Token> token = h.until<Token>();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->device_token.rfind("tok-", 0), 0u);
  // Before the token: the hello's passkeys; the Assist ID arrives from its
  // side task.
  bool passkeys = false, assist_id = false;
  for (auto& m : h.skipped) {
    if (auto* p = std::get_if<Passkeys>(&m)) passkeys = *p == Passkeys{"u-1", json(R"([{"id":"pk-1"}])")};
  }
  if (!std::any_of(h.skipped.begin(), h.skipped.end(), [](auto& m) { return std::holds_alternative<AssistId>(m); })) {
    ASSERT_EQ(h.until<AssistId>(), (AssistId{"u-1", "123456789"}));
    assist_id = true;
  } else {
    for (auto& m : h.skipped) {
      if (auto* a = std::get_if<AssistId>(&m)) assist_id = *a == AssistId{"u-1", "123456789"};
    }
  }
  EXPECT_TRUE(passkeys);
  EXPECT_TRUE(assist_id);

  nlohmann::json log = service_->command({{"op", "bell_log"}})["log"];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["auth"], (nlohmann::json{{"device_token", token->device_token}}));
  EXPECT_EQ(log.back()["query"]["source"], "device");
  EXPECT_EQ(log.back()["query"]["EIO"], "4");

  // Several ping intervals later the connection still stands.
  std::this_thread::sleep_for(milliseconds(3'500));
  EXPECT_EQ(service_->command({{"op", "bell_log"}})["connected"], 1);
  EXPECT_EQ(h.next(milliseconds(0)), std::nullopt);

  auto emit = [&](std::string event, nlohmann::json data) {
    service_->command({{"op", "emit"}, {"event", event}, {"data", data}});
  };
  emit("assist_device_ring", {{"kind", "attended"}, {"connection_id", "c1"}, {"room", "r1"}, {"uid", "s"},
                              {"via_code", true}, {"passkeys", nullptr}});
  emit("assist_device_ring", {{"kind", "other"}, {"connection_id", "c0"}, {"room", "r0"}});
  emit("assist_device_grant", {{"connection_id", "c1"}, {"grant", "g"}});
  emit("assist_device_grant", {{"connection_id", "c1"}});
  emit("assist_device_ask_over", {{"connection_id", "c1"}});
  emit("assist_device_unknown", {{"connection_id", "c1"}});
  EXPECT_EQ(h.next(), Doorbell(Ring{"c1", "r1", "s", codec::Json::null(), true, true}));
  EXPECT_EQ(h.next(), Doorbell(Grant{"c1", "g", codec::Json::null()}));
  EXPECT_EQ(h.next(), Doorbell(AskOver{"c1"}));

  // A lost connection: Offline, and the next round 100 ms later signs in
  // again with the held token, without a new hello.
  int hellos = h.hellos();
  service_->command({{"op", "drop"}});
  EXPECT_EQ(h.next(), Doorbell(Offline{}));
  EXPECT_EQ(h.next(), Doorbell(*token));
  EXPECT_EQ(h.hellos(), hellos);
  h.stop();
}

TEST_F(DoorbellTest, RefusedSignInsForgetTheToken) {
  Harness h(*service_);
  for (nlohmann::json bell : {nlohmann::json{{"op", "bell"}, {"refuse", true}},
                              nlohmann::json{{"op", "bell"}, {"handshake", "err"}}}) {
    SCOPED_TRACE(bell.dump());
    service_->command(bell);
    HeldToken held;
    int hellos = h.hellos();
    EXPECT_FALSE(h.once_now(held));
    EXPECT_EQ(held.token, std::nullopt);
    EXPECT_EQ(h.hellos(), hellos + 2);
    // The round sent the hello's passkeys and no token.
    EXPECT_TRUE(h.until<Passkeys>(milliseconds(100)));
    EXPECT_FALSE(h.until<Token>(milliseconds(100)));
  }
}

TEST_F(DoorbellTest, RoundsReachTheSignInOnlyWithoutALaterRefusal) {
  Harness h(*service_);
  HeldToken held;
  // Accepted, then the connection is dropped: reached.
  std::future<bool> round = asio::co_spawn(h.pool, once(h.client, h.key, h.queue.first, held, h.settings),
                                           asio::use_future);
  ASSERT_TRUE(h.until<Token>());
  service_->command({{"op", "drop"}});
  EXPECT_TRUE(round.get());
  ASSERT_TRUE(held.token);

  // "handshake_err" after "handshake_ok": not reached, token forgotten.
  round = asio::co_spawn(h.pool, once(h.client, h.key, h.queue.first, held, h.settings), asio::use_future);
  ASSERT_TRUE(h.until<Token>());
  service_->command({{"op", "emit"}, {"event", "handshake_err"}, {"data", nullptr}});
  EXPECT_FALSE(round.get());
  EXPECT_EQ(held.token, std::nullopt);
}

TEST_F(DoorbellTest, BackoffDoublesAfterFailedRoundsAndFallsBackAfterASignIn) {
  // Five refused hellos; the service notes when each round asked.
  for (int i = 0; i < 5; ++i) {
    service_->command({{"op", "reply"},
                       {"name", "assist_device_hello"},
                       {"body", R"({"code":0,"data":"assist_device_failed"})"}});
  }
  std::size_t before = service_->requests().size();
  Harness h(*service_);
  h.settings.backoff_max = milliseconds(800);
  h.start();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h.next(), Doorbell(Offline{}));
  h.stop();
  nlohmann::json calls = service_->requests();
  ASSERT_GE(calls.size(), before + 5);
  // Waits of 200, 400, 800 and 800 ms between the rounds. A wait runs from
  // the end of a round's hello to the service's accepting the next round's
  // connection (each call opens one of its own), so the next round's TLS
  // handshake is not in it; the client's handling of the refusal and its
  // connecting are, and may be slow on a loaded machine. Each wait is
  // within its step: at least the step, and short of the next step up
  // (twice the step while it doubles; a wait of twice the bound would be
  // over it). Each doubling step is at least twice the one before, less a
  // margin for that slowness.
  const double step[] = {200, 400, 800, 800};
  double waited[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const nlohmann::json& hello = calls[before + i];
    const nlohmann::json& next = calls[before + i + 1];
    ASSERT_EQ(hello["url"], "/cpi/assist_device_hello") << i;
    ASSERT_EQ(next["url"], "/cpi/assist_device_hello") << i;
    ASSERT_TRUE(next["accepted"].is_number()) << next.dump();
    waited[i] = next["accepted"].get<double>() - hello["at"].get<double>();
    EXPECT_GE(waited[i], step[i]) << i;
    EXPECT_LT(waited[i], 2 * step[i]) << i;
  }
  for (std::size_t i = 0; i < 2; ++i) EXPECT_GE(waited[i + 1], 2 * waited[i] - 150) << i;

  // Two refused rounds raise the wait to 400 ms; a round that reached the
  // sign-in brings it back to 100 ms (not 800).
  for (int i = 0; i < 2; ++i) {
    service_->command({{"op", "reply"},
                       {"name", "assist_device_hello"},
                       {"body", R"({"code":0,"data":"assist_device_failed"})"}});
  }
  Harness g(*service_);
  g.settings.backoff_max = milliseconds(800);
  g.start();
  ASSERT_TRUE(g.until<Token>());
  const double dropped = service_->command({{"op", "drop"}})["at"].get<double>();
  ASSERT_TRUE(g.until<Offline>());
  ASSERT_TRUE(g.until<Token>());
  // From the drop to the service's accepting the next round's connection
  // (the held token signs in again without a hello): the start, not the
  // step after it (200 ms), nor 800.
  nlohmann::json log = service_->command({{"op", "bell_log"}})["log"];
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.back()["event"], "connect") << log.dump();
  const double fell_back = log.back()["accepted"].get<double>() - dropped;
  EXPECT_GE(fell_back, 100);
  EXPECT_LT(fell_back, 200);
}

TEST_F(DoorbellTest, AFullQueueDropsEventsWhileOfflineWaitsForRoom) {
  Harness h(*service_, 8);
  h.start();
  for (int i = 0; i < 200 && service_->command({{"op", "bell_log"}})["connected"] != 1; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(100));  // the side task's Assist ID
  // Token, Passkeys and AssistId take three places; five rings fill it.
  for (int i = 0; i < 8; ++i) {
    service_->command({{"op", "emit"},
                       {"event", "assist_device_ring"},
                       {"data", {{"connection_id", "c" + std::to_string(i)}, {"room", "r"}}}});
  }
  std::this_thread::sleep_for(milliseconds(300));
  service_->command({{"op", "drop"}});
  std::this_thread::sleep_for(milliseconds(300));
  // Eight messages, five of them rings; Offline waited for room and comes
  // once one was taken.
  std::vector<Doorbell> got;
  for (int i = 0; i < 8; ++i) got.push_back(*h.queue.second.try_recv());
  int rings = 0;
  for (auto& m : got) rings += std::holds_alternative<Ring>(m);
  EXPECT_EQ(rings, 5);
  EXPECT_EQ(h.next(), Doorbell(Offline{}));
}

TEST_F(DoorbellTest, AClosedQueueDropsEverythingAndTheTaskGoesOn) {
  Harness h(*service_);
  h.queue.second.close();
  h.start();
  std::this_thread::sleep_for(milliseconds(500));
  nlohmann::json log = service_->command({{"op", "bell_log"}});
  EXPECT_GE(log["connected"].get<int>(), 1);
  h.stop();
}

TEST_F(DoorbellTest, AbortEndsTheTaskWhereverItWaits) {
  // While reading.
  Harness h(*service_);
  h.start();
  ASSERT_TRUE(h.until<Token>());
  auto start = steady_clock::now();
  h.stop();
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1'000);

  // While waiting for room in a full queue (Token cannot be sent).
  Harness full(*service_, 1);
  full.start();
  std::this_thread::sleep_for(milliseconds(500));
  start = steady_clock::now();
  full.stop();
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1'000);

  // While backing off.
  Harness idle(*service_);
  idle.client = *cpi::Cpi::create(cpi::Settings{"https://localhost:1"});
  idle.settings.backoff_start = seconds(60);
  idle.start();
  ASSERT_TRUE(idle.until<Offline>());
  start = steady_clock::now();
  idle.stop();
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1'000);
}

// A server that accepts connections and never says a word.
class Silent {
 public:
  Silent() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Silent() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

TEST_F(DoorbellTest, OpeningIsBoundedAndChecked) {
  Harness h(*service_);
  Silent silent;
  HeldToken held{"t", UINT64_MAX};
  h.settings.open_limit = milliseconds(300);
  for (std::string origin : {"wss://localhost:" + std::to_string(silent.port()),
                             "wss://localhost:" + std::to_string(service_->stray_port()),
                             "wss://127.0.0.1:" + std::to_string(service_->port()), std::string("ws://localhost:1"),
                             std::string("wss://localhost:1")}) {
    SCOPED_TRACE(origin);
    h.settings.ws_origin = origin;
    auto start = steady_clock::now();
    EXPECT_FALSE(h.once_now(held));
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1'500);
  }
  EXPECT_EQ(held.token, "t");
}

// ---------------------------------------------------------------------------
// The raw path: frames written by hand.

class RawDoorbellTest : public DoorbellTest {
 protected:
  void SetUp() override {
    h_ = std::make_unique<Harness>(*service_);
    h_->settings.ws_origin = service_->ws_origin() + "/raw";
  }
  // One round against `frames`, with a fresh token held.
  bool round(nlohmann::json frames, bool close = false) {
    service_->command({{"op", "raw"}, {"frames", frames}, {"close", close}});
    before_ = service_->command({{"op", "raw_log"}})["log"].size();
    HeldToken held{"tok-raw", UINT64_MAX};
    return h_->once_now(held);
  }
  std::vector<std::string> received() {
    nlohmann::json log = service_->command({{"op", "raw_log"}})["log"];
    std::vector<std::string> out;
    for (std::size_t i = before_; i < log.size(); ++i) {
      if (log[i]["event"] == "message") out.push_back(log[i]["text"]);
    }
    return out;
  }
  std::unique_ptr<Harness> h_;
  std::size_t before_ = 0;
};

TEST_F(RawDoorbellTest, PingsAreAnsweredInOrderAndStrangeFramesIgnored) {
  std::vector<std::string> storm(200, "2");
  nlohmann::json frames = {R"(0{"sid":"s","pingInterval":200,"pingTimeout":100})", "2", "3", "6", "4", "43x",
                           "42[1]", "42garbage", "\xc3\xa9", R"(42["assist_device_ring",{"room":"r"}])",
                           R"(42["assist_device_ring",{"connection_id":"c","room":"r"}])"};
  for (auto& s : storm) frames.push_back(s);
  auto start = steady_clock::now();
  EXPECT_FALSE(round(frames));
  // The open packet's ping timing ends the silent connection after 300 ms.
  long took = duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_GE(took, 280);
  EXPECT_LT(took, 2'000);
  std::vector<std::string> sent = received();
  ASSERT_EQ(sent.size(), 1u + 1u + storm.size());
  EXPECT_EQ(sent[0], R"(40{"device_token":"tok-raw"})");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], "3");
  EXPECT_EQ(h_->next(), Doorbell(Ring{"c", "r", "", codec::Json::null(), false, false}));
}

TEST_F(RawDoorbellTest, ReadDeadlineBeforeTheOpenPacket) {
  h_->settings.first_read = milliseconds(300);
  auto start = steady_clock::now();
  EXPECT_FALSE(round(nlohmann::json::array()));
  long took = duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_GE(took, 280);
  EXPECT_LT(took, 2'000);
  EXPECT_TRUE(received().empty());
}

TEST_F(RawDoorbellTest, RoundsEndOnCloseOversizeAndHugePingTimes) {
  struct Case {
    nlohmann::json frames;
    bool close;
  };
  const std::string big = "42[\"assist_device_ask_over\",{\"connection_id\":\"" + std::string(262'144, 'x') + "\"}]";
  const Case cases[] = {
      {{"0{}", "1", R"(42["assist_device_ask_over",{"connection_id":"late"}])"}, false},
      {{"0{}", "41"}, false},
      {{"0{}", "44{\"message\":\"no\"}"}, false},
      {{"0{}"}, true},
      {{"0{}", big}, false},
  };
  h_->settings.first_read = milliseconds(5'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames.dump().substr(0, 80));
    auto start = steady_clock::now();
    EXPECT_FALSE(round(c.frames, c.close));
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 2'000);
  }
  EXPECT_EQ(h_->next(milliseconds(100)), std::nullopt);

  // Ping times that would overflow a sum: the connection is kept, not cut
  // at once, and an abort still ends it.
  service_->command({{"op", "raw"},
                     {"frames", {R"(0{"pingInterval":18446744073709551615,"pingTimeout":18446744073709551615})",
                                 R"(42["handshake_ok"])"}}});
  h_->start();
  ASSERT_TRUE(h_->until<Token>());
  EXPECT_FALSE(h_->until<Offline>(milliseconds(700)));
  h_->stop();
}

}  // namespace
}  // namespace kivo_assist::doorbell
