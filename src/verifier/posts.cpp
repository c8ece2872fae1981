// posts: the verdict-posting tasks, the book of undelivered posts and the
// token watch.
#include "verifier/posts.hpp"

// g++ 12 takes the coroutine frames of Asio for mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "state/locallog.hpp"

namespace kivo_assist::verifier {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using verifier_core::AttendedPost;

namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Milliseconds since start on clock::now_ms, saturating to 0 when start is later.
std::uint64_t since(std::uint64_t start) {
  std::uint64_t now = clock::now_ms();
  return now > start ? now - start : 0;
}

codec::Json text(const std::string& s) { return codec::Json::string(s); }

// "[assist] {text}" and a newline on standard error, in one write.
void say(std::string_view what) {
  // Built as one string so the whole line goes out in a single fwrite call.
  std::string line = "[assist] ";
  line.append(what).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// True once any cancellation type has been signalled to the running coroutine; refusal_task checks
// it after each awaited call.
asio::awaitable<bool> aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------------------
// RefusalPace

RefusalPace::Next RefusalPace::next(const cpi::Outcome<codec::Json>& result, std::uint64_t elapsed_ms) const {
  // A delivered answer always stops; everything below decides what to do after a refusal.
  if (result.ok()) return Next::Stop;
  const cpi::Refused& refused = result.refused();
  // Retrying needs room for a full step before the deadline; e.g. with deadline_ms 30,000 and
  // step_ms 5,000, elapsed 24,000 retries (5,000 < 6,000) but elapsed 25,000 stops. The first test
  // keeps the subtraction from wrapping.
  const bool in_time = elapsed_ms < deadline_ms && step_ms < deadline_ms - elapsed_ms;
  // Network failures and the three transient service refusals below share the same timing rule.
  if (refused.is_network()) return in_time ? Next::Retry : Next::Stop;
  const std::string& said = refused.text;
  if (said == "assist_device_failed" || said == "assist_device_contended" || said == "assist_device_rate_limited") {
    return in_time ? Next::Retry : Next::Stop;
  }
  // A bad token waits for a new one while any time remains, without needing room for a step.
  if (said == "assist_device_bad_token") return elapsed_ms < deadline_ms ? Next::AwaitToken : Next::Stop;
  // Any other refusal text is final.
  return Next::Stop;
}

// ---------------------------------------------------------------------------
// Unsaid

std::uint64_t Unsaid::add(AttendedPost post) {
  std::lock_guard lock(mutex_);
  // Pre-increment gives each post a fresh id, so a late done for one post cannot erase another.
  const std::uint64_t id = ++last_id_;
  posts_.emplace(id, std::move(post));
  return id;
}

void Unsaid::done(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an id no longer present, such as after take_all, does nothing.
  posts_.erase(id);
}

std::vector<AttendedPost> Unsaid::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<AttendedPost> all;
  all.reserve(posts_.size());
  // Moves the posts out and empties the book; done calls for the taken ids afterwards find
  // nothing.
  for (auto& [id, post] : posts_) all.push_back(std::move(post));
  posts_.clear();
  return all;
}

std::vector<std::string> Unsaid::connection_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, post] : posts_) ids.push_back(post.connection_id);
  return ids;
}

std::size_t Unsaid::size() const {
  std::lock_guard lock(mutex_);
  return posts_.size();
}

// ---------------------------------------------------------------------------
// The token watch

struct TokenTx::State {
  // Shared by the sender and every receiver through shared_ptr, so a TokenRx still sees closed
  // after its TokenTx is destroyed.
  mutable std::mutex mutex;
  std::optional<std::string> value;
  bool closed = false;
  // Held weakly, so a waiter whose channel has been freed is skipped rather than kept alive.
  std::vector<std::weak_ptr<Wake>> waiting;  // woken once, then forgotten

  void wake_all() {  // REQUIRES: mutex held
    for (const std::weak_ptr<Wake>& w : waiting) {
      // try_send does not block while the mutex is held; on a capacity-1 channel that already
      // holds a wake, the extra one is dropped.
      if (std::shared_ptr<Wake> wake = w.lock()) (void)wake->try_send(boost::system::error_code{});
    }
    // Cleared so each waiter must register again before its next wait, which changed does on every
    // loop pass.
    waiting.clear();
  }
};

TokenTx::TokenTx() : state_(std::make_shared<State>()) {}

// Marks closed and wakes everyone, so pending changed calls return nullopt instead of waiting out
// their limit.
TokenTx::~TokenTx() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->wake_all();
}

void TokenTx::set(std::string token) {
  std::lock_guard lock(state_->mutex);
  // Every set wakes all waiters even if the token is unchanged; changed rechecks against its used
  // token.
  state_->value = std::move(token);
  state_->wake_all();
}

std::optional<std::string> TokenTx::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

TokenRx TokenTx::subscribe() const { return TokenRx(state_); }

std::optional<std::string> TokenRx::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

// Returns the token once it differs from used, or nullopt when the sender is closed or limit_ms
// passes; an already different value returns at once.
asio::awaitable<std::optional<std::string>> TokenRx::changed(std::string used, std::uint64_t limit_ms) const {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t start = clock::now_ms();
  // One channel serves the whole call; a wake sent between the check and the wait stays buffered
  // in it, so it is not missed.
  auto wake = std::make_shared<Wake>(executor, 1);
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value && *state_->value != used) co_return state_->value;
      if (state_->closed) co_return std::nullopt;
      // Registered under the same lock as the check, so any set after this point finds and wakes
      // this channel.
      state_->waiting.push_back(wake);
    }
    const std::uint64_t waited = since(start);
    // The limit counts from the start of the call, not from each wake.
    if (waited >= limit_ms) co_return std::nullopt;
    asio::steady_timer timer(executor, std::chrono::milliseconds(limit_ms - waited));
    std::variant<std::monostate, std::monostate> woke =
        co_await (wake->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer, meaning the limit passed; a wake loops back to recheck, since a
    // same-token set or a close also wakes.
    if (woke.index() == 1) co_return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Bodies

codec::Json verdict_body(const std::string& connection_id, const std::string& blob, const std::string& sig,
                         const std::string& token) {
  return codec::Json::object({{"blob", text(blob)},
                              {"connection_id", text(connection_id)},
                              {"device_token", text(token)},
                              {"kind", text("verdict")},
                              {"sig", text(sig)}});
}

codec::Json hello_body(const verifier_core::Hello& hello, const std::string& token) {
  return codec::Json::object({{"blob", text(hello.blob)},
                              {"connection_id", text(hello.connection_id)},
                              {"device_token", text(token)},
                              {"kind", text("hello")},
                              {"sig", text(hello.sig)}});
}

codec::Json ended_body(const std::string& connection_id, session::EndReason reason, const std::string& token) {
  return codec::Json::object({{"connection_id", text(connection_id)},
                              {"device_token", text(token)},
                              {"kind", text("ended")},
                              {"reason", text(std::string(session::word(reason)))}});
}

codec::Json join_body(const std::string& connection_id, const std::string& token) {
  return codec::Json::object({{"connection_id", text(connection_id)}, {"device_token", text(token)}});
}

asio::awaitable<std::optional<cpi::Outcome<codec::Json>>> call_within(cpi::Cpi cpi, std::string name,
                                                                      codec::Json body, std::uint64_t limit_ms) {
  // A zero limit gives nullopt without calling, the same result as a timeout.
  if (limit_ms == 0) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(limit_ms));
  // Whichever of the call and the timer finishes first wins, and the awaitable || operator cancels
  // the other.
  std::variant<cpi::Outcome<codec::Json>, std::monostate> first =
      co_await (cpi.call(std::move(name), std::move(body)) || timer.async_wait(asio::use_awaitable));
  // The timer won, so the call was cancelled and there is no outcome.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// ---------------------------------------------------------------------------
// The tasks

namespace {

// A refusal: posted until the service has it, refuses it for good, or the
// pace gives up; then out of the book. An aborted task leaves its post in
// the book for quitting.
asio::awaitable<void> refusal_task(std::string token, std::string connection_id, std::string blob, std::string sig,
                                   cpi::Cpi cpi, TokenRx watch, std::shared_ptr<Unsaid> book, std::uint64_t id,
                                   RefusalPace pace) {
  // The pace's deadline counts from the task's start across every attempt.
  const std::uint64_t start = clock::now_ms();
  std::string given_up;
  for (;;) {
    // Each attempt uses the newest token from the watch, falling back to the token given at spawn.
    std::string used = watch.current().value_or(token);
    cpi::Outcome<codec::Json> result =
        co_await cpi.call("assist_device_answer", verdict_body(connection_id, blob, sig, used));
    // An aborted task returns without calling done, so its post stays in the book for take_owed.
    if (co_await aborted()) co_return;
    const std::uint64_t elapsed = since(start);
    RefusalPace::Next next = pace.next(result, elapsed);
    if (next == RefusalPace::Next::Stop) {
      // Only a final refusal is logged; a delivered verdict leaves given_up empty.
      if (!result.ok()) given_up = result.refused().debug();
      break;
    }
    if (next == RefusalPace::Next::Retry) {
      co_await sleep_ms(pace.step_ms);
      continue;
    }
    // Waits only for the time left before the deadline; AwaitToken is given only before it, so
    // this is positive.
    std::optional<std::string> fresh = co_await watch.changed(used, pace.deadline_ms - std::min(elapsed, pace.deadline_ms));
    // No different token arrived in time, or the watch was closed.
    if (!fresh) {
      given_up = "no new device token";
      break;
    }
  }
  // Reached on delivery, final refusal or giving up, but not on abort.
  book->done(id);
  if (!given_up.empty()) say("verdict for " + locallog::clean_id(connection_id) + " not delivered: " + given_up);
}

// Joins the room after a delivered verdict.
asio::awaitable<event::Joined> join(cpi::Cpi cpi, std::string connection_id, std::string token) {
  cpi::Outcome<codec::Json> joined = co_await cpi.call("assist_device_join", join_body(connection_id, token));
  // A join refusal travels inside Joined as its failure text rather than as a separate event.
  if (!joined.ok()) co_return event::Joined{std::move(connection_id), fail(joined.refused().as_text())};
  co_return event::Joined{std::move(connection_id), std::move(*joined)};
}

asio::awaitable<PostReport> attended_task(std::string token, std::string connection_id, std::string blob,
                                          std::string sig, cpi::Cpi cpi, AttendedPace pace) {
  const std::uint64_t start = clock::now_ms();
  for (;;) {
    const std::uint64_t elapsed = since(start);
    // The remaining budget bounds each attempt; once it reaches 0, call_within returns nullopt
    // without calling.
    const std::uint64_t left = elapsed < pace.budget_ms ? pace.budget_ms - elapsed : 0;
    std::optional<cpi::Outcome<codec::Json>> result =
        co_await call_within(cpi, "assist_device_answer", verdict_body(connection_id, blob, sig, token), left);
    if (result && result->ok()) break;
    // Only network failures retry, and only before retry_before_ms; a timeout or any service
    // refusal ends as undelivered.
    if (result && result->refused().is_network() && since(start) < pace.retry_before_ms) {
      co_await sleep_ms(pace.step_ms);
      continue;
    }
    co_return event::VerdictUndelivered{std::move(connection_id)};
  }
  // Joins only after the verdict was delivered, with the same token.
  co_return co_await join(std::move(cpi), std::move(connection_id), std::move(token));
}

asio::awaitable<PostReport> own_verdict_task(std::string token, std::string connection_id, std::string blob,
                                             std::string sig, cpi::Cpi cpi) {
  // Own verdicts get one attempt with no pacing or retry.
  cpi::Outcome<codec::Json> said =
      co_await cpi.call("assist_device_answer", verdict_body(connection_id, blob, sig, token));
  // An undelivered own verdict is reported as a failed Joined, not as VerdictUndelivered.
  if (!said.ok()) co_return event::Joined{std::move(connection_id), fail(said.refused().as_text())};
  co_return co_await join(std::move(cpi), std::move(connection_id), std::move(token));
}

// The outcome is discarded; hello and ended posts are sent once with no retry.
asio::awaitable<void> once(cpi::Cpi cpi, codec::Json body) {
  (void)co_await cpi.call("assist_device_answer", std::move(body));
}

}  // namespace

// ---------------------------------------------------------------------------
// Posts

Posts::Posts(asio::any_io_executor executor, cpi::Cpi cpi, PostTimes times)
    : executor_(std::move(executor)), cpi_(std::move(cpi)), times_(times) {}

Posts::~Posts() {
  // Aborts refusals still running; their posts remain in the shared book.
  for (const Task& task : refusal_tasks_) task.abort();
}

bool Posts::post_refusal(AttendedPost post, const std::optional<std::string>& token,
                         const std::optional<std::string>& last_token) {
  // The current token is preferred; last_token is used only when there is none.
  const std::optional<std::string>& chosen = token ? token : last_token;
  if (!chosen) {
    say("verdict for " + locallog::clean_id(post.connection_id) + " not sent: no device token");
    return false;
  }
  // Copied before post is moved into the book, because the task takes them by value.
  std::string connection_id = post.connection_id, blob = post.blob, sig = post.sig;
  const std::uint64_t id = unsaid_->add(std::move(post));
  // Finished tasks are pruned on each new post so the list does not keep growing.
  std::erase_if(refusal_tasks_, [](const Task& t) { return t.finished(); });
  // Each refusal task shares the book and subscribes to the token watch, so a later set can end
  // its wait for a new token.
  refusal_tasks_.push_back(spawn(executor_, refusal_task(*chosen, std::move(connection_id), std::move(blob),
                                                         std::move(sig), cpi_, token_tx_.subscribe(), unsaid_, id,
                                                         times_.refusal)));
  return true;
}

void Posts::send_attended(std::string token, const AttendedPost& post, ReportSink report) {
  // Attended sends are kept neither in refusal_tasks_ nor in the book; their result goes only to
  // report.
  spawn(executor_, attended_task(std::move(token), post.connection_id, post.blob, post.sig, cpi_, times_.attended),
        [report = std::move(report)](PostReport r) { report(std::move(r)); });
}

void Posts::send_own_verdict(std::string token, std::string connection_id, std::string blob, std::string sig,
                             ReportSink report) {
  spawn(executor_, own_verdict_task(std::move(token), std::move(connection_id), std::move(blob), std::move(sig), cpi_),
        [report = std::move(report)](PostReport r) { report(std::move(r)); });
}

void Posts::send_hello(std::string token, verifier_core::Hello hello) {
  spawn(executor_, once(cpi_, hello_body(hello, token)));
}

void Posts::send_ended(std::string token, std::string connection_id, session::EndReason reason) {
  spawn(executor_, once(cpi_, ended_body(connection_id, reason, token)));
}

std::vector<AttendedPost> Posts::take_owed(std::vector<AttendedPost> core_posts) {
  // Aborts the refusal tasks before emptying the book; the book's posts, followed by core_posts,
  // are what is returned as still owed.
  for (const Task& task : refusal_tasks_) task.abort();
  refusal_tasks_.clear();
  std::vector<AttendedPost> owed = unsaid_->take_all();
  for (AttendedPost& post : core_posts) owed.push_back(std::move(post));
  return owed;
}

std::size_t Posts::refusals_running() {
  // Prunes finished tasks first, so the count covers only unfinished ones.
  std::erase_if(refusal_tasks_, [](const Task& t) { return t.finished(); });
  return refusal_tasks_.size();
}

}  // namespace kivo_assist::verifier
