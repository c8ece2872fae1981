// The verdict-posting tasks against the local service over real TLS, with
// the delays cut to milliseconds: refusals paced and bounded, waiting for a
// fresh token, dropped when refused for good; the attended verdict's retry
// window and budget; the own verdict and its join; the hello and the end
// note; the book of undelivered posts and what quitting takes from it.
// The retry policy itself is checked at its exact boundaries without time.
#include "verifier/posts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "service/local_service.hpp"

namespace kivo_assist {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cpi::Refused;
using testing::LocalService;
using verifier::PostReport;
using verifier::RefusalPace;
using verifier_core::AttendedPost;
using Next = RefusalPace::Next;

// Two 32-character hex connection ids; post_of signs with "sig-" plus the first four characters,
// so kId1 gives "sig-0123".
constexpr std::string_view kId1 = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kId2 = "fedcba9876543210fedcba9876543210";

// Builds a verdict post for the id; due_at is carried unchanged, and the quitting test reads it
// back.
AttendedPost post_of(std::string_view id, std::string blob = "{\"v\":1}", std::uint64_t due_at = 0) {
  return AttendedPost{std::string(id), std::move(blob), "sig-" + std::string(id.substr(0, 4)), std::nullopt, due_at};
}

// ---------------------------------------------------------------------------
// The pace, at its boundaries (the product's 3 s and 300 s).

TEST(RefusalPace, OutcomesAtTheirBoundaries) {
  // The default pace: anything retryable stops once elapsed reaches 297000 ms, one 3 s step short
  // of 300 s, and a rejected token waits for a new one until 300000 ms; unknown texts, texts in
  // another case, the empty text and success all stop at once.
  const RefusalPace pace;
  // A success carrying null: it stops whatever the elapsed time.
  const cpi::Outcome<codec::Json> ok = codec::Json::null();
  const Refused network = Refused::network();
  struct Case {
    cpi::Outcome<codec::Json> result;
    std::uint64_t elapsed;
    Next next;
  };
  const Case cases[] = {
      {ok, 0, Next::Stop},
      {ok, 400'000, Next::Stop},
      {network, 0, Next::Retry},
      {network, 296'999, Next::Retry},
      {network, 297'000, Next::Stop},
      {network, 1'000'000, Next::Stop},
      {Refused::said("assist_device_failed"), 296'999, Next::Retry},
      {Refused::said("assist_device_failed"), 297'000, Next::Stop},
      {Refused::said("assist_device_contended"), 10, Next::Retry},
      {Refused::said("assist_device_contended"), 297'000, Next::Stop},
      {Refused::said("assist_device_rate_limited"), 296'999, Next::Retry},
      {Refused::said("assist_device_rate_limited"), 299'999, Next::Stop},
      {Refused::said("assist_device_bad_token"), 0, Next::AwaitToken},
      {Refused::said("assist_device_bad_token"), 299'999, Next::AwaitToken},
      {Refused::said("assist_device_bad_token"), 300'000, Next::Stop},
      {Refused::said("refused"), 0, Next::Stop},
      {Refused::said("assist_device_unknown"), 0, Next::Stop},
      {Refused::said("ASSIST_DEVICE_FAILED"), 0, Next::Stop},
      {Refused::said(""), 0, Next::Stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.result.ok() ? std::string("ok") : c.result.refused().debug()) + " at " + std::to_string(c.elapsed));
    EXPECT_EQ(pace.next(c.result, c.elapsed), c.next);
  }
}

// ---------------------------------------------------------------------------
// The book.

TEST(Unsaid, IdentifiersCountFromOneAndTakingEmptiesTheBook) {
  // Identifiers start at 1; done on an id that is already gone or was never given does nothing,
  // and what remains keeps the order in which it was added.
  verifier::Unsaid book;
  EXPECT_EQ(book.add(post_of(kId1)), 1u);
  EXPECT_EQ(book.add(post_of(kId2)), 2u);
  EXPECT_EQ(book.add(post_of(kId1, "third")), 3u);
  book.done(2);
  book.done(2);   // gone already
  book.done(99);  // never there
  EXPECT_EQ(book.connection_ids(), (std::vector<std::string>{std::string(kId1), std::string(kId1)}));
  std::vector<AttendedPost> all = book.take_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].blob, "{\"v\":1}");
  EXPECT_EQ(all[1].blob, "third");
  EXPECT_EQ(book.size(), 0u);
  // The counter survives take_all, so the next post gets 4 rather than 1.
  EXPECT_EQ(book.add(post_of(kId2)), 4u);  // identifiers are never reused
}

// ---------------------------------------------------------------------------
// The token watch.

class TokenWatch : public ::testing::Test {
 protected:
  // Runs rx.changed on the test's own pool and returns a future, so the test thread can block on
  // it while the two pool threads serve the wait.
  std::future<std::optional<std::string>> wait(const verifier::TokenRx& rx, std::string used, std::uint64_t limit) {
    return asio::co_spawn(pool_, rx.changed(std::move(used), limit), asio::use_future);
  }
  asio::thread_pool pool_{2};
};

TEST_F(TokenWatch, WaitsForATokenOtherThanTheOneUsed) {
  verifier::TokenTx tx;
  verifier::TokenRx rx = tx.subscribe();
  EXPECT_EQ(rx.current(), std::nullopt);

  // The wait resolves only once a token is present and differs from the used one; no token at all
  // does not count as a change.
  auto waiting = wait(rx, "tok-1", 10'000);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // absent does not count
  tx.set("tok-1");
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // the same token again
  EXPECT_EQ(rx.current(), "tok-1");
  tx.set("tok-2");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "tok-2");

  // A token already different is given at once.
  EXPECT_EQ(wait(rx, "tok-1", 10'000).get(), "tok-2");
}

TEST_F(TokenWatch, EndsWhenTimeRunsOutOrTheSenderIsGone) {
  auto tx = std::make_unique<verifier::TokenTx>();
  verifier::TokenRx rx = tx->subscribe();
  tx->set("tok-1");
  auto start = std::chrono::steady_clock::now();
  // Same token and a 150 ms limit: nothing comes back, and only after at least the limit has
  // passed; a zero limit ends at once.
  EXPECT_EQ(wait(rx, "tok-1", 150).get(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(wait(rx, "tok-1", 0).get(), std::nullopt);

  auto waiting = wait(rx, "tok-1", 10'000);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Destroying the sender ends a pending wait with no token, well before its 10 s limit.
  tx.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

// ---------------------------------------------------------------------------
// The tasks against the local service.

// Reports from the tasks, as the loop's queue would get them.
class Reports {
 public:
  // The sink captures this, so the Reports object must outlive every task that still holds it (see
  // the reports_ member).
  verifier::ReportSink sink() {
    return [this](PostReport r) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(r));
      ready_.notify_all();
    };
  }
  // Hands out reports in arrival order; when none has come within the wait it returns nothing, and
  // the caller's comparison then fails instead of hanging.
  std::optional<PostReport> next(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate catches reports that arrived before next was called, and it covers spurious
    // wakeups.
    if (!ready_.wait_for(lock, wait, [&] { return !got_.empty(); })) return std::nullopt;
    PostReport r = std::move(got_.front());
    got_.pop_front();
    return r;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PostReport> got_;
};

// Test timings: 100 ms steps, a 1 s refusal deadline, attended network
// retries before 600 ms and a budget of 800 ms.
verifier::PostTimes fast() {
  // Refusal steps of 100 ms with a 1 s deadline; attended network retries of 100 ms while under
  // 600 ms, inside an 800 ms budget.
  verifier::PostTimes t;
  t.refusal = RefusalPace{100, 1'000};
  t.attended = verifier::AttendedPace{100, 600, 800};
  return t;
}

class PostsTest : public ::testing::Test {
 protected:
  // One service serves the whole suite; each test tells its calls apart through before_ rather
  // than by restarting it.
  static void SetUpTestSuite() { service_ = new LocalService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    // Clears any scripted replies a previous test left unused, then notes how many requests had
    // already been recorded.
    service_->command({{"op", "unscript"}});
    before_ = service_->requests().size();
    // The 20 s client timeout is longer than every deadline and budget in fast(), so those
    // timings, not the client, are what end a hanging call.
    Result<cpi::Cpi> made = cpi::Cpi::create(cpi::Settings{service_->origin(), std::chrono::milliseconds(20'000)});
    ASSERT_TRUE(made.ok());
    posts_ = std::make_unique<verifier::Posts>(pool_.get_executor(), *made, fast());
  }
  void TearDown() override { posts_.reset(); }

  // Queues `n` scripted replies for calls of `name`.
  void script(std::string name, nlohmann::json reply, int times = 1) {
    // The service answers the next `times` calls of the named endpoint with this reply; destroy,
    // hang and body are the reply kinds used below.
    reply["op"] = "reply";
    reply["name"] = name;
    reply["times"] = times;
    service_->command(reply);
  }
  // A refusal body: code 0 with the refusal text as data, whereas the join replies below use code
  // 1 with an object.
  static std::string said(std::string_view text) { return R"({"code":0,"data":")" + std::string(text) + R"("})"; }

  // The calls received during this test.
  nlohmann::json received() {
    nlohmann::json all = service_->requests();
    // Only the requests recorded after SetUp, i.e. the ones made by this test.
    return nlohmann::json(std::vector<nlohmann::json>(all.begin() + static_cast<long>(before_), all.end()));
  }
  std::vector<nlohmann::json> received(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& r : received()) {
      if (r["url"] == "/cpi/" + std::string(name)) out.push_back(r);
    }
    return out;
  }
  // Differences between consecutive calls' "at" times; these are compared in milliseconds against
  // the 100 ms step.
  static std::vector<double> gaps(const std::vector<nlohmann::json>& calls) {
    std::vector<double> out;
    for (std::size_t i = 1; i < calls.size(); ++i) out.push_back(calls[i]["at"].get<double>() - calls[i - 1]["at"].get<double>());
    return out;
  }

  // Polls until `done` holds; false after `limit`.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    // Polls every 5 ms; it returns false instead of failing, so each caller decides whether to
    // assert or expect.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Sends an attended verdict that must come back undelivered; how long
  // its report took.
  std::chrono::milliseconds undelivered_after() {
    const auto start = std::chrono::steady_clock::now();
    // Each call goes through send_attended, so every report it waits for must be the
    // VerdictUndelivered for kId1.
    posts_->send_attended("tok-1", post_of(kId1), reports_.sink());
    std::optional<PostReport> report = reports_.next();
    EXPECT_EQ(report, std::optional<PostReport>(verifier::event::VerdictUndelivered{std::string(kId1)}));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  bool book_empties(std::chrono::milliseconds limit = 10s) {
    // Both must hold: the book is empty and every refusal task has ended, because a post leaves
    // the book before its task finishes.
    return eventually([&] { return posts_->unsaid().size() == 0 && posts_->refusals_running() == 0; }, limit);
  }

  static LocalService* service_;
  std::size_t before_ = 0;
  // Declared before pool_ and posts_, so it is destroyed after them and no task reports into a
  // destroyed queue.
  Reports reports_;  // outlives the tasks that report to it
  asio::thread_pool pool_{2};
  std::unique_ptr<verifier::Posts> posts_;
};
LocalService* PostsTest::service_ = nullptr;

const std::optional<std::string> kNone;

TEST_F(PostsTest, ARefusalDeliveredLeavesTheBook) {
  ::testing::internal::CaptureStderr();
  // Arguments are the post, the current token and the last token; true means a task was started
  // and the post recorded.
  ASSERT_TRUE(posts_->post_refusal(post_of(kId1), std::string("tok-1"), std::string("tok-0")));
  // The post sits in the book until the task delivers it.
  EXPECT_EQ(posts_->unsaid().connection_ids(), std::vector<std::string>{std::string(kId1)});
  ASSERT_TRUE(book_empties());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<nlohmann::json> calls = received("assist_device_answer");
  ASSERT_EQ(calls.size(), 1u);
  // The body's keys come out sorted, and kind is "verdict".
  EXPECT_EQ(calls[0]["body"], R"({"blob":"{\"v\":1}","connection_id":")" + std::string(kId1) +
                                  R"(","device_token":"tok-1","kind":"verdict","sig":"sig-0123"})");
}

TEST_F(PostsTest, WithoutAnyTokenARefusalIsNamedAndNotRecorded) {
  ::testing::internal::CaptureStderr();
  // With neither token the post is only named on stderr: it is not recorded and no task is
  // started.
  EXPECT_FALSE(posts_->post_refusal(post_of(kId1), kNone, kNone));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[assist] verdict for " + std::string(kId1) + " not sent: no device token\n");
  EXPECT_EQ(posts_->unsaid().size(), 0u);
  EXPECT_EQ(posts_->refusals_running(), 0u);

  // The last token stands in for a missing current one.
  ASSERT_TRUE(posts_->post_refusal(post_of(kId2), kNone, std::string("tok-last")));
  ASSERT_TRUE(book_empties());
  std::vector<nlohmann::json> calls = received("assist_device_answer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0]["body"].get<std::string>().find(R"("device_token":"tok-last")"), std::string::npos);
}

// Six scripted replies (two network failures, then each of the three busy texts once), then
// network failures up to the deadline.
TEST_F(PostsTest, UnreachableOrBusyServiceIsRetriedAtThePaceWithinTheDeadline) {
  // Network failures, then each busy text, then network failures for good.
  script("assist_device_answer", {{"destroy", true}}, 2);
  script("assist_device_answer", {{"body", said("assist_device_failed")}});
  script("assist_device_answer", {{"body", said("assist_device_contended")}});
  script("assist_device_answer", {{"body", said("assist_device_rate_limited")}});
  script("assist_device_answer", {{"destroy", true}}, 100);
  // A 3 s deadline leaves room for the six calls below on a loaded machine,
  // where each call's fresh TLS connection may take a good part of a step.
  verifier::PostTimes roomy = fast();
  // Only the refusal deadline is widened, to 3 s, so a new Posts is built with these timings in
  // place of the one from SetUp.
  roomy.refusal = RefusalPace{100, 3'000};
  Result<cpi::Cpi> made = cpi::Cpi::create(cpi::Settings{service_->origin(), std::chrono::milliseconds(20'000)});
  ASSERT_TRUE(made.ok());
  posts_ = std::make_unique<verifier::Posts>(pool_.get_executor(), *made, roomy);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(posts_->post_refusal(post_of(kId1), std::string("tok-1"), kNone));

  // Still owed while it is retried; out of the book once the pace gives up.
  EXPECT_TRUE(eventually([&] { return received("assist_device_answer").size() >= 3; }));
  // Checked after at least three calls, while later retries are still pending, so the post is
  // still owed.
  EXPECT_EQ(posts_->unsaid().size(), 1u);
  ASSERT_TRUE(book_empties());
  const auto took = std::chrono::steady_clock::now() - start;
  // Only the last outcome is logged, once, when the pace gives up.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[assist] verdict for " + std::string(kId1) + " not delivered: Network\n");

  std::vector<nlohmann::json> calls = received("assist_device_answer");
  ASSERT_GE(calls.size(), 6u);  // at least the scripted ones, then network failures
  // 3000 ms at one call per 100 ms step allows at most 30 calls.
  ASSERT_LE(calls.size(), 30u);  // one per step at most, and none at or past 3 s
  for (double gap : gaps(calls)) EXPECT_GE(gap, 99.0);
  // When the service accepted each call's connection, before its TLS
  // handshake: the last one began before the deadline (a step later it
  // would not), counted from the first, which began as the task did.
  const double last = calls.back()["accepted"].get<double>() - calls.front()["accepted"].get<double>();
  // The 20 ms covers the fact that the first call is accepted a little after the task begins.
  EXPECT_LT(last, 3'000.0 + 20.0) << "ms from the first call to the last";
  EXPECT_LT(took, 3'000ms + 500ms);  // the last call ends soon after the deadline
}

TEST_F(PostsTest, AnotherRefusalOfTheServiceIsNotRetried) {
  // A text outside the retryable set: one call, then given up and logged with the text.
  script("assist_device_answer", {{"body", said("assist_device_unknown_connection")}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(posts_->post_refusal(post_of(kId1), std::string("tok-1"), kNone));
  ASSERT_TRUE(book_empties());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[assist] verdict for " + std::string(kId1) +
                " not delivered: Said(\"assist_device_unknown_connection\")\n");
  // Three 100 ms steps of silence show that no retry was scheduled.
  std::this_thread::sleep_for(300ms);  // three steps: nothing more comes
  EXPECT_EQ(received("assist_device_answer").size(), 1u);
}

TEST_F(PostsTest, ARejectedTokenWaitsForADifferentOne) {
  script("assist_device_answer", {{"body", said("assist_device_bad_token")}});
  // The watch already holds tok-1, so the first call uses it instead of the tok-0 the post was
  // started with.
  posts_->set_token("tok-1");
  // The watch's token is preferred over the one the post started with.
  ASSERT_TRUE(posts_->post_refusal(post_of(kId1), std::string("tok-0"), std::string("tok-0")));
  ASSERT_TRUE(eventually([&] { return received("assist_device_answer").size() == 1; }));

  std::this_thread::sleep_for(300ms);
  // Setting the same token again does not wake the waiting task: still one call and still in the
  // book.
  posts_->set_token("tok-1");  // the same token: still waiting
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received("assist_device_answer").size(), 1u);
  EXPECT_EQ(posts_->unsaid().size(), 1u);

  posts_->set_token("tok-2");
  ASSERT_TRUE(book_empties());
  std::vector<nlohmann::json> calls = received("assist_device_answer");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0]["body"].get<std::string>().find(R"("device_token":"tok-1")"), std::string::npos);
  EXPECT_NE(calls[1]["body"].get<std::string>().find(R"("device_token":"tok-2")"), std::string::npos);
  // The retry follows the new token at once; the 900 ms bound is loose to allow for TLS setup, yet
  // still short of the 1 s deadline.
  EXPECT_LT(gaps(calls)[0], 900.0);  // posted again at once, not at the next step
}

TEST_F(PostsTest, ARejectedTokenWithoutASuccessorIsGivenUpAtTheDeadline) {
  script("assist_device_answer", {{"body", said("assist_device_bad_token")}});
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(posts_->post_refusal(post_of(kId1), std::string("tok-1"), kNone));
  // At 700 ms the post is still waiting, within its 1 s deadline.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(posts_->unsaid().size(), 1u);  // still waiting within its 1 s
  ASSERT_TRUE(book_empties());
  const auto took = std::chrono::steady_clock::now() - start;
  // It is given up only at the deadline, with one call made and the reason logged as no new device
  // token.
  EXPECT_GE(took, 1'000ms);
  EXPECT_LT(took, 1'500ms);
  EXPECT_EQ(received("assist_device_answer").size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[assist] verdict for " + std::string(kId1) + " not delivered: no new device token\n");
}

TEST_F(PostsTest, QuittingTakesTheAbortedPostsThenEveryPostOfTheCore) {
  // One refusal waits for a token, another on a call that never answers.
  script("assist_device_answer", {{"body", said("assist_device_bad_token")}});
  script("assist_device_answer", {{"hang", true}});
  // The first refusal waits on a rejected token, while the second's call hangs; both tasks are
  // still running.
  ASSERT_TRUE(posts_->post_refusal(post_of(kId1, "first"), std::string("tok-1"), kNone));
  ASSERT_TRUE(eventually([&] { return received("assist_device_answer").size() == 1; }));
  ASSERT_TRUE(posts_->post_refusal(post_of(kId2, "second"), std::string("tok-1"), kNone));
  ASSERT_TRUE(eventually([&] { return received("assist_device_answer").size() == 2; }));
  EXPECT_EQ(posts_->refusals_running(), 2u);

  std::vector<AttendedPost> core;
  core.push_back(post_of(kId1, "due now", 5));
  core.push_back(post_of(kId2, "held", 50'000));
  // The book's posts come first in the order they were added, then the core's in the order given,
  // with due_at kept; the book is left empty.
  std::vector<AttendedPost> owed = posts_->take_owed(std::move(core));
  ASSERT_EQ(owed.size(), 4u);
  EXPECT_EQ(owed[0].blob, "first");
  EXPECT_EQ(owed[1].blob, "second");
  EXPECT_EQ(owed[2].blob, "due now");
  EXPECT_EQ(owed[3].blob, "held");
  EXPECT_EQ(owed[3].due_at, 50'000u);
  EXPECT_EQ(posts_->unsaid().size(), 0u);

  // The aborted tasks end and post nothing more, whatever token comes.
  ASSERT_TRUE(eventually([&] { return posts_->refusals_running() == 0; }, 5s));
  posts_->set_token("tok-2");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received("assist_device_answer").size(), 2u);
}

TEST_F(PostsTest, AttendedVerdictThenJoin) {
  // A successful join reply; its data becomes the Joined report's result.
  script("assist_device_join", {{"body", R"({"code":1,"data":{"url":"wss://sfu","token":"t","room":"r"}})"}});
  AttendedPost post = post_of(kId1, "{\"kind\":\"attended\"}");
  posts_->send_attended("tok-1", post, reports_.sink());
  std::optional<PostReport> report = reports_.next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, PostReport(verifier::event::Joined{std::string(kId1),
                                                         *codec::parse(R"({"url":"wss://sfu","token":"t","room":"r"})")}));
  nlohmann::json calls = received();
  // The verdict comes first and the join second, both with the same token and connection id.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["url"], "/cpi/assist_device_answer");
  EXPECT_EQ(calls[0]["body"], R"({"blob":"{\"kind\":\"attended\"}","connection_id":")" + std::string(kId1) +
                                  R"(","device_token":"tok-1","kind":"verdict","sig":"sig-0123"})");
  EXPECT_EQ(calls[1]["url"], "/cpi/assist_device_join");
  EXPECT_EQ(calls[1]["body"], R"({"connection_id":")" + std::string(kId1) + R"(","device_token":"tok-1"})");
}

TEST_F(PostsTest, AttendedVerdictRetriedOverNetworkFailuresUntilItsWindowCloses) {
  // Every answer call fails on the network: retries are made at 100 ms steps while under 600 ms,
  // and undelivered is reported after that.
  script("assist_device_answer", {{"destroy", true}}, 100);
  const auto took = undelivered_after();
  EXPECT_GE(took, 600ms);  // not reported before the retry window closed
  EXPECT_LT(took, 800ms + 300ms);  // nor past the budget

  std::vector<nlohmann::json> calls = received("assist_device_answer");
  ASSERT_GE(calls.size(), 4u);
  // Calls at 0, 100, ... while under 600 ms give about six; the 4 to 7 range allows for slow
  // connections.
  ASSERT_LE(calls.size(), 7u);
  for (double gap : gaps(calls)) EXPECT_GE(gap, 99.0);
  EXPECT_TRUE(received("assist_device_join").empty());
}

TEST_F(PostsTest, AttendedVerdictRefusedByTheServiceIsUndeliveredAtOnce) {
  // For an attended verdict a service refusal, even a retryable text or a rejected token, ends at
  // once: one call and no join.
  for (std::string_view text : {"assist_device_failed", "assist_device_bad_token"}) {
    SCOPED_TRACE(std::string(text));
    script("assist_device_answer", {{"body", said(text)}});
    EXPECT_LT(undelivered_after(), 100ms + 300ms);  // no step waited
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received("assist_device_answer").size(), 2u);
  EXPECT_TRUE(received("assist_device_join").empty());
}

TEST_F(PostsTest, AttendedVerdictBoundByItsBudgetWhileTheCallHangs) {
  // A call that never answers is cut at the 800 ms budget, not retried, and reported undelivered.
  script("assist_device_answer", {{"hang", true}});
  const auto took = undelivered_after();
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 800ms + 400ms);
  EXPECT_EQ(received("assist_device_answer").size(), 1u);
  EXPECT_TRUE(received("assist_device_join").empty());
}

TEST_F(PostsTest, OwnVerdictThenJoinAndTheFailuresOfEither) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, nlohmann::json>> script;
    std::variant<codec::Json, Error> result;
    std::size_t joins;
  };
  const Case cases[] = {
      {"joined", {{"assist_device_join", {{"body", R"({"code":1,"data":{"room":"r"}})"}}}}, *codec::parse(R"({"room":"r"})"), 1},
      {"verdict unreachable", {{"assist_device_answer", {{"destroy", true}}}}, fail("network"), 0},
      {"verdict refused", {{"assist_device_answer", {{"body", said("assist_device_bad_token")}}}},
       fail("assist_device_bad_token"), 0},
      {"join refused", {{"assist_device_join", {{"body", said("assist_device_no_room")}}}}, fail("assist_device_no_room"), 1},
      {"join unreachable", {{"assist_device_join", {{"destroy", true}}}}, fail("network"), 1},
  };
  // The counts add up across cases, as the service keeps every call made in this test.
  std::size_t answers = 0, joins = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, reply] : c.script) script(name, reply);
    // The report always names kId2; it carries the join data on success and otherwise the error,
    // which is "network" or the service's text.
    posts_->send_own_verdict("tok-1", std::string(kId2), "{\"own\":true}", "sig-own", reports_.sink());
    std::optional<PostReport> report = reports_.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, PostReport(verifier::event::Joined{std::string(kId2), c.result}));
    answers += 1;
    joins += c.joins;
    // A failed verdict is not retried and no join is tried; a failed join follows one successful
    // verdict.
    EXPECT_EQ(received("assist_device_answer").size(), answers);  // never retried
    EXPECT_EQ(received("assist_device_join").size(), joins);
  }
  EXPECT_EQ(received("assist_device_answer")[0]["body"],
            R"({"blob":"{\"own\":true}","connection_id":")" + std::string(kId2) +
                R"(","device_token":"tok-1","kind":"verdict","sig":"sig-own"})");
}

TEST_F(PostsTest, HelloAndSessionEndArePostedOnceWhateverTheOutcome) {
  // Both posts hit network failures, and neither is retried.
  script("assist_device_answer", {{"destroy", true}}, 2);
  posts_->send_hello("tok-1", verifier_core::Hello{std::string(kId1), "{\"nonce\":\"n\"}", "sig-hello"});
  ASSERT_TRUE(eventually([&] { return received("assist_device_answer").size() == 1; }));
  posts_->send_ended("tok-2", std::string(kId2), session::EndReason::NobodyHere);
  ASSERT_TRUE(eventually([&] { return received("assist_device_answer").size() == 2; }));
  std::this_thread::sleep_for(300ms);  // no retry follows either

  std::vector<nlohmann::json> calls = received("assist_device_answer");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["body"], R"({"blob":"{\"nonce\":\"n\"}","connection_id":")" + std::string(kId1) +
                                  R"(","device_token":"tok-1","kind":"hello","sig":"sig-hello"})");
  // The end note carries its reason instead of a blob and a sig, with NobodyHere sent as
  // "nobody_here".
  EXPECT_EQ(calls[1]["body"], R"({"connection_id":")" + std::string(kId2) +
                                  R"(","device_token":"tok-2","kind":"ended","reason":"nobody_here"})");
}

}  // namespace
}  // namespace kivo_assist
