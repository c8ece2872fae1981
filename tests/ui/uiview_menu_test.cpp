// The menu-bar view: which lines exist, their order and words, and which of
// them act, above all during a session.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/codec.hpp"
#include "ui/uiview.hpp"

namespace kivo_assist {
namespace {

using uiview::MenuLine;
using uiview::TrayView;

constexpr std::uint64_t kNow = 1772694300000ULL;  // 2026-03-05 07:05 UTC
constexpr std::int64_t kHour = 3'600'000;

// One line per menu line: indentation for submenus, then the text and what
// choosing it does.
void dump_lines(const std::vector<MenuLine>& lines, int depth, std::string& out) {
  // Each submenu level is indented two more spaces; a separator prints only "---", so any other
  // field it carried would not show.
  for (const MenuLine& l : lines) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    if (l.kind == MenuLine::kSeparator) {
      out += "---";
    } else {
      out += l.text;
      if (l.kind == MenuLine::kBig) out += " (big)";
      if (l.checked) out += " (checked)";
      // Copy and rename targets are printed in brackets. Commands go through codec::encode, which
      // the expected strings show as compact JSON such as {"m":"pair"}.
      if (l.copy) out += " [copy " + *l.copy + "]";
      if (l.rename) out += " [rename " + *l.rename + "]";
      if (l.command) out += " " + codec::encode(*l.command);
    }
    out += "\n";
    // Children are dumped for every line, separators included, so nothing nested is hidden from
    // the comparison.
    dump_lines(l.children, depth + 1, out);
  }
}

std::string dump(const TrayView& v) {
  // The header holds the title and the icon index, or "none" when the view has no icon.
  std::string out = v.title + " icon " + (v.icon ? std::to_string(*v.icon) : "none") + "\n";
  dump_lines(v.lines, 0, out);
  return out;
}

// Fills every field so every menu group appears. Texts with braces ("A note {}", "Uncle {}") must
// come out literally, not as format patterns. The stopped entry with an empty name is shown by its
// uid, as "u4" in EveryGroupInOrder.
ipc::Snapshot armed_with_everything() {
  ipc::Snapshot s;
  s.power = ipc::PowerView::Armed;
  s.account = "ada@example.com";
  s.fingerprint = "0123456789abcdef0123456789abcdef";
  s.doorbell = true;
  s.keep_awake = true;
  s.screen_allowed = true;
  s.input_allowed = true;
  s.assist_id = "123456789";
  s.note = "A note {}";
  s.attended.supporters = {{"u1", "Dan", "Dan", std::nullopt, 1}, {"u2", "Uncle {}", "Bob", std::nullopt, 2}};
  s.attended.stopped = {{"u3", "Eve"}, {"u4", ""}};
  return s;
}

// Equality has to reach into nested children and their commands, not only the top lines.
TEST(UiviewMenu, ViewsDifferWhenAnythingNestedDiffers) {
  const ipc::Snapshot base = armed_with_everything();
  const TrayView v = uiview::tray_at(base, false, kNow, 0);
  EXPECT_EQ(v, uiview::tray_at(base, false, kNow, 0));
  ipc::Snapshot other = base;
  other.attended.stopped[1].uid = "u5";  // only a command two levels down changes
  EXPECT_NE(v, uiview::tray_at(other, false, kNow, 0));
  other = base;
  other.keep_awake = false;  // a check mark and a command
  EXPECT_NE(v, uiview::tray_at(other, false, kNow, 0));
}

TEST(UiviewMenu, TheSmallestMenu) {
  // An empty snapshot has no icon. The keep-awake line is unchecked, so choosing it sends on:true.
  const TrayView v = uiview::tray_at(ipc::Snapshot{}, false, kNow, 0);
  EXPECT_EQ(dump(v),
            "Kivo icon none\n"
            "Not paired\n"
            "---\n"
            "Keep awake while plugged in {\"m\":\"keep_awake\",\"on\":true}\n"
            "Pair this computer... {\"m\":\"pair\"}\n"
            "---\n"
            "Quit Kivo {\"m\":\"quit\"}\n");
  // A separator is nothing but its kind.
  MenuLine separator;
  separator.kind = MenuLine::kSeparator;
  // lines[1] is the first separator; comparing it with a default MenuLine whose kind alone is set
  // proves every other field is left default.
  EXPECT_EQ(v.lines[1], separator);
  EXPECT_EQ(v, uiview::tray_at(ipc::Snapshot{}, false, kNow, 0));
}

TEST(UiviewMenu, EveryGroupInOrder) {
  const std::string I = "\u2068", P = "\u2069";
  // Groups run: state, Assist ID (grouped in threes, copying the raw digits), account and its code
  // in groups of four, keep awake and pair, people, stopped, turn off and the note, then quit. The
  // checked keep-awake line sends on:false, the opposite of its state. A supporter's verified name
  // is added in parentheses only when it differs from the shown name: Dan/Dan has none, while
  // "Uncle {}"/Bob does.
  EXPECT_EQ(dump(uiview::tray_at(armed_with_everything(), false, kNow, 0)),
            "Kivo icon 0\n"
            "Ready: you can connect from your phone or another computer\n"
            "Your Assist ID\n"
            "123 456 789 (big) [copy 123456789]\n"
            "Copy Assist ID [copy 123456789]\n"
            "---\n"
            "Account: ada@example.com\n"
            "Account code: 0123 4567 89ab cdef 0123 4567 89ab cdef\n"
            "---\n"
            "Keep awake while plugged in (checked) {\"m\":\"keep_awake\",\"on\":false}\n"
            "Pair this computer... {\"m\":\"pair\"}\n"
            "---\n"
            "People who can ask\n"
            "  " + I + "Dan" + P + "\n"
            "    Rename... [rename u1]\n"
            "    Forget {\"m\":\"forget\",\"uid\":\"u1\"}\n"
            "    Stop them asking {\"m\":\"stop_supporter\",\"uid\":\"u1\"}\n"
            "  " + I + "Uncle {}" + P + " (" + I + "Bob" + P + ")\n"
            "    Rename... [rename u2]\n"
            "    Forget {\"m\":\"forget\",\"uid\":\"u2\"}\n"
            "    Stop them asking {\"m\":\"stop_supporter\",\"uid\":\"u2\"}\n"
            "Stopped\n"
            "  " + I + "Eve" + P + "\n"
            "    Allow asking again {\"m\":\"unblock\",\"uid\":\"u3\"}\n"
            "  " + I + "u4" + P + "\n"
            "    Allow asking again {\"m\":\"unblock\",\"uid\":\"u4\"}\n"
            "---\n"
            "Turn off {\"m\":\"off\"}\n"
            "A note {}\n"
            "---\n"
            "Quit Kivo {\"m\":\"quit\"}\n");
}

// Every line that sends a command or opens a window, at any depth.
std::set<std::string> acting(const std::vector<MenuLine>& lines) {
  // A line acts when it has a command or opens a rename window. Using a set folds repeats such as
  // each supporter's "Rename..." into one entry.
  std::set<std::string> out;
  for (const MenuLine& l : lines) {
    if (l.command || l.rename) out.insert(l.text);
    for (const std::string& t : acting(l.children)) out.insert(t);
  }
  return out;
}

// Every power state is crossed with both session kinds. During a session only "End session" acts,
// plus "Turn off" unless power is already Off. The icon is 1 throughout.
TEST(UiviewMenu, DuringASessionOnlyEndSessionAndTurnOffAct) {
  for (ipc::PowerView power : {ipc::PowerView::Armed, ipc::PowerView::HelpOnly, ipc::PowerView::Off}) {
    for (ipc::SessionKind kind : {ipc::SessionKind::Own, ipc::SessionKind::Attended}) {
      ipc::Snapshot s = armed_with_everything();
      s.power = power;
      s.session = ipc::SessionView{"c1", "Dan", false, true, kind, 12};
      const TrayView v = uiview::tray_at(s, false, kNow, 0);
      const std::set<std::string> want = power == ipc::PowerView::Off ? std::set<std::string>{"End session"}
                                                                       : std::set<std::string>{"End session", "Turn off"};
      EXPECT_EQ(acting(v.lines), want) << dump(v);
      EXPECT_EQ(v.icon, 1);
      // Copying the Assist ID stays possible.
      EXPECT_NE(dump(v).find("Copy Assist ID [copy 123456789]"), std::string::npos);
      // Without the session the same menu acts everywhere.
      s.session.reset();
      // With the session removed, "End session" disappears, and the toggle reads "Turn on" when
      // power is Off.
      std::set<std::string> all{"Keep awake while plugged in", "Pair this computer...", "Rename...", "Forget",
                                "Stop them asking", "Allow asking again", "Quit Kivo"};
      all.insert(power == ipc::PowerView::Off ? "Turn on" : "Turn off");
      EXPECT_EQ(acting(uiview::tray_at(s, false, kNow, 0).lines), all);
    }
  }
}

TEST(UiviewMenu, StateLineAndIcon) {
  // Each case edits a default snapshot. Its words must match both state_words_in and the first
  // menu line, so the two never drift apart.
  struct Case {
    const char* what;
    std::function<void(ipc::Snapshot&)> set;
    bool hebrew;
    std::string line;
    std::optional<std::uint8_t> icon;
  };
  const auto attended = [](bool view_only) {
    return [view_only](ipc::Snapshot& s) {
      s.power = ipc::PowerView::HelpOnly;
      s.session = ipc::SessionView{"c", "Dan", view_only, true, ipc::SessionKind::Attended, std::nullopt};
    };
  };
  const std::vector<Case> cases{
      {"own session", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::Armed;
         s.session = ipc::SessionView{"c", "ada@x", false, true, ipc::SessionKind::Own, std::nullopt};
       }, true, "In a session with ada@x", 1},
      {"attended, control", attended(false), false, "\u2068Dan\u2069 can control this Mac", 1},
      {"attended, view", attended(true), true, "ל-\u2068Dan\u2069 יש צפייה במחשב הזה", 1},
      {"ask open", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::HelpOnly;
         s.attended.ask = ipc::AskView{"c", ipc::AskStage::Ask, "Dan", false, false, false, false};
       }, false, "Someone is asking to use this Mac", 3},
      {"unpaired", [](ipc::Snapshot&) {}, true, "Not paired", std::nullopt},
      {"help-only switched off", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::Off;
         s.attended.help_only = true;
       }, true, "כבוי: אף אחד לא יכול לבקש לעזור", std::nullopt},
      {"armed switched off", [](ipc::Snapshot& s) { s.power = ipc::PowerView::Off; }, true, "Off", std::nullopt},
      {"help-only", [](ipc::Snapshot& s) { s.power = ipc::PowerView::HelpOnly; }, false,
       "On: people can ask to help, and you decide here", 3},
      {"armed, both missing", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::Armed;
         s.screen_allowed = s.input_allowed = false;
       }, false, "Not ready yet: 2 things to fix", 2},
      {"armed, one missing, one unknown", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::Armed;
         s.input_allowed = false;
         s.doorbell = true;
       }, true, "Not ready yet: 1 thing to fix", 2},
      {"armed, unknown, doorbell", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::Armed;
         s.doorbell = true;
       }, false, "On, waiting", std::nullopt},
      {"armed, ready but no doorbell", [](ipc::Snapshot& s) {
         s.power = ipc::PowerView::Armed;
         s.screen_allowed = s.input_allowed = true;
       }, false, "On, reaching Kivo", 0},
      {"help-only, screen missing", [](ipc::Snapshot& s) {
         // The words stay those of help-only, but the missing screen permission raises the icon
         // from 3 to 2.
         s.power = ipc::PowerView::HelpOnly;
         s.screen_allowed = false;
       }, false, "On: people can ask to help, and you decide here", 2},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s;
    c.set(s);
    EXPECT_EQ(uiview::state_words_in(s, c.hebrew), c.line) << c.what;
    const TrayView v = uiview::tray_at(s, c.hebrew, kNow, 0);
    EXPECT_EQ(v.lines.at(0).text, c.line) << c.what;
    EXPECT_EQ(v.icon, c.icon) << c.what;
  }
}

TEST(UiviewMenu, PermissionFixLines) {
  ipc::Snapshot s;
  s.power = ipc::PowerView::Armed;
  s.screen_allowed = false;
  s.input_allowed = false;
  // Each fix line sends open_settings naming the permission to open: screen_recording or
  // accessibility.
  std::string d = dump(uiview::tray_at(s, true, kNow, 0));
  EXPECT_NE(d.find("Fix: let Kivo see this screen {\"m\":\"open_settings\",\"permission\":\"screen_recording\"}"),
            std::string::npos);
  EXPECT_NE(d.find("Fix: let Kivo use the mouse and keyboard {\"m\":\"open_settings\",\"permission\":\"accessibility\"}"),
            std::string::npos);
  // A view-only session needs no input: no line and no red dot for it.
  s.screen_allowed = true;
  // A view-only attended session needs no input permission, so no fix line is shown and the
  // session icon 1 stays.
  s.session = ipc::SessionView{"c", "Dan", true, true, ipc::SessionKind::Attended, std::nullopt};
  TrayView v = uiview::tray_at(s, false, kNow, 0);
  EXPECT_EQ(dump(v).find("Fix:"), std::string::npos);
  EXPECT_EQ(v.icon, 1);
  // The screen is needed even then.
  s.screen_allowed = false;
  v = uiview::tray_at(s, false, kNow, 0);
  EXPECT_NE(dump(v).find("Fix: let Kivo see this screen"), std::string::npos);
  // A missing screen permission outranks the session: the icon goes from 1 to 2, and the fix line
  // returns.
  EXPECT_EQ(v.icon, 2);
}

TEST(UiviewMenu, MinutesLineOnlyForAnAttendedSessionThatHasThem) {
  ipc::Snapshot s;
  s.power = ipc::PowerView::HelpOnly;
  s.session = ipc::SessionView{"c", "Dan", false, true, ipc::SessionKind::Attended, 12};
  // Index 1 holds the minutes line only for an attended session with minutes. Otherwise index 1 is
  // the separator that follows the state line.
  EXPECT_EQ(uiview::tray_at(s, false, kNow, 0).lines.at(1).text, "12 minutes left");
  EXPECT_EQ(uiview::tray_at(s, true, kNow, 0).lines.at(1).text, "נשארו 12 דקות");
  s.session->minutes_left.reset();
  EXPECT_EQ(uiview::tray_at(s, false, kNow, 0).lines.at(1).kind, MenuLine::kSeparator);
  s.session->kind = ipc::SessionKind::Own;
  s.session->minutes_left = 12;
  EXPECT_EQ(uiview::tray_at(s, false, kNow, 0).lines.at(1).kind, MenuLine::kSeparator);
}

TEST(UiviewMenu, AssistIdLinesOnlyForAValidId) {
  // Each is rejected: a leading zero, eight or ten digits, a leading space, a full-width digit.
  // None of them produce any Assist ID line.
  for (const char* id : {"012345678", "12345678", "1234567890", " 12345678", "１23456789"}) {
    ipc::Snapshot s;
    s.assist_id = id;
    EXPECT_EQ(dump(uiview::tray_at(s, false, kNow, 0)).find("Assist ID"), std::string::npos) << id;
  }
  ipc::Snapshot s;
  s.assist_id = "100000000";
  // The accepted id yields three lines after the state: a heading, the id in groups of three, and
  // a copy line, each copying the plain digits.
  const TrayView v = uiview::tray_at(s, true, kNow, 0);
  EXPECT_EQ(v.lines.at(1).text, "מזהה Assist שלכם");
  EXPECT_EQ(v.lines.at(2).text, "100 000 000");
  EXPECT_EQ(v.lines.at(2).copy, "100000000");
  EXPECT_EQ(v.lines.at(3).text, "העתקת מזהה Assist");
}

TEST(UiviewMenu, PairingBlockedOnlyWhileTheBlockLiesAhead) {
  ipc::Snapshot s;
  s.power = ipc::PowerView::HelpOnly;
  // A block ending now or earlier counts as no block: the pair command stays and no notice
  // appears.
  for (std::uint64_t until : {kNow - 1, kNow}) {
    s.attended.pair_blocked_until = until;
    const std::string d = dump(uiview::tray_at(s, false, kNow, 0));
    EXPECT_NE(d.find("Pair this computer... {\"m\":\"pair\"}"), std::string::npos);
    EXPECT_EQ(d.find("available again"), std::string::npos);
  }
  s.attended.pair_blocked_until = kNow + 1;
  // Only a block ending after now hides the pair command and adds a notice line under it. The
  // fourth argument, two hours, moves the clock time the notice shows by two hours from kNow's.
  std::string d = dump(uiview::tray_at(s, false, kNow, 2 * kHour));
  EXPECT_NE(d.find("Pair this computer...\nPair and Arm are available again today at 09:05\n"), std::string::npos) << d;
  s.attended.pair_blocked_until = kNow + 7 * 24 * kHour;
  // A block a week away is shown with day and month instead of "today".
  d = dump(uiview::tray_at(s, true, kNow, 0));
  EXPECT_NE(d.find("צימוד ו-Arm יהיו זמינים שוב ב-12 במרץ ב-07:05\n"), std::string::npos) << d;
}

TEST(UiviewMenu, AnyNameAnyListGivesAMenu) {
  ipc::Snapshot s = armed_with_everything();
  const std::string long_name(200000, 'x');
  s.attended.supporters.push_back({"u9", long_name, "\xF0\x9F\x98\x80 \u05D0\u0645", std::nullopt, 0});
  s.attended.supporters.push_back({"", "", "", std::nullopt, 0});
  s.attended.stopped.push_back({"", ""});
  s.account = "";
  s.fingerprint = "";
  s.note = "";
  // Even with empty account, code and note, index 11 is still the people group, as in the full
  // menu, and index 12 is the stopped group.
  const TrayView v = uiview::tray_at(s, false, kNow, 0);
  const MenuLine& people = v.lines.at(11);
  ASSERT_EQ(people.children.size(), 4u);
  EXPECT_EQ(people.children[2].text, "\u2068" + long_name + "\u2069 (\u2068\xF0\x9F\x98\x80 \u05D0\u0645\u2069)");
  // An empty name with an equal empty verified name gives just the isolate marks, with no
  // parentheses.
  EXPECT_EQ(people.children[3].text, "\u2068\u2069");
  EXPECT_EQ(v.lines.at(12).children.back().text, "\u2068\u2069");
}

}  // namespace
}  // namespace kivo_assist
