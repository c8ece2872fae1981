// The verifier's main loop and the effects it carries out.
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>

#include "base/clock.hpp"
#include "base/constants.hpp"
#include "state/store.hpp"
#include "verifier/verifier.hpp"
#include "x11/input_events.hpp"

namespace kivo_assist::verifier {

namespace asio = boost::asio;

namespace {

// Same form as core_util::print_failure, flushed so the line appears at once.
void say(const std::string& text) {
  std::fprintf(stderr, "[assist] %s\n", text.c_str());
  std::fflush(stderr);
}

// Sleeps `ms` on the executor the coroutine runs on, then calls `then`.
asio::awaitable<void> after_ms(std::uint64_t ms, std::function<void()> then) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  then();
}

// 0 is Missing, 1 is Granted, and any other value is Unknown.
machine::Permit permit_of(std::uint8_t v) {
  return v == 0 ? machine::Permit::Missing : v == 1 ? machine::Permit::Granted : machine::Permit::Unknown;
}

// The stop sequence of a crew taken out of the verifier: "end" went out at
// once; the held region goes now, "leave" after 300 ms, the kill 1.2 s later.
// An agent that ended by itself let go of the keys and buttons it held; one
// that had to be killed, or that died some other way, could not, and what
// it left held down on the display is let go of here.
asio::awaitable<void> wind_down(std::shared_ptr<Crew> crew) {
  // Dropping `for_media` releases the held region first.
  crew->for_media.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(kLeaveAfterMs));
  // as_tuple keeps a timer error from throwing, so the stop sequence always runs through.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (crew->media) crew->media->link.send(ipc::Leave{});
  timer.expires_after(std::chrono::milliseconds(kKillAfterMs));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  crew->agent_link.shutdown();
  // The exit status is read before the kill. Only an agent that had already exited with status 0
  // counts as having let go; one still running here is killed and counts as not.
  std::optional<int> ended = crew->agent.try_wait();
  bool let_go = ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0;
  crew->agent.kill();
  if (crew->media) {
    crew->media->link.shutdown();
    crew->media->child.kill();
  }
  crew.reset();
  // Leftover synthetic input is released only after the crew's processes are killed and the crew
  // is destroyed.
  if (!let_go) (void)input_events::let_go_of_synthetic_input();
}

}  // namespace

// The pool's two worker threads run posts, timers and pairing tasks. Events come back through the
// inbox's main and UI sinks.
Verifier::Verifier(verifier_core::VerifierCore core, cpi::Cpi cpi, Options options)
    : pool_(std::make_unique<asio::thread_pool>(2)),
      core_(std::move(core)),
      cpi_(std::move(cpi)),
      options_(std::move(options)),
      events_(inbox_.main_sink()),
      ui_events_(inbox_.ui_sink()) {
  posts_ = std::make_unique<Posts>(pool_->get_executor(), cpi_, options_.posts);
  // The inbox tells the bell gate whenever a bell turn is taken.
  inbox_.on_bell_taken([gate = bell_gate_] { gate->taken(); });
}

// The probe thread is joined before the pool is stopped and joined.
Verifier::~Verifier() {
  if (probe_.joinable()) probe_.join();
  pool_->stop();
  pool_->join();
}

Task Verifier::start_task(asio::awaitable<void> work) { return spawn(pool_->get_executor(), std::move(work)); }

// The current token if online, otherwise the last token known before going offline.
std::optional<std::string> Verifier::any_token() const { return token_ ? token_ : last_token_; }

// Never returns: each turn blocks in the inbox until something arrives.
void Verifier::run() {
  if (core_.machine.keep_awake) keep_awake_.set(true);
  start_ui();
  run_effects(core_.machine.on_start());
  for (;;) take_turn();
}

// Every turn handles one event, tick or bell, then sends what the core has due, then pushes a
// snapshot if it changed.
void Verifier::take_turn() {
  auto turn = inbox_.next_turn();
  if (auto* e = std::get_if<Event>(&turn)) on_event(std::move(*e));
  else if (std::holds_alternative<Tick>(turn)) on_tick();
  else on_doorbell_turn(std::get<BellTurn>(turn));
  drain_core();
  push_snapshot();
}

// done is checked before each turn, and false is returned once the limit has passed. A turn blocks
// in next_turn, so the limit can be overrun.
bool Verifier::turns_for_testing(std::uint64_t limit_ms, const std::function<bool()>& done) {
  std::uint64_t until = clock::now_ms() + limit_ms;
  while (!done()) {
    if (clock::now_ms() >= until) return false;
    take_turn();
  }
  return true;
}

void Verifier::on_event(Event event) {
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Ui>) {
          // An event without a command means the UI link was lost. Commands from a UI generation
          // other than the current one are ignored.
          if (!e.command) {
            ui_lost(e.generation);
          } else if (ui_ && ui_->generation == e.generation) {
            run_effects(core_.on_ui(*e.command));
          }
        } else if constexpr (std::is_same_v<E, event::UiRestart>) {
          // Only a restart timer for the most recently started generation, while no UI is up,
          // starts a new UI; stale timers do nothing.
          if (!ui_ && e.generation == ui_generation_) start_ui();
        } else if constexpr (std::is_same_v<E, event::Agent>) {
          on_agent(std::move(e));
        } else if constexpr (std::is_same_v<E, event::Media>) {
          on_media(std::move(e));
        } else if constexpr (std::is_same_v<E, event::PairOpened>) {
          on_pair_opened(std::move(e));
        } else if constexpr (std::is_same_v<E, event::PairPolled>) {
          on_pair_polled(std::move(e));
        } else if constexpr (std::is_same_v<E, event::Joined>) {
          start_media(std::move(e));
        } else if constexpr (std::is_same_v<E, event::Permissions>) {
          on_permissions(e);
        } else {
          on_undelivered(e);
        }
      },
      std::move(event));
}

void Verifier::on_tick() {
  std::uint64_t now = clock::now_ms();
  run_effects(core_.tick(now));
  // An idle crew is stopped only when its deadline has passed, no session is bound to it, no
  // acceptance is pending and no ring is still within its key lifetime.
  if (crew_ && now >= crew_->idle_until && !crew_->session_id && !pending_ && !core_.has_live_ring(now))
    stop_crew(session::EndReason::Expired);
  if (now >= next_check_at_) maybe_check();
}

void Verifier::drain_core() {
  std::uint64_t now = clock::now_ms();
  // A refusal is posted straight away. An acceptance needs a token and a crew; without either, the
  // core is told the verdict was not delivered.
  for (auto& post : core_.take_posts(now)) {
    if (!post.accepted) {
      post_refusal(std::move(post));
      continue;
    }
    auto token = any_token();
    if (!token) {
      core_.verdict_not_delivered(post.connection_id, now);
      continue;
    }
    // The acceptance becomes pending before the crew starts, and is dropped again if the crew
    // fails to start.
    pending_ = std::move(post.accepted);
    post.accepted.reset();
    if (auto started = ensure_crew(); !started.ok()) {
      say(started.error().text);
      pending_.reset();
      core_.verdict_not_delivered(post.connection_id, now);
      continue;
    }
    crew_->session_id = post.connection_id;
    posts_->send_attended(std::move(*token), post, reports());
  }
}

void Verifier::push_snapshot() {
  ipc::Snapshot snapshot = core_.snapshot();
  // Unchanged snapshots are skipped. last_sent_ is set only when something was actually sent, so
  // with no UI the next one still goes out.
  if (last_sent_ && *last_sent_ == snapshot) return;
  if (!ui_) return;
  ui_->link.send(snapshot);
  last_sent_ = std::move(snapshot);
}

void Verifier::start_ui() {
  // The generation is raised before starting, so events from an older UI are ignored. A failed
  // start goes through ui_lost, which schedules a retry.
  std::uint64_t g = ++ui_generation_;
  auto started = start_ui_role(g, ui_events_);
  if (!started.ok()) {
    say(started.error().text);
    ui_lost(g);
    return;
  }
  ui_.reset();
  ui_ = std::move(*started);
  core_.machine.ui_up = true;
  // Clearing last_sent_ makes the new UI get the next snapshot even if it is unchanged.
  last_sent_.reset();
}

void Verifier::ui_lost(std::uint64_t generation) {
  if (ui_ && ui_->generation == generation) ui_.reset();
  run_effects(core_.ui_gone());
  auto sink = ui_events_;
  // After ui_restart_ms, a UiRestart carrying this generation comes back through the UI sink.
  start_task(after_ms(options_.timing.ui_restart_ms, [sink, generation] { sink(event::UiRestart{generation}); }));
}

void Verifier::run_effects(const machine::Effects& effects) {
  for (const auto& effect : effects) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, machine::EndSession>) {
            end_session(e.reason);
          } else if constexpr (std::is_same_v<E, machine::OpenDoorbell>) {
            open_doorbell();
          } else if constexpr (std::is_same_v<E, machine::CloseDoorbell>) {
            close_doorbell();
          } else if constexpr (std::is_same_v<E, machine::StartPair>) {
            start_pair();
          } else if constexpr (std::is_same_v<E, machine::CancelPair>) {
            if (pair_task_) pair_task_->abort();
            pair_task_.reset();
            // Raising pairing_ makes any report already queued by the aborted task fail the
            // pairing check, so it is ignored.
            ++pairing_;
          } else if constexpr (std::is_same_v<E, machine::KeepAwake>) {
            keep_awake_.set(e.on);
          } else if constexpr (std::is_same_v<E, machine::AskPermissions>) {
            // Asking for permissions first puts the probe back on the fast schedule and probes at
            // once.
            reset_probe_schedule();
            if (auto started = ensure_crew(); started.ok()) crew_->agent_link.send(ipc::AskPermissions{});
            else say(started.error().text);
          } else if constexpr (std::is_same_v<E, machine::CheckPermissions>) {
            reset_probe_schedule();
          } else if constexpr (std::is_same_v<E, machine::DropRings>) {
            // Only a crew with no session bound is stopped; a running session is left alone.
            if (crew_ && !crew_->session_id) stop_crew(session::EndReason::Off);
          } else if constexpr (std::is_same_v<E, machine::Quit>) {
            quit();
          }
        },
        effect);
  }
}

// ---------------------------------------------------------------------------
// The crew.

Result<void> Verifier::ensure_crew() {
  // A running crew's idle deadline is only ever extended, never shortened.
  std::uint64_t deadline = clock::now_ms() + kCrewIdleMs;
  if (crew_) {
    crew_->idle_until = std::max(crew_->idle_until, deadline);
    return ok();
  }
  // Each new crew gets a new generation, so messages from an older crew are dropped in on_agent
  // and on_media.
  std::uint64_t g = ++crew_generation_;
  KA_TRY_ASSIGN(Crew crew, start_crew(g, deadline, events_));
  crew_ = std::move(crew);
  return ok();
}

void Verifier::stop_crew(session::EndReason reason) {
  if (!crew_) return;
  // The crew is moved out so that crew_ is free at once and a new crew can start while the old one
  // winds down.
  auto crew = std::make_shared<Crew>(std::move(*crew_));
  crew_.reset();
  crew->session_id.reset();
  // "end" goes out at once; the rest of the stop sequence runs on the pool.
  crew->agent_link.send(ipc::End{reason});
  start_task(wind_down(std::move(crew)));
}

void Verifier::end_session(session::EndReason reason) {
  // Whether the session was attended is read before session_over, which clears the presence record
  // it depends on.
  pending_.reset();
  if (core_.machine.live) {
    std::string id = core_.machine.live->connection_id;
    bool attended = core_.machine.presence && core_.machine.presence->connection_id == id;
    core_.session_over(id, reason);
    if (attended) session_over_said(id, reason);
  }
  if (crew_ && crew_->session_id) stop_crew(reason);
  // A zero next check makes the next tick probe permissions.
  next_check_at_ = 0;
}

void Verifier::session_over_said(const std::string& connection_id, session::EndReason reason) {
  // Without any token, current or last, the end of the session is not reported.
  auto token = any_token();
  if (!token) return;
  posts_->send_ended(*token, connection_id, reason);
}

void Verifier::start_media(event::Joined joined) {
  // A join for anything other than the pending acceptance is ignored.
  if (!pending_ || pending_->connection_id != joined.connection_id) return;
  verifier_core::Accepted accepted = std::move(*pending_);
  pending_.reset();
  std::optional<std::string> problem;
  const codec::Json* url = nullptr;
  const codec::Json* token = nullptr;
  const codec::Json* room = nullptr;
  if (auto* error = std::get_if<Error>(&joined.result)) {
    problem = error->text;
  } else {
    const codec::Json& data = std::get<codec::Json>(joined.result);
    // Reads a member only when it is a string given once.
    auto field = [&](std::string_view name) -> const codec::Json* {
      const codec::Json* f = data.is_object() ? data.find_once(name) : nullptr;
      return f && f->is_string() ? f : nullptr;
    };
    url = field("url");
    token = field("token");
    room = field("room");
    // The first failed check, in this order, is the problem that gets reported.
    if (!url) problem = "no url";
    else if (!token) problem = "no token";
    else if (!room) problem = "no room";
    else if (!constants::sfu_allowed(url->text())) problem = "host not on this build's list";
    else if (room->text() != accepted.room) problem = "a room other than the one granted";
    else if (!crew_) problem = "no crew";
  }
  if (!problem) {
    // The media role starts only after every field and the crew have checked out.
    auto started = start_media_role(*crew_, accepted.to_media(url->text(), token->text()), events_);
    if (!started.ok()) problem = started.error().text;
  }
  if (!problem) {
    ipc::Start start;
    start.input_key = accepted.keys.input;
    start.state_key = accepted.keys.state;
    start.view_only = accepted.view_only;
    start.since_issue_ms = accepted.since_issue_ms;
    start.attended = accepted.attended;
    // The agent gets the derived keys and flags only once the media role has started.
    crew_->agent_link.send(start);
    return;
  }
  say(*problem);
  // Any problem ends the session as JoinFailed; the pending acceptance has already been dropped.
  end_session(session::EndReason::JoinFailed);
}

void Verifier::on_agent(event::Agent agent) {
  // Messages from a stale crew are ignored. No message means the agent link closed: a bound
  // session ends as AgentGone, and an idle crew is simply dropped.
  if (!crew_ || crew_->generation != agent.generation) return;
  if (!agent.message) {
    if (crew_->session_id) end_session(session::EndReason::AgentGone);
    else crew_.reset();
    return;
  }
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ipc::Permissions>) {
          // Permission reports are taken only while a session is bound.
          if (!crew_->session_id) return;
          core_.screen = core_.machine.screen = m.screen ? machine::Permit::Granted : machine::Permit::Missing;
          core_.input = core_.machine.input = m.input ? machine::Permit::Granted : machine::Permit::Missing;
          core_.perm_read_at = clock::now_ms();
        } else if constexpr (std::is_same_v<M, ipc::Picture>) {
          if (core_.machine.live) core_.machine.live->picture = m.running;
        } else {
          // Every other agent message carries an end reason and ends the session.
          end_session(m.reason);
        }
      },
      *agent.message);
}

void Verifier::on_media(event::Media media) {
  if (!crew_ || crew_->generation != media.generation) return;
  if (!media.message) {
    end_session(session::EndReason::MediaLeft);
    return;
  }
  // Any other media message is ignored.
  if (std::holds_alternative<ipc::JoinFailed>(*media.message)) end_session(session::EndReason::JoinFailed);
  else if (std::holds_alternative<ipc::Left>(*media.message)) end_session(session::EndReason::MediaLeft);
}

void Verifier::on_undelivered(const event::VerdictUndelivered& undelivered) {
  // Only the pending acceptance's verdict matters. Its crew is stopped only if it is bound to that
  // same connection.
  if (!pending_ || pending_->connection_id != undelivered.connection_id) return;
  pending_.reset();
  core_.verdict_not_delivered(undelivered.connection_id, clock::now_ms());
  if (crew_ && crew_->session_id == undelivered.connection_id) stop_crew(session::EndReason::JoinFailed);
}

// ---------------------------------------------------------------------------
// Rings, grants and posts.

void Verifier::on_token(std::string token) {
  // The token is also kept as last_token_, which outlives going offline.
  posts_->set_token(token);
  last_token_ = token;
  token_ = std::move(token);
  core_.online = true;
}

// last_token_ stays set, so refusals and end reports can still use it.
void Verifier::on_offline() {
  token_.reset();
  core_.online = false;
}

void Verifier::on_ring(std::string_view connection_id, std::string_view room, bool attended, bool via_code) {
  // Only a Hello answer leads anywhere; every refusal is silent here.
  auto answer = core_.on_ring_of(connection_id, room, attended, via_code, clock::now_ms());
  auto* hello = std::get_if<verifier_core::Hello>(&answer);
  if (!hello) return;
  if (auto started = ensure_crew(); !started.ok()) say(started.error().text);
  if (crew_) crew_->agent_link.send(ipc::Wake{});
  // Offline, no hello is sent, but the ring stays held in the core.
  if (token_) posts_->send_hello(*token_, std::move(*hello));
}

void Verifier::on_grant(std::string_view connection_id, std::string_view grant, const codec::Json& assertion) {
  auto outcome = core_.on_grant(connection_id, grant, assertion, clock::now_ms());
  if (!outcome) return;
  if (!outcome->accepted) {
    // A refused own verdict is posted only while online, and it is due at once.
    if (!token_) return;
    verifier_core::AttendedPost post;
    post.connection_id = outcome->connection_id;
    post.blob = outcome->blob;
    post.sig = outcome->sig;
    post.due_at = clock::now_ms();
    post_refusal(std::move(post));
    return;
  }
  // The session this grant replaces ends first, so that its end is logged
  // whatever becomes of the new grant.
  if (outcome->accepted->replaced) {
    // The core ends the old session as Superseded first, because stop_crew clears the crew's
    // session id.
    if (crew_ && crew_->session_id) core_.session_over(*crew_->session_id, session::EndReason::Superseded);
    stop_crew(session::EndReason::Superseded);
  }
  if (!token_) {
    // Accepted but offline: the session the core made live is ended as JoinFailed.
    end_session(session::EndReason::JoinFailed);
    return;
  }
  pending_ = std::move(outcome->accepted);
  if (auto started = ensure_crew(); !started.ok()) {
    say(started.error().text);
    end_session(session::EndReason::AgentGone);
    return;
  }
  crew_->session_id = outcome->connection_id;
  posts_->send_own_verdict(*token_, outcome->connection_id, outcome->blob, outcome->sig, reports());
}

void Verifier::post_refusal(verifier_core::AttendedPost post) {
  posts_->post_refusal(std::move(post), token_, last_token_);
}

ReportSink Verifier::reports() const {
  return [events = events_](PostReport report) {
    std::visit([&](auto&& r) { events(Event(std::move(r))); }, std::move(report));
  };
}

// ---------------------------------------------------------------------------
// Quitting.

void Verifier::quit() {
  // Only the first quit acts; later ones return at once.
  if (quitting_) return;
  quitting_ = true;
  QuitInput input;
  input.token = token_;
  input.last_token = last_token_;
  // Every post still owed: the book's, then every post the core holds (due
  // ones are said as verdicts, the others handed over as held).
  input.posts = posts_->take_owed(std::move(core_.posts));
  core_.posts.clear();
  input.now = clock::now_ms();
  input.key = core_.device_key;
  close_doorbell();
  if (crew_ && !crew_->session_id) stop_crew(session::EndReason::Off);
  process_runner::Runner* runner = options_.runner ? options_.runner : &process_runner::system();
  // The quit steps run on the pool, and the process ends with _exit(0), skipping destructors.
  start_task([](cpi::Cpi cpi, QuitInput input, Timing timing, process_runner::Runner* runner) -> asio::awaitable<void> {
    co_await quit_steps_task(std::move(cpi), std::move(input), timing, *runner, [](std::string line) {
      std::fprintf(stderr, "%s\n", line.c_str());
    });
    std::fflush(stderr);
    ::_exit(0);
  }(cpi_, std::move(input), options_.timing, runner));
}

// ---------------------------------------------------------------------------
// Pairing and permissions.

void Verifier::start_pair() {
  // Any earlier pairing task is aborted, and its reports fail the new pairing_ check.
  if (pair_task_) pair_task_->abort();
  std::uint64_t pairing = ++pairing_;
  verifier_core::PairOpen request = core_.pair_open_request();
  auto sink = events_;
  pair_task_ = start_task([](cpi::Cpi cpi, verifier_core::PairOpen r, std::uint64_t pairing,
                        EventSink sink) -> asio::awaitable<void> {
    auto text = [](std::string t) { return codec::Json::string(std::move(t)); };
    codec::Json body = codec::Json::object({{"device_pub", text(r.device_pub)},
                                            {"name", text(r.name)},
                                            {"nonce", text(r.nonce)},
                                            {"platform", text(r.platform)},
                                            {"sig", text(r.sig)}});
    auto reply = co_await cpi.call("assist_device_pair_open", std::move(body));
    auto state = co_await asio::this_coro::cancellation_state;
    // A task cancelled while its call was in flight sends no event.
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!reply.ok()) {
      sink(event::PairOpened{pairing, fail(reply.refused().as_text())});
      co_return;
    }
    const codec::Json* id = reply->is_object() ? reply->find_once("pair_id") : nullptr;
    // A reply without a string pair_id fails the pairing.
    if (!id || !id->is_string()) sink(event::PairOpened{pairing, fail("no pair_id")});
    else sink(event::PairOpened{pairing, id->text()});
  }(cpi_, std::move(request), pairing, sink));
}

void Verifier::poll_pair_soon() {
  std::uint64_t ts = clock::wall_ms();
  auto signed_id = core_.pair_poll_sig(ts);
  // Without a signed pair id there is nothing to poll, and the poll chain stops.
  if (!signed_id) return;
  // A poll chain of the same pairing may still wait (a report it sent was
  // already queued when a newer one started): only one chain may go on.
  if (pair_task_) pair_task_->abort();
  auto sink = events_;
  pair_task_ = start_task([](cpi::Cpi cpi, std::string id, std::string sig, std::uint64_t ts, std::uint64_t pairing,
                        std::uint64_t sleep, EventSink sink) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(sleep));
    co_await timer.async_wait(asio::use_awaitable);
    codec::Json body = codec::Json::object({{"pair_id", codec::Json::string(id)},
                                            {"sig", codec::Json::string(sig)},
                                            {"ts", codec::Json::from_u64(ts)}});
    auto reply = co_await cpi.call("assist_device_pair_poll", std::move(body));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (reply.ok()) sink(event::PairPolled{pairing, std::move(*reply)});
    else sink(event::PairPolled{pairing, fail(reply.refused().as_text())});
  }(cpi_, signed_id->first, signed_id->second, ts, pairing_, options_.timing.pair_poll_ms, sink));
}

void Verifier::on_pair_opened(event::PairOpened opened) {
  // Reports from older pairings are ignored.
  if (opened.pairing != pairing_) return;
  if (auto* error = std::get_if<Error>(&opened.result)) {
    core_.pair_failed(error->text);
    return;
  }
  // Polling starts only when the core accepts the opened pair id.
  if (core_.pair_opened(std::get<std::string>(opened.result))) poll_pair_soon();
}

void Verifier::on_pair_polled(event::PairPolled polled) {
  if (polled.pairing != pairing_) return;
  if (auto* error = std::get_if<Error>(&polled.result)) {
    // Network errors are retried with another poll; any other error fails the pairing.
    if (error->text == "network") poll_pair_soon();
    else core_.pair_failed(error->text);
    return;
  }
  // The core returns false while the pairing is still open, which schedules another poll.
  if (!core_.on_pair_poll(std::get<codec::Json>(polled.result))) poll_pair_soon();
}

void Verifier::reset_probe_schedule() {
  std::uint64_t now = clock::now_ms();
  // Opens a fast window of fast_window_ ms and probes right away.
  fast_until_ = now + fast_window_;
  next_check_at_ = now;
  maybe_check();
}

void Verifier::maybe_check() {
  // Only one probe runs at a time. There is none while unpaired or off, or while a session is
  // bound.
  if (checking_) return;
  if (core_.machine.mode == machine::Mode::Unpaired || core_.machine.mode == machine::Mode::Off) return;
  if (crew_ && crew_->session_id) return;
  checking_ = true;
  // The probe waits on a process for up to 10 s: it gets a thread of its
  // own rather than a worker of the pool.
  if (probe_.joinable()) probe_.join();
  probe_ = std::thread([sink = events_] {
    PermissionReading reading = probe_permissions();
    sink(event::Permissions{reading.screen, reading.input});
  });
}

void Verifier::on_permissions(event::Permissions reading) {
  checking_ = false;
  std::uint64_t now = clock::now_ms();
  // A reading whose screen value is 2 is not applied, and neither is any reading taken while a
  // session is bound.
  if (reading.screen != 2 && !(crew_ && crew_->session_id)) {
    core_.screen = core_.machine.screen = permit_of(reading.screen);
    core_.input = core_.machine.input = permit_of(reading.input);
    core_.perm_read_at = now;
  }
  // Inside the fast window the next probe is in 2000 ms; after it, in slow_every_ ms.
  next_check_at_ = now < fast_until_ ? now + 2'000 : now + slow_every_;
}

// ---------------------------------------------------------------------------
// Start-up.

Result<void> run() { return run_with(Options{}); }

// The state dir, core and service client are opened in turn, and the first failure is returned.
// Once they are open, run never returns.
Result<void> run_with(Options options) {
  KA_TRY_ASSIGN(auto root, store::StateDir::default_root());
  KA_TRY_ASSIGN(auto dir, store::StateDir::open(root));
  std::string name = device_name();
  KA_TRY_ASSIGN(auto core, verifier_core::VerifierCore::open(std::move(dir), std::move(name)));
  KA_TRY_ASSIGN(auto cpi, cpi::Cpi::create(options.service));
  Verifier verifier(std::move(core), std::move(cpi), std::move(options));
  verifier.run();
}

}  // namespace kivo_assist::verifier
