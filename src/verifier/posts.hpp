// posts: what the Mac tells the service about rings, grants and sessions.
//
// Every answer travels as one "assist_device_answer" call made by a
// background task, so the verifier's loop never waits on the network:
//   - the signed hello of an admitted ring (once, result not looked at);
//   - the verdict of an own grant, then the request to join its room,
//     reported as event::Joined;
//   - the verdict of an admitted attended request within a 30 s budget
//     (network failures retried every 3 s until 27 s), then the join:
//     event::Joined, or event::VerdictUndelivered when the verdict did not
//     get through;
//   - refusal verdicts, paced by RefusalPace for up to 300 s and waiting
//     for a fresh device token when the service rejects the one used; each
//     sits in the book of undelivered posts (Unsaid) while its task runs;
//   - the note that an attended session ended (once, result not looked at).
//
// Posts is the verifier's side of all this: the loop owns one, sets the
// device token on it whenever the doorbell hands out a new one, and calls
// the send_* functions; at quitting, take_owed aborts the refusal tasks and
// hands over every post still owed.
//
//   verifier::Posts posts(pool.get_executor(), cpi);
//   posts.set_token("tok-1");                                  // doorbell Token
//   posts.post_refusal(std::move(post), token, last_token);    // due refusal
//   posts.send_attended(token, post, report);                  // admitted ask
//   std::vector<verifier_core::AttendedPost> owed = posts.take_owed(std::move(core.posts));
//
// Times are monotonic ms (clock::now_ms); PostTimes holds every delay, so
// tests can run the schedules in milliseconds.
//
// Thread rules: Posts belongs to the loop's thread (one caller at a time).
// The tasks run on the runtime's executor, each on a strand of its own;
// they own copies of what they send (no session keys) and share with the
// loop only the token watch and the book, both locked. Reports reach the
// loop through the ReportSink, called on a task's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/codec.hpp"
#include "base/result.hpp"
#include "base/session.hpp"
#include "service/cpi.hpp"
#include "verifier/task.hpp"
#include "verifier/verifier_core.hpp"

namespace kivo_assist::verifier {

namespace event {
// The verdict of an accepted grant was delivered and the join answered
// (`result`: the join reply's data), or one of the two calls failed
// (`result`: "network" or the service's text).
struct Joined {
  std::string connection_id;
  std::variant<codec::Json, Error> result;
  bool operator==(const Joined&) const = default;
};
// The verdict of an admitted attended request did not reach the service
// within its budget.
struct VerdictUndelivered {
  std::string connection_id;
  bool operator==(const VerdictUndelivered&) const = default;
};
}  // namespace event

// What a verdict-and-join task reports.
using PostReport = std::variant<event::Joined, event::VerdictUndelivered>;
// Hands a report to the loop (its main event queue); called on a task's
// strand, so it must only queue.
using ReportSink = std::function<void(PostReport)>;

// ---------------------------------------------------------------------------
// The retry policy of a refusal post: every `step_ms` while the service is
// unreachable or busy, a wait for a new token when it rejects the one
// used, and nothing past `deadline_ms`, both from the start of the task.

struct RefusalPace {
  enum class Next : std::uint8_t { Stop, Retry, AwaitToken };

  std::uint64_t step_ms = 3'000;
  std::uint64_t deadline_ms = 300'000;

  // The outcome of one post and the time since the task started → what
  // comes next. Retry when elapsed + step < deadline for a network failure
  // or "assist_device_failed", "assist_device_contended",
  // "assist_device_rate_limited"; AwaitToken for "assist_device_bad_token"
  // while elapsed < deadline; Stop otherwise (success included).
  Next next(const cpi::Outcome<codec::Json>& result, std::uint64_t elapsed_ms) const;
};

// The budget of an admitted attended verdict: each attempt bounded by what
// remains of `budget_ms`; network failures retried after `step_ms` while
// fewer than `retry_before_ms` have passed.
struct AttendedPace {
  std::uint64_t step_ms = 3'000;
  std::uint64_t retry_before_ms = 27'000;
  std::uint64_t budget_ms = 30'000;
};

struct PostTimes {
  RefusalPace refusal;
  AttendedPace attended;
};

// ---------------------------------------------------------------------------
// The book of undelivered refusal posts: a post is in it from the moment
// post_refusal accepts it until its task ends, delivered or not; quitting
// takes what is left. Identifiers count up from 1.
//
// Thread rules: every member may be called from any thread; each takes the
// one lock briefly.

class Unsaid {
 public:
  // Records a post; its identifier.
  std::uint64_t add(verifier_core::AttendedPost post);
  // Removes a post; an identifier no longer there is ignored.
  void done(std::uint64_t id);
  // Every post still in the book, oldest first; the book is left empty.
  std::vector<verifier_core::AttendedPost> take_all();
  // The connection ids in the book, oldest first.
  std::vector<std::string> connection_ids() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, verifier_core::AttendedPost> posts_;
};

// ---------------------------------------------------------------------------
// The token watch: the current device token as the posting tasks see it.
// The loop holds the one TokenTx and sets it on every new token; a task
// reads it through a TokenRx and may wait for a token other than the one
// the service rejected. The watch keeps its last value; dropping the
// TokenTx ends every wait.

class TokenRx;

class TokenTx {
 public:
  TokenTx();
  ~TokenTx();
  TokenTx(const TokenTx&) = delete;
  TokenTx& operator=(const TokenTx&) = delete;

  // Puts the token in the watch and wakes every waiting task.
  void set(std::string token);
  std::optional<std::string> current() const;
  TokenRx subscribe() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class TokenRx {
 public:
  std::optional<std::string> current() const;
  // Waits until the watch holds a token other than `used` (an absent token
  // does not count) and gives it; none when `limit_ms` have passed or the
  // TokenTx is gone. A coroutine on the caller's executor; an abort ends it.
  boost::asio::awaitable<std::optional<std::string>> changed(std::string used, std::uint64_t limit_ms) const;

 private:
  friend class TokenTx;
  explicit TokenRx(std::shared_ptr<TokenTx::State> state) : state_(std::move(state)) {}
  std::shared_ptr<TokenTx::State> state_;
};

// ---------------------------------------------------------------------------
// The request bodies ("assist_device_answer" and "assist_device_join").

codec::Json verdict_body(const std::string& connection_id, const std::string& blob, const std::string& sig,
                         const std::string& token);
codec::Json hello_body(const verifier_core::Hello& hello, const std::string& token);
codec::Json ended_body(const std::string& connection_id, session::EndReason reason, const std::string& token);
codec::Json join_body(const std::string& connection_id, const std::string& token);

// One call bounded by `limit_ms` on top of the client's own limit: the
// outcome, or none when the limit ran out first (the call is then
// cancelled). A coroutine on the caller's executor.
boost::asio::awaitable<std::optional<cpi::Outcome<codec::Json>>> call_within(cpi::Cpi cpi, std::string name,
                                                                             codec::Json body,
                                                                             std::uint64_t limit_ms);

// ---------------------------------------------------------------------------
// The verifier's posting side.

class Posts {
 public:
  Posts(boost::asio::any_io_executor executor, cpi::Cpi cpi, PostTimes times = {});
  // Aborts the refusal tasks still running; their posts stay in the book.
  ~Posts();
  Posts(const Posts&) = delete;
  Posts& operator=(const Posts&) = delete;

  // The doorbell handed out a new device token: waiting refusal tasks wake.
  void set_token(std::string token) { token_tx_.set(std::move(token)); }

  // A due refusal (a post without an accepted grant). With `token`, else
  // `last_token`, it goes into the book and a refusal task starts; with
  // neither it is dropped, named on standard error, and false comes back.
  bool post_refusal(verifier_core::AttendedPost post, const std::optional<std::string>& token,
                    const std::optional<std::string>& last_token);

  // The verdict of an admitted attended request, then the join: reports
  // event::Joined or event::VerdictUndelivered. Only the post's connection
  // id, blob and signature go along.
  void send_attended(std::string token, const verifier_core::AttendedPost& post, ReportSink report);
  // The verdict of an own grant, posted once, then the join: reports
  // event::Joined (with the verdict's failure when it failed; no join then).
  void send_own_verdict(std::string token, std::string connection_id, std::string blob, std::string sig,
                        ReportSink report);
  // The signed hello of an admitted ring, posted once.
  void send_hello(std::string token, verifier_core::Hello hello);
  // An attended session ended: posted once.
  void send_ended(std::string token, std::string connection_id, session::EndReason reason);

  // Quitting: aborts every refusal task and gives every post still owed,
  // the book's first (oldest first), then `core_posts` (every post the
  // decision core still holds, due or not). The book is left empty.
  std::vector<verifier_core::AttendedPost> take_owed(std::vector<verifier_core::AttendedPost> core_posts);

  const Unsaid& unsaid() const { return *unsaid_; }
  // Refusal tasks not yet finished.
  std::size_t refusals_running();

 private:
  boost::asio::any_io_executor executor_;
  cpi::Cpi cpi_;
  PostTimes times_;
  TokenTx token_tx_;
  std::shared_ptr<Unsaid> unsaid_ = std::make_shared<Unsaid>();
  std::vector<Task> refusal_tasks_;
};

}  // namespace kivo_assist::verifier
