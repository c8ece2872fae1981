// verifier: the verifier role, the parent that holds all state and decides.
//
// For now this unit holds the verifier's event type and its three link
// ends. Each end stamps every event with the generation of the process it
// was opened for, the last one (no message: the link is gone) included, so
// the loop can ignore events of an interface or crew it has since replaced.
//
// Thread rules: the link handlers run on their links' reader threads and
// only hand events to the sink, which must accept them from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "links/ipc.hpp"
#include "links/link.hpp"
#include "base/result.hpp"

namespace kivo_assist::verifier {

namespace event {
// A command from the interface; none when the interface link has closed.
struct Ui {
  std::uint64_t generation = 0;
  std::optional<ipc::UiCommand> command;
  bool operator==(const Ui&) const = default;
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
}  // namespace event

// What the verifier's loop waits on.
using Event = std::variant<event::Ui, event::Agent, event::Media>;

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

}  // namespace kivo_assist::verifier
