// gate: the agent's guard over one session, the last line between a
// supporter's sealed wire and this Mac's mouse and keyboard.
//
// The agent makes one Gate when the verifier sends "start" and calls it on
// every sealed input wire (on_wire) and every turn of its loop (tick). The
// gate holds the session's clock with its three limits (length, idle, hard
// stop), opens each wire with the session's input key, parses it into
// intents, decides for each whether it may act here, and hands the admitted
// ones to an Inject. It seals the agent's state message and its final
// "ended" message with the state key. It sends nothing itself: it returns
// wires and end reasons, and the agent sends them.
//
// Every time is clock::now_ms milliseconds passed in by the caller; every
// difference is saturating (a time in the future is 0 ms ago). Once an end
// reason is latched it never changes, tick and on_wire return it every time
// and no further wire is opened.
//
// The stop flag: the verifier link's reader sets it (release) just before it
// queues "end" or the link's loss. From then on the gate opens no wire and
// hands nothing to the injector, but it latches nothing either: the session
// ends with the reason of that "end" (or "agent_gone"), which the agent
// passes to Gate::end. So a stop never reads as "off" to the controller or
// the verifier unless "off" is the reason the verifier gave.
//
// The person at the Mac: in attended sessions a LocalHand holds the time of
// the latest local mouse, keyboard or scroll event; for 2,000 ms after it
// the gate drops the supporter's input, except a release: letting go of what
// the supporter holds is always safe.
//
// View-only sessions: every wire is opened and counts as heard; renew, end
// and noop act; input intents are dropped and do not count as input.
//
// Thread rules: a Gate belongs to the agent's loop thread. It shares the
// stop flag (read with acquire ordering before opening a wire, before every
// intent and in every tick) and the LocalHand (written by the local-input
// watch thread with an atomic maximum) with other threads; no lock is taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/session.hpp"
#include "crew/intents.hpp"
#include "links/envelope.hpp"

namespace kivo_assist::session {

// A session's three durations in ms.
struct Limits {
  std::uint64_t length_ms = 0;  // runs this long unless renewed
  std::uint64_t idle_ms = 0;    // may go this long without admitted input
  std::uint64_t hard_ms = 0;    // never runs longer
};
// A grant of the paired account: its hard stop counts from the grant.
inline constexpr Limits kUnattended{900'000, 600'000, 28'800'000};
// A supporter admitted by the person at the Mac: counts from the start.
inline constexpr Limits kAttended{3'600'000, 600'000, 3'600'000};

// The session's clock. expires_at <= hard_at from creation on.
struct Session {
  std::uint64_t expires_at = 0;   // ends with "expired" unless renewed
  std::uint64_t hard_at = 0;      // ends with "hard_stop"; never moves
  std::uint64_t last_input = 0;   // the latest admitted input intent
  std::uint64_t length_ms = 0;
  std::uint64_t idle_ms = 0;
  std::optional<EndReason> ended;  // latched once, never changed
  bool view_only = false;
  bool renewable = false;
  bool idle_check = false;

  // An own session (a grant of the paired account) whose grant was issued
  // since_issue_ms before now: the hard stop counts from the grant.
  static Session unattended(std::uint64_t now, std::uint64_t since_issue_ms, bool view_only);
  // An attended session: one hour from now, not renewable, no idle limit
  // when view-only.
  static Session attended(std::uint64_t now, bool view_only);
};

// The time of the local user's latest own input event, 0 when none was
// ever seen. A shared handle: copies share one stamp.
class LocalHand {
 public:
  static LocalHand make();

  // Raises the stamp to max(stamp, max(now, 1)) atomically (acquire-release),
  // so it never goes back and never becomes 0 again. Safe from any thread.
  void touched(std::uint64_t now) const;
  std::uint64_t stamp() const { return stamp_->load(std::memory_order_acquire); }

 private:
  explicit LocalHand(std::shared_ptr<std::atomic<std::uint64_t>> stamp) : stamp_(std::move(stamp)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> stamp_;
};

// How long the controller has not been heard; the agent ends the session
// with "controller_gone" once `limit` ms pass without a wire that opened.
struct Silence {
  static constexpr std::uint64_t kLimitMs = 120'000;
  std::uint64_t heard = 0;
  std::uint64_t limit = kLimitMs;

  void on_heard(std::uint64_t now) { heard = std::max(heard, now); }
  // True once `limit` ms have passed since `heard`.
  bool over(std::uint64_t now) const { return now >= heard && now - heard >= limit; }
};

// What the gate acts through. The agent's injector posts real input; tests
// record.
class Inject {
 public:
  virtual ~Inject() = default;
  // Carries out one admitted intent; an error is the injector's own text.
  virtual Result<void> inject(const intents::Intent& intent) = 0;
  // Lets go of every mouse button that is held.
  virtual void release_all() = 0;
};

// The local hand holds input back this long after the local user's event.
inline constexpr std::uint64_t kLocalHandMs = 2'000;

class Gate {
 public:
  // `stop` is the agent's stop flag.
  Gate(std::span<const std::uint8_t, 32> input_key, std::span<const std::uint8_t, 32> state_key, Session session,
       std::shared_ptr<const std::atomic<bool>> stop);

  // Attaches the local hand of an attended session (replacing any earlier).
  Gate& with_local_hand(LocalHand hand);

  // Ms until the next state message is due; 0 when it is due or none was
  // sealed yet.
  std::uint64_t until_state(std::uint64_t now) const;
  std::optional<std::uint64_t> next_state() const { return next_state_; }
  // The agent moves the state time itself as it seals states.
  void set_next_state(std::uint64_t at) { next_state_ = at; }

  // Latches `reason` unless a reason is latched already.
  void end(EndReason reason);

  // The latched reason, else the first limit reached: "hard_stop",
  // "expired", "idle". Nothing while the stop flag is set (see above).
  std::optional<EndReason> tick(std::uint64_t now);

  // One sealed wire from the controller. Returns the reason the session
  // ends with, if this wire (or an earlier cause) ends it. A wire that does
  // not open changes nothing; one that opens counts in opened() even when
  // its contents are unusable.
  std::optional<EndReason> on_wire(std::span<const std::uint8_t> wire, std::uint64_t now, Inject& injector);

  struct Permissions {
    bool screen = false;
    bool input = false;
  };
  // The state message for the controller, sealed:
  //   [{"hard_left_ms":..,"left_ms":..,"permissions":{"input":..,"screen":..},
  //     "pointer":{"x":..,"y":..},"secure_input":..,"seen":..,"t":"state","view_only":..}]
  // "permissions", "pointer" and "secure_input" only when given ("pointer"
  // only with finite coordinates, each clamped to [0, 1] and rounded to four
  // decimals). Errors are the sealer's words.
  Result<envelope::Wire> seal_state(std::uint64_t now, std::optional<Permissions> permissions,
                                    std::optional<std::pair<double, double>> pointer,
                                    std::optional<bool> secure_input);
  // [{"reason":"<reason>","t":"ended"}], sealed, for the reason given.
  Result<envelope::Wire> seal_ended(EndReason reason);

  // The texts before sealing, as seal_state and seal_ended write them.
  std::string state_text(std::uint64_t now, std::optional<Permissions> permissions,
                         std::optional<std::pair<double, double>> pointer, std::optional<bool> secure_input) const;
  static std::string ended_text(EndReason reason);

  const Session& session() const { return session_; }
  // Wires that opened; the agent compares it around on_wire to learn
  // whether the controller was heard.
  std::uint64_t opened() const { return opened_; }
  // The last counter accepted from the controller ("seen").
  std::uint64_t seen() const { return opener_.last_counter(); }

 private:
  bool stopping() const { return stop_->load(std::memory_order_acquire); }
  // The first limit reached at `now`, latched; nothing when none is.
  std::optional<EndReason> limit_reached(std::uint64_t now);
  std::optional<EndReason> latch(EndReason reason);
  bool held_back_by_local_hand(std::uint64_t now) const;

  std::optional<std::uint64_t> next_state_;
  Session session_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  envelope::Opener opener_;
  envelope::Sealer sealer_;
  std::uint64_t opened_ = 0;
  std::optional<LocalHand> local_hand_;
  std::vector<intents::Intent> intents_;  // the current wire's, storage kept
};

}  // namespace kivo_assist::session
