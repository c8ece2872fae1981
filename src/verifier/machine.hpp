// machine: the local choices and the timers that protect the people at the Mac.
//
// Machine holds what the local user has chosen and what they are shown: the
// helper's mode, the pairing stage, the one attended ask on screen with its
// answer steps, the running session as the interface shows it, the presence
// checks and hard stop of an attended session, the interface's state, the two
// permissions and a one-line notice. Every operation takes the current times
// as arguments, changes only the machine and returns the effects it decided
// on, in the order they are to be carried out; it performs no input or output
// and starts nothing. The decision core owns the machine, feeds it the
// interface's commands, the one-second tick and the loss of the interface,
// and reads and writes several of its fields directly.
//
// Times are unsigned milliseconds: monotonic ones for every timer and
// deadline, the wall clock only against `pair_blocked_until`. An elapsed time
// is counted saturating: a moment in the future has 0 ms elapsed.
//
// Thread rules: a plain value, used by its owner's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "links/ipc.hpp"
#include "base/session.hpp"

namespace kivo_assist::machine {

// The helper's mode; the numbers are those the core restores at opening.
enum class Mode : std::uint8_t { Unpaired = 0, Off = 1, HelpOnly = 2, Armed = 3 };

// What is known of one of the two permissions.
enum class Permit : std::uint8_t { Missing = 0, Granted = 1, Unknown = 2 };

// The attended request on screen.
struct AskState {
  // Absent until the interface reports this window shown; the answer guards
  // count from here.
  std::optional<std::uint64_t> opened_at;
  std::string connection_id;
  std::string name;  // the supporter's name as shown
  std::uint64_t deadline = 0;  // monotonic: the ask expires here
  bool control_asked = false;
  bool displayed = false;     // reported shown at least once
  bool answered = false;      // a refusal is decided; the ask stays for information
  bool stop_offered = false;  // stopping the asker is offered
  bool via_code = false;      // it came in through the Assist ID
  bool replaced = false;      // it took the place of another ask
  ipc::AskStage stage = ipc::AskStage::Ask;
  bool operator==(const AskState&) const = default;
};

// The limits of a running attended session.
struct PresenceState {
  std::optional<std::uint64_t> asked_at;  // absent while running; set while the question is open
  std::string connection_id;
  std::uint64_t hard_stop_at = 0;
  std::uint64_t presence_due = 0;
  bool operator==(const PresenceState&) const = default;
};

// The session now running, as the interface shows it.
struct LiveSession {
  std::string connection_id;
  std::string name;  // the account's label (own) or the supporter's name (attended)
  std::uint64_t started_at = 0;
  bool view_only = false;
  bool picture = false;      // the agent reports the picture running
  bool banner_seen = false;  // the interface confirmed the session banner
  bool operator==(const LiveSession&) const = default;
};

// The effects, in their fixed order (the order is the variant's index).
struct EndSession {
  session::EndReason reason{};
  bool operator==(const EndSession&) const = default;
};
struct OpenDoorbell { bool operator==(const OpenDoorbell&) const = default; };
struct CloseDoorbell { bool operator==(const CloseDoorbell&) const = default; };
struct StartPair { bool operator==(const StartPair&) const = default; };
struct CancelPair { bool operator==(const CancelPair&) const = default; };
struct CommitArmed { bool operator==(const CommitArmed&) const = default; };
struct SaveSettings { bool operator==(const SaveSettings&) const = default; };
struct KeepAwake {
  bool on = false;
  bool operator==(const KeepAwake&) const = default;
};
struct AskPermissions { bool operator==(const AskPermissions&) const = default; };
struct CheckPermissions { bool operator==(const CheckPermissions&) const = default; };
struct DropRings { bool operator==(const DropRings&) const = default; };
struct Refuse {
  std::string connection_id;
  std::string reason;  // the local reason, for the connections log
  bool operator==(const Refuse&) const = default;
};
struct Allow {
  std::string connection_id;
  bool view_only = false;
  bool operator==(const Allow&) const = default;
};
struct NoScreen {
  std::string connection_id;
  bool operator==(const NoScreen&) const = default;
};
struct StopThem {
  std::string connection_id;
  bool operator==(const StopThem&) const = default;
};
struct CommitHelpOnly { bool operator==(const CommitHelpOnly&) const = default; };
struct Quit { bool operator==(const Quit&) const = default; };

using Effect = std::variant<EndSession, OpenDoorbell, CloseDoorbell, StartPair, CancelPair, CommitArmed,
                            SaveSettings, KeepAwake, AskPermissions, CheckPermissions, DropRings, Refuse, Allow,
                            NoScreen, StopThem, CommitHelpOnly, Quit>;
using Effects = std::vector<Effect>;

// The notices shown when a command is refused.
inline constexpr std::string_view kNoTurnOnInSession = "This cannot be turned on during a session.";
inline constexpr std::string_view kNoPairInSession = "Pair is not available during a session.";
inline constexpr std::string_view kPairBlocked =
    "Pair and arming are not available for 7 days after someone helped on this Mac.";
inline constexpr std::string_view kNoSettingsInSession = "Settings cannot change during a session.";
inline constexpr std::string_view kNoQuitInSession = "Quit is not available during a session.";

// Answers and closing count only this long after the window was reported shown.
inline constexpr std::uint64_t kAnswerGuardMs = 2'000;
// The session banner must be confirmed within this.
inline constexpr std::uint64_t kBannerDueMs = 3'000;
// An attended session's hard stop, presence interval and presence answer time.
inline constexpr std::uint64_t kHardStopMs = 3'600'000;
inline constexpr std::uint64_t kPresenceEveryMs = 900'000;
inline constexpr std::uint64_t kPresenceAnswerMs = 60'000;

struct Machine {
  Mode mode = Mode::Unpaired;
  bool help_only = false;  // turning on restores help-only mode (else armed)
  bool keep_awake = false;
  ipc::PairView pair{};
  std::uint64_t pair_blocked_until = 0;  // wall ms; 0 = not blocked
  std::optional<AskState> ask;
  std::optional<PresenceState> presence;
  std::optional<LiveSession> live;
  std::optional<std::string> notice;
  bool ui_up = false;
  bool locked = true;  // as last reported; locked until the interface says otherwise
  Permit screen = Permit::Unknown;
  Permit input = Permit::Unknown;

  // Once at start-up.
  Effects on_start() const;
  // One interface command; `wall_now` is the core's wall clock.
  Effects on_ui_at(const ipc::UiCommand& command, std::uint64_t now, std::uint64_t wall_now);
  // The one-second timers.
  Effects tick(std::uint64_t now);
  // The interface link was lost.
  Effects ui_gone();

  // Puts a new ask on screen in the place of any other; whether it replaced
  // another ask is decided here. The old ask is settled by the caller.
  void ask_opened(AskState ask);
  // Removes the ask of this connection, if it is the one on screen.
  void close_ask(std::string_view connection_id);
  // A pairing under way failed.
  void pair_failed(std::string reason);
  // An attended session started: it becomes the live one, with its limits.
  void attended_started(LiveSession session, std::uint64_t now);

  // The live session as the interface shows it; absent without one.
  std::optional<ipc::SessionView> session_view_at(std::uint64_t now) const;

  // The presence record applies: it belongs to the live session.
  bool presence_applies() const;

  bool operator==(const Machine&) const = default;

 private:
  Effects on_answer(const ipc::cmd::AskAnswer& answer, std::uint64_t now);
  void drop_ask_refused(std::string_view reason, Effects& out);
  bool guard_passes(const AskState& ask, std::uint64_t now) const;
};

}  // namespace kivo_assist::machine
