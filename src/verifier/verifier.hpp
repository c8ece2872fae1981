// verifier: the verifier role, the parent that holds all state and decides.
//
// `run` is the role's entry: it opens the Mac's state and the decision core
// (verifier_core), starts the interface role and a two-worker Asio pool for
// background tasks, and runs `Verifier::run`, the main loop, on the calling
// thread for the life of the process. The loop takes one input per turn,
// in a fixed order of priority: the interface's events, the one-second
// tick, the main queue (crew links and background tasks), the doorbell.
// After each turn it hands the core's due verdict posts to tasks and sends
// the interface a snapshot when it changed.
//
// The loop carries out what the core decides: it starts and restarts the
// interface ("ui"), starts the crew (the "agent" with the frame region,
// then the "media" role once the room is known) and stops it ("end" at
// once, "leave" after 300 ms, a kill 1.2 s later), keeps the doorbell task,
// runs the pairing calls and the permission probe, and posts verdicts.
//
// Every link end stamps its events with the generation of the process it
// was opened for, so the loop ignores events of an interface or crew it has
// since replaced; pairing reports carry the pairing they belong to in the
// same way. Everything a child role sends is checked by the link as
// network input; a child that misbehaves costs only its own session.
//
// Thread rules: a Verifier and the core belong to the loop's thread. Link
// handlers and tasks only put events on the queues (EventSink, from any
// thread). Shared with tasks: the service client, the token watch (written
// by the loop only), the book of undelivered posts (under its mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/codec.hpp"
#include "links/ipc.hpp"
#include "system/process_runner.hpp"
#include "links/link.hpp"
#include "base/result.hpp"
#include "base/session.hpp"
#include "links/shm.hpp"
#include "links/spawn.hpp"
#include "service/cpi.hpp"
#include "service/doorbell.hpp"
#include "verifier/inbox.hpp"
#include "verifier/posts.hpp"
#include "verifier/task.hpp"
#include "verifier/verifier_core.hpp"
#include "base/power.hpp"

namespace kivo_assist::verifier {

namespace event {
// A command from the interface; none when the interface link has closed.
struct Ui {
  std::uint64_t generation = 0;
  std::optional<ipc::UiCommand> command;
  bool operator==(const Ui&) const = default;
};
// Two seconds after the interface of this generation was lost.
struct UiRestart {
  std::uint64_t generation = 0;
  bool operator==(const UiRestart&) const = default;
};
// A message from the agent; none when the agent link has closed.
struct Agent {
  std::uint64_t generation = 0;
  std::optional<ipc::AgentToVerifier> message;
  bool operator==(const Agent&) const = default;
};
// A message from the media role; none when the media link has closed.
struct Media {
  std::uint64_t generation = 0;
  std::optional<ipc::MediaToVerifier> message;
  bool operator==(const Media&) const = default;
};
// The pair-open call of pairing `pairing`: the pairing id, or an error text.
struct PairOpened {
  std::uint64_t pairing = 0;
  std::variant<std::string, Error> result;
  bool operator==(const PairOpened&) const = default;
};
// A pair-poll call of pairing `pairing`: the reply's data, or an error text.
struct PairPolled {
  std::uint64_t pairing = 0;
  std::variant<codec::Json, Error> result;
  bool operator==(const PairPolled&) const = default;
};
// A permission probe's reading: 0 missing, 1 granted, 2 unknown.
struct Permissions {
  std::uint8_t screen = 2;
  std::uint8_t input = 2;
  bool operator==(const Permissions&) const = default;
};
}  // namespace event

// What the verifier's loop waits on (the doorbell aside).
using Event = std::variant<event::Ui, event::UiRestart, event::Agent, event::Media, event::PairOpened,
                           event::PairPolled, event::Joined, event::Permissions, event::VerdictUndelivered>;

// Puts an event on one of the verifier's event queues; an event the queue
// can no longer take is dropped without a word.
using EventSink = std::function<void(Event)>;

// The verifier's end of the interface link, of an agent link and of a media
// link (`generation`: the interface's, or the crew's for both crew links).
// Each takes `fd` over; error "link: {}".
Result<link::LinkTx<ipc::Snapshot>> open_ui_link(int fd, std::uint64_t generation, EventSink sink);
Result<link::LinkTx<ipc::VerifierToAgent>> open_agent_link(int fd, std::uint64_t generation, EventSink sink);
Result<link::LinkTx<ipc::VerifierToMedia>> open_media_link(int fd, std::uint64_t generation, EventSink sink);

// ---------------------------------------------------------------------------
// The computer's name, sent when pairing and shown in the pairing review.

inline constexpr std::size_t kDeviceNameMax = 64;

// The name tool's output cleaned up: decoded as UTF-8 (bad bytes become
// U+FFFD), white space trimmed, control characters (U+0000..U+001F,
// U+007F..U+009F) removed, trimmed again, cut to 64 characters; "Mac" when
// nothing is left.
std::string clean_device_name(std::string_view raw);
// The computer's name through the system's name tool; never empty.
std::string device_name();

// ---------------------------------------------------------------------------
// Permission readings: 0 missing, 1 granted, 2 unknown.

struct PermissionReading {
  std::uint8_t screen = 2;
  std::uint8_t input = 2;
  bool operator==(const PermissionReading&) const = default;
};

// The "check" helper's output: one JSON object whose "screen" and "input"
// are booleans; anything else reads as unknown for both.
PermissionReading read_permissions(std::string_view output);

// Runs this executable as the "check" helper (standard output captured) and
// reads its answer; unknown for both when it cannot start, exits non-zero or
// is not done within `timeout_ms` (it is then killed). Blocks the caller.
PermissionReading probe_permissions(std::uint64_t timeout_ms = 10'000);

// ---------------------------------------------------------------------------
// Child processes of the verifier.

// The running interface role.
struct UiRole {
  std::uint64_t generation = 0;
  spawn::Child child;
  link::LinkTx<ipc::Snapshot> link;
};

// What each child role gets of the verifier's environment (the tables are
// in crew.cpp): the interface all of it but WAYLAND_DISPLAY, WAYLAND_SOCKET
// and SESSION_MANAGER, and the first and last of those again under the
// prefix KA_DESKTOP_, for the pairing page's browser alone (status_tray's
// open_uri gives them back to it); the agent all of it but the desktop's
// addresses and credentials it does not use (the session bus's, the
// accessibility bus's, the runtime folder, Wayland's and the session
// manager's); the media role only an allow-list (HOME, SSL_CERT_FILE,
// SSL_CERT_DIR, RUST_LOG, RUST_BACKTRACE, LD_LIBRARY_PATH and the
// sanitizers' options) and KA_DISPLAY_FILES, the display's files for its
// sandbox to refuse.

// Starts the "ui" role with its link end on descriptor 3; its events reach
// `sink` stamped with `generation`. Errors: the socket pair's, the start's
// or the link's text; nothing is left running.
Result<UiRole> start_ui_role(std::uint64_t generation, EventSink sink);

// The frame region every crew gets: 3 slots of 1920 x 1440 BGRA pixels.
inline constexpr std::uint64_t kSlotSize = 11'059'200;
inline constexpr std::uint32_t kSlotCount = 3;
// A crew may be stopped as idle this long after its last need.
inline constexpr std::uint64_t kCrewIdleMs = 120'000;
// The stop sequence: "leave" to the media role this long after "end" to the
// agent, then both killed this much later.
inline constexpr std::uint64_t kLeaveAfterMs = 300;
inline constexpr std::uint64_t kKillAfterMs = 1'200;

// The processes that serve rings and sessions: the agent, and the media role
// once the room is known, with their links and the frame region.
struct Crew {
  struct MediaRole {
    spawn::Child child;
    link::LinkTx<ipc::VerifierToMedia> link;
  };
  // What the media role gets when it starts: its end of the agent-media
  // pair and the frame region (whose descriptor is its 5).
  struct ForMedia {
    spawn::Fd socket;
    std::shared_ptr<shm::Region> region;
  };

  std::optional<std::string> session_id;  // the accepted session it serves
  spawn::Child agent;
  link::LinkTx<ipc::VerifierToAgent> agent_link;
  std::optional<MediaRole> media;
  std::optional<ForMedia> for_media;
  std::uint64_t generation = 0;
  std::uint64_t idle_until = 0;
};

// Makes the frame region and both socket pairs and starts the "agent" role
// (3: its link, 4: its end of the agent-media pair, 5: the region); its
// events reach `sink` stamped with `generation`. Errors: the failing step's
// text; what earlier steps made is released.
Result<Crew> start_crew(std::uint64_t generation, std::uint64_t idle_until, EventSink sink);

// Starts the "media" role (3: a new link, 4: the other end of the agent's
// pair, 5: the same region) and sends it `join`. Its environment names the
// display's files (confinement::display_files) for its sandbox to refuse. The held socket end and
// region are released on success and on every failure. Errors: "media
// already started", or the socket pair's, the start's or the link's text.
Result<void> start_media_role(Crew& crew, const ipc::VerifierToMedia& join, EventSink sink);

// ---------------------------------------------------------------------------
// Background tasks and what they share with the loop.

// The durations of the verifier's own tasks; tests shrink them.
struct Timing {
  std::uint64_t quit_limit_ms = 5'000;  // each step of quitting
  std::uint64_t pair_poll_ms = 2'000;   // the sleep before each pairing poll
  std::uint64_t ui_restart_ms = 2'000;  // the interface is restarted this long after its loss
};

// One service call: its name and its body.
struct Call {
  std::string name;
  codec::Json body;
  bool operator==(const Call&) const = default;
};

// What quitting says to the service: one "assist_device_answer" per post due
// by `now` (posts that carry an accepted grant are left out), then
// "assist_device_offline" with the token and the held posts ("held" left
// out when none is held).
std::vector<Call> quit_calls(const std::vector<verifier_core::AttendedPost>& posts, std::uint64_t now,
                             std::string_view token);

// What the quit task is given.
struct QuitInput {
  std::vector<verifier_core::AttendedPost> posts;
  std::shared_ptr<const device::DeviceKey> key;
  std::uint64_t now = 0;
  std::optional<std::string> token;
  std::optional<std::string> last_token;
};
// Says what is owed, tells a running host application to quit, stops
// the launch job; returns instead of ending the process (the quit task
// then exits with status 0). Messages go to `err`.
boost::asio::awaitable<void> quit_steps_task(cpi::Cpi cpi, QuitInput input, Timing timing,
                                             process_runner::Runner& runner, std::function<void(std::string)> err);

// ---------------------------------------------------------------------------
// The verifier.

class Verifier;

// A doorbell message as the loop takes it: the call that serves it.
using BellTurn = std::function<void(Verifier&)>;

// Wakes the doorbell's hand-over when the loop has taken a message.
struct BellGate {
  std::mutex mutex;
  std::weak_ptr<boost::asio::steady_timer> waiter;
  void wait_with(std::shared_ptr<boost::asio::steady_timer> timer);
  void taken();
};

// How the process is set up; the product uses the defaults, tests point it
// at a local service and shrink the durations.
struct Options {
  cpi::Settings service;
  doorbell::Settings bell;
  PostTimes posts;
  Timing timing;
  process_runner::Runner* runner = nullptr;  // the quit commands; null: the system's
};

class Verifier {
 public:
  Verifier(verifier_core::VerifierCore core, cpi::Cpi cpi, Options options);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The main loop; never returns.
  [[noreturn]] void run();

  // One turn: the next input taken from the inbox and handled, then the
  // core drained and the snapshot pushed.
  void take_turn();

  // One turn's work and what follows every turn (public for the loop's
  // helpers and tests).
  void on_event(Event event);
  void on_tick();
  void on_doorbell_turn(const BellTurn& turn) { turn(*this); }
  void drain_core();
  void push_snapshot();
  void start_ui();
  void ui_lost(std::uint64_t generation);
  void run_effects(const machine::Effects& effects);
  Result<void> ensure_crew();
  void stop_crew(session::EndReason reason);
  void end_session(session::EndReason reason);
  void close_doorbell();
  void quit();
  void post_refusal(verifier_core::AttendedPost post);
  void maybe_check();

  // One doorbell message, and the arms that serve it.
  void on_doorbell(const doorbell::Doorbell& message);
  void on_token(std::string token);
  void on_offline();
  void on_ring(std::string_view connection_id, std::string_view room, bool attended, bool via_code);
  void on_grant(std::string_view connection_id, std::string_view grant, const codec::Json& assertion);

  verifier_core::VerifierCore& core() { return core_; }

  // Test-only hooks: the crew, the accepted grant waiting for its room, and
  // turns of the loop until `done` holds or `limit_ms` has passed.
  std::optional<Crew>& crew_for_testing() { return crew_; }
  void set_pending_for_testing(verifier_core::Accepted accepted) { pending_ = std::move(accepted); }
  bool turns_for_testing(std::uint64_t limit_ms, const std::function<bool()>& done);

 private:
  void open_doorbell();
  void start_pair();
  void poll_pair_soon();
  void reset_probe_schedule();
  void start_media(event::Joined joined);
  void on_agent(event::Agent agent);
  void on_media(event::Media media);
  void on_pair_opened(event::PairOpened opened);
  void on_pair_polled(event::PairPolled polled);
  void on_permissions(event::Permissions reading);
  void on_undelivered(const event::VerdictUndelivered& undelivered);
  void session_over_said(const std::string& connection_id, session::EndReason reason);
  std::optional<std::string> any_token() const;
  ReportSink reports() const;
  Task start_task(boost::asio::awaitable<void> work);

  using Box = Inbox<Event, BellTurn>;

  // The two workers: stopped and joined first when the verifier goes, and
  // released last, after every task handle and strand that refers to them.
  std::unique_ptr<boost::asio::thread_pool> pool_;
  verifier_core::VerifierCore core_;
  cpi::Cpi cpi_;
  Options options_;
  Box inbox_;
  EventSink events_;
  EventSink ui_events_;
  std::optional<UiRole> ui_;
  std::optional<ipc::Snapshot> last_sent_;
  std::optional<Task> doorbell_task_;
  std::optional<Task> doorbell_rx_;  // hands the doorbell queue's messages to the inbox, one at a time
  std::optional<std::string> token_;
  std::optional<Crew> crew_;
  std::optional<verifier_core::Accepted> pending_;
  std::optional<Task> pair_task_;
  std::shared_ptr<BellGate> bell_gate_ = std::make_shared<BellGate>();
  std::uint64_t pairing_ = 0;  // raised at every pairing start; reports of another are dropped
  std::optional<std::string> last_token_;
  std::unique_ptr<Posts> posts_;  // the token watch, the book of undelivered posts, the posting tasks
  std::uint64_t ui_generation_ = 0;
  std::uint64_t crew_generation_ = 0;
  power::KeepAwake keep_awake_;
  std::uint64_t next_check_at_ = 0;
  std::uint64_t fast_until_ = 0;
  std::uint64_t fast_window_ = 300'000;
  std::uint64_t slow_every_ = 60'000;
  bool checking_ = false;
  // The running or last probe; its reading on the main queue is the last
  // thing it does. Joined when the next one starts and when the verifier
  // is dropped (the process itself never drops it: it quits by _exit).
  std::thread probe_;
  bool quitting_ = false;
};

// The role's entry: opens the state and the core, builds the runtime and
// the service client, and runs the loop. Returns only a start-up failure.
Result<void> run();
Result<void> run_with(Options options);

}  // namespace kivo_assist::verifier
