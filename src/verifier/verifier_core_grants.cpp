// verifier_core: rings of both kinds, grants of the paired account, the
// acceptance of a connection and the end of any session.
#include <algorithm>

#include "base/clock.hpp"
#include "verifier/verifier_core.hpp"
#include "verifier/verifier_core_detail.hpp"
#include "verifier/webauthn.hpp"

namespace kivo_assist::verifier_core {

using core_util::count_up;
using core_util::elapsed;
using core_util::print_failure;
using core_util::sat_add;

namespace {

// The member so named when it is a string given once.
const std::string* string_member(const codec::Json& object, std::string_view name) {
  // find_once yields the member only when the name occurs exactly once, so a missing member, a
  // repeated one and a non-string one all come back as null and are refused alike.
  const codec::Json* value = object.find_once(name);
  return value != nullptr && value->is_string() ? &value->text() : nullptr;
}

// A connection id is exactly 32 hex digits. (clean_id's "invalid", which
// it gives back unchanged, is not one.)
bool id_ok(std::string_view id) { return id.size() == 32 && locallog::clean_id(id) == id; }

// True only for a member given once as a string equal to `expected`; a missing, repeated or
// non-string member never matches.
bool is_string(const codec::Json& object, std::string_view name, std::string_view expected) {
  const std::string* value = string_member(object, name);
  return value != nullptr && *value == expected;
}

}  // namespace

// Own rings and grants are taken only in Armed mode with the UI up, while no attended presence
// applies and no ask is open.
bool VerifierCore::own_admitted() const {
  return machine.mode == machine::Mode::Armed && machine.ui_up && !machine.presence_applies() && !machine.ask;
}

// Attended rings need HelpOnly or Armed mode, the UI up, no lock and no live session. An open ask
// blocks them unless it was answered with Declined.
bool VerifierCore::attended_admitted() const {
  const bool on = machine.mode == machine::Mode::HelpOnly || machine.mode == machine::Mode::Armed;
  const bool ask_free =
      !machine.ask || (machine.ask->answered && machine.ask->stage == ipc::AskStage::Declined);
  return on && machine.ui_up && !machine.locked && !machine.live && ask_free;
}

// ---------------------------------------------------------------------------
// Rings.

RingAnswer VerifierCore::on_ring_of(std::string_view connection_id, std::string_view room, bool attended,
                                    bool via_code, std::uint64_t now) {
  raise_now(now);
  // Admission is checked before the id, so a ring that is not admitted gets NotNow even when its
  // id is bad. Attended rings also need a paired account.
  if (attended ? !(account && attended_admitted()) : !own_admitted()) return RingRefusal::NotNow;
  if (!id_ok(connection_id)) return RingRefusal::BadId;
  // The room must be exactly the prefix followed by the id (id "0f…" gives room
  // "assist-room-0f…"). Any other room is refused as BadId, like a malformed id.
  const std::string room_wanted = "assist-room-" + std::string(connection_id);
  if (room != room_wanted) return RingRefusal::BadId;
  // While a ring for this id is held, a second ring for it is refused, and the first ring's nonce
  // and key stay as they were.
  if (rings.contains(connection_id)) return RingRefusal::Duplicate;

  // Attended nonces are issued without a budget check. Own nonces can be refused by
  // `nonces.issue`, and that refusal answers OverBudget.
  std::string nonce = device::random_token();
  if (attended) {
    nonces.issue_attended(nonce, now);
  } else if (!nonces.issue(nonce, now)) {
    // The first overrun is always logged, because `budget_logged_at` starts unset. After that, at
    // most one log line is written per kBudgetLogEveryMs, however many rings are refused.
    if (!budget_logged_at || elapsed(now, *budget_logged_at) >= kBudgetLogEveryMs) {
      budget_logged_at = now;
      log_event(locallog::RingOverBudget{std::string(connection_id)});
    }
    return RingRefusal::OverBudget;
  }

  // A one-time key pair for this ring: its public point goes into the hello.
  const device::DeviceKey ring_key = device::DeviceKey::generate();
  // The id is set now; the blob and signature are filled in by the branch for the ring's kind.
  Hello hello{std::string(connection_id), {}, {}};
  if (attended) {
    device::AttendedHelloBlob blob;
    blob.device_id = device_key->device_id();
    blob.owner_uid = account->uid;
    blob.nonce = nonce;
    blob.helper_ecdh_pub = ring_key.public_b64();
    hello.blob = codec::encode(blob);
    // Each kind of hello is signed under its own label, "attended_hello" or "helper_hello", over
    // the encoded blob.
    hello.sig = device_key->sign("attended_hello", hello.blob);
  } else {
    // An own hello also carries the log's accepted count and its recent entries.
    device::HelloBlob blob{device_key->device_id(), nonce, ring_key.public_b64(), log.accepted_count(),
                           log.recent()};
    hello.blob = codec::encode(blob);
    hello.sig = device_key->sign("helper_hello", hello.blob);
  }
  Ring ring;
  // Only the secret half of the ring key is kept. `accept` takes it out, so it can derive session
  // keys once.
  ring.key = ring_key.secret();
  ring.nonce = std::move(nonce);
  ring.room = room_wanted;
  ring.issued_at = now;
  ring.attended = attended;
  // via_code is kept only for attended rings; for own rings it is always false.
  ring.via_code = attended && via_code;
  rings.emplace(std::string(connection_id), std::move(ring));
  return hello;
}

// A ring counts as live while no more than kRingKeyMs has passed since it was issued. Rings are
// not removed here, so an old entry just stops counting.
bool VerifierCore::has_live_ring(std::uint64_t now) const {
  return std::any_of(rings.begin(), rings.end(),
                     [&](const auto& entry) { return elapsed(now, entry.second.issued_at) <= kRingKeyMs; });
}

// ---------------------------------------------------------------------------
// Own grants.

Result<store::Owner> VerifierCore::check_grant(std::string_view grant, const codec::Json& assertion,
                                               const Ring& ring, std::uint64_t now) const {
  // 1, 2. The assertion and the grant's form.
  if (!assertion.is_object()) return fail("no_assertion");
  // Too long a grant is refused before parsing, with the same token as text that is not JSON or
  // not an object.
  if (grant.size() > kGrantMax) return fail("grant_not_json");
  Result<codec::Json> parsed = codec::parse(grant);
  if (!parsed || !parsed->is_object()) return fail("grant_not_json");
  const codec::Json& g = *parsed;

  // 3. The passkey named by the assertion (or by the grant).
  const std::string* credential = string_member(assertion, "credential_id");
  // The assertion's credential id wins; the grant's `granted_by` is used only when the assertion
  // names none.
  if (credential == nullptr) credential = string_member(g, "granted_by");
  const store::Owner* owner = nullptr;
  std::optional<webauthn::PublicKey> key;
  // An unknown or absent credential leaves both owner and key empty. The assertion is still
  // verified, so its own error is reported first; only if it passes does the missing owner give
  // bad_signature.
  if (credential != nullptr) {
    auto it = std::find_if(owners.begin(), owners.end(),
                           [&](const store::Owner& o) { return o.credential_id == *credential; });
    if (it != owners.end()) {
      owner = &*it;
      key = owner_key_of(owner->public_key);
    }
  }

  // 4. The assertion itself.
  KA_TRY(webauthn::verify_assertion(grant, assertion, key, webauthn::build_origins()));
  if (owner == nullptr) return fail("bad_signature");

  // 5 to 7. The nonce.
  const std::string* nonce_member = string_member(g, "nonce");
  const std::string nonce = nonce_member != nullptr ? *nonce_member : std::string();
  // The order picks the token: a spent nonce reports nonce_reused even when it is also wrong, then
  // a mismatch with the ring gives wrong_nonce, then staleness gives nonce_expired. None of these
  // three is counted by count_refusal.
  if (nonces.is_spent(nonce)) return fail("nonce_reused");
  if (nonce != ring.nonce) return fail("wrong_nonce");
  if (!nonces.is_fresh(nonce, now)) return fail("nonce_expired");

  // 8. An own grant names no kind.
  if (g.count("kind") != 0) return fail("wrong_kind");

  // 9. Its fields.
  const codec::Json* v = g.find_once("v");
  const codec::Json* view_only = g.find_once("view_only");
  // Every one of these must hold: a paired account, v equal to 1, our own device id, scope
  // "device", an owner and granted_to that both equal the account's uid, a boolean view_only, the
  // ring's room and a controller key that can be read. Any miss gives the same wrong_grant.
  const bool fields_ok = account && v != nullptr && v->as_u64() == std::optional<std::uint64_t>(1) &&
                         is_string(g, "device_id", device_key->device_id()) && is_string(g, "scope", "device") &&
                         owner->uid == account->uid && is_string(g, "granted_to", account->uid) &&
                         view_only != nullptr && view_only->is_bool() && is_string(g, "room", ring.room) &&
                         attended::controller_key(g).has_value();
  if (!fields_ok) return fail("wrong_grant");
  return *owner;
}

// Parsed owner keys are cached by their base64url text, and so are failures, stored as an empty
// optional. A full cache is emptied before the insert, so it never holds more than kKeysKept
// entries.
const std::optional<webauthn::PublicKey>& VerifierCore::owner_key_of(const std::string& public_key) const {
  if (auto found = owner_keys_.find(public_key); found != owner_keys_.end()) return found->second;
  if (owner_keys_.size() >= kKeysKept) owner_keys_.clear();
  std::optional<webauthn::PublicKey> key;
  if (auto der = device::unb64url(public_key)) key = webauthn::owner_key(*der);
  return owner_keys_.emplace(public_key, std::move(key)).first->second;
}

// Nonce failures are left uncounted. The counter saturates, and from kNoticeFrom on, each refusal
// rewrites the notice, e.g. refusals 5 gives "5 connection attempts were refused."
void VerifierCore::count_refusal(std::string_view token) {
  if (token == "wrong_nonce" || token == "nonce_expired" || token == "nonce_reused") return;
  count_up(refusals);
  if (refusals >= kNoticeFrom) machine.notice = std::to_string(refusals) + " connection attempts were refused.";
}

// A version-1 verdict binds device, connection, nonce, grant hash, outcome, reason and view_only,
// and is signed under the "verdict" label.
Signed VerifierCore::sign_verdict(std::string_view connection_id, std::string_view nonce,
                                  std::string_view grant_sha256, bool accepted,
                                  const std::optional<std::string>& reason, bool view_only) const {
  device::VerdictBlob blob{1,        device_key->device_id(), std::string(connection_id), std::string(nonce),
                           std::string(grant_sha256), accepted, reason, view_only};
  Signed out{codec::encode(blob), {}};
  out.sig = device_key->sign("verdict", out.blob);
  return out;
}

// No outcome means no verdict is sent: a bad id, no ring for this id, or own grants not admitted
// right now. In that last case the ring stays for a later grant.
std::optional<GrantOutcome> VerifierCore::on_grant(std::string_view connection_id, std::string_view grant,
                                                   const codec::Json& assertion, std::uint64_t now) {
  raise_now(now);
  if (!id_ok(connection_id)) return std::nullopt;
  auto found = rings.find(connection_id);
  if (found == rings.end()) return std::nullopt;
  if (found->second.attended) {
    // An attended ring is removed before its grant is checked, whatever the check finds.
    Ring ring = std::move(found->second);
    rings.erase(found);
    return on_attended_grant(connection_id, grant, assertion, std::move(ring), now);
  }
  // While own grants are not admitted the ring waits for a later grant.
  if (!own_admitted()) return std::nullopt;
  // The ring is taken out before the check, so each own ring yields at most one verdict; a refused
  // grant cannot be retried on it.
  Ring ring = std::move(found->second);
  rings.erase(found);

  Result<store::Owner> checked = check_grant(grant, assertion, ring, now);
  // The nonce is burned whether or not the check passed, so a later grant carrying it fails as
  // nonce_reused.
  nonces.burn(ring.nonce, now);

  GrantOutcome outcome{std::string(connection_id), {}, {}, std::nullopt, std::nullopt};
  bool view_only = false;
  if (!checked) {
    const std::string& token = checked.error().text;
    log_event(locallog::Refused{std::string(connection_id), token});
    count_refusal(token);
    outcome.reason = token;
  } else {
    // A grant that passed the check is a JSON object of at most 8 KiB.
    Result<codec::Json> parsed = codec::parse(grant);
    // If this second parse somehow failed, a null grant reaches accept, and accept refuses it as
    // log_unwritable.
    const codec::Json grant_json = parsed ? std::move(*parsed) : codec::Json::null();
    if (Result<Accepted> accepted = accept(connection_id, grant_json, ring, *checked, now); !accepted) {
      outcome.reason = accepted.error().text;
    } else {
      view_only = accepted->view_only;
      outcome.accepted = std::move(*accepted);
    }
  }
  // The verdict is signed over the SHA-256 of the raw grant text. It is accepted exactly when no
  // reason was set, and view_only stays false for any refusal.
  Signed verdict = sign_verdict(connection_id, ring.nonce, device::sha256_hex(grant), !outcome.reason,
                                outcome.reason, view_only);
  outcome.blob = std::move(verdict.blob);
  outcome.sig = std::move(verdict.sig);
  return outcome;
}

Result<Accepted> VerifierCore::accept(std::string_view connection_id, const codec::Json& grant, Ring& ring,
                                      const store::Owner& owner, std::uint64_t now) {
  // view_only holds only for a boolean true member given once; anything else means full control.
  const codec::Json* view_member = grant.is_object() ? grant.find_once("view_only") : nullptr;
  const bool view_only = view_member != nullptr && view_member->is_bool() && view_member->as_bool();
  // The key and the controller's point were checked before; a grant that
  // reaches here without them is refused like one the log cannot hold.
  std::optional<attended::P256Point> controller = grant.is_object() ? attended::controller_key(grant) : std::nullopt;
  if (!ring.key || !controller) return fail("log_unwritable");

  locallog::Accepted line{std::string(connection_id), locallog::clean_label(owner.uid, 120), owner.fingerprint,
                          view_only};
  // The acceptance is logged before any key is derived or any session goes live. If the write
  // fails, the failure is printed and the grant refused, with no session started.
  if (auto appended = log.append(clock::wall_ms(), line); !appended) {
    print_failure(appended.error().text);
    return fail("log_unwritable");
  }

  // The secret is moved out and the optional cleared, so this ring can never derive a second set
  // of keys.
  device::Secret32 key = std::move(*ring.key);
  ring.key.reset();
  // The ring's nonce text, taken as raw bytes, is the salt for key derivation.
  const std::string& salt = ring.nonce;
  Result<envelope::SessionKeys> keys =
      envelope::derive(key.bytes, *controller,
                       std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
  if (!keys) return fail("log_unwritable");  // cannot happen for checked keys

  // replaced records whether another session was live. The loop ends that session when it sees the
  // flag.
  const bool replaced = machine.live.has_value();
  machine.live = machine::LiveSession{std::string(connection_id), owner.account_label, now, view_only, false, false};
  Accepted accepted;
  accepted.connection_id = std::string(connection_id);
  accepted.room = ring.room;
  accepted.granted_to = owner.uid;
  accepted.keys = std::move(*keys);
  // Time from ring to acceptance, e.g. issued at 1000 and accepted at 4500 gives 3500; a clock
  // step backwards gives 0.
  accepted.since_issue_ms = elapsed(now, ring.issued_at);
  accepted.view_only = view_only;
  accepted.replaced = replaced;
  accepted.attended = false;
  return accepted;
}

// ---------------------------------------------------------------------------
// The end of a session.

bool VerifierCore::session_over(std::string_view connection_id, session::EndReason reason) {
  // The time is the core's latest seen now, not a value passed in, and the wall time is derived
  // from it.
  const std::uint64_t now = latest_now;
  const std::uint64_t wall_now = wall_at(now);
  const bool live = machine.live && machine.live->connection_id == connection_id;
  // An Ended line is logged for every call, even when the id is not the live session's.
  log_event(locallog::Ended{locallog::clean_id(connection_id), std::string(session::word(reason))});
  if (!live) return false;

  // Whether this was an attended session is read before the live session
  // is cleared: the presence record belongs to it only while it is live.
  const bool attended_session = machine.presence_applies();
  machine.live.reset();
  if (!attended_session) return true;
  machine.presence.reset();
  // Supporter and book records are written only when the stored attended facts belong to this same
  // connection.
  if (!attended_facts || attended_facts->connection_id != connection_id) return true;
  AttendedFacts facts = std::move(*attended_facts);
  attended_facts.reset();

  const std::uint64_t ms = elapsed(now, facts.started_at);
  // Minutes are rounded up, with at least 1: 0 ms gives 1, 60000 gives 1, 60001 gives 2, 150000
  // gives 3.
  const std::uint64_t minutes = std::max<std::uint64_t>(1, ms / 60'000 + (ms % 60'000 != 0 ? 1 : 0));
  auto supporter = std::find_if(supporters.begin(), supporters.end(),
                                [&](const store::Supporter& s) { return s.uid == facts.uid; });
  // For an unknown supporter uid, supporters are left untouched, but the book below is still
  // updated.
  if (supporter != supporters.end()) {
    supporter->last = store::LastSession{facts.started_wall, minutes, facts.view_only};
    supporter->sessions = sat_add(supporter->sessions, 1);
    save_supporters();
  }
  // Entries a day old or more, by wall time, are dropped before the new one is added. An entry
  // dated in the future has elapsed 0 and stays.
  std::erase_if(book.hours, [&](const store::HoursEntry& h) { return elapsed(wall_now, h.at) >= kDayMs; });
  book.hours.push_back(store::HoursEntry{facts.uid, facts.started_wall, minutes});
  book.last_end = wall_now;
  book.sheet = store::Sheet{facts.name, facts.started_wall, wall_now, facts.view_only};
  save_book();
  // New pairing is blocked for kPairBlockMs after an attended session ends; the saturating add
  // keeps the deadline from wrapping.
  machine.pair_blocked_until = sat_add(wall_now, kPairBlockMs);
  return true;
}

}  // namespace kivo_assist::verifier_core
