// ui_appkit: the interface role — the menu-bar item and its menu, the five
// windows and the session banner — on the application kit (platform's
// appkit stand-in on Linux).
//
// The interface decides nothing. It keeps the newest ipc::Snapshot the
// verifier sent, turns it into what is on screen through the pure views of
// uiview, and sends ipc::UiCommand values back when the person at the Mac
// acts. Besides their clicks it reports three things by itself: the
// combined lock state ("screen_locked", once at start and at every change),
// that a banner panel is on screen ("banner_shown", after a changed
// snapshot with a session), and that an ask window with a new identity is
// on screen ("ask_shown"). Both "shown" reports wait until a person could
// see the window with its current content (`appkit::Panel::is_on_screen`):
// the next stage of an ask, new content in the same window, waits for its
// repaint; without a display nothing is ever reported shown. A window's
// arming delay counts from then too.
//
// `run` is the role's entry (main calls it with descriptor 3). Its link
// reader only queues snapshots; a 0.1 s timer on the main thread drains
// them (`Handler::tick`) and draws. When the link ends the process ends
// with status 0 (appkit::end_process).
//
// The local-click rule (`local_click`): a window button counts as clicked by
// the person at this Mac only for a real pointer click less than a second
// old, or with VoiceOver on; an event that carries the synthetic-event
// marker of the agent's own input never counts. Guarded buttons (Allow,
// Start) act only on such a click and only once their window has been on
// screen for its arming delay.
//
// Thread rules: everything here but `run`'s link reader and
// `fix_permission` runs on the main thread, from the timer, control
// actions and notifications; nothing here takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "appkit/appkit.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"
#include "links/ipc.hpp"
#include "links/link.hpp"
#include "ui/uiview.hpp"

namespace kivo_assist::ui_appkit {

// Takes `fd` over; error "link: {}". Snapshots go on `snapshots`; the end
// of the link ends the process with status 0.
Result<link::LinkTx<ipc::UiCommand>> open_verifier_link(int fd, queue::Sender<ipc::Snapshot> snapshots);

// The role: on the main thread only ("the UI runs on the main thread"
// otherwise, the descriptor closed); returns when the run loop ends.
Result<void> run(int fd);

// The helper's own interface: the role on the person's desktop (the kit's
// desktop back-end); without a display it says why once on standard error
// and runs with no screens, showing nothing.
Result<void> run_on_desktop(int fd);

// The longest supporter name, in characters, that the verifier accepts
// from a rename; a longer one is not sent (nor could it ever be accepted,
// and a name past the frame limit would end the link).
inline constexpr std::size_t kLongestName = 40;

// The tags of controls: the banner's end button, menu items from 100,
// window controls from 100,000 (slot × 10,000; link 1,000; choices 2,000).
inline constexpr std::int64_t kEndButtonTag = 3;
inline constexpr std::int64_t kMenuTagBase = 100;
inline constexpr std::int64_t kWindowTagBase = 100'000;
constexpr std::int64_t button_tag(int slot, std::size_t i) {
  return kWindowTagBase + slot * 10'000 + static_cast<std::int64_t>(i);
}
constexpr std::int64_t link_tag(int slot) { return kWindowTagBase + slot * 10'000 + 1'000; }
constexpr std::int64_t choice_tag(int slot, std::size_t i) {
  return kWindowTagBase + slot * 10'000 + 2'000 + static_cast<std::int64_t>(i);
}

// ---------------------------------------------------------------------------
// Menu.

struct MenuAct {
  struct Command {
    ipc::UiCommand command;
  };
  struct Copy {
    std::string text;
  };
  struct Rename {
    std::string uid;
  };
  std::variant<Command, Copy, Rename> what;
};

// Draws the status dot of one kind (0-3) when its image is rendered.
class DotPainter final : public appkit::Object {
 public:
  explicit DotPainter(std::uint8_t kind) : kind_(kind) {}
  bool respond(std::string_view selector, appkit::Object* argument) override;  // "drawDot:"

 private:
  std::uint8_t kind_;
};

// The four dot images, each kept with its painter (an image representation
// does not keep its drawing delegate alive).
struct Dots {
  std::array<std::shared_ptr<appkit::Image>, 4> images;
  std::array<std::shared_ptr<DotPainter>, 4> painters;
  static Dots make();
};

// ---------------------------------------------------------------------------
// Windows.

// A panel of the interface: Escape presses its cancel button; it becomes
// key only when made so.
class KiPanel final : public appkit::Panel {
 public:
  KiPanel(appkit::Rect content, std::uint64_t style, bool may_become_key)
      : appkit::Panel(content, style, appkit::kBackingBuffered, false), may_become_key_(may_become_key) {}
  static std::shared_ptr<KiPanel> make(bool may_become_key, bool floating, bool full_size);

  bool can_become_key_window() const override { return may_become_key_; }
  bool can_become_main_window() const override { return false; }
  void cancel_operation(appkit::Object* sender) override;
  bool may_become_key() const { return may_become_key_; }

  std::shared_ptr<appkit::Button> cancel_button;

 private:
  bool may_become_key_;
};

class FirstClickButton final : public appkit::Button {
 public:
  using appkit::Button::Button;
  bool accepts_first_mouse(const appkit::Event*) override { return true; }
};

struct AskLook {
  struct Primary {};
  struct Secondary {};
  struct Link {};
  struct Choice {
    std::string detail;
    bool checked = false;
    bool hebrew = false;
  };
  std::variant<Primary, Secondary, Link, Choice> what;
};

class AskButton final : public appkit::Button {
 public:
  AskButton(appkit::Rect frame, AskLook look) : appkit::Button(frame), look(std::move(look)) {}
  void draw_rect(appkit::Rect dirty) override;
  bool accepts_first_mouse(const appkit::Event*) override { return true; }
  AskLook look;
};

class AskFace final : public appkit::View {
 public:
  AskFace(appkit::Rect frame, std::string text) : appkit::View(frame), text(std::move(text)) {}
  void draw_rect(appkit::Rect dirty) override;
  std::string text;
};

// What a laid-out window hands the controller.
struct Parts {
  std::vector<std::shared_ptr<appkit::Button>> waiting;  // enabled once armed
  std::shared_ptr<appkit::TextField> text_field;
  std::shared_ptr<appkit::Button> cancel;
};

struct Content {
  std::shared_ptr<appkit::View> view;
  Parts parts;
};

// One shown window.
struct Win {
  uiview::WindowView view;
  Parts parts;
  // clock::now_ms when a person could first see its content (until then,
  // when it was put up): its arming delay counts from here.
  std::uint64_t shown_at = 0;
  std::shared_ptr<KiPanel> panel;
  bool armed = false;
  // A person could see it: the window system showed it (on a desktop,
  // mapped, viewable and drawn). Nothing arms before.
  bool seen = false;
  // The ask's connection id whose "ask_shown" waits until it is seen.
  std::optional<std::string> announce;
};

// Lays out `view` of window slot `slot`; buttons target `target`.
Content window_content(const uiview::WindowView& view, int slot, appkit::Object* target);

std::shared_ptr<FirstClickButton> first_click_button(std::string_view title, std::int64_t tag,
                                                     appkit::Object* target, bool radio);
std::shared_ptr<AskButton> ask_button(std::string_view title, bool enabled, AskLook look, std::int64_t tag,
                                      appkit::Object* target);
std::shared_ptr<AskButton> ask_choice_button(const uiview::ChoiceView& choice, bool hebrew, std::int64_t tag,
                                             appkit::Object* target);
struct Label {
  std::shared_ptr<appkit::TextField> field;
  double height = 0;
};
// Paragraph styles: 0 system 13, 1 bold 13, 2 small secondary, 3 red.
Label words_label(double width, std::string_view text, std::uint8_t style, bool hebrew);
Label centred_label(double width, std::string_view text, const appkit::Font& font, const appkit::Color& color,
                    bool hebrew);

// ---------------------------------------------------------------------------
// The banner.

// The movable or fixed pill: drawn by itself, dragged by itself when
// movable (its place saved under `root`).
class BannerPill final : public appkit::View {
 public:
  using appkit::View::View;
  void draw_rect(appkit::Rect dirty) override;
  bool accepts_first_mouse(const appkit::Event*) override { return true; }
  void mouse_down(const appkit::Event& event) override;
  void mouse_dragged(const appkit::Event& event) override;
  void mouse_up(const appkit::Event& event) override;

  std::optional<std::filesystem::path> root;
  std::optional<uiview::BannerView> banner;
  double width = 0, grip_x = 0, text_x = 0, text_width = 0, end_x = 0, end_width = 0;
  bool dragging = false;
  appkit::Point drag_offset;
  bool fixed = false;
};

class EndButton final : public appkit::Button {
 public:
  using appkit::Button::Button;
  void draw_rect(appkit::Rect dirty) override;
  bool accepts_first_mouse(const appkit::Event*) override { return true; }
};

inline constexpr double kPillHeight = 34;

// The width of a text in the system font of size 14, semibold or medium.
double measure(std::string_view text, bool semibold);
std::shared_ptr<appkit::Panel> banner_panel();
std::shared_ptr<BannerPill> banner_content(const uiview::BannerView& banner, appkit::Object* handler,
                                           const std::optional<std::filesystem::path>& root);
void place_banner(appkit::Panel& panel, const std::optional<std::filesystem::path>& root);
void keep_on_screen(appkit::Panel& panel, const std::optional<std::filesystem::path>& root);

// ---------------------------------------------------------------------------
// The controller.

// What is on screen.
struct Shown {
  std::optional<ipc::Snapshot> snapshot;
  std::array<std::optional<Win>, 5> windows;
  std::vector<std::string> opened_urls;
  std::vector<std::shared_ptr<appkit::Panel>> screen_panels;
  std::optional<std::string> rename_target;
  std::optional<uiview::BannerView> banner;
  std::optional<uiview::TrayView> tray;
  std::optional<std::filesystem::path> state_dir;
  std::shared_ptr<appkit::StatusItem> status_item;
  Dots dots;
  std::shared_ptr<appkit::Panel> banner_panel;
  std::uint64_t last_minute = 0;
  std::uint8_t pair_choice = 0;
  bool reviewing = false;
  bool banner_placed = false;
  // A banner was put up and "banner_shown" waits until a person could see
  // one of its panels.
  bool banner_unconfirmed = false;
  bool hebrew = false;
  std::uint8_t ask_choice = 255;
};

// Window slots.
inline constexpr int kPairSlot = 0, kAskSlot = 1, kPresenceSlot = 2, kSheetSlot = 3, kRenameSlot = 4;

// True when the click being handled was made by the person at this Mac.
bool local_click();

// Screen-mask bits.
inline constexpr std::uint8_t kLockedBit = 1, kSaverBit = 2, kAsleepBit = 4, kAwayBit = 8;

class Handler final : public appkit::Object {
 public:
  Handler(queue::Receiver<ipc::Snapshot> snapshots, link::LinkTx<ipc::UiCommand> link);
  // Stops its timer and its observations, and takes its panels and status
  // item off screen.
  ~Handler() override;

  // "tick:", "act:", "screenEvent:".
  bool respond(std::string_view selector, appkit::Object* argument) override;

  void tick();
  void act(appkit::Object* sender);
  void screen_event(const appkit::Notification& note);
  void send(const ipc::UiCommand& command);
  void window_act(const uiview::Act& act, int slot, bool local);
  void draw_tray();
  std::shared_ptr<appkit::Menu> menu_of(const std::vector<uiview::MenuLine>& lines, std::vector<MenuAct>& acts);
  void draw_windows();
  // Stores a new mask and sends "screen_locked" when the combined state
  // changed (or nothing was sent yet).
  void set_screen_mask(std::uint8_t mask);

  std::optional<Shown> shown;
  std::vector<MenuAct> menu_acts;
  std::uint8_t screen_mask = 0;
  std::uint8_t locked_sent = 2;
  std::shared_ptr<appkit::Timer> timer;

 private:
  void sync_fixed(const uiview::BannerView& banner, bool changed);
  void show_banner(bool changed);
  // Sends "banner_shown" once a banner that waits for it is on screen.
  void confirm_banner();
  // Windows put up but not yet seen: each that a person could see now is
  // seen from now on, and an ask window's "ask_shown" goes out.
  void confirm_windows();

  queue::Receiver<ipc::Snapshot> snapshots_;
  link::LinkTx<ipc::UiCommand> link_;
};

// Everything `run` does after the link is open, up to the timer: the
// application, the language, the state folder, the status item and dots,
// the screen watch and the first lock report; the 0.1 s timer scheduled.
std::unique_ptr<Handler> start(queue::Receiver<ipc::Snapshot> snapshots, link::LinkTx<ipc::UiCommand> link);

// Registers `screenEvent:` of `handler` for `names` on `center` (nothing
// for a missing center).
void watch_the_screen(Handler& handler, appkit::NotificationCenter* center,
                      const std::array<std::string_view, 4>& names);

// A session flag, false when missing.
bool session_flag(const std::map<std::string, bool>& dictionary, std::string_view key);

// The body of a permission-fix thread: the helper role ("ask-screen" or
// "ask-input" of this executable, holding only the standard streams), then
// `show_settings`.
void fix_permission(ipc::Permission permission);

// Where the person would grant `permission`: on X11 nothing grants it, so
// one line on standard error says so and nothing is opened.
void show_settings(ipc::Permission permission);

// The local UTC offset in ms at wall-clock time `wall` (0 when unknown).
std::int64_t local_offset_ms(std::uint64_t wall);

}  // namespace kivo_assist::ui_appkit
