// verifier_core: where every admission is decided and written down.
//
// VerifierCore is one value owned by the verifier's main loop. It opens the
// Mac's state (device key, records, connections log), answers rings with
// signed hellos, checks grants of the paired account and of supporters,
// derives the session keys, logs every acceptance, refusal and end, keeps
// the remembered supporters and the never-list, runs the pairing review and
// queues the attended verdicts the service must hear. It embeds the
// local-choice machine (machine::Machine): every list of effects the
// machine returns passes through `absorb`, which applies the core's own
// part, and is then handed on unchanged for the verifier to carry out.
//
// The core does no input or output beyond the state folder and the
// connections log: no network, no processes, no links. Its operations are
// plain synchronous calls that return what the loop must do next.
//
// Times: every `now` argument is monotonic ms (clock::now_ms). The wall
// time the core stores and shows is now + `wall_offset`, fixed at opening;
// log lines and the supporter expiry at opening read clock::wall_ms
// directly. Elapsed times saturate: a time in the future has 0 ms elapsed.
//
// Input from outside: grants, rings and replies come from the network and
// commands from another process; each is refused with its code or token,
// never with a crash, and a refused input leaves the state and the files as
// they were (apart from the log line and the burned nonce a refusal is
// meant to leave).
//
// Fields are public because the verifier loop writes a few of them itself
// (`online`; `screen`, `input` and `perm_read_at`; the machine's `ui_up`,
// `screen`, `input` and the live session's `picture`); every other field
// changes only through the operations below.
//
// Thread rules: none of its own. Owned by the verifier loop's task; every
// call is made on that task. The device key is shared read-only with the
// service client and the doorbell.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/result.hpp"
#include "base/session.hpp"
#include "links/envelope.hpp"
#include "links/ipc.hpp"
#include "state/device.hpp"
#include "state/locallog.hpp"
#include "state/store.hpp"
#include "verifier/attended.hpp"
#include "verifier/machine.hpp"
#include "verifier/nonces.hpp"
#include "verifier/pairing.hpp"
#include "verifier/webauthn.hpp"

namespace kivo_assist::verifier_core {

// A ring answered and waiting for its grant (the value of `rings`, keyed by
// connection id).
struct Ring {
  // The ring key, whose public point went out in the hello. Absent once
  // taken or wiped (60 s after issue); Secret32 zeroes its bytes when dropped.
  std::optional<device::Secret32> key;
  std::string nonce;
  std::string room;  // "assist-room-" and the connection id
  std::uint64_t issued_at = 0;
  bool attended = false;
  bool via_code = false;  // an attended ring that came in through the Assist ID
};

// A connection admitted and waiting for its room.
struct Accepted {
  std::string connection_id;
  std::string room;        // the join reply's room must equal it
  std::string granted_to;  // the paired account's uid (own) or the supporter's (attended)
  envelope::SessionKeys keys;
  std::uint64_t since_issue_ms = 0;  // own: ring issue to acceptance; attended: 0
  bool view_only = false;
  bool replaced = false;  // own: a session was live and is to end as "superseded"
  bool attended = false;

  // The media role's "join": url and token of the join reply, and the frames
  // key in standard padded Base64 (44 characters).
  ipc::VerifierToMedia to_media(std::string url, std::string token) const;
};

// What on_grant returns when there is a verdict to post.
struct GrantOutcome {
  std::string connection_id;
  std::string blob;  // the signed verdict body, compact JSON
  std::string sig;
  std::optional<Accepted> accepted;  // present when accepted
  std::optional<std::string> reason;  // the refusal token; absent when accepted
};

// The one attended request waiting for the local user.
struct PendingAsk {
  std::string connection_id;
  std::string nonce;
  std::string room;
  std::string grant_sha256;
  attended::Checked checked;
  device::Secret32 ring_key;  // zeroed when the pending ask is dropped
};

// Who asks in the ask on screen; used only to stop the asker.
struct AskFacts {
  std::string connection_id;
  std::string uid;
  std::string name;
};

// The accepted attended session.
struct AttendedFacts {
  std::string connection_id;
  std::string name;  // as shown: the remembered supporter's name, else the grant's
  std::string nonce;
  std::string grant_sha256;
  std::string uid;
  std::uint64_t started_at = 0;    // monotonic
  std::uint64_t started_wall = 0;  // wall
  bool view_only = false;
};

// A signed attended verdict waiting for its due time.
struct AttendedPost {
  std::string connection_id;
  std::string blob;
  std::string sig;
  std::optional<Accepted> accepted;  // the verifier joins the room with it after posting
  std::uint64_t due_at = 0;          // monotonic: not posted before this
};

// The signed hello of an answered ring.
struct Hello {
  std::string connection_id;
  std::string blob;
  std::string sig;
};

// Why a ring got no hello (the verifier sends nothing back either way).
enum class RingRefusal : std::uint8_t {
  NotNow = 0,      // not admitted now
  BadId = 1,       // bad connection id or room
  Duplicate = 2,   // a ring with this connection id waits already
  OverBudget = 3,  // the hourly budget of own rings is spent
};

using RingAnswer = std::variant<Hello, RingRefusal>;

// A signed body and its signature.
struct Signed {
  std::string blob;
  std::string sig;
};

// The body of "assist_device_pair_open".
struct PairOpen {
  std::string device_pub;
  std::string name;
  std::string platform;  // "macos"
  std::string nonce;     // the pairing secret; not kept by the core
  std::string sig;
};

// The pairing under way: none, opening (no pairing id yet) or open.
struct PairId {
  enum class State : std::uint8_t { None, Opening, Open };
  State state = State::None;
  std::string id;  // only while open
  bool operator==(const PairId&) const = default;
};

inline constexpr std::uint64_t kRingKeyMs = 60'000;      // a ring keeps its key this long
inline constexpr std::uint64_t kRingLifeMs = 600'000;    // and lives this long
inline constexpr std::uint64_t kPermFreshMs = 180'000;   // a permission reading stays valid
inline constexpr std::uint64_t kBudgetLogEveryMs = 3'600'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kPairBlockMs = 604'800'000;   // 7 days after an attended session
inline constexpr std::uint64_t kSupporterKeptMs = 31'536'000'000;  // 365 days
inline constexpr std::uint64_t kKnownAskMs = 120'000;
inline constexpr std::uint64_t kUnknownAskMs = 240'000;
inline constexpr std::size_t kGrantMax = 8'192;
inline constexpr std::uint32_t kNoticeFrom = 6;  // refusal counts shown from the sixth on

class VerifierCore {
 public:
  // Loads or makes the device key (its failure is the only failure), saves
  // the device id, loads the records and the connections log and sets the
  // machine from them.
  static Result<VerifierCore> open(store::StateDir state_dir, std::string device_name);

  // The one-second tick: ring keys wiped after 60 s, rings dropped after 10
  // minutes, stale permission readings forgotten, then the machine's timers,
  // absorbed.
  machine::Effects tick(std::uint64_t now);

  // What the interface shows, built from the state at `latest_now`. Always
  // fits one link frame (see attended_view).
  ipc::Snapshot snapshot() const;
  ipc::AttendedView attended_view() const;

  // One line to the connections log; a failure is printed and forgotten.
  void log_event(const locallog::LogEvent& event);
  void save_never();
  void save_supporters();

  bool set_assist_id(std::string_view uid, const std::optional<std::string>& id);
  bool set_passkeys(std::string_view uid, const codec::Json& passkeys);

  // ---- Rings and own grants.
  RingAnswer on_ring_of(std::string_view connection_id, std::string_view room, bool attended, bool via_code,
                        std::uint64_t now);
  // Some ring of either kind was issued at most 60 s ago.
  bool has_live_ring(std::uint64_t now) const;
  // The matching owner, or the refusal token of the first failing check.
  Result<store::Owner> check_grant(std::string_view grant, const codec::Json& assertion, const Ring& ring,
                                   std::uint64_t now) const;
  // Absent: nothing to post (unknown ring, admission closed, or an attended
  // grant whose verdict comes later).
  std::optional<GrantOutcome> on_grant(std::string_view connection_id, std::string_view grant,
                                       const codec::Json& assertion, std::uint64_t now);
  void count_refusal(std::string_view token);
  // The ring's key is taken (and wiped after use). Error "log_unwritable".
  Result<Accepted> accept(std::string_view connection_id, const codec::Json& grant, Ring& ring,
                          const store::Owner& owner, std::uint64_t now);
  // Logs the end; true when it was the live session.
  bool session_over(std::string_view connection_id, session::EndReason reason);

  // ---- Attended asks, supporters and verdict posts.
  std::optional<GrantOutcome> on_attended_grant(std::string_view connection_id, std::string_view grant,
                                                const codec::Json& assertion, Ring ring, std::uint64_t now);
  static Signed sign_attended_verdict(const device::DeviceKey& key, std::string_view connection_id,
                                      std::string_view nonce, std::string_view grant_sha256, bool accepted,
                                      const std::optional<std::string>& reason, bool view_only,
                                      std::string_view granted_to);
  void queue_declined(std::string_view connection_id, std::string_view nonce, std::string_view grant_sha256,
                      std::string_view granted_to, std::uint64_t a, std::uint64_t b);
  void ask_ended(std::string_view connection_id, std::string_view reason, std::uint64_t now);
  void ask_over(std::string_view connection_id, std::uint64_t now);
  bool verdict_not_delivered(std::string_view connection_id, std::uint64_t now);
  std::vector<AttendedPost> take_posts(std::uint64_t now);
  void stop_person(std::string_view uid, std::string_view name, std::uint64_t wall_now);
  machine::Effects on_ui_at(const ipc::UiCommand& command, std::uint64_t now);
  machine::Effects on_ui(const ipc::UiCommand& command);
  machine::Effects ui_gone();

  // ---- Pairing and absorption.
  PairOpen pair_open_request();
  std::optional<std::string> pair_opened(std::string_view id);
  std::optional<std::pair<std::string, std::string>> pair_poll_sig(std::uint64_t wall_now) const;
  bool on_pair_poll(const codec::Json& reply);
  void pair_failed(std::string reason);
  machine::Effects absorb(machine::Effects effects, std::uint64_t now);

  // ---- State (see the header comment for who writes what).
  locallog::LocalLog log;
  machine::Machine machine;
  store::StateDir state_dir;
  std::string device_name;
  std::shared_ptr<const device::DeviceKey> device_key;
  std::optional<store::Account> account;
  std::vector<store::Owner> owners;
  std::optional<pairing::VerifiedPair> review;
  PairId pair_id;
  nonces::NonceBook nonces;
  std::map<std::string, Ring, std::less<>> rings;
  std::optional<std::uint64_t> budget_logged_at;
  std::vector<store::Supporter> supporters;
  std::vector<store::NeverEntry> never;
  store::AttendedBook book;
  std::vector<AttendedPost> posts;
  std::optional<PendingAsk> pending_ask;
  std::optional<AskFacts> ask_facts;
  std::optional<AttendedFacts> attended_facts;
  std::optional<std::pair<std::string, std::string>> assist_id;  // (uid, Assist ID)
  std::uint32_t refusals = 0;           // saturates
  std::uint32_t attended_refusals = 0;  // saturates
  bool online = false;
  machine::Permit screen = machine::Permit::Unknown;
  machine::Permit input = machine::Permit::Unknown;
  std::uint64_t perm_read_at = 0;
  std::uint64_t perm_fresh_ms = kPermFreshMs;
  std::uint64_t wall_offset = 0;
  std::uint64_t latest_now = 0;

 private:
  VerifierCore(locallog::LocalLog log, store::StateDir state_dir, std::shared_ptr<const device::DeviceKey> key)
      : log(std::move(log)), state_dir(std::move(state_dir)), device_key(std::move(key)) {}

  std::uint64_t wall_at(std::uint64_t now) const;
  void raise_now(std::uint64_t now);
  bool own_admitted() const;
  bool attended_admitted() const;
  Signed sign_verdict(std::string_view connection_id, std::string_view nonce, std::string_view grant_sha256,
                      bool accepted, const std::optional<std::string>& reason, bool view_only) const;
  void post_now(std::string_view connection_id, std::string_view nonce, std::string_view grant_sha256,
                std::string_view reason, std::string_view granted_to, std::uint64_t now);
  void allow(const machine::Allow& effect, std::uint64_t now);
  void no_screen(const machine::NoScreen& effect, std::uint64_t now);
  void stop_them(const machine::StopThem& effect, std::uint64_t now);
  void commit(bool armed);
  void save_settings();
  void save_book();
  void on_attended_command(const ipc::UiCommand& command, std::uint64_t now);
  // Whether an interface report that names no session may count for the
  // live one: only once a snapshot has carried what it answers.
  bool report_counts(const ipc::UiCommand& command) const;

  // What the snapshots built so far have carried: the live session's id,
  // and the presence question (session id, time asked). An interface report
  // of the banner or of presence answers a snapshot, so one that arrives
  // before any snapshot carried the live session answers an earlier one.
  mutable std::optional<std::string> shown_session_;
  // Passkeys read from their stored text (reading one costs far more than
  // checking a signature with it), by that text; at most kKeysKept.
  static constexpr std::size_t kKeysKept = 64;
  mutable std::map<std::string, std::optional<webauthn::PublicKey>, std::less<>> owner_keys_;
  const std::optional<webauthn::PublicKey>& owner_key_of(const std::string& public_key) const;
  mutable std::optional<std::pair<std::string, std::uint64_t>> shown_question_;
};

}  // namespace kivo_assist::verifier_core
