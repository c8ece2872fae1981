// verifier_core: attended grants and asks, the local user's answers, the
// remembered supporters and the never-list, and the verdict posts.
#include <algorithm>

#include "base/clock.hpp"
#include "verifier/verifier_core.hpp"
#include "verifier/verifier_core_detail.hpp"

namespace kivo_assist::verifier_core {

using core_util::count_up;
using core_util::elapsed;
using core_util::print_failure;
using core_util::sat_add;

namespace {

// Passes a uid through locallog::clean_label with a limit of 120 before it goes into a log line;
// the records and verdicts keep the full uid.
std::string cut(std::string_view uid) { return locallog::clean_label(uid, 120); }

// Linear search for the supporter with exactly this uid. The pointer points into the vector, so it
// is only valid until `supporters` next changes through push_back or erase_if.
const store::Supporter* remembered(const std::vector<store::Supporter>& supporters, std::string_view uid) {
  auto it = std::find_if(supporters.begin(), supporters.end(),
                         [&](const store::Supporter& s) { return s.uid == uid; });
  return it != supporters.end() ? &*it : nullptr;
}

}  // namespace

// Static, and takes the key as an argument, so any caller holding a DeviceKey can sign without the
// core. The body is encoded once, and the signature is taken over that exact string under the
// "attended_verdict" label.
Signed VerifierCore::sign_attended_verdict(const device::DeviceKey& key, std::string_view connection_id,
                                           std::string_view nonce, std::string_view grant_sha256, bool accepted,
                                           const std::optional<std::string>& reason, bool view_only,
                                           std::string_view granted_to) {
  device::AttendedVerdictBlob blob;
  blob.device_id = key.device_id();
  blob.connection_id = std::string(connection_id);
  blob.nonce = std::string(nonce);
  blob.grant_sha256 = std::string(grant_sha256);
  blob.accepted = accepted;
  blob.reason = reason;
  blob.view_only = view_only;
  blob.granted_to = std::string(granted_to);
  // The blob must be posted exactly as encoded here. Encoding it again could produce other bytes
  // than the ones that were signed.
  Signed out{codec::encode(blob), {}};
  out.sig = key.sign("attended_verdict", out.blob);
  return out;
}

// A refused verdict (view only, for the supporter's uid) due now.
void VerifierCore::post_now(std::string_view connection_id, std::string_view nonce, std::string_view grant_sha256,
                            std::string_view reason, std::string_view granted_to, std::uint64_t now) {
  // No Accepted is attached, so after posting this verdict the verifier joins no room.
  Signed verdict = sign_attended_verdict(*device_key, connection_id, nonce, grant_sha256, false,
                                         std::string(reason), true, granted_to);
  posts.push_back(AttendedPost{std::string(connection_id), std::move(verdict.blob), std::move(verdict.sig),
                               std::nullopt, now});
}

void VerifierCore::queue_declined(std::string_view connection_id, std::string_view nonce,
                                  std::string_view grant_sha256, std::string_view granted_to, std::uint64_t a,
                                  std::uint64_t b) {
  // The verdict is due at the later of the two times. on_attended_grant passes the ask's deadline,
  // so a rule refusal at now=1000 for a known supporter gets due_at 121000, the same time an
  // unanswered ask would expire.
  post_now(connection_id, nonce, grant_sha256, "declined", granted_to, std::max(a, b));
}

// ---------------------------------------------------------------------------
// The attended grant.

std::optional<GrantOutcome> VerifierCore::on_attended_grant(std::string_view connection_id, std::string_view grant,
                                                            const codec::Json& assertion, Ring ring,
                                                            std::uint64_t now) {
  // Nobody can be asked now: the grant is dropped, its nonce used up.
  if (!account || !attended_admitted()) {
    // Even when no one can be asked, the ring's nonce is spent and nothing is posted back.
    nonces.burn(ring.nonce, now);
    return std::nullopt;
  }
  const attended::RingFacts facts{ring.nonce, ring.room, device_key->device_id(), account->uid};
  // check_grant runs while the nonce is still unspent. The next line burns it whatever the result,
  // so a refused grant spends it too.
  Result<attended::Checked> checked = attended::check_grant(grant, assertion, facts, nonces, now, supporters);
  nonces.burn(ring.nonce, now);
  // The hash of the raw grant text goes into every verdict for this grant, accepted or refused.
  const std::string grant_sha256 = device::sha256_hex(grant);

  // Logs the token and counts the refusal (the counter saturates). From the sixth refusal on, it
  // sets the notice, e.g. "6 help requests were refused.". The verdict names no supporter (empty
  // granted_to), is view only, and is returned to be posted at once instead of being queued.
  auto refuse_now = [&](const std::string& token) {
    log_event(locallog::AttendedRefused{std::string(connection_id), token});
    count_up(attended_refusals);
    if (attended_refusals >= kNoticeFrom) {
      machine.notice = std::to_string(attended_refusals) + " help requests were refused.";
    }
    Signed verdict = sign_attended_verdict(*device_key, connection_id, ring.nonce, grant_sha256, false, token,
                                           true, "");
    return GrantOutcome{std::string(connection_id), std::move(verdict.blob), std::move(verdict.sig), std::nullopt,
                        token};
  };
  if (!checked) return refuse_now(checked.error().text);
  // A grant that passes its checks after tick has wiped the ring key (60 s after issue) is still
  // refused, because allow needs that key to derive the session keys.
  if (!ring.key) return refuse_now("nonce_expired");

  attended::Checked& c = *checked;
  // A known supporter's ask lasts 120 s and an unknown one's 240 s. sat_add keeps the deadline
  // from wrapping.
  const std::uint64_t deadline = sat_add(now, c.known ? kKnownAskMs : kUnknownAskMs);
  const std::uint64_t wall_now = wall_at(now);
  const store::Supporter* known = remembered(supporters, c.granted_to);
  AskFacts ask{std::string(connection_id), c.granted_to, c.name};

  // mac_rules gives the local rule that refuses, if any. Such refusals are logged but not counted
  // toward the notice, and the supporter receives "declined" at the deadline, not the rule's name.
  if (std::optional<std::string_view> rule = attended::mac_rules(c, supporters, never, book, wall_now)) {
    log_event(locallog::AttendedRefused{std::string(connection_id), std::string(*rule)});
    // A lookalike is still shown, already answered, with the name of the remembered supporter it
    // resembles (empty if none is found) and a stop option. ask_facts keeps the real asker, so
    // stop_them puts that person on the never-list.
    if (*rule == "lookalike") {
      std::optional<store::Supporter> other = attended::lookalike_of(c.name, c.granted_to, supporters);
      ask_facts = std::move(ask);
      machine::AskState shown;
      shown.connection_id = std::string(connection_id);
      shown.name = other ? other->name : std::string();
      shown.deadline = deadline;
      shown.control_asked = !c.view_only;
      shown.answered = true;
      shown.stop_offered = true;
      shown.via_code = ring.via_code;
      shown.stage = ipc::AskStage::Lookalike;
      machine.ask_opened(std::move(shown));
    }
    queue_declined(connection_id, ring.nonce, grant_sha256, c.granted_to, deadline, now);
    return std::nullopt;
  }

  // Only the shortened uid and whether the supporter is known go into the log.
  log_event(locallog::AttendedAsked{std::string(connection_id), cut(c.granted_to), c.known});
  machine::AskState shown;
  shown.connection_id = std::string(connection_id);
  // A remembered supporter is shown under the name the user gave, not the name the grant claims.
  shown.name = known != nullptr ? known->name : c.name;
  shown.deadline = deadline;
  shown.control_asked = !c.view_only;
  shown.via_code = ring.via_code;
  shown.stage = ipc::AskStage::Ask;
  // The ring key moves into the pending ask and the ring's copy is reset. From then on the key
  // lives only in the pending ask, until allow uses it or the ask ends.
  pending_ask = PendingAsk{std::string(connection_id), ring.nonce, ring.room, grant_sha256, std::move(c),
                           std::move(*ring.key)};
  ring.key.reset();
  ask_facts = std::move(ask);
  machine.ask_opened(std::move(shown));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The end of an ask.

void VerifierCore::ask_ended(std::string_view connection_id, std::string_view reason, std::uint64_t now) {
  // Only the pending ask for this connection can end; stale or repeated calls do nothing. The ask
  // is moved out and cleared before logging and posting.
  if (!pending_ask || pending_ask->connection_id != connection_id) return;
  PendingAsk ask = std::move(*pending_ask);
  pending_ask.reset();
  log_event(locallog::AttendedRefused{std::string(connection_id), std::string(reason)});
  const std::string& uid = ask.checked.granted_to;
  // Denials are wall times kept per uid. Entries a day or older are dropped before the new one is
  // added. `before` counts the recent earlier ones, so the stop option appears on the third denial
  // within a day: with two kept, `before` is 2.
  if (reason == "not_allowed") {
    auto record = std::find_if(book.denials.begin(), book.denials.end(),
                               [&](const store::Denials& d) { return d.uid == uid; });
    if (record == book.denials.end()) {
      book.denials.push_back(store::Denials{uid, {}});
      record = book.denials.end() - 1;
    }
    const std::uint64_t wall_now = wall_at(now);
    std::erase_if(record->denials, [&](std::uint64_t at) { return elapsed(wall_now, at) >= kDayMs; });
    const std::size_t before = record->denials.size();
    record->denials.push_back(wall_now);
    save_book();
    if (machine.ask && machine.ask->connection_id == connection_id) machine.ask->stop_offered = before >= 2;
  }
  // Only "quit" is posted under its own reason. Every other reason, such as not_allowed, withdrawn
  // or blocked, reaches the supporter as "declined". Both are due now.
  if (reason == "quit") {
    post_now(connection_id, ask.nonce, ask.grant_sha256, "quit", uid, now);
    return;
  }
  queue_declined(connection_id, ask.nonce, ask.grant_sha256, uid, now, now);
}

void VerifierCore::ask_over(std::string_view connection_id, std::uint64_t now) {
  // Withdraws only an ask that is on screen and not yet answered; an answered lookalike ask stays.
  // The machine's ask is cleared before ask_ended runs.
  if (!machine.ask || machine.ask->connection_id != connection_id || machine.ask->answered) return;
  machine.ask.reset();
  ask_ended(connection_id, "withdrawn", now);
}

// Undoes an accepted attended session whose verdict did not reach the service. It drops the facts,
// clears the machine's live session and presence question if they belong to this session, and
// queues "declined" due now. Returns false for any other connection.
bool VerifierCore::verdict_not_delivered(std::string_view connection_id, std::uint64_t now) {
  raise_now(now);
  if (!attended_facts || attended_facts->connection_id != connection_id) return false;
  AttendedFacts facts = std::move(*attended_facts);
  attended_facts.reset();
  log_event(locallog::AttendedRefused{std::string(connection_id), "not_delivered"});
  if (machine.live && machine.live->connection_id == connection_id) {
    machine.live.reset();
    machine.presence.reset();
  }
  queue_declined(connection_id, facts.nonce, facts.grant_sha256, facts.uid, now, now);
  return true;
}

// Splits the queue by due time and keeps the order within each part. Posts that are not yet due
// stay for a later call.
std::vector<AttendedPost> VerifierCore::take_posts(std::uint64_t now) {
  std::vector<AttendedPost> due;
  std::vector<AttendedPost> later;
  for (AttendedPost& post : posts) (post.due_at <= now ? due : later).push_back(std::move(post));
  posts = std::move(later);
  return due;
}

// ---------------------------------------------------------------------------
// The local user's answers.

void VerifierCore::allow(const machine::Allow& effect, std::uint64_t now) {
  if (!pending_ask || pending_ask->connection_id != effect.connection_id) return;
  PendingAsk ask = std::move(*pending_ask);
  pending_ask.reset();
  const attended::Checked& c = ask.checked;
  // The session is view only if either the user chose it or the grant asked for no control.
  const bool view_only = effect.view_only || c.view_only;
  const std::uint64_t wall_now = wall_at(now);

  locallog::AttendedAccepted line{ask.connection_id, cut(c.granted_to), view_only, !c.known};
  // The acceptance line is appended directly, not through log_event, so that a failed write can
  // refuse the session. In that case it posts "log_unwritable", remembers no one and starts no
  // session.
  if (auto appended = log.append(clock::wall_ms(), line); !appended) {
    print_failure(appended.error().text);
    post_now(ask.connection_id, ask.nonce, ask.grant_sha256, "log_unwritable", c.granted_to, now);
    return;
  }
  // A first-time supporter is remembered at acceptance, stamped with the current wall time.
  if (!c.known) {
    supporters.push_back(store::Supporter{c.granted_to, c.name, c.name, wall_now, std::nullopt, 0});
    save_supporters();
    log_event(locallog::SupporterRemembered{cut(c.granted_to), c.name});
  }
  // Acceptance clears any denial history for this uid.
  if (std::erase_if(book.denials, [&](const store::Denials& d) { return d.uid == c.granted_to; }) != 0) {
    save_book();
  }
  // Looked up after the push_back above, so the pointer is valid and a new supporter is found.
  const store::Supporter* known = remembered(supporters, c.granted_to);
  const std::string name = known != nullptr ? known->name : c.name;

  // The session keys come from the ring's secret, the controller key from the checked grant, and
  // the nonce bytes. The ring key is zeroed right after, whether or not the derivation worked.
  Result<envelope::SessionKeys> keys = envelope::derive(
      ask.ring_key.bytes, c.controller_key,
      std::span(reinterpret_cast<const std::uint8_t*>(ask.nonce.data()), ask.nonce.size()));
  ask.ring_key = device::Secret32{};
  if (!keys) {  // cannot happen for checked keys
    post_now(ask.connection_id, ask.nonce, ask.grant_sha256, "log_unwritable", c.granted_to, now);
    return;
  }

  // The verdict is queued due now with the Accepted attached. The verifier joins the room only
  // after posting it.
  machine.attended_started(machine::LiveSession{ask.connection_id, name, now, view_only, false, false}, now);
  attended_facts = AttendedFacts{ask.connection_id, name, ask.nonce, ask.grant_sha256, c.granted_to, now, wall_now,
                                 view_only};
  Signed verdict = sign_attended_verdict(*device_key, ask.connection_id, ask.nonce, ask.grant_sha256, true,
                                         std::nullopt, view_only, c.granted_to);
  Accepted accepted;
  accepted.connection_id = ask.connection_id;
  accepted.room = ask.room;
  accepted.granted_to = c.granted_to;
  accepted.keys = std::move(*keys);
  accepted.view_only = view_only;
  accepted.attended = true;
  posts.push_back(AttendedPost{ask.connection_id, std::move(verdict.blob), std::move(verdict.sig),
                               std::move(accepted), now});
}

void VerifierCore::no_screen(const machine::NoScreen& effect, std::uint64_t now) {
  // Ends the pending ask named by NoScreen with a "no_screen" verdict due now, instead of
  // "declined".
  if (!pending_ask || pending_ask->connection_id != effect.connection_id) return;
  PendingAsk ask = std::move(*pending_ask);
  pending_ask.reset();
  log_event(locallog::AttendedRefused{ask.connection_id, "no_screen"});
  post_now(ask.connection_id, ask.nonce, ask.grant_sha256, "no_screen", ask.checked.granted_to, now);
}

void VerifierCore::stop_them(const machine::StopThem& effect, std::uint64_t now) {
  // Works from ask_facts, not pending_ask, so it also covers a lookalike ask, which has no pending
  // ask. The never-list gets the remembered name if there is one, otherwise the grant's name.
  if (!ask_facts || ask_facts->connection_id != effect.connection_id) return;
  AskFacts facts = std::move(*ask_facts);
  ask_facts.reset();
  const store::Supporter* known = remembered(supporters, facts.uid);
  const std::string name = known != nullptr ? known->name : facts.name;
  stop_person(facts.uid, name, wall_at(now));
}

// ---------------------------------------------------------------------------
// Supporters and the never-list.

void VerifierCore::stop_person(std::string_view uid, std::string_view name, std::uint64_t wall_now) {
  // Adds the uid to the never-list once; for a duplicate, the first entry's name and time are
  // kept. It forgets the uid as a supporter and logs the stop even when neither list changed.
  if (std::none_of(never.begin(), never.end(), [&](const store::NeverEntry& n) { return n.uid == uid; })) {
    never.push_back(store::NeverEntry{std::string(uid), std::string(name), wall_now});
    save_never();
  }
  if (std::erase_if(supporters, [&](const store::Supporter& s) { return s.uid == uid; }) != 0) save_supporters();
  log_event(locallog::SupporterStopped{cut(uid)});
}

void VerifierCore::on_attended_command(const ipc::UiCommand& command, std::uint64_t now) {
  if (const auto* c = std::get_if<ipc::cmd::Rename>(&command)) {
    // A rename needs a name that attended::clean_name accepts and a remembered uid; otherwise
    // nothing changes and nothing is logged.
    if (!attended::clean_name(c->name)) return;
    auto it = std::find_if(supporters.begin(), supporters.end(),
                           [&](const store::Supporter& s) { return s.uid == c->uid; });
    if (it == supporters.end()) return;
    it->name = c->name;
    save_supporters();
    log_event(locallog::SupporterRenamed{cut(c->uid), c->name});
  } else if (const auto* c = std::get_if<ipc::cmd::Forget>(&command)) {
    if (std::erase_if(supporters, [&](const store::Supporter& s) { return s.uid == c->uid; }) == 0) return;
    save_supporters();
    log_event(locallog::SupporterForgotten{cut(c->uid)});
  } else if (const auto* c = std::get_if<ipc::cmd::StopSupporter>(&command)) {
    const store::Supporter* known = remembered(supporters, c->uid);
    if (known == nullptr) return;
    // Copied because stop_person erases the supporter that `known` points to.
    const std::string uid = c->uid;
    const std::string name = known->name;
    stop_person(uid, name, wall_at(now));
    // If that person's ask is waiting, it is closed in the machine and ended as "blocked", which
    // posts "declined" due now.
    if (pending_ask && pending_ask->checked.granted_to == uid) {
      const std::string id = pending_ask->connection_id;
      machine.close_ask(id);
      ask_ended(id, "blocked", now);
    }
  } else if (const auto* c = std::get_if<ipc::cmd::Unblock>(&command)) {
    // Unblocking removes the uid from the never-list. It does not bring the uid back as a
    // supporter.
    if (std::erase_if(never, [&](const store::NeverEntry& n) { return n.uid == c->uid; }) != 0) save_never();
  }
}

}  // namespace kivo_assist::verifier_core
