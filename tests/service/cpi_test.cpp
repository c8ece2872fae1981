// The call client against the local service over real TLS: the two-step
// hello, the reply envelope, the body cap, redirects, the time limit,
// certificates and host names, and abort.
#include "service/cpi.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "service/local_service.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

namespace asio = boost::asio;
using cpi::Refused;
using testing::LocalService;

// The verifier's runtime: two workers.
template <class T>
T run(asio::awaitable<T> task) {
  // A function-local static, so every call to run in the process shares the same two worker
  // threads; the pool is built on first use and lives until the program exits.
  static asio::thread_pool pool(2);
  // co_spawn with use_future hands back a std::future, and get() blocks the test thread until the
  // coroutine finishes, rethrowing anything it threw, so each test reads the task's result
  // synchronously.
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

// Only well-formed JSON literals may be passed here, because the parse result is dereferenced
// directly.
codec::Json json(std::string_view text) { return *codec::parse(text); }

// Serialises with the codec's own writer, so expected strings must match its exact output,
// including key order and number formatting.
std::string text_of(const codec::Json& value) {
  std::string out;
  codec::write_json(out, value);
  return out;
}

class CpiTest : public ::testing::Test {
 protected:
  // One LocalService is shared by every test in the suite: it is built before the first test and
  // deleted after the last.
  static void SetUpTestSuite() { service_ = new LocalService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // The service's request log keeps growing across tests. Remembering its length here lets
  // received() return only this test's calls.
  void SetUp() override { before_ = service_->requests().size(); }

  // The default total limit is 20 s. The time-limit test passes 800 ms so the limit, not the
  // scripted delay, decides the outcome.
  cpi::Cpi client(std::chrono::milliseconds total = std::chrono::milliseconds(20'000)) {
    Result<cpi::Cpi> made = cpi::Cpi::create(cpi::Settings{service_->origin(), total});
    EXPECT_TRUE(made.ok());
    return *made;
  }
  // The calls the service received during this test.
  nlohmann::json received() {
    nlohmann::json all = service_->requests();
    // Slices the log from before_ onward: with 5 requests logged before SetUp and 7 now, only the
    // last 2 are returned.
    return nlohmann::json(std::vector<nlohmann::json>(all.begin() + static_cast<long>(before_), all.end()));
  }
  void script(nlohmann::json reply) {
    // Turns the reply into a "reply" command for the service. Tests queue one per call they
    // expect, such as both steps of the hello.
    reply["op"] = "reply";
    service_->command(reply);
  }

  static LocalService* service_;
  std::size_t before_ = 0;
};
LocalService* CpiTest::service_ = nullptr;

// The table pins the envelope rules. A success needs an object with a positive integer code that
// fits a signed 64-bit value. Codes 0, -2, 1.0, 1e0, "1" and 2^63 are refusals, as are duplicate
// keys and non-objects. A string data becomes the Said text, and any other data gives "refused".
TEST(CpiEnvelope, CodeAndDataDecideTheOutcome) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> data;  // success with this data
    std::optional<Refused> refused;
  };
  // Network is the outcome whenever the body is not a single parseable JSON value: HTML, empty
  // text, invalid UTF-8 or trailing bytes.
  const Refused network = Refused::network();
  const Case cases[] = {
      {R"({"code":1,"data":{"a":[1,2]}})", R"({"a":[1,2]})", {}},
      {R"({"code":1})", "null", {}},
      {R"({"code":9223372036854775807,"data":true})", "true", {}},
      {R"({"data":"x","code":7})", R"("x")", {}},
      {R"({"code":0,"data":"assist_device_bad_token"})", {}, Refused::said("assist_device_bad_token")},
      {R"({"code":-2,"data":{"why":"x"}})", {}, Refused::said("refused")},
      {R"({"code":1.0,"data":"assist_device_failed"})", {}, Refused::said("assist_device_failed")},
      {R"({"code":1e0,"data":{}})", {}, Refused::said("refused")},
      {R"({"code":"1","data":"text"})", {}, Refused::said("text")},
      {R"({"code":9223372036854775808,"data":{}})", {}, Refused::said("refused")},
      {R"({"code":18446744073709551616,"data":"big"})", {}, Refused::said("big")},
      {R"({"data":"no code"})", {}, Refused::said("no code")},
      {R"({"code":1,"code":1,"data":1})", {}, Refused::said("refused")},
      {R"([1,2])", {}, Refused::said("refused")},
      {R"("assist_device_failed")", {}, Refused::said("refused")},
      {"<html>Bad gateway</html>", {}, network},
      {"", {}, network},
      {R"({"code":1,"data":"a)" "\xff" R"("})", {}, network},
      {R"({"code":1,"data":1} x)", {}, network},
  };
  for (const Case& c : cases) {
    // Puts the body in any failure message, so a failing row of the table can be identified.
    SCOPED_TRACE(std::string(c.body));
    // Exercises the envelope reader directly on text, with no connection involved.
    cpi::Outcome<codec::Json> got = cpi::read_envelope(c.body);
    if (c.data) {
      ASSERT_TRUE(got.ok());
      // An envelope with no data key succeeds with data written as "null".
      EXPECT_EQ(text_of(*got), *c.data);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.refused(), *c.refused);
    }
  }
}

// debug() wraps the Said text in quotes and escapes them (a"b gives Said("a\"b")), while as_text()
// yields the bare text or "network".
TEST(CpiEnvelope, DebugAndHandedOnTexts) {
  EXPECT_EQ(Refused::network().debug(), "Network");
  EXPECT_EQ(Refused::said("assist_device_bad_token").debug(), "Said(\"assist_device_bad_token\")");
  EXPECT_EQ(Refused::said("a\"b").debug(), "Said(\"a\\\"b\")");
  EXPECT_EQ(Refused::network().as_text(), "network");
  EXPECT_EQ(Refused::said("assist_device_failed").as_text(), "assist_device_failed");
}

TEST_F(CpiTest, TwoStepHelloSendsSortedSignedBodies) {
  // A fresh key for each test gives a device id that no earlier test has used.
  auto key = std::make_shared<const device::DeviceKey>(device::DeviceKey::generate());
  cpi::Outcome<cpi::HelloToken> hello = run(client().device_token(key));
  ASSERT_TRUE(hello.ok()) << hello.refused().debug();
  // rfind(prefix, 0) == 0 is a starts-with check on the token.
  EXPECT_EQ(hello->device_token.rfind("tok-", 0), 0u);
  EXPECT_EQ(hello->uid, "u-1");
  EXPECT_EQ(text_of(hello->passkeys), R"([{"id":"pk-1"}])");
  EXPECT_GT(hello->expires_ts, 1'700'000'000'000u);

  nlohmann::json calls = received();
  // Exactly two POSTs to the same path: the first carries only device_id, the second adds the
  // service's nonce and a signature.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["method"], "POST");
    EXPECT_EQ(call["url"], "/cpi/assist_device_hello");
    EXPECT_EQ(call["headers"]["content-type"], "application/json");
    EXPECT_EQ(call["headers"]["host"], "localhost:" + std::to_string(service_->port()));
  }
  EXPECT_EQ(calls[0]["body"], R"({"device_id":")" + key->device_id() + R"("})");
  // The nonce and sig are read back from the sent body and the exact string rebuilt. This shows
  // keys are written sorted (device_id, nonce, sig) and compact.
  nlohmann::json second = nlohmann::json::parse(calls[1]["body"].get<std::string>());
  std::string nonce = second["nonce"];
  std::string sig = second["sig"];
  EXPECT_EQ(calls[1]["body"], R"({"device_id":")" + key->device_id() + R"(","nonce":")" + nonce +
                                  R"(","sig":")" + sig + R"("})");

  // The signature is checked by a Python script. It reads one JSON line holding the public key,
  // the context and the signed body built by hello_token_body. It prints "ok" on success.
  nlohmann::json check = {{"public", key->public_b64()},
                          {"context", "hello_token"},
                          {"body", device::hello_token_body(key->device_id(), nonce)},
                          {"sig", sig}};
  std::string verdict;
  ASSERT_EQ(testing::run_with_input(testing::python("device_verify.py"), check.dump() + "\n", verdict), 0);
  EXPECT_EQ(verdict, "ok\n");
}

TEST_F(CpiTest, HelloRepliesOfTheWrongShape) {
  auto key = std::make_shared<const device::DeviceKey>(device::DeviceKey::generate());
  // No nonce: Network, and no second call.
  script({{"name", "assist_device_hello"}, {"body", R"({"code":1,"data":{"nonce":7}})"}});
  // A nonce of 7 is not a string, so the hello fails as Network after a single call.
  cpi::Outcome<cpi::HelloToken> hello = run(client().device_token(key));
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.refused(), Refused::network());
  EXPECT_EQ(received().size(), 1u);

  // A second reply without expiry, uid or passkeys: the token, expiring at 0.
  script({{"name", "assist_device_hello"}, {"body", R"({"code":1,"data":{"nonce":"n"}})"}});
  script({{"name", "assist_device_hello"},
          {"body", R"({"code":1,"data":{"device_token":"t","expires_ts":-5,"uid":3}})"}});
  // expires_ts of -5 and uid of 3 have the wrong type or range, so they fall back to 0 and the
  // empty string. Missing passkeys become null, and the hello still succeeds because a string
  // device_token is present.
  hello = run(client().device_token(key));
  ASSERT_TRUE(hello.ok());
  // HelloToken fields in order: device_token, uid, passkeys, expires_ts.
  EXPECT_EQ(*hello, (cpi::HelloToken{"t", "", codec::Json::null(), 0}));

  // The service refuses the second step: its text.
  script({{"name", "assist_device_hello"}, {"body", R"({"code":1,"data":{"nonce":"n"}})"}});
  script({{"name", "assist_device_hello"}, {"body", R"({"code":0,"data":"assist_device_rate_limited"})"}});
  hello = run(client().device_token(key));
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.refused(), Refused::said("assist_device_rate_limited"));

  // A second reply without a device token.
  script({{"name", "assist_device_hello"}, {"body", R"({"code":1,"data":{"nonce":"n"}})"}});
  script({{"name", "assist_device_hello"}, {"body", R"({"code":1,"data":{"token":"t"}})"}});
  // A reply whose data lacks device_token is Network, not a refusal.
  EXPECT_EQ(run(client().device_token(key)).refused(), Refused::network());
}

TEST_F(CpiTest, StatusIsNotLookedAtAndRedirectsAreNotFollowed) {
  // A 500 status with a success envelope still succeeds, showing only the body decides the
  // outcome.
  script({{"status", 500}, {"body", R"({"code":1,"data":{"ok":true}})"}});
  cpi::Outcome<codec::Json> got = run(client().call("assist_device_join", json(R"({"z":1,"a":"x"})")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text_of(*got), R"({"ok":true})");
  // The object {"z":1,"a":"x"} went out with its keys sorted.
  EXPECT_EQ(received()[0]["body"], R"({"a":"x","z":1})");

  // A 302 with an empty body gives Network because the empty body is no envelope. The count of 2
  // shows /cpi/elsewhere was never requested.
  script({{"status", 302}, {"headers", {{"location", "/cpi/elsewhere"}}}, {"body", ""}});
  got = run(client().call("assist_device_join", json("{}")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.refused(), Refused::network());
  EXPECT_EQ(received().size(), 2u);

  script({{"status", 403}, {"body", R"({"code":0,"data":"assist_device_bad_token"})"}});
  got = run(client().call("assist_device_join", json("{}")));
  EXPECT_EQ(got.refused(), Refused::said("assist_device_bad_token"));
}

// The cap is 262'144 bytes (256 × 1024). One byte more gives Network, both for a body with a known
// length and for one sent in chunks.
TEST_F(CpiTest, BodyCapIsExact) {
  struct Case {
    nlohmann::json reply;
    bool ok;
  };
  const Case cases[] = {
      {{{"size", 262'144}}, true},
      {{{"size", 262'145}}, false},
      {{{"size", 262'144}, {"drip", {{"every_ms", 1}, {"bytes", 50'000}}}}, true},  // chunked
      {{{"size", 262'145}, {"drip", {{"every_ms", 1}, {"bytes", 50'000}}}}, false},
      {{{"size", 4'000'000}, {"drip", {{"every_ms", 1}, {"bytes", 200'000}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    script(c.reply);
    cpi::Outcome<codec::Json> got = run(client().call("assist_device_join", json("{}")));
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_EQ(got.refused(), Refused::network());
    }
  }
}

// The dripped body is about 320 bytes at 10 bytes per 100 ms, over 3 s in all. A limit that
// restarted on every read would never fire, so the run would take over 3 s and fail the 2'000 ms
// bound. A single 800 ms limit ends it near 800 ms.
TEST_F(CpiTest, OneTimeLimitCoversTheWholeExchange) {
  using namespace std::chrono;
  // A body that drips for 3 s, and a server that never answers.
  const nlohmann::json replies[] = {
      {{"body", R"({"code":1,"data":")" + std::string(300, 'x') + R"("})"},
       {"drip", {{"every_ms", 100}, {"bytes", 10}}}},
      {{"hang", true}},
  };
  for (const auto& reply : replies) {
    script(reply);
    auto start = steady_clock::now();
    cpi::Outcome<codec::Json> got = run(client(milliseconds(800)).call("assist_device_join", json("{}")));
    auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(got.refused(), Refused::network());
    EXPECT_GE(took.count(), 750);
    EXPECT_LT(took.count(), 2'000);
  }
}

// call_at sends through the same client to another origin, so name and certificate checks can be
// tried against one service.
TEST_F(CpiTest, CertificatesAndHostNamesAreChecked) {
  cpi::Cpi c = client();
  std::string body = "{}";
  // The same service under its name works; under its address (not in the
  // certificate) it does not; nor does a server with an untrusted authority.
  EXPECT_TRUE(run(c.call_at(service_->origin(), "assist_device_join", json(body))).ok());
  EXPECT_EQ(run(c.call_at("https://127.0.0.1:" + std::to_string(service_->port()), "assist_device_join", json(body)))
                .refused(),
            Refused::network());
  EXPECT_EQ(run(c.call_at("https://localhost:" + std::to_string(service_->stray_port()), "assist_device_join",
                          json(body)))
                .refused(),
            Refused::network());
  // Not a call at all: these never reach a server.
  for (std::string origin : {"http://localhost:" + std::to_string(service_->port()), std::string("not a url"),
                             std::string("https://localhost:99999"), std::string("https://localhost:1")}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(run(c.call_at(origin, "assist_device_join", json(body))).refused(), Refused::network());
  }
  // Only the first call reaches the service's request log. The TLS failures under the bare address
  // and at the stray server log nothing.
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(CpiTest, AConnectionCutMidReplyIsNetwork) {
  // The service cuts the connection partway through its reply.
  script({{"destroy", true}});
  EXPECT_EQ(run(client().call("assist_device_join", json("{}"))).refused(), Refused::network());
}

// The table's valid IDs are strings of exactly nine decimal digits with no leading zero. Anything
// else, including a number or a missing key, succeeds with no ID rather than a refusal.
TEST_F(CpiTest, AssistIdIsTakenOnlyInItsValidForm) {
  struct Case {
    std::string data;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"assist_id":"123456789"})", "123456789"},
      {R"({"assist_id":"100000000"})", "100000000"},
      {R"({"assist_id":"012345678"})", std::nullopt},
      {R"({"assist_id":"12345678"})", std::nullopt},
      {R"({"assist_id":"1234567890"})", std::nullopt},
      {R"({"assist_id":"12345678a"})", std::nullopt},
      {R"({"assist_id":123456789})", std::nullopt},
      {R"({})", std::nullopt},
  };
  cpi::Cpi c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.data);
    script({{"name", "assist_device_assist_id"}, {"body", R"({"code":1,"data":)" + k.data + "}"}});
    cpi::Outcome<std::optional<std::string>> got = run(c.assist_id("tok-9"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, k.id);
  }
  // The Assist ID call sends the device token as its only field.
  EXPECT_EQ(received()[0]["body"], R"({"device_token":"tok-9"})");
  script({{"name", "assist_device_assist_id"}, {"body", R"({"code":0,"data":"assist_device_bad_token"})"}});
  EXPECT_EQ(run(c.assist_id("tok-9")).refused(), Refused::said("assist_device_bad_token"));
}

TEST_F(CpiTest, CallsRunSideBySide) {
  // One Cpi value serves all twelve calls at once on a separate two-thread pool, and every call
  // must succeed.
  cpi::Cpi c = client();
  asio::thread_pool pool(2);
  std::vector<std::future<cpi::Outcome<codec::Json>>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(asio::co_spawn(pool, c.call("assist_device_join", json("{}")), asio::use_future));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().ok());
}

TEST_F(CpiTest, AbortingTheTaskEndsAWaitingCall) {
  using namespace std::chrono;
  script({{"hang", true}});
  asio::thread_pool pool(2);
  asio::cancellation_signal abort;
  std::promise<void> ended;
  auto start = steady_clock::now();
  // The completion handler is bound to the abort signal's slot and fulfils the promise however the
  // coroutine ends.
  asio::co_spawn(pool, client().call("assist_device_join", json("{}")),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr, cpi::Outcome<codec::Json>) {
                   ended.set_value();
                 }));
  std::this_thread::sleep_for(milliseconds(300));  // the call is waiting for the reply
  // The abort is emitted from a pool thread, not from the test thread.
  asio::post(pool, [&] { abort.emit(asio::cancellation_type::terminal); });
  // The 5 s wait keeps a broken abort from hanging the test. The 3 s bound shows the abort ended
  // the call, not the 20 s default limit.
  ASSERT_EQ(ended.get_future().wait_for(seconds(5)), std::future_status::ready);
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 3'000);
}

}  // namespace
}  // namespace kivo_assist
