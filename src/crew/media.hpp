// media: the media role, the one process that faces the media network.
//
// `run` is the role's entry (main's "media"): it maps the frame region,
// enters the sandbox, opens its two links and runs `event_loop`, which joins
// the session's room once (end-to-end encrypted under the frame key, the
// screen published as one VP8 track "screen"), relays the agent's sealed
// state wires to the room on "ka.state", and ends the process on "leave" or
// when either link closes. Beside it run `on_agent_message` (the agent
// link's handler: capture size, frames from the region into the video
// source, sealed wires to the loop) and `room_task` (controller input from
// the room to the agent, reconnects, the watch on encryption, the room's
// end). Sealed wires pass through unopened; the role holds no key but the
// frame key, and it lets no frame out unless the track is bound to an
// enabled AES-GCM frame cryptor.
//
// Thread rules: the link handlers run on their links' reader threads; the
// sink and the agent-link handler must accept calls from those threads.
// `event_loop` runs on the role's main thread; `room_task` on its own
// thread; `Picture` is shared by all three under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/constants.hpp"
#include "base/queue.hpp"
#include "links/ipc.hpp"
#include "links/link.hpp"
#include "links/shm.hpp"
#include "base/result.hpp"
#include "room/room_client.hpp"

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

// ---------------------------------------------------------------------------
// The room and the picture.

inline constexpr std::uint32_t kDefaultWidth = 1728;
inline constexpr std::uint32_t kDefaultHeight = 1116;
inline constexpr std::string_view kTrackName = "screen";
inline constexpr std::uint64_t kMaxBitrate = 3'000'000;
inline constexpr double kMaxFramerate = 30.0;
inline constexpr std::string_view kStateTopic = "ka.state";
inline constexpr std::string_view kInputTopic = "ka.input";
inline constexpr std::size_t kWireSize = 536;

using Source = std::shared_ptr<room_client::VideoSource>;

// The live video source, the one set aside while the room reconnects, and
// the capture size the agent last announced. Touch it only through
// `LockedPicture::with`.
struct Picture {
  Source source;
  Source parked;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;

  // The live source is set aside (replacing any parked one); nothing
  // changes when there is none.
  void park();
  // The parked source becomes the live one; nothing changes when none is
  // parked.
  void unpark();
  // Both sources go; the size stays.
  void drop_source();
};

class LockedPicture {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(picture_);
  }

 private:
  std::mutex mutex_;
  Picture picture_;
};

// What the loop, the join and the room task share.
struct Crew {
  std::shared_ptr<LockedPicture> picture;
  std::shared_ptr<link::LinkTx<ipc::MediaToAgent>> to_agent;
  std::shared_ptr<link::LinkTx<ipc::MediaToVerifier>> to_verifier;
  queue::Sender<Event> events;
};

// Gives the room client library, loading it on first use.
using ClientSource = std::function<Result<std::shared_ptr<room_client::Client>>()>;

// Whether the publication goes out end-to-end encrypted: AES-GCM, with a
// frame cryptor for (the participant's identity, the track) that is
// enabled.
bool sealed(const room_client::EncryptionManager& encryption, const room_client::LocalParticipant& participant,
            const room_client::Publication& publication);

// The room options of a join: auto-subscription off, AES-GCM end-to-end
// encryption with the frame key's text (its UTF-8 bytes as received) as the
// shared key, ratchet window 0, no failure tolerance, PBKDF2.
room_client::RoomOptions room_options(const std::string& frame_key);

// Joins the room: checks the URL against `allowed` (no connection is tried
// for another host), connects, turns encryption on, publishes the screen
// track on a new source of the announced size (1728 x 1116 when none was),
// checks that it goes out sealed, makes the source live and starts the room
// task. Errors: "host not on this build's list", "room library: {}", the
// library's description, "end to end encryption did not turn on", "the
// track would go out unencrypted".
Result<std::shared_ptr<room_client::Room>> join(const std::string& url, const std::string& token,
                                                const std::string& frame_key, const ClientSource& client,
                                                const Crew& crew,
                                                std::span<const std::string_view> allowed = constants::media_hosts);

// Handles the events until one ends the role ("leave", or either link
// gone); then closes the room, if any, waiting for it, and returns. Each
// "join" after a failed one is tried again; a "join" while joined is
// dropped. Failures print "[assist media] {}" on standard error.
void event_loop(queue::Receiver<Event>& events, const Crew& crew, const ClientSource& client,
                std::span<const std::string_view> allowed = constants::media_hosts);

// Turns the ready slot a "frame" names into a video frame for the live
// source and frees the slot; see media.cpp for the checks.
void take_frame(const shm::Region& region, LockedPicture& picture, std::uint32_t slot, std::uint32_t width,
                std::uint32_t height, std::uint32_t stride, std::int64_t ts_us);

// The agent link's handler over the region, the picture and the loop's
// queue.
AgentHandler on_agent_message(std::shared_ptr<shm::Region> region, std::shared_ptr<LockedPicture> picture,
                              queue::Sender<Event> events);

// Follows the joined room's events until it ends; started on its own thread
// by the join.
void room_task(std::shared_ptr<room_client::RoomEvents> room_events,
               std::shared_ptr<room_client::EncryptionManager> encryption,
               std::shared_ptr<room_client::LocalParticipant> participant, Crew crew);

// The role: descriptors 3 (verifier), 4 (agent) and 5 (frame region).
// Returns only with an error; otherwise the process ends from inside, with
// status 0. Errors: "no descriptor {}: this role is only started by the
// helper", the frame region's, "no HOME", the sandbox's, "link: {}".
Result<void> run();
// The same, joining rooms only on `allowed` hosts (a local room in tests).
Result<void> run_with(std::span<const std::string_view> allowed);

}  // namespace kivo_assist::media
