// The window views: the ask, pairing, presence, after-session and rename
// panels. The ask window's safety lives here: its consenting button is
// guarded (disabled until armed, pointer clicks only), and while an ask is
// being replaced every other button waits too.
#include "ui/uiview.hpp"

namespace kivo_assist::uiview {
namespace {

// The wait in milliseconds handed to the window as arm_ms for the Ask and Choose stages and for
// any replaced ask; Lookalike and Declined set none unless replaced.
constexpr std::uint64_t kArmMs = 2'000;

// True only when the permission is known and denied; an unknown value counts as granted here, so
// it never disables the control choice or shows the permissions link.
bool known_false(const std::optional<bool>& v) { return v.has_value() && !*v; }

// Defaults give an ordinary, enabled button; the consenting Allow and Start buttons pass kGuarded
// with enabled false, so they start disabled.
ButtonView button(std::string_view label, Act act, std::uint8_t guard = ButtonView::kOrdinary, bool enabled = true) {
  ButtonView b;
  b.label = std::string(label);
  b.act = std::move(act);
  b.guard = guard;
  b.enabled = enabled;
  return b;
}

// Wrap a UI command or an ask answer into the Act a button carries.
Act command(ipc::UiCommand c) { return Act::Command{std::move(c)}; }
Act answer(ipc::AskAnswer a) { return Act::Answer{a}; }

// The string_view overload copies the text and forwards to the owning one; style defaults to
// kNormal.
Para para(std::string text, std::uint8_t style = Para::kNormal) { return Para{std::move(text), style}; }
Para para(std::string_view text, std::uint8_t style = Para::kNormal) { return para(std::string(text), style); }

// Sets only kind and language; each builder fills title, text, buttons and id itself.
WindowView window(std::uint8_t kind, bool hebrew) {
  WindowView v;
  v.kind = kind;
  v.hebrew = hebrew;
  return v;
}

// Builds the Choose stage: an optional control choice (value 2), the view-only choice (value 3), a
// permissions link when control is asked for but blocked, then Back and Start. Control is
// available only when neither screen nor input permission is known to be denied.
void choose_stage(WindowView& v, const ipc::Snapshot& s, const ipc::AskView& ask, const Words& t,
                  std::optional<std::uint8_t> ask_choice) {
  const bool missing_screen = known_false(s.screen_allowed);
  const bool missing_input = known_false(s.input_allowed);
  const bool available = !missing_screen && !missing_input;
  // Control is preselected only when asked for, available, and not set to 3 by ask_choice; any
  // other choice, including none, keeps it. Example: control asked, screen_allowed false, so
  // available is false and selected is 3, and Start answers SeeOnly.
  const std::uint8_t selected = ask.control_asked && available && ask_choice != std::uint8_t{3} ? 2 : 3;
  if (ask.control_asked) {
    ChoiceView control;
    control.label = std::string(t[w::AllowControl]);
    control.detail = std::string(available ? t[w::ClickAndType] : t[w::NotAvailableYet]);
    control.enabled = available;
    // The warning appears only on the disabled control choice; the view-only choice below is
    // always enabled.
    if (!available) control.warning = std::string(t[w::NeedsPermissions]);
    control.checked = selected == 2;
    control.value = 2;
    v.choices.push_back(std::move(control));
  }
  ChoiceView see;
  see.label = std::string(t[w::ViewOnly]);
  see.detail = std::string(t[w::SeeYourScreen]);
  see.enabled = true;
  see.checked = selected == 3;
  see.value = 3;
  v.choices.push_back(std::move(see));
  if (ask.control_asked && !available) {
    // When both permissions are missing, the link opens screen-recording settings first.
    const auto permission = missing_screen ? ipc::Permission::ScreenRecording : ipc::Permission::Accessibility;
    v.link = button(t[w::FixPermissions], command(ipc::cmd::OpenSettings{permission}));
  }
  // Back is the safe button; Start is guarded and starts disabled. Its answer follows selected, so
  // it never sends SeeAndControl while control is unavailable.
  v.buttons.push_back(button(t[w::Back], answer(ipc::AskAnswer::Back), ButtonView::kSafe));
  v.buttons.push_back(button(t[w::Start],
                             answer(selected == 2 ? ipc::AskAnswer::SeeAndControl : ipc::AskAnswer::SeeOnly),
                             ButtonView::kGuarded, false));
}

}  // namespace

// With a text field, the first Save button decides: it is returned unless guarded, and then no
// button is. Without a text field or a Save button, the first kSafe button is returned, or nullptr
// if there is none.
const ButtonView* WindowView::return_button() const {
  if (text_field) {
    for (const ButtonView& b : buttons) {
      if (b.act.as<Act::Save>()) return b.guard == ButtonView::kGuarded ? nullptr : &b;
    }
  }
  for (const ButtonView& b : buttons) {
    if (b.guard == ButtonView::kSafe) return &b;
  }
  return nullptr;
}

// Builds the ask window for the attended ask, or nothing when there is none. Each stage sets its
// own title, text and buttons; the replaced flag and the id are applied after the switch, so they
// cover every stage.
std::optional<WindowView> ask_window(const ipc::Snapshot& s, bool hebrew, std::optional<std::uint8_t> ask_choice) {
  if (!s.attended.ask) return std::nullopt;
  const ipc::AskView& ask = *s.attended.ask;
  const Words& t = words(hebrew);
  // The name is wrapped in isolate marks before it is filled into any sentence, so a right-to-left
  // name cannot reorder the text around it; initials use the raw name.
  const std::string name = wrapped(ask.name);
  const Pairs pairs{{"name", name}};
  WindowView v = window(WindowView::kAsk, hebrew);
  switch (ask.stage) {
    case ipc::AskStage::Ask:
      v.title = fill(t[w::WantsToHelp], pairs);
      v.face = initials(ask.name);
      // An ask made with the Assist ID names the asker; otherwise a general warning is shown.
      v.paras.push_back(para(ask.via_code ? fill(t[w::AskedWithAssistId], pairs) : std::string(t[w::OnlyAllowAsked])));
      v.buttons.push_back(button(t[w::DontAllow], answer(ipc::AskAnswer::Deny), ButtonView::kSafe));
      // Don't allow comes first and is the safe button; Allow is guarded and starts disabled.
      v.buttons.push_back(button(t[w::Allow], answer(ipc::AskAnswer::Allow), ButtonView::kGuarded, false));
      v.arm_ms = kArmMs;
      break;
    case ipc::AskStage::Choose:
      v.title = fill(t[w::HowCanHelp], pairs);
      v.face = initials(ask.name);
      choose_stage(v, s, ask, t, ask_choice);
      v.arm_ms = kArmMs;
      break;
    case ipc::AskStage::Lookalike:
      v.title = fill(t[w::NotTheSame], pairs);
      // The Lookalike stage is an alert and sets no arm_ms; its Stop them asking button is
      // ordinary and Close is the safe one.
      v.alert = true;
      v.buttons.push_back(button(t[w::StopThemAsking], command(ipc::cmd::StopThem{ask.connection_id})));
      v.buttons.push_back(button(t[w::Close], command(ipc::cmd::AskClose{ask.connection_id}), ButtonView::kSafe));
      break;
    case ipc::AskStage::Declined:
      v.title = std::string(t[w::NoSessionStarted]);
      v.paras.push_back(para(t[w::PushingYou], Para::kBold));
      // Stop them asking is offered only when the snapshot says so; Close is always present.
      if (ask.stop_offered) {
        v.buttons.push_back(button(t[w::StopThemAsking], command(ipc::cmd::StopThem{ask.connection_id})));
      }
      v.buttons.push_back(button(t[w::Close], command(ipc::cmd::AskClose{ask.connection_id}), ButtonView::kSafe));
      break;
  }
  // While an ask is being replaced, every button that is not guarded is marked wait and arm_ms is
  // set, so even Don't allow, Back and Close hold off; guarded buttons already start disabled.
  if (ask.replaced) {
    for (ButtonView& b : v.buttons) {
      if (b.guard != ButtonView::kGuarded) b.wait = true;
    }
    v.arm_ms = kArmMs;
  }
  // The id joins the connection and the stage name, so a new stage or a new asker gives a
  // different window id.
  v.id = ask.connection_id + ":" + std::string(ipc::display_name(ask.stage));
  return v;
}

// Builds the pairing panel for the current pair stage, or nothing when no pairing is under way.
// Pairing is refused (may_pair false) during a session or while pair_blocked_until lies strictly
// after now; only the Review stage's Pair and arm buttons read it.
std::optional<WindowView> pair_panel(const ipc::Snapshot& s, bool hebrew, std::uint8_t pair_choice, bool reviewing,
                                     std::uint64_t now, std::int64_t offset) {
  if (std::holds_alternative<ipc::stage::None>(s.pair)) return std::nullopt;
  const Words& t = words(hebrew);
  const bool blocked = s.attended.pair_blocked_until && *s.attended.pair_blocked_until > now;
  const bool may_pair = !s.session && !blocked;
  WindowView v = window(WindowView::kPairing, hebrew);
  v.key = true;
  // Every stage cancels with the same CancelPair command and safe guard; only the label differs,
  // Cancel or, after a failure, Close.
  const auto cancel = [&](std::size_t label) {
    return button(t[label], command(ipc::cmd::CancelPair{}), ButtonView::kSafe);
  };
  if (std::holds_alternative<ipc::stage::Opening>(s.pair)) {
    v.title = std::string(t[w::PairThisComputer]);
    v.paras.push_back(para(t[w::AskingToOpen]));
    v.buttons.push_back(cancel(w::Cancel));
    v.id = "pair:" + std::string(ipc::stage::Opening::tag);
  } else if (const auto* waiting = std::get_if<ipc::stage::Waiting>(&s.pair)) {
    v.title = std::string(t[w::PairThisComputer]);
    v.paras.push_back(para(t[w::SignInAndApprove]));
    v.url = waiting->url;
    v.buttons.push_back(cancel(w::Cancel));
    v.id = "pair:" + std::string(ipc::stage::Waiting::tag);
  } else if (const auto* failed = std::get_if<ipc::stage::Failed>(&s.pair)) {
    v.title = std::string(t[w::PairingNotFinished]);
    v.paras.push_back(para(fill(t[w::NothingChanged], {{"reason", failed->reason}})));
    v.buttons.push_back(cancel(w::Close));
    v.id = "pair:" + std::string(ipc::stage::Failed::tag);
  } else if (const auto* review = std::get_if<ipc::stage::Review>(&s.pair)) {
    const std::string account = wrapped(review->account);
    const Pairs with_account{{"account", account}};
    // reviewing switches the Review stage between the choice screen and the arm warning; each has
    // its own id, so the two are different windows.
    if (!reviewing) {
      const std::string device = wrapped(review->device_name);
      v.title = fill(t[w::PairName], {{"name", device}});
      v.paras.push_back(para(fill(t[w::AccountApproved], with_account)));
      v.paras.push_back(para(t[w::CompareWithPage], Para::kSmall));
      // The fingerprint is shown in groups of four characters.
      v.code = grouped_fingerprint(review->fingerprint);
      ChoiceView help_only;
      help_only.label = std::string(t[w::OnlyLetHelp]);
      help_only.detail = std::string(t[w::NobodyUnlessYes]);
      help_only.enabled = true;
      // pair_choice 0 checks the help-only choice and 1 checks arm; any other value leaves both
      // unchecked.
      help_only.checked = pair_choice == 0;
      help_only.value = 0;
      v.choices.push_back(std::move(help_only));
      ChoiceView arm;
      arm.label = std::string(lit::kArmThisComputer.in(hebrew));
      arm.detail = fill(t[w::ReachableByAccount], with_account);
      arm.enabled = true;
      arm.checked = pair_choice == 1;
      arm.value = 1;
      v.choices.push_back(std::move(arm));
      // The block notice goes into the after paragraphs of the choice screen only, with the local
      // day and time the block ends.
      if (blocked) {
        const std::string when = day_and_time(*s.attended.pair_blocked_until, now, offset, hebrew);
        v.after.push_back(para(fill(t[w::PairAvailableAgain], {{"when", when}}), Para::kBold));
      }
      v.buttons.push_back(cancel(w::Cancel));
      // Pair sends Act::Review rather than a command, and stays disabled while pairing is refused.
      v.buttons.push_back(button(t[w::Pair], Act::Review{}, ButtonView::kOrdinary, may_pair));
      v.id = "pair:review";
    } else {
      v.title = std::string(t[w::BeforeYouArm]);
      v.alert = true;
      v.paras.push_back(para(fill(t[w::ArmWarning], with_account), Para::kBold));
      v.buttons.push_back(button(t[w::Back], Act::Back{}, ButtonView::kSafe));
      // The arm button sends Act::Commit and is likewise disabled while pairing is refused; Back
      // is the safe button.
      v.buttons.push_back(button(lit::kArmThisComputer.in(hebrew), Act::Commit{}, ButtonView::kOrdinary, may_pair));
      v.id = "pair:warning";
    }
  }
  return v;
}

std::optional<WindowView> presence_window(const ipc::Snapshot& s, bool hebrew) {
  if (!s.attended.presence || !s.session) return std::nullopt;
  const Words& t = words(hebrew);
  const std::string name = wrapped(s.session->account);
  WindowView v = window(WindowView::kPresence, hebrew);
  v.title = std::string(t[w::AreYouStillHere]);
  v.paras.push_back(para(fill(t[s.session->view_only ? w::CanStillSee : w::CanStillControl], {{"name", name}})));
  v.paras.push_back(para(t[w::NobodyAnswers], Para::kSmall));
  v.buttons.push_back(button(t[w::EndSession], command(ipc::cmd::EndSession{})));
  v.buttons.push_back(button(t[w::ImHere], command(ipc::cmd::PresenceHere{}), ButtonView::kSafe));
  // The id follows the session's connection, so a new session gives a new window.
  v.id = "presence:" + s.session->connection_id;
  return v;
}

// The date reads as today when the session start falls on the same local day as now, otherwise as
// the day and month; from and to are local clock times of start and end.
std::optional<WindowView> sheet_window(const ipc::Snapshot& s, bool hebrew, std::uint64_t now, std::int64_t offset) {
  if (!s.attended.sheet) return std::nullopt;
  const store::Sheet& sheet = *s.attended.sheet;
  const Words& t = words(hebrew);
  const std::string name = wrapped(sheet.name);
  const std::string date = local_day(sheet.start, offset) == local_day(now, offset)
                               ? std::string(lit::kToday.in(hebrew))
                               : positional(lit::kOnDate.in(hebrew), {day_month(sheet.start, offset, hebrew)});
  const std::string from = local_clock(sheet.start, offset);
  const std::string to = local_clock(sheet.end, offset);
  WindowView v = window(WindowView::kSheet, hebrew);
  v.title = std::string(t[w::SomeoneHelped]);
  v.paras.push_back(para(fill(t[sheet.view_only ? w::Saw : w::Controlled],
                              {{"name", name}, {"date", date}, {"from", from}, {"to", to}})));
  v.buttons.push_back(button(t[w::Ok], command(ipc::cmd::SheetSeen{}), ButtonView::kSafe));
  // Keyed by the start time in milliseconds, so each session's sheet is its own window.
  v.id = "sheet:" + std::to_string(sheet.start);
  return v;
}

// Offered only outside a session, for the first supporter whose uid matches; an unknown uid gives
// nothing. The text field starts with the supporter's own name and Save carries the uid; Save is
// not guarded, so return_button picks it.
std::optional<WindowView> rename_window(const ipc::Snapshot& s, bool hebrew, std::string_view uid) {
  if (s.session) return std::nullopt;
  for (const ipc::SupporterView& sup : s.attended.supporters) {
    if (sup.uid != uid) continue;
    const Words& t = words(hebrew);
    const std::string verified = wrapped(sup.verified_name);
    WindowView v = window(WindowView::kRename, hebrew);
    v.key = true;
    v.title = std::string(t[w::Rename]);
    v.paras.push_back(para(fill(t[w::OwnNameFor], {{"name", verified}})));
    v.text_field = sup.name;
    v.buttons.push_back(button(t[w::Cancel], Act::CancelRename{}, ButtonView::kSafe));
    v.buttons.push_back(button(t[w::Save], Act::Save{sup.uid}));
    v.id = "rename:" + sup.uid;
    return v;
  }
  return std::nullopt;
}

}  // namespace kivo_assist::uiview
