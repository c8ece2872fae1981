// uiview: the interface's view model. It turns one ipc::Snapshot (and the
// little local state the interface controller keeps) into what the person
// at the Mac reads and decides on: every text in English or Hebrew, the
// menu (TrayView), the five windows (WindowView) and the session banner
// (BannerView) with the banner's place arithmetic.
//
// The module is pure: no AppKit, no clock, no files. Wall-clock times and
// the local UTC offset are passed in by the caller, which decides the
// `hebrew` flag once at start with lang_of. A snapshot is another process's
// message: any name, any list, any time gives a view, never a crash.
//
// Names that go into window texts, the menu's people lists, the attended
// state line and the attended banner are wrapped in U+2068 .. U+2069 before
// they are inserted; fill and positional insert values unchanged and never
// look into them again.
//
// Thread rules: plain values and pure functions; the tables are constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "links/ipc.hpp"
#include "state/assist_id.hpp"
#include "state/banner_place.hpp"

namespace kivo_assist::uiview {

// ---------------------------------------------------------------------------
// Texts.

// The indexes of the text table, in its order.
namespace w {
enum : std::size_t {
  PeopleWhoCanAsk, RenameDots, Forget, StopThemAsking, Stopped, AllowAskingAgain, PairAvailableAgain,
  OffNobodyCanAsk, OnYouDecide, SomeoneIsAsking, CanControl, CanSee, NLeft, OneMinuteLeft, QuitKivo,
  WantsToHelp, OnlyAllowAsked, AskedWithAssistId, Allow, DontAllow, HowCanHelp, AllowControl, ClickAndType,
  NotAvailableYet, ViewOnly, SeeYourScreen, NeedsPermissions, FixPermissions, Start, Cancel, NotTheSame,
  NoSessionStarted, PushingYou, Close, AreYouStillHere, CanStillControl, CanStillSee, NobodyAnswers,
  EndSession, ImHere, SomeoneHelped, Controlled, Saw, Ok, Rename, OwnNameFor, Save, PairThisComputer,
  AskingToOpen, SignInAndApprove, PairName, AccountApproved, CompareWithPage, OnlyLetHelp, NobodyUnlessYes,
  ReachableByAccount, Pair, BeforeYouArm, ArmWarning, Back, PairingNotFinished, NothingChanged,
  kCount
};
}  // namespace w

// One text table: the same 62 texts in each language, in one order.
struct Words {
  std::array<std::string_view, w::kCount> texts;
  constexpr std::string_view operator[](std::size_t i) const { return texts[i]; }
};
extern const Words kEnglish;
extern const Words kHebrew;
const Words& words(bool hebrew);

// Month names, January first.
const std::array<std::string_view, 12>& month_names(bool hebrew);

// A literal outside the table; where it has no Hebrew form both are the
// English text.
struct Literal {
  std::string_view english;
  std::string_view hebrew;
  constexpr std::string_view in(bool he) const { return he ? hebrew : english; }
};

namespace lit {
inline constexpr Literal kTitle{"Kivo", "Kivo"};
inline constexpr Literal kFixScreen{"Fix: let Kivo see this screen", "Fix: let Kivo see this screen"};
inline constexpr Literal kFixInput{"Fix: let Kivo use the mouse and keyboard",
                                   "Fix: let Kivo use the mouse and keyboard"};
inline constexpr Literal kYourAssistId{"Your Assist ID", "מזהה Assist שלכם"};
inline constexpr Literal kCopyAssistId{"Copy Assist ID", "העתקת מזהה Assist"};
inline constexpr Literal kAccount{"Account: {}", "Account: {}"};
inline constexpr Literal kAccountCode{"Account code: {}", "Account code: {}"};
inline constexpr Literal kKeepAwake{"Keep awake while plugged in", "Keep awake while plugged in"};
inline constexpr Literal kPairDots{"Pair this computer...", "Pair this computer..."};
inline constexpr Literal kEndSessionMenu{"End session", "End session"};
inline constexpr Literal kTurnOff{"Turn off", "Turn off"};
inline constexpr Literal kTurnOn{"Turn on", "Turn on"};
inline constexpr Literal kBothNames{"{} ({})", "{} ({})"};
inline constexpr Literal kInSessionWith{"In a session with {}", "In a session with {}"};
inline constexpr Literal kNotPaired{"Not paired", "Not paired"};
inline constexpr Literal kOff{"Off", "Off"};
inline constexpr Literal kOneThingToFix{"Not ready yet: 1 thing to fix", "Not ready yet: 1 thing to fix"};
inline constexpr Literal kThingsToFix{"Not ready yet: {} things to fix", "Not ready yet: {} things to fix"};
inline constexpr Literal kReady{"Ready: you can connect from your phone or another computer",
                                "Ready: you can connect from your phone or another computer"};
inline constexpr Literal kReaching{"On, reaching Kivo", "On, reaching Kivo"};
inline constexpr Literal kWaiting{"On, waiting", "On, waiting"};
inline constexpr Literal kArmThisComputer{"Arm this computer", "Arm this computer"};
inline constexpr Literal kToday{"today", "היום"};
inline constexpr Literal kOnDate{"on {}", "ב-{}"};
// The own-session banner: English "{} is {} this Mac" with one of the two
// verbs; Hebrew U+200F, U+2066, the account, U+2069, a blank, the verb and
// the tail.
inline constexpr Literal kOwnBanner{"{} is {} this Mac", "\u200F\u2066{}\u2069 {}"
                                                         " במחשב הזה"};
inline constexpr Literal kControlling{"controlling", "שולט"};
inline constexpr Literal kViewing{"viewing", "צופה"};
inline constexpr Literal kEndSessionBanner{"End session", "סיום החיבור"};
inline constexpr Literal kCommaExtra{", {}", ", {}"};
inline constexpr Literal kOneMinute{"1 minute", "דקה אחת"};
inline constexpr Literal kMinutes{"{} minutes", "{} דקות"};
inline constexpr Literal kTodayAt{"today at {}", "היום ב-{}"};
inline constexpr Literal kTomorrowAt{"tomorrow at {}", "מחר ב-{}"};
inline constexpr Literal kOnAt{"on {} at {}", "ב-{} ב-{}"};
inline constexpr Literal kDayMonth{"{} {}", "{} ב{}"};
}  // namespace lit

// The name between U+2068 (first strong isolate) and U+2069.
std::string wrapped(std::string_view name);

// Completes the named placeholders "{key}" of `tmpl` with the first pair of
// that key. A "{" without a matching key or without a closing "}" stays as
// it is, and scanning goes on right after it; inserted values are never
// scanned. There is no escape for braces.
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
std::string fill(std::string_view tmpl, const Pairs& values);

// Completes the positional "{}" of a literal in one pass, left to right; a
// "{}" inside an inserted value stays as it is. Extra "{}" stay when the
// values run out.
std::string positional(std::string_view tmpl, std::initializer_list<std::string_view> values);

// True when the language code names Hebrew: "he" or "iw", alone or followed
// by "-" or "_", ASCII letters in any case.
bool lang_of(std::string_view code);

// The id without Unicode White_Space, in groups of three characters joined
// by one blank ("123 456 789").
std::string grouped_assist_id(std::string_view id);
// Every character, in groups of four joined by one blank.
std::string grouped_fingerprint(std::string_view fingerprint);

// One or two capital letters for the ask window's face: the first
// alphabetic character of the first and of the last word that has one; with
// none, the name's first character; full upper-casing in the root locale.
std::string initials(std::string_view name);

// "1 minute" / "{} minutes", and entry NLeft / OneMinuteLeft around them.
std::string minutes_words(std::uint64_t n, bool hebrew);
std::string minutes_left_words(std::uint64_t n, bool hebrew);

// Local calendar words of wall-clock times (ms since the Unix epoch) with
// one UTC offset (ms) applied to every time: "today at 07:05", "tomorrow at
// {}", "on 5 March at {}" (Hebrew alike), and "5 March" / "5 במרץ".
std::string day_and_time(std::uint64_t at, std::uint64_t now, std::int64_t offset, bool hebrew);
std::string day_month(std::uint64_t at, std::int64_t offset, bool hebrew);
// The 24-hour local clock of a time, "07:05".
std::string local_clock(std::uint64_t at, std::int64_t offset);
// The local day of a time, counted from 1970-01-01 (negative before it).
std::int64_t local_day(std::uint64_t at, std::int64_t offset);

// ---------------------------------------------------------------------------
// The menu.

struct MenuLine {
  static constexpr std::uint8_t kNormal = 0;
  static constexpr std::uint8_t kBig = 1;        // the Assist ID in large digits
  static constexpr std::uint8_t kSeparator = 2;

  std::string text;
  std::vector<MenuLine> children;       // non-empty: a submenu
  std::optional<std::string> copy;      // put on the pasteboard when chosen
  std::optional<std::string> rename;    // open the rename window for this uid
  std::optional<ipc::UiCommand> command;  // send to the verifier
  bool checked = false;
  std::uint8_t kind = kNormal;
  // A line without copy, rename and command cannot be chosen.
  bool acts() const { return copy || rename || command; }
  bool operator==(const MenuLine&) const;
};

struct TrayView {
  std::string title;
  std::vector<MenuLine> lines;
  // The status dot: 0 armed and ready, 1 a session runs, 2 a permission is
  // missing, 3 help-only mode; none: no dot.
  std::optional<std::uint8_t> icon;
  bool operator==(const TrayView&) const = default;
};

// The menu's first line.
std::string state_words_in(const ipc::Snapshot& s, bool hebrew);
// The whole menu; now and offset serve only the pairing block line.
TrayView tray_at(const ipc::Snapshot& s, bool hebrew, std::uint64_t now, std::int64_t offset);

// ---------------------------------------------------------------------------
// The windows.

struct Para {
  static constexpr std::uint8_t kNormal = 0;
  static constexpr std::uint8_t kBold = 1;
  static constexpr std::uint8_t kSmall = 2;  // small, secondary colour
  std::string text;
  std::uint8_t style = kNormal;
  bool operator==(const Para&) const = default;
};

struct ChoiceView {
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> warning;
  bool enabled = false;
  bool checked = false;
  std::uint8_t value = 0;  // pairing 0 and 1, ask 2 and 3
  bool operator==(const ChoiceView&) const = default;
};

// What a button does; the controller carries it out.
struct Act {
  struct Command {
    ipc::UiCommand command;
    bool operator==(const Command&) const = default;
  };
  struct Answer {
    ipc::AskAnswer answer{};
    bool operator==(const Answer&) const = default;
  };
  struct Save {
    std::string uid;
    bool operator==(const Save&) const = default;
  };
  struct Review {
    bool operator==(const Review&) const = default;
  };
  struct Back {
    bool operator==(const Back&) const = default;
  };
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  struct CancelRename {
    bool operator==(const CancelRename&) const = default;
  };
  using Variant = std::variant<Command, Answer, Save, Review, Back, Commit, CancelRename>;

  Variant what;

  Act() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Act>)
  Act(T&& t) : what(std::forward<T>(t)) {}  // NOLINT: an alternative is an act

  template <class T>
  const T* as() const {
    return std::get_if<T>(&what);
  }
  bool operator==(const Act&) const = default;
};

struct ButtonView {
  static constexpr std::uint8_t kSafe = 0;     // Escape, and Return without a text field
  static constexpr std::uint8_t kOrdinary = 1;
  static constexpr std::uint8_t kGuarded = 2;  // armed late, real pointer clicks only, no key

  std::string label;
  Act act;
  bool enabled = true;
  bool wait = false;  // disabled until arm_ms has passed
  std::uint8_t guard = kOrdinary;
  bool operator==(const ButtonView&) const = default;
};

struct WindowView {
  static constexpr std::uint8_t kPairing = 0;
  static constexpr std::uint8_t kAsk = 1;
  static constexpr std::uint8_t kPresence = 2;
  static constexpr std::uint8_t kSheet = 3;
  static constexpr std::uint8_t kRename = 4;

  std::string title;
  std::vector<Para> paras;
  std::vector<ChoiceView> choices;
  std::vector<Para> after;
  std::vector<ButtonView> buttons;
  std::string id;                         // a changed id makes the panel new
  std::optional<std::string> code;        // large monospaced digits
  std::optional<std::string> face;        // initials in a circle: the ask layout
  std::optional<std::string> text_field;  // initial content of an editable field
  std::optional<ButtonView> link;         // a link under the ask layout's buttons
  std::optional<std::string> url;         // a page to open once for this content
  std::uint64_t arm_ms = 0;               // delay of guarded and waiting buttons
  bool alert = false;                     // red title
  bool key = false;                       // may take keyboard input
  bool hebrew = false;                    // right to left
  std::uint8_t kind = kPairing;

  // The button Return presses, or none: with a text field the first Save
  // button (none when guarded), else the first safe button.
  const ButtonView* return_button() const;
  bool operator==(const WindowView&) const = default;
};

// The ask choice is 2 or 3 once the user clicked a choice of the choose
// stage.
std::optional<WindowView> ask_window(const ipc::Snapshot& s, bool hebrew, std::optional<std::uint8_t> ask_choice);
std::optional<WindowView> pair_panel(const ipc::Snapshot& s, bool hebrew, std::uint8_t pair_choice, bool reviewing,
                                     std::uint64_t now, std::int64_t offset);
std::optional<WindowView> presence_window(const ipc::Snapshot& s, bool hebrew);
std::optional<WindowView> sheet_window(const ipc::Snapshot& s, bool hebrew, std::uint64_t now, std::int64_t offset);
std::optional<WindowView> rename_window(const ipc::Snapshot& s, bool hebrew, std::string_view uid);

// ---------------------------------------------------------------------------
// The session banner.

struct BannerView {
  std::string text;       // shown in the pill
  std::string end_label;  // the end button's title
  std::string name;       // the session's account, unwrapped: the part that may be shortened
  bool hebrew = false;
  bool fixed = false;     // attended: one fixed pill per screen
  bool operator==(const BannerView&) const = default;
};

std::optional<BannerView> banner_in(const ipc::Snapshot& s, bool hebrew);

// Measures a text in the banner's font: semibold (the end button) or medium.
using Measure = std::function<double(std::string_view text, bool semibold)>;
// The banner with the first occurrence of its name in the text shortened
// (its first and last characters around U+2026) until the pill fits in
// `available` points; unchanged when it fits, when the name is empty or when
// the text does not contain it.
BannerView banner_fitting(const BannerView& banner, double available, const Measure& measure);

// Points, origin at the bottom left, as the screens report them.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const Rect&) const = default;
};
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// Where the movable pill stands within the free room of `visible`.
BannerPlace banner_place(std::string_view screen, Rect visible, Rect window);
// The pill's origin for a saved place, or centred 10 points below the top
// without one; always inside `visible` when the pill fits it.
Point banner_origin(const std::optional<BannerPlace>& place, Rect visible, double w, double h);

}  // namespace kivo_assist::uiview
