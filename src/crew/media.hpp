// media: the media role, which holds the room connection.
//
// For now this unit holds the media role's event type, its two link ends
// and the brake on controller input forwarded to the agent.
//
// Thread rules: the link handlers run on their links' reader threads; the
// sink and the agent-link handler must accept calls from those threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "links/ipc.hpp"
#include "links/link.hpp"
#include "base/result.hpp"

namespace kivo_assist::media {

namespace event {
// The verifier's messages, as received.
using Join = ipc::Join;
using Leave = ipc::Leave;
// The verifier link has closed.
struct VerifierGone {
  bool operator==(const VerifierGone&) const = default;
};
// A sealed wire from the agent for the controller, of any length.
struct Sealed {
  ipc::Bytes wire;
  bool operator==(const Sealed&) const = default;
};
// The agent link has closed.
struct AgentGone {
  bool operator==(const AgentGone&) const = default;
};
}  // namespace event

using Event = std::variant<event::Join, event::Leave, event::VerifierGone, event::Sealed, event::AgentGone>;

// Puts an event on the media role's event queue; an event the queue can no
// longer take is dropped without a word.
using EventSink = std::function<void(Event)>;

// Called with each message from the agent in arrival order, then once with
// none when the agent link has closed.
using AgentHandler = std::function<void(std::optional<ipc::AgentToMedia>)>;

// The media role's end of its verifier link: "join" and "leave" go to the
// sink unchanged, the link's closing as VerifierGone. Takes `fd` over; error
// "link: {}".
Result<link::LinkTx<ipc::MediaToVerifier>> open_verifier_link(int fd, EventSink sink);

// The media role's end of its agent link; `on_message` runs on its reader
// thread. Takes `fd` over; error "link: {}".
Result<link::LinkTx<ipc::MediaToAgent>> open_agent_link(int fd, AgentHandler on_message);

// Whether a controller input wire may go to the agent now: only while at
// most kForwardLimit - 1 messages wait unwritten on the agent link.
inline constexpr std::uint64_t kForwardLimit = 256;
bool may_forward_input(const link::LinkTx<ipc::MediaToAgent>& agent);

}  // namespace kivo_assist::media
