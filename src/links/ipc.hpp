// ipc: the messages that cross the process links and their field codecs.
//
// bytes and key32 are the two byte-field codecs of every message: URL-safe
// Base64 without padding, read back with the errors "not base64url" and
// "not a 32 byte key". Message declarations use the types codec::Bytes and
// codec::Key32, which the codec reads and writes through these.
//
// Frames: every message crosses a link as one frame, a 4-byte big-endian
// body length and the message's compact JSON, at most kFrameMax bytes of
// it. `write_frame` sends one (the length and body in one buffer);
// `read_frame` reads one and tells a clean end of the stream (no message,
// no error) apart from a failure. The link threads are their callers.
//
// Below them stand the messages of the links, each declared once for the
// codec: the six crew message types (verifier, agent and media role), the
// interface's commands (UiCommand) and the verifier's snapshot for the
// interface (Snapshot), with the snapshot's change test (SnapshotFilter).
//
// Thread rules: values and pure functions; a SnapshotFilter belongs to the
// verifier's loop; a descriptor is read by one thread and written by one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/session.hpp"
#include "state/store.hpp"

namespace kivo_assist::ipc {

// ---------------------------------------------------------------------------
// Frames.

// The largest body a frame may carry (65,536 is still allowed).
inline constexpr std::size_t kFrameMax = 65536;
inline constexpr std::size_t kFrameHeader = 4;

// The frame of `message`: the body length, big-endian, then the compact
// JSON. The length is not checked here; writing refuses an oversized frame.
template <class T>
std::string frame_of(const T& message) {
  std::string frame(kFrameHeader, '\0');
  frame.reserve(128);
  codec::write_value(frame, message);
  std::size_t n = frame.size() - kFrameHeader;
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return frame;
}

// Writes a frame made by frame_of, going on after partial writes and
// interruptions. Errors: "frame too big" (nothing sent) or the system's
// error text (bytes already written stay written).
Result<void> write_frame_bytes(int fd, std::string_view frame);

// Reads one frame's body. nullopt: the stream ended before a frame began
// or inside its 4 length bytes. Errors: "frame too big" for an announced
// length over kFrameMax (nothing of the body is read), "end of stream
// inside a frame", or the system's error text.
Result<std::optional<std::string>> read_frame_body(int fd);

template <class T>
Result<void> write_frame(int fd, const T& message) {
  return write_frame_bytes(fd, frame_of(message));
}

// One message; nullopt at a clean end. A body that is not exactly one JSON
// value of T (whitespace may follow it) is an error.
template <class T>
Result<std::optional<T>> read_frame(int fd) {
  auto body = read_frame_body(fd);
  if (!body.ok()) return body.take_error();
  if (!*body) return std::optional<T>();
  auto message = codec::decode<T>(**body);
  if (!message.ok()) return message.take_error();
  return std::optional<T>(std::move(*message));
}

// ---------------------------------------------------------------------------
// Byte fields.

using Bytes = codec::Bytes;
using Key32 = codec::Key32;

namespace bytes {
inline void write(std::string& out, std::span<const std::uint8_t> b) { codec::write_bytes(out, b); }
inline Result<Bytes> read(const codec::Json& j) { return codec::read_bytes(j); }
}  // namespace bytes

namespace key32 {
inline void write(std::string& out, const Key32& k) { codec::write_bytes(out, k); }
inline Result<Key32> read(const codec::Json& j) { return codec::read_key32(j); }
}  // namespace key32

// ===========================================================================
// Messages of the links. Each is declared once; the codec writes and reads
// them (tag key "m" unless said otherwise). Copies are deep and equality
// compares every field, which the snapshot's change test and the interface's
// view comparisons rely on.

// ---------------------------------------------------------------------------
// Crew messages: verifier <-> agent, verifier <-> media role, agent <-> media
// role. Every field is required on the wire except "attended" of "start".

// verifier -> agent
struct Wake {
  static constexpr std::string_view tag = "wake";
  bool operator==(const Wake&) const = default;
};
struct AskPermissions {
  static constexpr std::string_view tag = "ask_permissions";
  bool operator==(const AskPermissions&) const = default;
};
struct Start {
  static constexpr std::string_view tag = "start";
  Key32 input_key{};
  Key32 state_key{};
  bool view_only = false;
  std::uint64_t since_issue_ms = 0;
  bool attended = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("input_key", &Start::input_key), codec::field("state_key", &Start::state_key),
                      codec::field("view_only", &Start::view_only),
                      codec::field("since_issue_ms", &Start::since_issue_ms),
                      codec::field("attended", &Start::attended).or_default()};
  }
  bool operator==(const Start&) const = default;
};
struct End {
  static constexpr std::string_view tag = "end";
  session::EndReason reason{};
  static constexpr auto fields() { return std::tuple{codec::field("reason", &End::reason)}; }
  bool operator==(const End&) const = default;
};
using VerifierToAgent = std::variant<Wake, AskPermissions, Start, End>;

// agent -> verifier
struct Permissions {
  static constexpr std::string_view tag = "permissions";
  bool screen = false;
  bool input = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("screen", &Permissions::screen), codec::field("input", &Permissions::input)};
  }
  bool operator==(const Permissions&) const = default;
};
struct Picture {
  static constexpr std::string_view tag = "picture";
  bool running = false;
  static constexpr auto fields() { return std::tuple{codec::field("running", &Picture::running)}; }
  bool operator==(const Picture&) const = default;
};
struct Ended {
  static constexpr std::string_view tag = "ended";
  session::EndReason reason{};
  static constexpr auto fields() { return std::tuple{codec::field("reason", &Ended::reason)}; }
  bool operator==(const Ended&) const = default;
};
using AgentToVerifier = std::variant<Permissions, Picture, Ended>;

// agent -> media role, and (Sealed alone) media role -> agent. A sealed wire
// is passed on unopened; its length is checked by whoever consumes it.
struct Size {
  static constexpr std::string_view tag = "size";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("width", &Size::width), codec::field("height", &Size::height)};
  }
  bool operator==(const Size&) const = default;
};
struct Frame {
  static constexpr std::string_view tag = "frame";
  std::uint32_t slot = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::int64_t ts_us = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("slot", &Frame::slot), codec::field("width", &Frame::width),
                      codec::field("height", &Frame::height), codec::field("stride", &Frame::stride),
                      codec::field("ts_us", &Frame::ts_us)};
  }
  bool operator==(const Frame&) const = default;
};
struct Sealed {
  static constexpr std::string_view tag = "sealed";
  Bytes wire;
  static constexpr auto fields() { return std::tuple{codec::field("wire", &Sealed::wire)}; }
  bool operator==(const Sealed&) const = default;
};
using AgentToMedia = std::variant<Size, Frame, Sealed>;
using MediaToAgent = std::variant<Sealed>;

// verifier -> media role. "frame_key" is standard padded Base64 text that the
// media role uses as it stands; it is not decoded here.
struct Join {
  static constexpr std::string_view tag = "join";
  std::string url;
  std::string token;
  std::string frame_key;
  static constexpr auto fields() {
    return std::tuple{codec::field("url", &Join::url), codec::field("token", &Join::token),
                      codec::field("frame_key", &Join::frame_key)};
  }
  bool operator==(const Join&) const = default;
};
struct Leave {
  static constexpr std::string_view tag = "leave";
  bool operator==(const Leave&) const = default;
};
using VerifierToMedia = std::variant<Join, Leave>;

// media role -> verifier
struct Joined {
  static constexpr std::string_view tag = "joined";
  bool operator==(const Joined&) const = default;
};
struct JoinFailed {
  static constexpr std::string_view tag = "join_failed";
  bool operator==(const JoinFailed&) const = default;
};
struct Left {
  static constexpr std::string_view tag = "left";
  bool operator==(const Left&) const = default;
};
using MediaToVerifier = std::variant<Joined, JoinFailed, Left>;

// ---------------------------------------------------------------------------
// Interface commands: the only message the interface sends the verifier.

// The local user's answer in the ask window.
enum class AskAnswer : std::uint8_t { Deny, Allow, Back, SeeOnly, SeeAndControl };
inline constexpr std::array<std::string_view, 5> kAskAnswerWords = {"deny", "allow", "back", "see_only",
                                                                    "see_and_control"};
constexpr const std::array<std::string_view, 5>& codec_words(AskAnswer) { return kAskAnswerWords; }

// The privacy permission the user wants fixed.
enum class Permission : std::uint8_t { ScreenRecording, Accessibility };
inline constexpr std::array<std::string_view, 2> kPermissionWords = {"screen_recording", "accessibility"};
constexpr const std::array<std::string_view, 2>& codec_words(Permission) { return kPermissionWords; }

// The command kinds, in their declaration order; UiCommand holds one.
namespace cmd {

#define KA_UNIT_COMMAND(Name, word)                    \
  struct Name {                                        \
    static constexpr std::string_view tag = word;      \
    bool operator==(const Name&) const = default;      \
  }
KA_UNIT_COMMAND(Off, "off");
KA_UNIT_COMMAND(TurnOn, "turn_on");
KA_UNIT_COMMAND(Pair, "pair");
KA_UNIT_COMMAND(Arm, "arm");
KA_UNIT_COMMAND(CancelPair, "cancel_pair");
KA_UNIT_COMMAND(EndSession, "end_session");
KA_UNIT_COMMAND(BannerShown, "banner_shown");
KA_UNIT_COMMAND(PresenceHere, "presence_here");
KA_UNIT_COMMAND(SheetSeen, "sheet_seen");
KA_UNIT_COMMAND(CommitHelpOnly, "commit_help_only");
KA_UNIT_COMMAND(Quit, "quit");
#undef KA_UNIT_COMMAND

struct KeepAwake {
  static constexpr std::string_view tag = "keep_awake";
  bool on = false;
  static constexpr auto fields() { return std::tuple{codec::field("on", &KeepAwake::on)}; }
  bool operator==(const KeepAwake&) const = default;
};
struct OpenSettings {
  static constexpr std::string_view tag = "open_settings";
  Permission permission{};
  static constexpr auto fields() { return std::tuple{codec::field("permission", &OpenSettings::permission)}; }
  bool operator==(const OpenSettings&) const = default;
};
struct ScreenLocked {
  static constexpr std::string_view tag = "screen_locked";
  bool locked = false;
  static constexpr auto fields() { return std::tuple{codec::field("locked", &ScreenLocked::locked)}; }
  bool operator==(const ScreenLocked&) const = default;
};
// The ask commands name the ask by its connection identifier.
struct AskShown {
  static constexpr std::string_view tag = "ask_shown";
  std::string connection_id;
  static constexpr auto fields() { return std::tuple{codec::field("connection_id", &AskShown::connection_id)}; }
  bool operator==(const AskShown&) const = default;
};
struct AskClose {
  static constexpr std::string_view tag = "ask_close";
  std::string connection_id;
  static constexpr auto fields() { return std::tuple{codec::field("connection_id", &AskClose::connection_id)}; }
  bool operator==(const AskClose&) const = default;
};
struct StopThem {
  static constexpr std::string_view tag = "stop_them";
  std::string connection_id;
  static constexpr auto fields() { return std::tuple{codec::field("connection_id", &StopThem::connection_id)}; }
  bool operator==(const StopThem&) const = default;
};
struct AskAnswer {
  static constexpr std::string_view tag = "ask_answer";
  std::string connection_id;
  ipc::AskAnswer answer{};
  bool pointer = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &AskAnswer::connection_id),
                      codec::field("answer", &AskAnswer::answer), codec::field("pointer", &AskAnswer::pointer)};
  }
  bool operator==(const AskAnswer&) const = default;
};
struct Rename {
  static constexpr std::string_view tag = "rename";
  std::string uid;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &Rename::uid), codec::field("name", &Rename::name)};
  }
  bool operator==(const Rename&) const = default;
};
// The supporter commands name a supporter by uid.
struct Forget {
  static constexpr std::string_view tag = "forget";
  std::string uid;
  static constexpr auto fields() { return std::tuple{codec::field("uid", &Forget::uid)}; }
  bool operator==(const Forget&) const = default;
};
struct StopSupporter {
  static constexpr std::string_view tag = "stop_supporter";
  std::string uid;
  static constexpr auto fields() { return std::tuple{codec::field("uid", &StopSupporter::uid)}; }
  bool operator==(const StopSupporter&) const = default;
};
struct Unblock {
  static constexpr std::string_view tag = "unblock";
  std::string uid;
  static constexpr auto fields() { return std::tuple{codec::field("uid", &Unblock::uid)}; }
  bool operator==(const Unblock&) const = default;
};

}  // namespace cmd

using UiCommand =
    std::variant<cmd::Off, cmd::TurnOn, cmd::Pair, cmd::Arm, cmd::CancelPair, cmd::EndSession, cmd::KeepAwake,
                 cmd::BannerShown, cmd::OpenSettings, cmd::ScreenLocked, cmd::AskShown, cmd::AskAnswer,
                 cmd::AskClose, cmd::StopThem, cmd::PresenceHere, cmd::Rename, cmd::Forget, cmd::StopSupporter,
                 cmd::Unblock, cmd::SheetSeen, cmd::CommitHelpOnly, cmd::Quit>;

// ---------------------------------------------------------------------------
// The interface snapshot: everything the interface shows, the only message
// the verifier sends it. Optional values are written as null; a missing key
// reads as absent, or as the default noted beside the field.

enum class PowerView : std::uint8_t { Unpaired, Off, HelpOnly, Armed };
inline constexpr std::array<std::string_view, 4> kPowerViewWords = {"unpaired", "off", "help_only", "armed"};
constexpr const std::array<std::string_view, 4>& codec_words(PowerView) { return kPowerViewWords; }

enum class SessionKind : std::uint8_t { Own, Attended };
inline constexpr std::array<std::string_view, 2> kSessionKindWords = {"own", "attended"};
constexpr const std::array<std::string_view, 2>& codec_words(SessionKind) { return kSessionKindWords; }

enum class AskStage : std::uint8_t { Ask, Choose, Lookalike, Declined };
inline constexpr std::array<std::string_view, 4> kAskStageWords = {"ask", "choose", "lookalike", "declined"};
constexpr const std::array<std::string_view, 4>& codec_words(AskStage) { return kAskStageWords; }
// The capitalised form the ask window puts into its identifier.
constexpr std::string_view display_name(AskStage s) {
  constexpr std::array<std::string_view, 4> names = {"Ask", "Choose", "Lookalike", "Declined"};
  return names[static_cast<std::size_t>(s)];
}

struct SessionView {
  std::string connection_id;
  std::string account;
  bool view_only = false;
  bool picture = false;
  SessionKind kind = SessionKind::Own;            // missing: own
  std::optional<std::uint64_t> minutes_left;      // attended sessions only
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &SessionView::connection_id),
                      codec::field("account", &SessionView::account),
                      codec::field("view_only", &SessionView::view_only),
                      codec::field("picture", &SessionView::picture),
                      codec::field("kind", &SessionView::kind).or_default(),
                      codec::field("minutes_left", &SessionView::minutes_left)};
  }
  bool operator==(const SessionView&) const = default;
};

// The pairing stages, tagged by "stage".
namespace stage {
struct None {
  static constexpr std::string_view tag_key = "stage";
  static constexpr std::string_view tag = "none";
  bool operator==(const None&) const = default;
};
struct Opening {
  static constexpr std::string_view tag_key = "stage";
  static constexpr std::string_view tag = "opening";
  bool operator==(const Opening&) const = default;
};
struct Waiting {
  static constexpr std::string_view tag_key = "stage";
  static constexpr std::string_view tag = "waiting";
  std::string url;
  static constexpr auto fields() { return std::tuple{codec::field("url", &Waiting::url)}; }
  bool operator==(const Waiting&) const = default;
};
struct Review {
  static constexpr std::string_view tag_key = "stage";
  static constexpr std::string_view tag = "review";
  std::string account;
  std::string fingerprint;
  std::string device_name;
  static constexpr auto fields() {
    return std::tuple{codec::field("account", &Review::account), codec::field("fingerprint", &Review::fingerprint),
                      codec::field("device_name", &Review::device_name)};
  }
  bool operator==(const Review&) const = default;
};
struct Failed {
  static constexpr std::string_view tag_key = "stage";
  static constexpr std::string_view tag = "failed";
  std::string reason;
  static constexpr auto fields() { return std::tuple{codec::field("reason", &Failed::reason)}; }
  bool operator==(const Failed&) const = default;
};
}  // namespace stage
using PairView = std::variant<stage::None, stage::Opening, stage::Waiting, stage::Review, stage::Failed>;

struct AskView {
  std::string connection_id;
  AskStage stage{};
  std::string name;
  bool control_asked = false;
  bool stop_offered = false;
  bool via_code = false;
  bool replaced = false;  // missing: false
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &AskView::connection_id),
                      codec::field("stage", &AskView::stage), codec::field("name", &AskView::name),
                      codec::field("control_asked", &AskView::control_asked),
                      codec::field("stop_offered", &AskView::stop_offered),
                      codec::field("via_code", &AskView::via_code),
                      codec::field("replaced", &AskView::replaced).or_default()};
  }
  bool operator==(const AskView&) const = default;
};

struct SupporterView {
  std::string uid;
  std::string name;
  std::string verified_name;
  std::optional<store::LastSession> last;
  std::uint64_t sessions = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &SupporterView::uid), codec::field("name", &SupporterView::name),
                      codec::field("verified_name", &SupporterView::verified_name),
                      codec::field("last", &SupporterView::last),
                      codec::field("sessions", &SupporterView::sessions)};
  }
  bool operator==(const SupporterView&) const = default;
};

struct StoppedView {
  std::string uid;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &StoppedView::uid), codec::field("name", &StoppedView::name)};
  }
  bool operator==(const StoppedView&) const = default;
};

struct AttendedView {
  bool help_only = false;
  std::optional<AskView> ask;
  bool presence = false;
  std::optional<store::Sheet> sheet;
  std::vector<SupporterView> supporters;
  std::vector<StoppedView> stopped;
  std::optional<std::uint64_t> pair_blocked_until;
  std::uint32_t refused = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("help_only", &AttendedView::help_only), codec::field("ask", &AttendedView::ask),
                      codec::field("presence", &AttendedView::presence),
                      codec::field("sheet", &AttendedView::sheet),
                      codec::field("supporters", &AttendedView::supporters),
                      codec::field("stopped", &AttendedView::stopped),
                      codec::field("pair_blocked_until", &AttendedView::pair_blocked_until),
                      codec::field("refused", &AttendedView::refused)};
  }
  bool operator==(const AttendedView&) const = default;
};

struct Snapshot {
  PowerView power{};
  std::optional<std::string> account;
  std::optional<std::string> fingerprint;
  bool doorbell = false;
  std::optional<SessionView> session;
  PairView pair;
  bool keep_awake = false;
  std::optional<bool> screen_allowed;
  std::optional<bool> input_allowed;
  std::optional<std::string> note;
  std::optional<std::string> assist_id;
  AttendedView attended;  // missing: the empty attended view
  static constexpr auto fields() {
    return std::tuple{codec::field("power", &Snapshot::power), codec::field("account", &Snapshot::account),
                      codec::field("fingerprint", &Snapshot::fingerprint),
                      codec::field("doorbell", &Snapshot::doorbell), codec::field("session", &Snapshot::session),
                      codec::field("pair", &Snapshot::pair), codec::field("keep_awake", &Snapshot::keep_awake),
                      codec::field("screen_allowed", &Snapshot::screen_allowed),
                      codec::field("input_allowed", &Snapshot::input_allowed),
                      codec::field("note", &Snapshot::note), codec::field("assist_id", &Snapshot::assist_id),
                      codec::field("attended", &Snapshot::attended).or_default()};
  }
  bool operator==(const Snapshot&) const = default;
};

// The verifier's change test for snapshots. It remembers the last snapshot
// handed to the interface link and lets through only a changed one, and only
// while an interface runs. Used by the verifier's loop only.
class SnapshotFilter {
 public:
  // The copy to hand to the interface link, or nothing. A snapshot equal to
  // the last one sent is dropped; while no interface runs every snapshot is
  // dropped and the last sent one is kept.
  std::optional<Snapshot> pass(const Snapshot& fresh, bool interface_running) {
    if (last_sent_ && *last_sent_ == fresh) return std::nullopt;
    if (!interface_running) return std::nullopt;
    last_sent_ = fresh;
    return fresh;
  }
  // At every start of the interface: its first snapshot goes out whatever
  // it holds.
  void forget() { last_sent_.reset(); }
  const std::optional<Snapshot>& last_sent() const { return last_sent_; }

 private:
  std::optional<Snapshot> last_sent_;
};

}  // namespace kivo_assist::ipc
