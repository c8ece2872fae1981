// verifier_core: opening, the tick, the snapshot, the small helpers, the
// pairing review and the absorption of the machine's effects. Rings and own
// grants are in verifier_core_grants.cpp, attended asks in
// verifier_core_attended.cpp.
#include "verifier/verifier_core.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "base/constants.hpp"
#include "state/assist_id.hpp"
#include "verifier/verifier_core_detail.hpp"

namespace kivo_assist::verifier_core {

using core_util::elapsed;
using core_util::print_failure;
using core_util::sat_add;

namespace {

// Lets std::visit take one lambda per alternative; a generic `auto&` lambda among them serves
// every alternative not named.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Texts of the snapshot that may come from a file are cut to this many
// characters (control characters removed), so that the part of a snapshot
// outside the two lists stays small.
constexpr std::size_t kShownChars = 120;
// A supporter's or stopped person's name is at most 40 characters when it
// passed the name rules; one read from a file is cut to that.
constexpr std::size_t kNameChars = 40;

// Cuts outside text to 120 characters with control characters removed.
std::string shown(std::string_view text) { return locallog::clean_label(text, kShownChars); }

// The newest entries of `all` (in their order) whose encoded sizes, with a
// separating comma each, add up to at most `room` bytes.
template <class View>
std::vector<View> newest_that_fit(std::vector<View> all, std::size_t room) {
  // Walks back from the newest entry, counting each one's encoded size plus one byte for its
  // comma, and stops at the first that does not fit, even if older, smaller ones would. Example:
  // sizes 30, 10, 50 and room 70: 51 fits (used 51), 11 fits (62), 31 would make 93, so first
  // stays 1 and the last two are kept.
  std::size_t used = 0;
  std::size_t first = all.size();
  while (first > 0) {
    const std::size_t size = codec::encode(all[first - 1]).size() + 1;
    if (used + size > room) break;
    used += size;
    --first;
  }
  // When not even the newest entry fits, first is still all.size() and the list comes back empty.
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first));
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared by the three files.

namespace core_util {

// Caps at the maximum instead of wrapping: with a = max - 5 and b = 10 the result is max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Zero, not a wrapped huge value, when `since` is later than `now`.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

void print_failure(std::string_view text) {
  // The precision `%.*s` prints exactly the view's bytes, since a string_view need not end in a
  // null.
  std::fprintf(stderr, "[assist] %.*s\n", static_cast<int>(text.size()), text.data());
}

// Stops at the maximum instead of wrapping to zero.
void count_up(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace core_util

// Turns a monotonic time into wall time through the offset measured at opening.
std::uint64_t VerifierCore::wall_at(std::uint64_t now) const { return sat_add(now, wall_offset); }

// latest_now never goes back; the const snapshot and ui_gone use it as their time.
void VerifierCore::raise_now(std::uint64_t now) { latest_now = std::max(latest_now, now); }

ipc::VerifierToMedia Accepted::to_media(std::string url, std::string token) const {
  return ipc::Join{std::move(url), std::move(token), device::b64(keys.frames)};
}

// ---------------------------------------------------------------------------
// Opening.

Result<VerifierCore> VerifierCore::open(store::StateDir state_dir, std::string device_name) {
  // 1. The device key: the only failure.
  KA_TRY_ASSIGN(device::DeviceKey key, state_dir.load_or_make_device_key());
  // The key is held read-only behind a shared pointer, so tasks can keep it past the core's own
  // use.
  auto shared = std::make_shared<const device::DeviceKey>(std::move(key));

  // 2. The device id.
  if (auto saved = state_dir.save_device_id(shared->device_id()); !saved) print_failure(saved.error().text);

  // 6 (opened here because the core is built around it). A log that cannot
  // be read is an empty one.
  locallog::LocalLog log = locallog::LocalLog::open(state_dir.path() / "connections.log");
  // The core is built around the log, hence step 6 out of order; the state directory is moved in,
  // so later steps go through the core's copy.
  VerifierCore core(std::move(log), std::move(state_dir), std::move(shared));
  core.device_name = std::move(device_name);
  const store::StateDir& dir = core.state_dir;

  // 3. Owners and account; an account lost from its file is rebuilt from
  // the first owner.
  core.owners = dir.load_owners();
  core.account = dir.load_account();
  // Only an account lost while owners remain is rebuilt, from the first owner's uid and label with
  // a fingerprint computed from that uid.
  if (!core.account && !core.owners.empty()) {
    const store::Owner& first = core.owners.front();
    core.account = store::Account{first.uid, first.account_label, device::account_fingerprint_of(first.uid)};
    if (auto saved = dir.save_account(*core.account); !saved) print_failure(saved.error().text);
  }

  // 4. Owners without a relying-party id cannot verify anything.
  const auto before = core.owners.size();
  // Owners without a relying-party id are removed, and the file is rewritten only if any were.
  std::erase_if(core.owners, [](const store::Owner& o) { return o.rp_id.empty(); });
  if (core.owners.size() != before) {
    if (auto saved = dir.save_owners(core.owners); !saved) print_failure(saved.error().text);
  }

  // 5. The mode from the settings.
  const store::Settings settings = dir.load_settings();
  machine::Machine& m = core.machine;
  // No account means Unpaired whatever the settings say; armed wins over help-only, and help-only
  // counts only while it has not been turned off.
  if (!core.account) {
    m.mode = machine::Mode::Unpaired;
  } else if (settings.armed) {
    m.mode = machine::Mode::Armed;
  } else if (settings.help_only && !settings.help_turned_off) {
    m.mode = machine::Mode::HelpOnly;
  } else {
    m.mode = machine::Mode::Off;
  }
  // help_only stays set when help was turned off (mode Off), but not when armed: help_only true,
  // help_turned_off true and armed false give mode Off with help_only true.
  m.help_only = core.account.has_value() && settings.help_only && !settings.armed;
  m.keep_awake = settings.keep_awake;

  // 7. The wall clock against the monotonic one.
  const std::uint64_t mono = clock::now_ms();
  const std::uint64_t wall = clock::wall_ms();
  // A wall clock behind the monotonic one gives offset zero rather than a wrapped value.
  core.wall_offset = wall > mono ? wall - mono : 0;

  // 8. The attended book and the 7-day block.
  core.book = dir.load_attended();
  // Pairing is blocked until kPairBlockMs after the last attended session ended; with no such end
  // (zero) nothing is blocked.
  m.pair_blocked_until = core.book.last_end != 0 ? sat_add(core.book.last_end, kPairBlockMs) : 0;

  // 9. Supporters not seen for a year are forgotten.
  core.supporters = dir.load_supporters();
  const std::uint64_t wall_now = clock::wall_ms();
  const auto remembered = core.supporters.size();
  // A supporter counts as seen at the later of when it was remembered and its last session's
  // start; a time in the future gives elapsed zero, so that supporter is kept.
  std::erase_if(core.supporters, [&](const store::Supporter& s) {
    std::uint64_t seen = s.remembered_at;
    if (s.last) seen = std::max(seen, s.last->start);
    return elapsed(wall_now, seen) >= kSupporterKeptMs;
  });
  // The supporter file is rewritten only when someone was forgotten.
  if (core.supporters.size() != remembered) core.save_supporters();

  // 10. The never list; everything else starts empty.
  core.never = dir.load_never();
  return core;
}

// ---------------------------------------------------------------------------
// The tick.

machine::Effects VerifierCore::tick(std::uint64_t now) {
  raise_now(now);
  for (auto it = rings.begin(); it != rings.end();) {
    const std::uint64_t age = elapsed(now, it->second.issued_at);
    // A ring lives kRingLifeMs from issue; erase returns the next iterator, so the loop skips its
    // own increment.
    if (age >= kRingLifeMs) {
      // Its nonce is used up with it: a nonce that is never burned would
      // stay in the book of live nonces for as long as the process runs.
      nonces.burn(it->second.nonce, now);
      it = rings.erase(it);  // the key's bytes are zeroed as it goes
      continue;
    }
    // Past kRingKeyMs the ring keeps its entry but loses its key, until its full life ends.
    if (age > kRingKeyMs) it->second.key.reset();
    ++it;
  }
  // A known permission reading expires perm_fresh_ms after it was read; both readings go back to
  // Unknown in the core and the machine together, and Unknown ones are not timed.
  if (screen != machine::Permit::Unknown && elapsed(now, perm_read_at) >= perm_fresh_ms) {
    screen = input = machine::Permit::Unknown;
    machine.screen = machine.input = machine::Permit::Unknown;
  }
  // The machine's tick effects pass through absorb before the loop sees them.
  return absorb(machine.tick(now), now);
}

// ---------------------------------------------------------------------------
// The snapshot.

ipc::Snapshot VerifierCore::snapshot() const {
  ipc::Snapshot s;
  // The mode is cast directly to the power view, so both enumerations must keep the same values.
  s.power = static_cast<ipc::PowerView>(machine.mode);
  if (account) {
    // An account without a label shows its uid instead.
    s.account = shown(account->account_label.empty() ? account->uid : account->account_label);
    s.fingerprint = shown(account->fingerprint);
  }
  s.doorbell = online;
  // The snapshot is const and reads no clock; the session view is taken at the latest time the
  // core has seen.
  s.session = machine.session_view_at(latest_now);
  if (s.session) s.session->account = shown(s.session->account);
  s.pair = machine.pair;
  // Only the pairing stages that carry outside texts are cut; the other stages pass unchanged.
  std::visit(Overload{[](ipc::stage::Review& r) {
                        r.account = shown(r.account);
                        r.device_name = shown(r.device_name);
                      },
                      [](ipc::stage::Failed& f) { f.reason = shown(f.reason); }, [](auto&) {}},
             s.pair);
  s.keep_awake = machine.keep_awake;
  // An Unknown permit becomes an absent value, so the interface sees three states.
  auto permit = [](machine::Permit p) -> std::optional<bool> {
    if (p == machine::Permit::Unknown) return std::nullopt;
    return p == machine::Permit::Granted;
  };
  s.screen_allowed = permit(screen);
  s.input_allowed = permit(input);
  // The machine's notice takes the note's place ahead of a broken local log.
  if (machine.notice) {
    s.note = shown(*machine.notice);
  } else if (log.broken_at()) {
    s.note = "The local log does not follow on at line " + std::to_string(*log.broken_at()) + ".";
  }
  // The assist id is shown only while it belongs to the current account's uid.
  if (account && assist_id && assist_id->first == account->uid) s.assist_id = assist_id->second;

  // The lists go in last, into what the frame has left.
  ipc::AttendedView full = attended_view();
  std::vector<ipc::SupporterView> supporter_views = std::move(full.supporters);
  std::vector<ipc::StoppedView> stopped_views = std::move(full.stopped);
  full.supporters.clear();
  full.stopped.clear();
  s.attended = std::move(full);
  // Each list gets half of what the frame leaves after the rest: if ipc::kFrameMax exceeds the
  // base by 1000 bytes, each list may use 500, commas included; a base at or over the frame leaves
  // no room for either.
  const std::size_t base = codec::encode(s).size();
  const std::size_t room = base < ipc::kFrameMax ? ipc::kFrameMax - base : 0;
  s.attended.supporters = newest_that_fit(std::move(supporter_views), room / 2);
  s.attended.stopped = newest_that_fit(std::move(stopped_views), room / 2);

  // Remember what this snapshot carries for the interface's reports.
  if (machine.live) shown_session_ = machine.live->connection_id;
  // The question is recorded only when this snapshot actually shows it.
  if (s.attended.presence && machine.presence && machine.presence->asked_at) {
    shown_question_ = std::pair{machine.presence->connection_id, *machine.presence->asked_at};
  }
  return s;
}

// The attended part of the snapshot. Names are cut to 40 characters and the
// sheet's to 120; snapshot() then keeps of the two lists only the newest
// entries that fit the frame (each list half of what the rest leaves).
ipc::AttendedView VerifierCore::attended_view() const {
  ipc::AttendedView v;
  v.help_only = machine.help_only;
  if (machine.ask) {
    const machine::AskState& a = *machine.ask;
    v.ask = ipc::AskView{a.connection_id, a.stage,     shown(a.name), a.control_asked,
                         a.stop_offered,  a.via_code, a.replaced};
  }
  // The presence question is shown only when presence applies and it has been asked.
  v.presence = machine.presence_applies() && machine.presence->asked_at.has_value();
  if (book.sheet) {
    v.sheet = *book.sheet;
    v.sheet->name = shown(v.sheet->name);
  }
  v.supporters.reserve(supporters.size());
  for (const store::Supporter& s : supporters) {
    v.supporters.push_back(ipc::SupporterView{s.uid, locallog::clean_label(s.name, kNameChars),
                                              locallog::clean_label(s.verified_name, kNameChars), s.last,
                                              s.sessions});
  }
  v.stopped.reserve(never.size());
  for (const store::NeverEntry& n : never) {
    v.stopped.push_back(ipc::StoppedView{n.uid, locallog::clean_label(n.name, kNameChars)});
  }
  // The pairing block is shown only while it lies ahead in wall time.
  if (machine.pair_blocked_until > wall_at(latest_now)) v.pair_blocked_until = machine.pair_blocked_until;
  v.refused = attended_refusals;
  return v;
}

// ---------------------------------------------------------------------------
// Logging and saving.

void VerifierCore::log_event(const locallog::LogEvent& event) {
  // Failures to append or save are printed and never stop the caller.
  if (auto appended = log.append(clock::wall_ms(), event); !appended) print_failure(appended.error().text);
}

void VerifierCore::save_never() {
  if (auto saved = state_dir.save_never(never); !saved) print_failure(saved.error().text);
}

void VerifierCore::save_supporters() {
  if (auto saved = state_dir.save_supporters(supporters); !saved) print_failure(saved.error().text);
}

void VerifierCore::save_book() {
  if (auto saved = state_dir.save_attended(book); !saved) print_failure(saved.error().text);
}

// ---------------------------------------------------------------------------
// Assist ID and passkeys.

bool VerifierCore::set_assist_id(std::string_view uid, const std::optional<std::string>& id) {
  // false only when the uid is not the account's; an absent or invalid id clears the stored one
  // and still returns true.
  if (!account || account->uid != uid) return false;
  if (std::optional<std::string> valid = id ? uiview::assist_id_of(*id) : std::nullopt) {
    assist_id = std::pair{std::string(uid), std::move(*valid)};
  } else {
    assist_id.reset();
  }
  return true;
}

bool VerifierCore::set_passkeys(std::string_view uid, const codec::Json& passkeys) {
  // Refused in help-only mode; a list that reads as nothing or as empty keeps the current owners,
  // and an equal one returns true without rewriting the file.
  if (!account || account->uid != uid || machine.help_only) return false;
  std::optional<std::vector<store::Owner>> fresh = pairing::owners_from(passkeys, uid, account->account_label);
  if (!fresh || fresh->empty()) return false;
  if (*fresh == owners) return true;
  owners = std::move(*fresh);
  if (auto saved = state_dir.save_owners(owners); !saved) print_failure(saved.error().text);
  return true;
}

// ---------------------------------------------------------------------------
// Pairing.

PairOpen VerifierCore::pair_open_request() {
  // Each opening draws a new secret and moves to Opening with no id yet, dropping any review from
  // before.
  std::string secret = device::random_token();
  pair_id = PairId{PairId::State::Opening, {}};
  review.reset();
  const std::string body =
      device::pair_open_body(device_key->public_b64(), device_name, "macos", secret);
  return PairOpen{device_key->public_b64(), device_name, "macos", std::move(secret),
                  device_key->sign("pair_open", body)};
}

std::optional<std::string> VerifierCore::pair_opened(std::string_view id) {
  // A reply with no pairing under way is ignored.
  if (pair_id.state == PairId::State::None) return std::nullopt;
  if (!constants::pair_id_ok(id)) {
    // A bad pair id fails the stage only while a pairing is shown, and always resets the pairing
    // state.
    if (!std::holds_alternative<ipc::stage::None>(machine.pair)) machine.pair = ipc::stage::Failed{"bad_pair_id"};
    pair_id = PairId{};
    return std::nullopt;
  }
  pair_id = PairId{PairId::State::Open, std::string(id)};
  // The pairing link is built from the service origin, the pair id and this device's id.
  std::string link = std::string(constants::service_origin) + "/assist-device/#pair=" + std::string(id) +
                     "&device=" + device_key->device_id();
  // The stage moves to Waiting only from Opening, so a stage that changed meanwhile is left as it
  // is.
  if (std::holds_alternative<ipc::stage::Opening>(machine.pair)) machine.pair = ipc::stage::Waiting{link};
  return link;
}

std::optional<std::pair<std::string, std::string>> VerifierCore::pair_poll_sig(std::uint64_t wall_now) const {
  // Signing needs an open id; the signature covers that id and the caller's wall time.
  if (pair_id.state != PairId::State::Open) return std::nullopt;
  return std::pair{pair_id.id, device_key->sign("pair_poll", device::pair_poll_body(pair_id.id, wall_now))};
}

bool VerifierCore::on_pair_poll(const codec::Json& reply) {
  // true when this pairing's polling is over (none under way, failed or finished); false while the
  // reply's state is not "finished".
  if (pair_id.state == PairId::State::None) return true;
  const codec::Json* state = reply.find_once("state");
  if (state == nullptr || !state->is_string() || state->text() != "finished") return false;
  // The finished pairing is the reply's "pairing" object.
  const codec::Json* member = reply.find_once("pairing");
  // A missing or non-object "pairing" fails as "wrong_pairing", like any failed check.
  Result<pairing::VerifiedPair> checked = member != nullptr && member->is_object()
                                              ? pairing::check_finished(*member)
                                              : Result<pairing::VerifiedPair>(fail("wrong_pairing"));
  if (!checked) {
    machine.pair_failed(checked.error().text);
    pair_id = PairId{};
    return true;
  }
  pairing::VerifiedPair& pair = *checked;
  // A pairing without an account label is shown by its uid, cut to 120 characters.
  const std::string label = pair.account_label.empty() ? locallog::clean_label(pair.uid, 120) : pair.account_label;
  // The Review stage replaces only Opening or Waiting, but the verified pair is kept for commit in
  // any case.
  if (std::holds_alternative<ipc::stage::Opening>(machine.pair) ||
      std::holds_alternative<ipc::stage::Waiting>(machine.pair)) {
    machine.pair = ipc::stage::Review{label, pair.account_fingerprint, device_name};
  }
  review = std::move(pair);
  return true;
}

void VerifierCore::pair_failed(std::string reason) {
  machine.pair_failed(std::move(reason));
  pair_id = PairId{};
}

void VerifierCore::commit(bool armed) {
  // Without a verified pair under review there is nothing to commit.
  if (!review) return;
  pairing::VerifiedPair pair = std::move(*review);
  review.reset();
  pair_id = PairId{};
  account = store::Account{pair.uid, pair.account_label, pair.account_fingerprint};
  if (auto saved = state_dir.save_account(*account); !saved) print_failure(saved.error().text);
  // A help-only commit stores an empty owner list, so nothing is left that could verify.
  owners = armed ? std::move(pair.owners) : std::vector<store::Owner>{};
  if (auto saved = state_dir.save_owners(owners); !saved) print_failure(saved.error().text);
  log_event(locallog::Paired{pair.account_fingerprint, locallog::clean_label(pair.uid, 120)});
}

void VerifierCore::save_settings() {
  // help_turned_off is saved when help-only is set and the mode is Unpaired or Off, which opening
  // reads back as mode Off.
  const bool turned_off = machine.mode == machine::Mode::Unpaired || machine.mode == machine::Mode::Off;
  const store::Settings settings{machine.mode == machine::Mode::Armed, machine.keep_awake, machine.help_only,
                                 machine.help_only && turned_off};
  if (auto saved = state_dir.save_settings(settings); !saved) print_failure(saved.error().text);
}

// ---------------------------------------------------------------------------
// Absorption.

machine::Effects VerifierCore::absorb(machine::Effects effects, std::uint64_t now) {
  // Effects are handled in their order and returned unchanged for the loop to carry out.
  for (const machine::Effect& effect : effects) {
    std::visit(Overload{
                   [&](const machine::CancelPair&) {
                     pair_id = PairId{};
                     review.reset();
                   },
                   [&](const machine::CommitArmed&) { commit(true); },
                   [&](const machine::CommitHelpOnly&) { commit(false); },
                   [&](const machine::SaveSettings&) { save_settings(); },
                   [&](const machine::DropRings&) {
                     // Dropped rings burn their nonces first, as expired rings do in tick.
                     for (auto& [id, ring] : rings) nonces.burn(ring.nonce, now);
                     rings.clear();
                   },
                   [&](const machine::Refuse& r) { ask_ended(r.connection_id, r.reason, now); },
                   [&](const machine::Allow& a) { allow(a, now); },
                   [&](const machine::NoScreen& n) { no_screen(n, now); },
                   [&](const machine::StopThem& s) { stop_them(s, now); },
                   [](const auto&) {},
               },
               effect);
  }
  return effects;
}

// ---------------------------------------------------------------------------
// Interface commands.

bool VerifierCore::report_counts(const ipc::UiCommand& command) const {
  // A banner report counts only when no session is live or it reports the live one that the last
  // snapshot showed.
  if (std::holds_alternative<ipc::cmd::BannerShown>(command)) {
    return !machine.live || shown_session_ == machine.live->connection_id;
  }
  if (std::holds_alternative<ipc::cmd::PresenceHere>(command)) {
    // A presence report counts only when it answers the question the last snapshot showed; with no
    // question asked it always counts.
    if (!machine.presence || !machine.presence->asked_at) return true;
    return shown_question_ == std::pair{machine.presence->connection_id, *machine.presence->asked_at};
  }
  return true;
}

machine::Effects VerifierCore::on_ui_at(const ipc::UiCommand& command, std::uint64_t now) {
  raise_now(now);
  machine::Effects effects;
  if (report_counts(command)) {
    effects = absorb(machine.on_ui_at(command, now, wall_at(now)), now);
  } else if (std::holds_alternative<ipc::cmd::PresenceHere>(command)) {
    // A presence report that does not count still clears the notice.
    machine.notice.reset();  // like any command but the three reports
  }
  // Off, turning on and quitting are logged only when the machine answered them with effects.
  if (!effects.empty()) {
    if (std::holds_alternative<ipc::cmd::Off>(command)) log_event(locallog::Off{});
    if (std::holds_alternative<ipc::cmd::TurnOn>(command)) log_event(locallog::On{});
    if (std::holds_alternative<ipc::cmd::Quit>(command)) log_event(locallog::Quit{});
  }
  // Attended commands are handled only while no session is live.
  if (!machine.live) on_attended_command(command, now);
  // Seeing the sheet clears it and rewrites the attended book, only when there was a sheet.
  if (std::holds_alternative<ipc::cmd::SheetSeen>(command) && book.sheet) {
    book.sheet.reset();
    save_book();
  }
  return effects;
}

// The interface's command at the current monotonic time.
machine::Effects VerifierCore::on_ui(const ipc::UiCommand& command) { return on_ui_at(command, clock::now_ms()); }

// The interface's loss is handled at the latest time the core has seen, since it reads no clock.
machine::Effects VerifierCore::ui_gone() { return absorb(machine.ui_gone(), latest_now); }

}  // namespace kivo_assist::verifier_core
