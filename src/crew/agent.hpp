// agent: the agent role (screen capture and input injection).
//
// For now this unit holds the agent's event type, its stop flag and its two
// link ends. The agent's loop takes events from one blocking queue in queue
// order (`take_event`). Two guarantees are made here:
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
// the agent's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "links/envelope.hpp"
#include "links/ipc.hpp"
#include "links/link.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"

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
}  // namespace event

using Event = std::variant<event::Verifier, event::VerifierGone, event::Sealed>;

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

}  // namespace kivo_assist::agent
