/*
 * Machine is a state machine with no I/O of its own. Interface commands (on_ui_at), the one-second
 * tick and the core's lifecycle calls (ask_opened, attended_started, pair_failed, ui_gone) change
 * its fields and return Effects for the caller to carry out. The ask moves from Ask to Choose and
 * ends in Allow, NoScreen or Refuse, and it is dropped with a refusal when the Mac is turned off,
 * locks, quits, loses its interface or runs out of time. The presence checks and the hard stop act
 * only while `presence` names the live session's connection.
 */
#include "verifier/machine.hpp"

#include <utility>

namespace kivo_assist::machine {
namespace {

using session::EndReason;

// Milliseconds from `since` to `now`; 0 when `since` lies ahead.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Saturates instead of wrapping: with now = UINT64_MAX - 5 and by = 10 it gives UINT64_MAX, not 4,
// so a deadline never lands in the past.
std::uint64_t later(std::uint64_t now, std::uint64_t by) {
  return now > UINT64_MAX - by ? UINT64_MAX : now + by;
}

// HelpOnly and Armed count as on, and any other mode counts as off; on means the doorbell is open.
bool turned_on(Mode m) { return m == Mode::HelpOnly || m == Mode::Armed; }

bool in_review(const ipc::PairView& p) { return std::holds_alternative<ipc::stage::Review>(p); }

// A click by the person at the Mac, long enough after the window appeared.
bool slow_click(const AskState& ask, bool pointer, std::uint64_t now) {
  // Needs a pointer answer and a window the interface has reported shown; before the first
  // AskShown, opened_at is empty and no click is slow.
  return pointer && ask.opened_at && elapsed(now, *ask.opened_at) >= kAnswerGuardMs;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

Effects Machine::on_start() const {
  if (turned_on(mode)) return {OpenDoorbell{}, CheckPermissions{}};
  return {};
}

// A live session counts as attended only when presence was made for its connection id; otherwise
// session_view_at reports it as own and tick skips the presence checks.
bool Machine::presence_applies() const {
  return presence && live && presence->connection_id == live->connection_id;
}

// An ask that replaced another connection's ask accepts answers only kAnswerGuardMs after its
// window was reported shown; a first ask passes at once.
bool Machine::guard_passes(const AskState& a, std::uint64_t now) const {
  if (!a.replaced) return true;
  return a.opened_at && elapsed(now, *a.opened_at) >= kAnswerGuardMs;
}

// An answered ask has already produced its Allow or Refuse, so only an unanswered one sends a
// refusal; the ask is cleared either way.
void Machine::drop_ask_refused(std::string_view reason, Effects& out) {
  if (!ask) return;
  if (!ask->answered) out.push_back(Refuse{std::move(ask->connection_id), std::string(reason)});
  ask.reset();
}

Effects Machine::on_ui_at(const ipc::UiCommand& command, std::uint64_t now, std::uint64_t wall_now) {
  const bool keeps_notice = std::holds_alternative<ipc::cmd::BannerShown>(command) ||
                            std::holds_alternative<ipc::cmd::ScreenLocked>(command) ||
                            std::holds_alternative<ipc::cmd::AskShown>(command);
  // Any command other than these three reports clears the refusal notice, so a notice lasts until
  // the next such command.
  if (!keeps_notice) notice.reset();

  const bool blocked = wall_now < pair_blocked_until;
  Effects out;
  auto refuse_with = [&](std::string_view text) { notice = std::string(text); };
  auto ask_is = [&](const std::string& id) { return ask && ask->connection_id == id; };
  // Completes the pairing under review in armed or help-only mode.
  auto commit_review = [&](bool to_help_only) {
    // A pairing cannot be committed during a session; when no review is pending, the command is
    // ignored without a notice.
    if (live) return refuse_with(to_help_only ? kNoPairInSession : kNoTurnOnInSession);
    if (!in_review(pair)) return;
    if (blocked) return refuse_with(kPairBlocked);
    const Mode before = mode;
    pair = ipc::stage::None{};
    help_only = to_help_only;
    mode = to_help_only ? Mode::HelpOnly : Mode::Armed;
    out.push_back(to_help_only ? Effect{CommitHelpOnly{}} : Effect{CommitArmed{}});
    out.insert(out.end(), {SaveSettings{}, AskPermissions{}});
    // Own rings are no longer admitted once the Mac stops being armed.
    if (!turned_on(before)) out.push_back(OpenDoorbell{});
    else if (to_help_only && before == Mode::Armed) out.push_back(DropRings{});
  };

  std::visit(
      Overload{
          [&](const ipc::cmd::Off&) {
            if (live) out.push_back(EndSession{EndReason::Off});
            drop_ask_refused("off", out);
            if (turned_on(mode)) {
              mode = Mode::Off;
              out.insert(out.end(), {CloseDoorbell{}, DropRings{}, SaveSettings{}});
            }
          },
          [&](const ipc::cmd::TurnOn&) {
            if (live) return refuse_with(kNoTurnOnInSession);
            if (mode != Mode::Off) return;
            // help_only keeps the last committed choice, so turning on again restores help-only or
            // armed.
            mode = help_only ? Mode::HelpOnly : Mode::Armed;
            out.insert(out.end(), {SaveSettings{}, OpenDoorbell{}, AskPermissions{}});
          },
          [&](const ipc::cmd::Pair&) {
            if (live) return refuse_with(kNoPairInSession);
            if (blocked) return refuse_with(kPairBlocked);
            pair = ipc::stage::Opening{};
            out.push_back(StartPair{});
          },
          [&](const ipc::cmd::Arm&) { commit_review(false); },
          [&](const ipc::cmd::CommitHelpOnly&) { commit_review(true); },
          [&](const ipc::cmd::CancelPair&) {
            // Sent even when no pairing is underway.
            pair = ipc::stage::None{};
            out.push_back(CancelPair{});
          },
          [&](const ipc::cmd::EndSession&) {
            if (live) out.push_back(EndSession{EndReason::LocalEnd});
          },
          [&](const ipc::cmd::KeepAwake& c) {
            if (live) return refuse_with(kNoSettingsInSession);
            keep_awake = c.on;
            out.insert(out.end(), {SaveSettings{}, KeepAwake{c.on}});
          },
          [&](const ipc::cmd::BannerShown&) {
            if (live) live->banner_seen = true;
          },
          [&](const ipc::cmd::OpenSettings&) { out.push_back(CheckPermissions{}); },
          [&](const ipc::cmd::ScreenLocked& c) {
            locked = c.locked;
            // Unlocking only records the state; only a lock ends an attended session and drops the
            // ask.
            if (!c.locked) return;
            // An own session goes on when the screen locks; an attended one ends.
            if (presence_applies()) out.push_back(EndSession{EndReason::ScreenLocked});
            drop_ask_refused("screen_locked", out);
          },
          [&](const ipc::cmd::AskShown& c) {
            if (!ask_is(c.connection_id)) return;
            // Only the first report sets opened_at, so repeated AskShown messages do not restart
            // the guard.
            if (!ask->opened_at) ask->opened_at = now;
            ask->displayed = true;
          },
          [&](const ipc::cmd::AskAnswer& c) { out = on_answer(c, now); },
          [&](const ipc::cmd::AskClose& c) {
            // An unanswered ask is not closed here; it stays until it is answered or its deadline
            // passes.
            if (ask_is(c.connection_id) && ask->answered && guard_passes(*ask, now)) ask.reset();
          },
          [&](const ipc::cmd::StopThem& c) {
            if (!ask_is(c.connection_id) || !ask->answered || !ask->stop_offered || !guard_passes(*ask, now))
              return;
            out.push_back(StopThem{std::move(ask->connection_id)});
            ask.reset();
          },
          [&](const ipc::cmd::PresenceHere&) {
            if (!presence) return;
            // Only a pending question pushes the next check kPresenceEveryMs out; an unprompted
            // PresenceHere leaves the due time unchanged.
            if (presence->asked_at) presence->presence_due = later(now, kPresenceEveryMs);
            presence->asked_at.reset();
          },
          [&](const ipc::cmd::Rename&) {},
          [&](const ipc::cmd::Forget&) {},
          [&](const ipc::cmd::StopSupporter&) {},
          [&](const ipc::cmd::Unblock&) {},
          [&](const ipc::cmd::SheetSeen&) {},
          [&](const ipc::cmd::Quit&) {
            if (live) return refuse_with(kNoQuitInSession);
            // An ask the people at the Mac never saw is dropped as if turned off.
            if (ask) drop_ask_refused(ask->displayed ? "quit" : "off", out);
            out.push_back(Quit{});
          },
      },
      command);
  return out;
}

Effects Machine::on_answer(const ipc::cmd::AskAnswer& c, std::uint64_t now) {
  // Answers for another connection, for an answered ask, or at or after the deadline are ignored;
  // an answer at exactly the deadline is left for tick to refuse as "no_answer".
  if (!ask || ask->connection_id != c.connection_id || ask->answered || now >= ask->deadline) return {};
  AskState& a = *ask;
  const bool slow = slow_click(a, c.pointer, now);
  using ipc::AskStage;
  using Answer = ipc::AskAnswer;

  if (a.stage == AskStage::Ask) {
    // Deny needs only the guard, so a keyboard answer can decline; Allow needs a slow pointer
    // click.
    if (c.answer == Answer::Deny && guard_passes(a, now)) {
      a.answered = true;
      a.replaced = false;
      a.stage = AskStage::Declined;
      return {Refuse{c.connection_id, "not_allowed"}};
    }
    if (c.answer == Answer::Allow && slow) {
      // The choice window is a new window: its own report restarts the guard.
      a.stage = AskStage::Choose;
      a.replaced = false;
      a.opened_at.reset();
      return {CheckPermissions{}};
    }
    return {};
  }
  if (a.stage != AskStage::Choose) return {};

  // Back is not gated by the guard. Clearing opened_at makes the Ask window wait for its own
  // AskShown before a slow click counts again.
  if (c.answer == Answer::Back) {
    a.stage = AskStage::Ask;
    a.opened_at.reset();
    return {};
  }
  if (c.answer == Answer::SeeOnly && slow) {
    // The ask is cleared before the effect is chosen. Without screen permission the answer becomes
    // NoScreen; otherwise Allow carries true, where see-and-control carries false.
    const bool no_screen = screen == Permit::Missing;
    ask.reset();
    if (no_screen) return {NoScreen{c.connection_id}};
    return {Allow{c.connection_id, true}};
  }
  // If control was not asked for or either permission is missing, the answer is ignored and the
  // Choose window stays open.
  if (c.answer == Answer::SeeAndControl && slow && a.control_asked && screen != Permit::Missing &&
      input != Permit::Missing) {
    ask.reset();
    return {Allow{c.connection_id, false}};
  }
  return {};
}

// One tick can emit two EndSession effects, for example a banner never seen and a hard stop. The
// presence steps are exclusive: the hard stop, then the answer timeout of a pending question, then
// opening a new question when one is due.
Effects Machine::tick(std::uint64_t now) {
  Effects out;
  if (live && !live->banner_seen && elapsed(now, live->started_at) >= kBannerDueMs)
    out.push_back(EndSession{EndReason::NoBanner});
  if (presence_applies()) {
    PresenceState& p = *presence;
    if (now >= p.hard_stop_at) {
      out.push_back(EndSession{EndReason::HardStop});
    } else if (p.asked_at) {
      if (elapsed(now, *p.asked_at) >= kPresenceAnswerMs) out.push_back(EndSession{EndReason::NobodyHere});
    } else if (now >= p.presence_due) {
      p.asked_at = now;
    }
  }
  if (ask && now >= ask->deadline) drop_ask_refused("no_answer", out);
  return out;
}

Effects Machine::ui_gone() {
  ui_up = false;
  // With no interface, the screen counts as locked until a ScreenLocked command says otherwise.
  locked = true;
  Effects out;
  if (live) out.push_back(EndSession{EndReason::UiGone});
  drop_ask_refused("ui_gone", out);
  return out;
}

void Machine::ask_opened(AskState a) {
  // Reopening an ask for the same connection does not count as a replacement, so the guard is not
  // imposed.
  a.replaced = ask && ask->connection_id != a.connection_id;
  ask = std::move(a);
}

void Machine::close_ask(std::string_view connection_id) {
  if (ask && ask->connection_id == connection_id) ask.reset();
}

void Machine::pair_failed(std::string reason) {
  // A failure that arrives after the pairing was cancelled or committed leaves the stage at None.
  if (std::holds_alternative<ipc::stage::None>(pair)) return;
  pair = ipc::stage::Failed{std::move(reason)};
}

void Machine::attended_started(LiveSession s, std::uint64_t now) {
  // The hard stop and the first presence check are both counted from the start of the session.
  presence = PresenceState{std::nullopt, s.connection_id, later(now, kHardStopMs), later(now, kPresenceEveryMs)};
  live = std::move(s);
}

std::optional<ipc::SessionView> Machine::session_view_at(std::uint64_t now) const {
  if (!live) return std::nullopt;
  ipc::SessionView v;
  v.connection_id = live->connection_id;
  v.account = live->name;
  v.view_only = live->view_only;
  v.picture = live->picture;
  if (presence_applies()) {
    v.kind = ipc::SessionKind::Attended;
    const std::uint64_t left = elapsed(presence->hard_stop_at, now);
    // Rounds up to whole minutes: 90,001 ms left gives 2, 60,000 gives 1 and 0 gives 0.
    v.minutes_left = left / 60'000 + (left % 60'000 != 0 ? 1 : 0);
  } else {
    v.kind = ipc::SessionKind::Own;
  }
  return v;
}

}  // namespace kivo_assist::machine
