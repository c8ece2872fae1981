// The menu-bar view: which lines the menu holds, their words and which of
// them act. During a session only "End session" and "Turn off" act.
#include "ui/uiview.hpp"

namespace kivo_assist::uiview {
namespace {

using Lines = std::vector<MenuLine>;

// Builds a plain line carrying only its text: kind kNormal and no copy, rename or command, so
// acts() is false and the line only shows words.
MenuLine line(std::string text) {
  MenuLine l;
  l.text = std::move(text);
  return l;
}

// Table texts and literals are string_views; this copies them into the owned string the line
// keeps.
MenuLine line(std::string_view text) { return line(std::string(text)); }

// Passing std::nullopt, as unless does during a session, leaves the line visible but unchoosable.
MenuLine with_command(MenuLine l, std::optional<ipc::UiCommand> command) {
  l.command = std::move(command);
  return l;
}

// A command that acts only while no session runs.
std::optional<ipc::UiCommand> unless(bool session, ipc::UiCommand command) {
  if (session) return std::nullopt;
  return command;
}

// An absent permission state counts as unknown, not missing, so it adds no fix line, no warning
// dot and no count in the state line.
bool known_false(const std::optional<bool>& v) { return v.has_value() && !*v; }

bool view_only_session(const ipc::Snapshot& s) { return s.session && s.session->view_only; }

// Strictly later than now: once now reaches the stored time, pairing is open again.
bool pair_blocked(const ipc::Snapshot& s, std::uint64_t now) {
  return s.attended.pair_blocked_until && *s.attended.pair_blocked_until > now;
}

// The state line always comes first, so this group is never empty; the remaining minutes appear
// only for an attended session that reports them.
Lines state_group(const ipc::Snapshot& s, bool hebrew) {
  Lines g;
  g.push_back(line(state_words_in(s, hebrew)));
  if (s.session && s.session->kind == ipc::SessionKind::Attended && s.session->minutes_left) {
    g.push_back(line(minutes_left_words(*s.session->minutes_left, hebrew)));
  }
  if (known_false(s.screen_allowed)) {
    g.push_back(with_command(line(lit::kFixScreen.in(hebrew)),
                             ipc::cmd::OpenSettings{ipc::Permission::ScreenRecording}));
  }
  // A view-only session needs no mouse and keyboard, so the input fix line is hidden then even
  // when input is known to be refused.
  if (known_false(s.input_allowed) && !view_only_session(s)) {
    g.push_back(with_command(line(lit::kFixInput.in(hebrew)),
                             ipc::cmd::OpenSettings{ipc::Permission::Accessibility}));
  }
  if (s.assist_id) {
    // The three Assist ID lines appear only when assist_id_of accepts the id. Both the big line
    // and the copy line put that returned id on the pasteboard, not the raw snapshot text.
    if (auto id = assist_id_of(*s.assist_id)) {
      g.push_back(line(lit::kYourAssistId.in(hebrew)));
      MenuLine big = line(grouped_assist_id(*id));
      big.kind = MenuLine::kBig;
      big.copy = *id;
      g.push_back(std::move(big));
      MenuLine copy = line(lit::kCopyAssistId.in(hebrew));
      copy.copy = *id;
      g.push_back(std::move(copy));
    }
  }
  return g;
}

// May come back empty; tray_at then skips it and adds no separator for it.
Lines account_group(const ipc::Snapshot& s, bool hebrew) {
  Lines g;
  if (s.account) g.push_back(line(positional(lit::kAccount.in(hebrew), {*s.account})));
  if (s.fingerprint) {
    g.push_back(line(positional(lit::kAccountCode.in(hebrew), {grouped_fingerprint(*s.fingerprint)})));
  }
  return g;
}

Lines settings_group(const ipc::Snapshot& s, bool hebrew, std::uint64_t now, std::int64_t offset) {
  const bool session = s.session.has_value();
  const bool blocked = pair_blocked(s, now);
  Lines g;
  MenuLine awake = line(lit::kKeepAwake.in(hebrew));
  // The command asks for the opposite of the current state, so choosing a checked line turns
  // keep-awake off.
  awake.checked = s.keep_awake;
  awake.command = unless(session, ipc::cmd::KeepAwake{!s.keep_awake});
  g.push_back(std::move(awake));
  g.push_back(with_command(line(lit::kPairDots.in(hebrew)), unless(session || blocked, ipc::cmd::Pair{})));
  if (blocked) {
    // Dereferencing is sound here because blocked is true only when the time is present.
    const std::string when = day_and_time(*s.attended.pair_blocked_until, now, offset, hebrew);
    g.push_back(line(fill(words(hebrew)[w::PairAvailableAgain], {{"when", when}})));
  }
  return g;
}

Lines people_group(const ipc::Snapshot& s, bool hebrew) {
  const bool session = s.session.has_value();
  const Words& t = words(hebrew);
  Lines g;
  if (!s.attended.supporters.empty()) {
    MenuLine people = line(t[w::PeopleWhoCanAsk]);
    for (const ipc::SupporterView& sup : s.attended.supporters) {
      // A supporter whose own name differs from the verified name shows both, for example "Dana
      // (Dana Levi)", each part wrapped separately.
      MenuLine person = line(sup.name == sup.verified_name
                                 ? wrapped(sup.name)
                                 : positional(lit::kBothNames.in(hebrew), {wrapped(sup.name), wrapped(sup.verified_name)}));
      MenuLine rename = line(t[w::RenameDots]);
      if (!session) rename.rename = sup.uid;
      person.children.push_back(std::move(rename));
      person.children.push_back(with_command(line(t[w::Forget]), unless(session, ipc::cmd::Forget{sup.uid})));
      person.children.push_back(
          with_command(line(t[w::StopThemAsking]), unless(session, ipc::cmd::StopSupporter{sup.uid})));
      people.children.push_back(std::move(person));
    }
    g.push_back(std::move(people));
  }
  if (!s.attended.stopped.empty()) {
    MenuLine stopped = line(t[w::Stopped]);
    for (const ipc::StoppedView& st : s.attended.stopped) {
      // A stopped entry with an empty name falls back to its uid, which is wrapped like a name.
      MenuLine entry = line(wrapped(st.name.empty() ? st.uid : st.name));
      entry.children.push_back(
          with_command(line(t[w::AllowAskingAgain]), unless(session, ipc::cmd::Unblock{st.uid})));
      stopped.children.push_back(std::move(entry));
    }
    g.push_back(std::move(stopped));
  }
  return g;
}

Lines switching_group(const ipc::Snapshot& s, bool hebrew) {
  const bool session = s.session.has_value();
  Lines g;
  // End session and Turn off keep their commands during a session; Turn on does not. An unpaired
  // computer gets no power line at all.
  if (session) g.push_back(with_command(line(lit::kEndSessionMenu.in(hebrew)), ipc::cmd::EndSession{}));
  switch (s.power) {
    case ipc::PowerView::HelpOnly:
    case ipc::PowerView::Armed:
      g.push_back(with_command(line(lit::kTurnOff.in(hebrew)), ipc::cmd::Off{}));
      break;
    case ipc::PowerView::Off:
      g.push_back(with_command(line(lit::kTurnOn.in(hebrew)), unless(session, ipc::cmd::TurnOn{})));
      break;
    case ipc::PowerView::Unpaired:
      break;
  }
  if (s.note) g.push_back(line(*s.note));
  return g;
}

// The checks run in priority order. With a session running and screen recording known to be
// refused, the result is 2, not 1. An armed computer shows the ready dot only when both
// permissions are explicitly true; with either unknown it shows no dot.
std::optional<std::uint8_t> icon_of(const ipc::Snapshot& s) {
  const bool session = s.session.has_value();
  if (!session && (s.power == ipc::PowerView::Unpaired || s.power == ipc::PowerView::Off)) return std::nullopt;
  if (known_false(s.screen_allowed)) return 2;
  if (known_false(s.input_allowed) && !view_only_session(s)) return 2;
  if (session) return 1;
  if (s.power == ipc::PowerView::Armed && s.screen_allowed == true && s.input_allowed == true) return 0;
  if (s.power == ipc::PowerView::HelpOnly) return 3;
  return std::nullopt;
}

}  // namespace

// Compares all seven fields, submenus included through the vector's own comparison.
bool MenuLine::operator==(const MenuLine& o) const {
  return text == o.text && children == o.children && copy == o.copy && rename == o.rename &&
         command == o.command && checked == o.checked && kind == o.kind;
}

// Priority: a running session, then a pending ask, then the power state. Only Armed falls through
// to the permission and doorbell checks below.
std::string state_words_in(const ipc::Snapshot& s, bool hebrew) {
  const Words& t = words(hebrew);
  if (s.session) {
    if (s.session->kind == ipc::SessionKind::Own) {
      // The own-session line inserts the account unwrapped; only the attended line below wraps it.
      return positional(lit::kInSessionWith.in(hebrew), {s.session->account});
    }
    const std::string name = wrapped(s.session->account);
    return fill(t[s.session->view_only ? w::CanSee : w::CanControl], {{"name", name}});
  }
  if (s.attended.ask) return std::string(t[w::SomeoneIsAsking]);
  switch (s.power) {
    case ipc::PowerView::Unpaired:
      return std::string(lit::kNotPaired.in(hebrew));
    case ipc::PowerView::Off:
      return std::string(s.attended.help_only ? t[w::OffNobodyCanAsk] : lit::kOff.in(hebrew));
    case ipc::PowerView::HelpOnly:
      return std::string(t[w::OnYouDecide]);
    case ipc::PowerView::Armed:
      break;
  }
  // Each bool counts as 0 or 1: both known refused gives 2, giving "Not ready yet: 2 things to
  // fix".
  const int missing = known_false(s.screen_allowed) + known_false(s.input_allowed);
  if (missing == 2) return positional(lit::kThingsToFix.in(hebrew), {"2"});
  if (missing == 1) return std::string(lit::kOneThingToFix.in(hebrew));
  if (s.doorbell) {
    const bool ready = s.screen_allowed == true && s.input_allowed == true;
    return std::string(ready ? lit::kReady.in(hebrew) : lit::kWaiting.in(hebrew));
  }
  return std::string(lit::kReaching.in(hebrew));
}

TrayView tray_at(const ipc::Snapshot& s, bool hebrew, std::uint64_t now, std::int64_t offset) {
  TrayView view;
  view.title = std::string(lit::kTitle.in(hebrew));
  view.icon = icon_of(s);
  // Groups come in a fixed order and are taken by value so their lines can be moved out. The final
  // Quit group is never empty but cannot be chosen during a session.
  for (Lines group : {state_group(s, hebrew), account_group(s, hebrew), settings_group(s, hebrew, now, offset),
                      people_group(s, hebrew), switching_group(s, hebrew), Lines{with_command(
                          line(words(hebrew)[w::QuitKivo]), unless(s.session.has_value(), ipc::cmd::Quit{}))}}) {
    if (group.empty()) continue;
    // A separator goes only between two non-empty groups, never first or last.
    if (!view.lines.empty()) {
      MenuLine separator;
      separator.kind = MenuLine::kSeparator;
      view.lines.push_back(std::move(separator));
    }
    for (MenuLine& l : group) view.lines.push_back(std::move(l));
  }
  return view;
}

}  // namespace kivo_assist::uiview
