// Quitting: what is said to the service, and what is run to tell the host
// application and stop the launch job.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/tcc.hpp"
#include "state/store.hpp"
#include "verifier/quit.hpp"
#include "verifier/verifier.hpp"

namespace kivo_assist::verifier {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes as UTF-8, each byte that starts no sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // utf8_sequence gives the length of a valid sequence at the front, or 0. A 0 costs one byte
    // and adds one U+FFFD, so "A\xFF" followed by "B" becomes "A", U+FFFD, "B", and decoding
    // resumes at the very next byte.
    std::size_t n = codec::utf8_sequence(bytes.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

codec::Json text(std::string_view t) { return codec::Json::string(std::string(t)); }

codec::Json object(std::vector<codec::Json::Member> members) {
  // Members are sorted by name before the object is built, so a body's member order follows the
  // names and not the order they are listed in here.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return codec::Json::object(std::move(members));
}

}  // namespace

std::vector<Call> quit_calls(const std::vector<verifier_core::AttendedPost>& posts, std::uint64_t now,
                             std::string_view token) {
  std::vector<Call> calls;
  std::vector<codec::Json> held;
  // Accepted posts are skipped. Every other post is sent now if its due time has come, and
  // otherwise held with the time left; for example, due_at 5000 and now 3000 give due_in_ms 2000.
  for (const auto& post : posts) {
    if (post.accepted) continue;
    if (post.due_at <= now) {
      calls.push_back(Call{"assist_device_answer", verdict_body(post.connection_id, post.blob, post.sig, std::string(token))});
    } else {
      held.push_back(object({{"blob", text(post.blob)},
                             {"connection_id", text(post.connection_id)},
                             {"due_in_ms", codec::Json::from_u64(post.due_at - now)},
                             {"sig", text(post.sig)}}));
    }
  }
  // The offline call is always appended last, even when nothing is owed, so the list holds one
  // call per due post plus one. "held" is left out when no post is held.
  std::vector<codec::Json::Member> offline{{"device_token", text(token)}};
  if (!held.empty()) offline.emplace_back("held", codec::Json::array(std::move(held)));
  calls.push_back(Call{"assist_device_offline", object(std::move(offline))});
  return calls;
}

// ---------------------------------------------------------------------------
// Quitting.

namespace {

// The refreshed token, or none after printing why.
asio::awaitable<std::optional<std::string>> refresh(const cpi::Cpi& cpi, std::shared_ptr<const device::DeviceKey> key,
                                                    std::uint64_t limit_ms,
                                                    const std::function<void(std::string)>& err) {
  // The timer bounds the token request. The || race ends with whichever side finishes first and
  // cancels the other, and index 1 of the result means the timer won.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(limit_ms));
  auto which = co_await (cpi.device_token(std::move(key)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) {
    err("[assist] quit: no new token: timed out");
    co_return std::nullopt;
  }
  auto& got = std::get<0>(which);
  if (!got.ok()) {
    err("[assist] quit: no new token: " + got.refused().debug());
    co_return std::nullopt;
  }
  co_return got->device_token;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

asio::awaitable<void> quit_steps_task(cpi::Cpi cpi, QuitInput input, Timing timing, process_runner::Runner& runner,
                                      std::function<void(std::string)> err) {
  // 1. The token.
  bool refreshed = false;
  // A token that is given is used as it is. Without one, the token is refreshed within the limit,
  // and the last known token is tried if that fails. Setting refreshed here keeps a later
  // bad-token refusal from refreshing a second time.
  std::optional<std::string> token = input.token;
  if (!token) {
    refreshed = true;
    token = co_await refresh(cpi, input.key, timing.quit_limit_ms, err);
    if (!token) token = input.last_token;
  }
  // 2, 3. What is owed.
  if (!token) {
    err("[assist] quit: no token, nothing said");
  } else {
    std::vector<Call> calls = quit_calls(input.posts, input.now, *token);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto result = co_await call_within(cpi, calls[i].name, calls[i].body, timing.quit_limit_ms);
      // A missing result, where the call did not finish within the limit, counts as a network
      // failure.
      cpi::Refused failure = cpi::Refused::network();
      if (result) {
        if (result->ok()) continue;
        failure = result->refused();
      }
      // At most one refresh happens. A bad-token refusal rebuilds every call with the fresh token
      // and repeats index i. Because i is unsigned, the decrement at i = 0 wraps, and the loop's
      // ++i brings it back to 0.
      if (failure.kind == cpi::Refused::Kind::Said && failure.text == "assist_device_bad_token" && !refreshed) {
        refreshed = true;
        auto fresh = co_await refresh(cpi, input.key, timing.quit_limit_ms, err);
        // If the refresh fails, its reason has already been printed and the remaining calls are
        // not sent.
        if (!fresh) break;
        token = fresh;
        calls = quit_calls(input.posts, input.now, *token);
        --i;  // the same call again, with the new token
        continue;
      }
      err("[assist] quit: " + calls[i].name + ": Err(" + failure.debug() + ")");
    }
  }
  // 4, 5. The host application and whether it runs.
  std::optional<std::string> host;
  // The host is the app that contains this executable. Without one, no scheme is read and the app
  // counts as not running.
  if (auto exe = runner.own_path(); exe.ok()) host = tcc::containing_app(*exe);
  std::optional<std::string> scheme;
  bool running = false;
  if (host) {
    scheme = tcc::plist_value(*host, "CFBundleURLTypes.0.CFBundleURLSchemes.0", runner);
    // -ww keeps ps from cutting long command lines, so a full app path can still match. The
    // listing is decoded lossily because it may hold bytes that are not UTF-8.
    auto listed = process_runner::system().run_limited("/bin/ps", {"-axww", "-o", "command="}, true,
                                                       timing.quit_limit_ms);
    if (listed.succeeded()) running = quit::app_running(lossy_utf8(listed.outcome.output), *host);
  }
  // 6. The mark of having asked it.
  if (running) {
    // A missing scheme is reported, but the mark is still written with the current wall time.
    if (!scheme) err("[assist] quit: the app has no link scheme to be told by");
    auto root = store::StateDir::default_root();
    if (!root.ok()) {
      err("[assist] " + root.error().text);
    } else if (auto marked = quit::mark_link(root->string(), clock::wall_ms()); !marked.ok()) {
      err("[assist] " + marked.error().text);
    }
  }
  // 7. The commands, the launch job's stop only when its manager has it:
  // a job that is not loaded has nothing to stop and is not reported.
  auto run = [&](const std::vector<std::string>& command, bool capture) {
    // The first word is the program and the rest are its arguments, so each command needs at least
    // one word. A failure is reported and returned, and it never stops the commands that follow.
    std::vector<std::string> args(command.begin() + 1, command.end());
    auto outcome = runner.run_limited(command.front(), args, capture, timing.quit_limit_ms);
    if (!outcome.succeeded()) err("[assist] quit: " + joined(command) + ": " + outcome.describe());
    return outcome;
  };
  auto state = run(quit::job_state(), true);
  // A state query that fails is reported by run and counts as not loaded.
  bool loaded = state.succeeded() && quit::job_loaded(state.outcome.output);
  for (const auto& command : quit::steps(host, scheme, running, loaded)) run(command, false);
}

}  // namespace kivo_assist::verifier
