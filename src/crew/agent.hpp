// agent: the agent role, the one process that holds the screen and the
// input of this Mac.
//
// The verifier starts it with its link on descriptor 3, the media role's
// link on 4 and the frame region on 5 (run). It reports both permissions
// on its first turn and then about once a second, declares user activity on
// "wake", asks for the permissions on "ask_permissions", and runs at most
// one session: on "start" it makes the session gate (with the watch on the
// person's own input in attended sessions), starts the screen capture,
// injects the controller's admitted input and sends the controller a sealed
// state every 50 ms (on a 50 ms grid, missed beats skipped). It ends itself
// (finish) on "end", when the verifier link closes ("agent_gone"), after
// 120 s without a wire that opened ("controller_gone") or on the gate's
// reason: every held mouse button let go, a sealed "ended" to the
// controller when a session ran, "ended" to the verifier, exit status 0.
// Losing the media link does not end it.
//
// check, ask: the "check", "ask-input" and "ask-screen" roles, which print
// both permissions as one line, {"input":..,"screen":..}; the ask roles
// first reset this helper's privacy entries and ask again when the
// permission is missing.
//
// The agent's loop takes events from one blocking queue in queue order
// (`take_event`). Two guarantees are made here:
//
// - The stop flag is set (release ordering) before "end" or VerifierGone is
//   queued, so when the loop takes either it sees the flag, and the session
//   gate, which tests the flag (acquire) before opening any wire, no longer
//   acts on input still waiting ahead of them.
// - At most envelope::Backlog::kMax sealed wires from the media link wait in
//   the queue: the media link's reader drops a wire beyond that.
//
// Thread rules: the link handlers run on their links' reader threads; the
// flag and the backlog are shared atomics; the queue's receiver belongs to
// the agent's loop, which alone owns the gate and the injector.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "crew/gate.hpp"
#include "crew/inject.hpp"
#include "links/envelope.hpp"
#include "links/ipc.hpp"
#include "links/link.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"
#include "x11/permissions.hpp"
#include "system/process_runner.hpp"

namespace kivo_assist::agent {

namespace event {
// A message from the verifier, as received ("wake", "ask_permissions",
// "start", "end").
struct Verifier {
  ipc::VerifierToAgent message;
  bool operator==(const Verifier&) const = default;
};
// The verifier link has closed: the agent finishes with "agent_gone".
struct VerifierGone {
  bool operator==(const VerifierGone&) const = default;
};
// One sealed wire from the controller, of any length (the gate checks it).
struct Sealed {
  ipc::Bytes wire;
  bool operator==(const Sealed&) const = default;
};
// Whether the screen capture runs, after each of its attempts.
struct Capture {
  bool running = false;
  bool operator==(const Capture&) const = default;
};
}  // namespace event

using Event = std::variant<event::Verifier, event::VerifierGone, event::Sealed, event::Capture>;

// False at first; only ever set to true.
using StopFlag = std::atomic<bool>;

// The agent's end of its verifier link: each message goes on the queue as
// event::Verifier; for "end", and when the link closes (then VerifierGone is
// queued), the stop flag is set first. Takes `fd` over; error "link: {}".
Result<link::LinkTx<ipc::AgentToVerifier>> open_verifier_link(int fd, queue::Sender<Event> events,
                                                                std::shared_ptr<StopFlag> stop);

// The agent's end of its media link: each "sealed" wire is counted into
// `backlog` and queued as event::Sealed, or dropped when the backlog is
// full. Its closing queues nothing. Takes `fd` over; error "link: {}".
Result<link::LinkTx<ipc::AgentToMedia>> open_media_link(int fd, queue::Sender<Event> events,
                                                          std::shared_ptr<envelope::Backlog> backlog);

// The loop's way of taking the next event (waiting at most `timeout`): a
// sealed wire is counted out of the backlog as it is taken.
std::optional<Event> take_event(queue::Receiver<Event>& events, envelope::Backlog& backlog,
                                std::chrono::milliseconds timeout);

// The "agent" role; comes back only with an error (a missing descriptor,
// the frame region's or a link's error): it ends through finish.
Result<void> run();

// Ends the agent with `reason` (see the top); never returns.
[[noreturn]] void finish(std::optional<session::Gate>& gate, inject::real::Injector& injector,
                         link::LinkTx<ipc::AgentToVerifier>& verifier, const link::LinkTx<ipc::AgentToMedia>& media,
                         session::EndReason reason);

// The "check" role.
Result<void> check(permissions::Permissions& permissions = permissions::system());

// "ask-input" (screen false) and "ask-screen" (screen true).
Result<void> ask(bool screen, permissions::Permissions& permissions = permissions::system(),
                 process_runner::Runner& runner = process_runner::system());

}  // namespace kivo_assist::agent
