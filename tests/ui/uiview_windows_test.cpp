// The window views: every stage of the ask window with its guarded and
// waiting buttons, the pairing steps, presence, the after-session sheet and
// rename, and which button Return presses.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "ui/uiview.hpp"

namespace kivo_assist {
namespace {

using uiview::ButtonView;
using uiview::WindowView;

// A fixed clock in milliseconds, so every view that depends on the time of day renders the same
// text on every run.
constexpr std::uint64_t kNow = 1772694300000ULL;  // 2026-03-05 07:05 UTC
// One hour in milliseconds, used for block lengths and for the local-time offsets passed to the
// sheet view.
constexpr std::int64_t kHour = 3'600'000;
// U+2068 and U+2069 are the Unicode first-strong-isolate and pop-directional-isolate marks. The
// views wrap every user-supplied name or account in them, and the goldens splice them in around
// each name.
const std::string I = "\u2068", P = "\u2069";

// Renders any Act alternative as short text so that a button's target can sit inside a golden
// string. Commands and answers go through codec::encode, so a command shows as its encoded
// message. An alternative not listed here gives "?", so a new kind of Act fails the goldens
// instead of matching by accident.
std::string act_words(const uiview::Act& act) {
  if (const auto* c = act.as<uiview::Act::Command>()) return codec::encode(c->command);
  if (const auto* a = act.as<uiview::Act::Answer>()) return "answer " + codec::encode(a->answer);
  if (const auto* s = act.as<uiview::Act::Save>()) return "save " + s->uid;
  if (act.as<uiview::Act::Review>()) return "review";
  if (act.as<uiview::Act::Back>()) return "back";
  if (act.as<uiview::Act::Commit>()) return "commit";
  if (act.as<uiview::Act::CancelRename>()) return "cancel rename";
  return "?";
}

// One line per button. Disabled and wait are written only when set, so an enabled, non-waiting
// button reads as, for example, "button guard 0: Close -> ...". A disabled, guarded Allow reads
// "button guard 2 disabled: Allow -> answer ...".
std::string button_words(const char* what, const ButtonView& b) {
  std::string out = std::string(what) + " guard " + std::to_string(b.guard);
  if (!b.enabled) out += " disabled";
  if (b.wait) out += " wait";
  return out + ": " + b.label + " -> " + act_words(b.act) + "\n";
}

// The whole view as text, one field a line; fields at their defaults are
// left out.
std::string dump(const std::optional<WindowView>& view) {
  // "none" keeps a missing window apart from a window whose fields are all empty.
  if (!view) return "none\n";
  const WindowView& v = *view;
  // Kind, id and arm time are always written; the flags after them only when true.
  std::string out = "kind " + std::to_string(v.kind) + " id " + v.id + " arm " + std::to_string(v.arm_ms);
  if (v.alert) out += " alert";
  if (v.key) out += " key";
  if (v.hebrew) out += " hebrew";
  out += "\ntitle: " + v.title + "\n";
  if (v.face) out += "face: " + *v.face + "\n";
  if (v.code) out += "code: " + *v.code + "\n";
  if (v.url) out += "url: " + *v.url + "\n";
  // Paragraphs keep their order, and each carries its numeric style, so a change of emphasis alone
  // fails a golden.
  for (const uiview::Para& p : v.paras) out += "para " + std::to_string(p.style) + ": " + p.text + "\n";
  // Checked and disabled are written only when they differ from the default, and the detail and
  // warning are written only when present.
  for (const uiview::ChoiceView& c : v.choices) {
    out += "choice " + std::to_string(c.value) + (c.checked ? " checked" : "") + (c.enabled ? "" : " disabled") +
           ": " + c.label;
    if (c.detail) out += " | " + *c.detail;
    if (c.warning) out += " | warning " + *c.warning;
    out += "\n";
  }
  // The text field, the paragraphs after the choices, the buttons and the link follow in that
  // fixed order, so moving content between sections changes the dump.
  if (v.text_field) out += "field: " + *v.text_field + "\n";
  for (const uiview::Para& p : v.after) out += "after " + std::to_string(p.style) + ": " + p.text + "\n";
  for (const ButtonView& b : v.buttons) out += button_words("button", b);
  if (v.link) out += button_words("link", *v.link);
  return out;
}

// Builds a snapshot with an ask on connection "c1" at the given stage. The single flag feeds two
// AskView fields. The Assist ID test passes true and expects both the Assist ID wording and the
// stop button, so both features come from this one flag.
ipc::Snapshot asking(ipc::AskStage stage, bool replaced, bool flag = false) {
  ipc::Snapshot s;
  s.power = ipc::PowerView::HelpOnly;
  s.attended.ask = ipc::AskView{"c1", stage, "dan levi", true, flag, flag, replaced};
  return s;
}

// ---------------------------------------------------------------------------
// The ask window.

TEST(UiviewAskWindow, EveryStageWithAndWithoutReplaced) {
  // One row per stage and replaced pair: the whole expected dump for an English window with no
  // choice made.
  struct Golden {
    ipc::AskStage stage;
    bool replaced;
    std::string view;
  };
  // Lookalike and Declined buttons send commands for connection c1 rather than answers, so their
  // targets are these encodings.
  const std::string deny = "{\"m\":\"ask_close\",\"connection_id\":\"c1\"}";
  const std::string stop = "{\"m\":\"stop_them\",\"connection_id\":\"c1\"}";
  // In the goldens, Ask and Choose always arm for 2000 ms. Lookalike and Declined arm only when
  // the ask was replaced, and otherwise read 0. Replaced adds wait to every button that is not
  // disabled. The guard-2 button in Ask and Choose stays disabled and never waits.
  const std::vector<Golden> goldens{
      {ipc::AskStage::Ask, false,
       "kind 1 id c1:Ask arm 2000\n"
       "title: " + I + "dan levi" + P + " wants to help on this Mac\n"
       "face: DL\n"
       "para 0: Only allow someone you asked for help.\n"
       "button guard 0: Don't allow -> answer \"deny\"\n"
       "button guard 2 disabled: Allow -> answer \"allow\"\n"},
      {ipc::AskStage::Ask, true,
       "kind 1 id c1:Ask arm 2000\n"
       "title: " + I + "dan levi" + P + " wants to help on this Mac\n"
       "face: DL\n"
       "para 0: Only allow someone you asked for help.\n"
       "button guard 0 wait: Don't allow -> answer \"deny\"\n"
       "button guard 2 disabled: Allow -> answer \"allow\"\n"},
      {ipc::AskStage::Choose, false,
       "kind 1 id c1:Choose arm 2000\n"
       "title: How can " + I + "dan levi" + P + " help?\n"
       "face: DL\n"
       "choice 2 checked: Allow control | Click and type here\n"
       "choice 3: View only | See your screen\n"
       "button guard 0: Back -> answer \"back\"\n"
       "button guard 2 disabled: Start -> answer \"see_and_control\"\n"},
      {ipc::AskStage::Choose, true,
       "kind 1 id c1:Choose arm 2000\n"
       "title: How can " + I + "dan levi" + P + " help?\n"
       "face: DL\n"
       "choice 2 checked: Allow control | Click and type here\n"
       "choice 3: View only | See your screen\n"
       "button guard 0 wait: Back -> answer \"back\"\n"
       "button guard 2 disabled: Start -> answer \"see_and_control\"\n"},
      {ipc::AskStage::Lookalike, false,
       "kind 1 id c1:Lookalike arm 0 alert\n"
       "title: This is NOT the " + I + "dan levi" + P + " who helped you before. Someone may be pretending.\n"
       "button guard 1: Stop them asking -> " + stop + "\n"
       "button guard 0: Close -> " + deny + "\n"},
      {ipc::AskStage::Lookalike, true,
       "kind 1 id c1:Lookalike arm 2000 alert\n"
       "title: This is NOT the " + I + "dan levi" + P + " who helped you before. Someone may be pretending.\n"
       "button guard 1 wait: Stop them asking -> " + stop + "\n"
       "button guard 0 wait: Close -> " + deny + "\n"},
      {ipc::AskStage::Declined, false,
       "kind 1 id c1:Declined arm 0\n"
       "title: No session started\n"
       "para 1: If someone is pushing you to click Allow, hang up. A real helper can wait.\n"
       "button guard 0: Close -> " + deny + "\n"},
      {ipc::AskStage::Declined, true,
       "kind 1 id c1:Declined arm 2000\n"
       "title: No session started\n"
       "para 1: If someone is pushing you to click Allow, hang up. A real helper can wait.\n"
       "button guard 0 wait: Close -> " + deny + "\n"},
  };
  // Every golden is rendered in English with no choice, so the checked choice in Choose is the
  // view's own default.
  for (const Golden& g : goldens) {
    EXPECT_EQ(dump(uiview::ask_window(asking(g.stage, g.replaced), false, std::nullopt)), g.view);
  }
}

TEST(UiviewAskWindow, AssistIdAskAndOfferedStop) {
  // Asked with the Assist ID: the warning names them; Return denies.
  std::optional<WindowView> v = uiview::ask_window(asking(ipc::AskStage::Ask, false, true), true, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->paras.at(0).text,
            "הבקשה של " + I + "dan levi" + P + " נשלחה עם מזהה\u00A0Assist\u00A0שלכם. מאשרים רק אם ביקשתם עזרה.");
  EXPECT_TRUE(v->hebrew);
  // Return is bound to the deny button, while the guarded Allow button stays disabled.
  ASSERT_NE(v->return_button(), nullptr);
  EXPECT_EQ(v->return_button()->label, "לא לאשר");
  EXPECT_FALSE(v->buttons.at(1).enabled);
  // Declined with the stop offered, while replaced: both buttons wait.
  v = uiview::ask_window(asking(ipc::AskStage::Declined, true, true), false, std::nullopt);
  // The stop offer adds a second button to Declined, which otherwise has only Close.
  ASSERT_EQ(v->buttons.size(), 2u);
  EXPECT_EQ(v->buttons[0].label, "Stop them asking");
  EXPECT_TRUE(v->buttons[0].wait && v->buttons[1].wait);
  // The Declined stage arms here only because the ask was replaced.
  EXPECT_EQ(v->arm_ms, 2000u);
  // No ask: no window, whatever the choice.
  for (std::optional<std::uint8_t> choice : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{2},
                                             std::optional<std::uint8_t>{3}}) {
    EXPECT_EQ(uiview::ask_window(ipc::Snapshot{}, false, choice), std::nullopt);
  }
}

TEST(UiviewAskWindow, ChooseStageFollowsPermissionsAndTheChoice) {
  // Each case sets which help was asked, the two permissions (unset means not yet known) and the
  // user's choice. It then names the choice lines, the answer of the Start button and any
  // permission link expected.
  struct Case {
    const char* what;
    bool control_asked;
    std::optional<bool> screen, input;
    std::optional<std::uint8_t> choice;
    std::string choices;  // the choice lines of the dump
    std::string start;    // the start button's answer
    std::string link;
  };
  const std::string control_ok = "choice 2 checked: Allow control | Click and type here\n";
  const std::string see = " View only | See your screen\n";
  const std::string control_missing =
      "choice 2 disabled: Allow control | Not available yet | warning Kivo needs permissions\n";
  const std::string fix = "link guard 1: Fix permissions -> {\"m\":\"open_settings\",\"permission\":";
  // The cases show these rules. Control is available unless a known permission is false. When
  // control is unavailable, view only is checked whatever the choice. The link asks for screen
  // recording before accessibility when both are missing. When only viewing was asked, the control
  // choice and the link never appear.
  const std::vector<Case> cases{
      {"nothing known", true, {}, {}, {}, control_ok + "choice 3:" + see, "see_and_control", ""},
      {"both known true", true, true, true, 2, control_ok + "choice 3:" + see, "see_and_control", ""},
      {"chose view only", true, {}, {}, 3,
       "choice 2: Allow control | Click and type here\nchoice 3 checked:" + see, "see_only", ""},
      {"input missing", true, true, false, 2, control_missing + "choice 3 checked:" + see, "see_only",
       fix + "\"accessibility\"}\n"},
      {"screen missing", true, false, {}, {}, control_missing + "choice 3 checked:" + see, "see_only",
       fix + "\"screen_recording\"}\n"},
      {"both missing", true, false, false, 2, control_missing + "choice 3 checked:" + see, "see_only",
       fix + "\"screen_recording\"}\n"},
      {"view asked", false, {}, {}, 2, "choice 3 checked:" + see, "see_only", ""},
      {"view asked, screen missing", false, false, false, {}, "choice 3 checked:" + see, "see_only", ""},
  };
  for (const Case& c : cases) {
    // Every case starts from the same Choose-stage snapshot and overrides only the fields it
    // tests.
    ipc::Snapshot s = asking(ipc::AskStage::Choose, false);
    s.attended.ask->control_asked = c.control_asked;
    s.screen_allowed = c.screen;
    s.input_allowed = c.input;
    const std::string d = dump(uiview::ask_window(s, false, c.choice));
    // Anchoring the choices between the face line and the first button also proves there are no
    // extra choice lines.
    EXPECT_NE(d.find("face: DL\n" + c.choices + "button"), std::string::npos) << c.what << "\n" << d;
    // The link, when present, must come right after the Start button.
    EXPECT_NE(d.find("Start -> answer \"" + c.start + "\"\n" + c.link), std::string::npos) << c.what << "\n" << d;
    // Checks the other direction: no link at all when none is expected.
    EXPECT_EQ(d.find("link") != std::string::npos, !c.link.empty()) << c.what;
  }
}

TEST(UiviewAskWindow, AnyNameGivesAWindow) {
  // The names are empty, very long, template-like, mixed Hebrew with an emoji, and bytes that are
  // not valid UTF-8. None of them may prevent the window from being built.
  for (std::string name : {std::string(), std::string(100000, 'z'), std::string("{name}"),
                           std::string("\u05D3\u05D5\u05D3 \xF0\x9F\x98\x80"), std::string("\xFF\xFE")}) {
    ipc::Snapshot s = asking(ipc::AskStage::Ask, false);
    s.attended.ask->name = name;
    const std::optional<WindowView> v = uiview::ask_window(s, false, std::nullopt);
    ASSERT_TRUE(v);
    // The name goes into the title unchanged between the isolate marks. "{name}" in particular is
    // not filled a second time.
    EXPECT_EQ(v->title, I + name + P + " wants to help on this Mac");
  }
}

// ---------------------------------------------------------------------------
// The pairing window.

ipc::Snapshot reviewing_pair() {
  ipc::Snapshot s;
  // The review stage carries the approving account, a 32-character fingerprint and the computer's
  // name.
  s.pair = ipc::stage::Review{"ada@example.com", "0123456789abcdef0123456789abcdef", "Ada's Mac"};
  return s;
}

TEST(UiviewPairWindow, Stages) {
  ipc::Snapshot s;
  // pair_panel takes the snapshot, Hebrew, the chosen option, whether the warning page is shown,
  // the time and the offset. With no pairing stage there is no window, even when pairing is
  // blocked.
  EXPECT_EQ(uiview::pair_panel(s, false, 0, false, kNow, 0), std::nullopt);
  s.attended.pair_blocked_until = kNow + 1;
  EXPECT_EQ(uiview::pair_panel(s, false, 0, false, kNow, 0), std::nullopt);

  // Opening and Waiting share this Cancel button, and the Failed stage reuses the same command
  // under the label Close.
  const std::string cancel = "button guard 0: Cancel -> {\"m\":\"cancel_pair\"}\n";
  s = ipc::Snapshot{};
  s.pair = ipc::stage::Opening{};
  EXPECT_EQ(dump(uiview::pair_panel(s, false, 0, false, kNow, 0)),
            "kind 0 id pair:opening arm 0 key\ntitle: Pair this computer\npara 0: Asking Kivo to open a pairing.\n" +
                cancel);
  // The waiting stage shows the browser link in its own url field, as well as the instruction.
  s.pair = ipc::stage::Waiting{"https://kivo.example/pair/x"};
  EXPECT_EQ(dump(uiview::pair_panel(s, false, 0, false, kNow, 0)),
            "kind 0 id pair:waiting arm 0 key\ntitle: Pair this computer\nurl: https://kivo.example/pair/x\n"
            "para 0: Sign in and approve in the browser page that opened. Then come back here.\n" + cancel);
  // The failure reason is put into the sentence as given, braces included, with a full stop added
  // after it.
  s.pair = ipc::stage::Failed{"the {name} did not match"};
  EXPECT_EQ(dump(uiview::pair_panel(s, false, 0, false, kNow, 0)),
            "kind 0 id pair:failed arm 0 key\ntitle: Pairing did not finish\n"
            "para 0: Nothing was changed. The check that stopped it: the {name} did not match.\n"
            "button guard 0: Close -> {\"m\":\"cancel_pair\"}\n");
}

TEST(UiviewPairWindow, ReviewAndWarningPages) {
  const std::string account = I + "ada@example.com" + P;
  // The review page groups the fingerprint in fours and checks option 1. Its Pair button only
  // moves to review with the act "review"; committing comes from the warning page.
  EXPECT_EQ(dump(uiview::pair_panel(reviewing_pair(), false, 1, false, kNow, 0)),
            "kind 0 id pair:review arm 0 key\n"
            "title: Pair " + I + "Ada's Mac" + P + "\n"
            "code: 0123 4567 89ab cdef 0123 4567 89ab cdef\n"
            "para 0: Account " + account + " approved this pairing. Choose what it may do on this Mac.\n"
            "para 2: Compare this with the page. It is the only check:\n"
            "choice 0: Only let people help me | Nobody can connect unless you say yes here each time. Turn off in "
            "the Kivo menu stops the asking.\n"
            "choice 1 checked: Arm this computer | This computer can be reached by account " + account +
            " at any time, without anyone here saying yes. If someone told you to install this, stop.\n"
            "button guard 0: Cancel -> {\"m\":\"cancel_pair\"}\n"
            "button guard 1: Pair -> review\n");
  // With the fourth argument true, the warning page replaces the review. It is an alert in Hebrew,
  // Back returns to the review, and the Arm button commits.
  EXPECT_EQ(dump(uiview::pair_panel(reviewing_pair(), true, 0, true, kNow, 0)),
            "kind 0 id pair:warning arm 0 alert key hebrew\n"
            "title: לפני שבוחרים Arm this computer\n"
            "para 1: זה מאפשר לחשבון " + account + " להגיע למחשב הזה בכל זמן בלי לשאול. עושים את זה רק לחשבון "
            "שלכם, ורק אם אתם בעצמכם תתחברו אליו. אם מישהו אומר לכם לבחור בזה, לא בוחרים.\n"
            "button guard 0: חזרה -> back\n"
            "button guard 1: Arm this computer -> commit\n");
  // The Hebrew review keeps "Arm this computer" in English.
  const auto he = uiview::pair_panel(reviewing_pair(), true, 0, false, kNow, 0);
  EXPECT_EQ(he->choices.at(1).label, "Arm this computer");
  EXPECT_TRUE(he->choices.at(0).checked);
  EXPECT_EQ(he->return_button()->label, "ביטול");
}

TEST(UiviewPairWindow, BlockedOrInASessionCannotGoOn) {
  ipc::Snapshot s = reviewing_pair();
  // A block two days long, starting from kNow.
  s.attended.pair_blocked_until = kNow + 2 * 24 * kHour;
  // The second button cannot be used on either page while blocked, but the first (Cancel or Back)
  // stays enabled so the user can leave.
  for (bool reviewing : {false, true}) {
    const auto v = uiview::pair_panel(s, false, 0, reviewing, kNow, 0);
    EXPECT_FALSE(v->buttons.at(1).enabled) << reviewing;
    EXPECT_TRUE(v->buttons.at(0).enabled);
  }
  const auto v = uiview::pair_panel(s, false, 0, false, kNow, 0);
  ASSERT_EQ(v->after.size(), 1u);
  // The end of the block is shown in bold after the choices, at offset 0, so the clock time
  // matches kNow's.
  EXPECT_EQ(v->after[0], (uiview::Para{"Pair and Arm are available again on 7 March at 07:05", uiview::Para::kBold}));

  // A block ending exactly at now counts as over, so the comparison with now is strict.
  s.attended.pair_blocked_until = kNow;  // the block ends now: it is over
  EXPECT_TRUE(uiview::pair_panel(s, false, 0, false, kNow, 0)->after.empty());
  EXPECT_TRUE(uiview::pair_panel(s, false, 0, false, kNow, 0)->buttons.at(1).enabled);
  // A session of kind Own disables the second button on both pages, even though nothing is
  // blocked.
  s.session = ipc::SessionView{"c", "x", false, true, ipc::SessionKind::Own, std::nullopt};
  EXPECT_FALSE(uiview::pair_panel(s, false, 0, false, kNow, 0)->buttons.at(1).enabled);
  EXPECT_FALSE(uiview::pair_panel(s, false, 0, true, kNow, 0)->buttons.at(1).enabled);
}

// ---------------------------------------------------------------------------
// Presence, sheet, rename.

TEST(UiviewPresenceWindow, OnlyWithASession) {
  ipc::Snapshot s;
  // The presence flag alone gives no window; a session is also needed.
  s.attended.presence = true;
  EXPECT_EQ(uiview::presence_window(s, false), std::nullopt);
  // The window id uses the session's connection id, "c7". Because the session is view only, the
  // sentence says they can see the screen.
  s.session = ipc::SessionView{"c7", "Dan", true, true, ipc::SessionKind::Attended, 3};
  const auto v = uiview::presence_window(s, false);
  EXPECT_EQ(dump(v),
            "kind 2 id presence:c7 arm 0\n"
            "title: Are you still at this Mac?\n"
            "para 0: " + I + "Dan" + P + " can still see it.\n"
            "para 2: If nobody answers within a minute, the session ends.\n"
            "button guard 1: End session -> {\"m\":\"end_session\"}\n"
            "button guard 0: I'm here -> {\"m\":\"presence_here\"}\n");
  EXPECT_EQ(v->return_button()->label, "I'm here");
  // Once control is granted, the wording changes to the control sentence.
  s.session->view_only = false;
  EXPECT_EQ(uiview::presence_window(s, true)->paras.at(0).text, "ל-" + I + "Dan" + P + " עדיין יש שליטה בו.");
  s.attended.presence = false;
  // Clearing the flag removes the window even while the session is still running.
  EXPECT_EQ(uiview::presence_window(s, false), std::nullopt);
}

TEST(UiviewSheetWindow, TodayOrTheDate) {
  ipc::Snapshot s;
  // No sheet stored, no window.
  EXPECT_EQ(uiview::sheet_window(s, false, kNow, 0), std::nullopt);
  // 06:30 to 07:00 UTC; shown at UTC+2.
  s.attended.sheet = store::Sheet{"Dan", kNow - 35 * 60'000, kNow - 5 * 60'000, false};
  EXPECT_EQ(dump(uiview::sheet_window(s, false, kNow, 2 * kHour)),
            "kind 3 id sheet:" + std::to_string(kNow - 35 * 60'000) + " arm 0\n"
            "title: Someone helped on this Mac\n"
            "para 0: " + I + "Dan" + P + " controlled this Mac today from 08:30 to 09:00.\n"
            "button guard 0: OK -> {\"m\":\"sheet_seen\"}\n");
  s.attended.sheet->view_only = true;
  EXPECT_EQ(uiview::sheet_window(s, true, kNow, 2 * kHour)->paras.at(0).text,
            "ל-" + I + "Dan" + P + " הייתה צפייה במחשב הזה היום מ-08:30 עד 09:00.");
  // At UTC-8 the session ran late on 4 March; seen the same evening it was "today", after local midnight not.
  EXPECT_EQ(uiview::sheet_window(s, false, kNow, -8 * kHour)->paras.at(0).text,
            I + "Dan" + P + " saw this Mac today from 22:30 to 23:00.");
  // Two hours later, local time is past midnight, so the sheet names the session's date instead.
  EXPECT_EQ(uiview::sheet_window(s, false, kNow + 2 * kHour, -8 * kHour)->paras.at(0).text,
            I + "Dan" + P + " saw this Mac on 4 March from 22:30 to 23:00.");
  EXPECT_EQ(uiview::sheet_window(s, true, kNow + 2 * kHour, -8 * kHour)->paras.at(0).text,
            "ל-" + I + "Dan" + P + " הייתה צפייה במחשב הזה ב-4 במרץ מ-22:30 עד 23:00.");
  // Nonsense times still give a sheet.
  s.attended.sheet = store::Sheet{"", UINT64_MAX, 0, false};
  EXPECT_TRUE(uiview::sheet_window(s, false, 0, INT64_MIN));
}

TEST(UiviewRenameWindow, TheSupporterOrNothing) {
  ipc::Snapshot s;
  // Two supporters share uid "u1". The expected view shows the first entry's names, so the first
  // match is the one used.
  s.attended.supporters = {{"u1", "Uncle Dan", "Dan Levi", std::nullopt, 1}, {"u1", "Other", "Other", std::nullopt, 1}};
  // An unknown uid gives no window.
  EXPECT_EQ(uiview::rename_window(s, false, "u2"), std::nullopt);
  const auto v = uiview::rename_window(s, false, "u1");
  EXPECT_EQ(dump(v),
            "kind 4 id rename:u1 arm 0 key\n"
            "title: Rename\n"
            "para 0: Your own name for " + I + "Dan Levi" + P + ". It is shown only on this Mac.\n"
            "field: Uncle Dan\n"
            "button guard 0: Cancel -> cancel rename\n"
            "button guard 1: Save -> save u1\n");
  // Return presses Save here, because the field's save button is ordinary.
  EXPECT_EQ(v->return_button()->label, "Save");
  // A session of kind Own removes the rename window.
  s.session = ipc::SessionView{"c", "x", false, true, ipc::SessionKind::Own, std::nullopt};
  EXPECT_EQ(uiview::rename_window(s, false, "u1"), std::nullopt);
}

TEST(UiviewReturnButton, Rules) {
  WindowView v;
  // With no buttons there is nothing to bind.
  EXPECT_EQ(v.return_button(), nullptr);
  v.buttons = {ButtonView{"a", uiview::Act::Back{}, true, false, ButtonView::kOrdinary},
               ButtonView{"b", uiview::Act::Back{}, true, false, ButtonView::kGuarded}};
  EXPECT_EQ(v.return_button(), nullptr);  // no safe button
  v.buttons.push_back(ButtonView{"c", uiview::Act::CancelRename{}, true, false, ButtonView::kSafe});
  // Once a kSafe button exists, Return is bound to it.
  EXPECT_EQ(v.return_button(), &v.buttons[2]);
  v.text_field = "x";  // a field without a save button: the safe one
  EXPECT_EQ(v.return_button(), &v.buttons[2]);
  // With a text field, a Save button takes the Return key only when its guard is ordinary.
  v.buttons.push_back(ButtonView{"s", uiview::Act::Save{"u"}, true, false, ButtonView::kGuarded});
  EXPECT_EQ(v.return_button(), nullptr);  // a guarded save is never bound to a key
  v.buttons.back().guard = ButtonView::kOrdinary;
  // Lowering the guard to ordinary binds Return to the Save button.
  EXPECT_EQ(v.return_button(), &v.buttons[3]);
}

TEST(UiviewActs, CompareByVariantAndContents) {
  using uiview::Act;
  // Act equality looks at both the alternative and its contents, so two Saves differ by uid.
  EXPECT_EQ(Act(Act::Save{"u"}), Act(Act::Save{"u"}));
  EXPECT_NE(Act(Act::Save{"u"}), Act(Act::Save{"v"}));
  EXPECT_NE(Act(Act::Back{}), Act(Act::Review{}));
  // Two commands to the same connection differ by their command type.
  EXPECT_NE(Act(Act::Command{ipc::cmd::AskClose{"a"}}), Act(Act::Command{ipc::cmd::StopThem{"a"}}));
  EXPECT_NE(Act(Act::Answer{ipc::AskAnswer::Deny}), Act(Act::Answer{ipc::AskAnswer::Allow}));
  ButtonView a{"x", Act::Back{}}, b = a;
  b.wait = true;
  // ButtonView equality includes the wait flag, so a change only to waiting still counts as a new
  // view.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kivo_assist
