// The interface process: start, the link, the timer step, action dispatch
// with the local-click rule, command sending, the permission fix and the
// screen-lock watch.
#include "ui/ui_appkit.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/constants.hpp"
#include "state/store.hpp"

// The process environment, handed unchanged to posix_spawn so the permission helper runs with the
// same variables as this process.
extern char** environ;

namespace kivo_assist::ui_appkit {

// The callback runs on the link's reader thread, not the main thread: it only queues each snapshot
// and wakes the run loop, leaving all drawing to `Handler::tick`.
Result<link::LinkTx<ipc::UiCommand>> open_verifier_link(int fd, queue::Sender<ipc::Snapshot> snapshots) {
  return link::open<ipc::Snapshot, ipc::UiCommand>(
      fd, [snapshots = std::move(snapshots)](std::optional<ipc::Snapshot> snapshot) {
        // An empty optional is the end of the link.
        if (!snapshot) {
          // Other threads still run: end here without running exit handlers
          // or destructors under their feet.
          appkit::end_process(0);
          return;
        }
        // The controller may be gone already: the snapshot is dropped.
        snapshots.send(std::move(*snapshot));
        // Drawn at once rather than at the next step of the timer.
        appkit::wake_run_loop();
      });
}

namespace {

// Registered on the distributed center; each name here has a row in kMaskChanges.
constexpr std::array<std::string_view, 4> kDistributedNames = {
    "com.apple.screenIsLocked", "com.apple.screenIsUnlocked", "com.apple.screensaver.didstart",
    "com.apple.screensaver.didstop"};
// Registered on the workspace's own notification center; each name also has a row in kMaskChanges.
constexpr std::array<std::string_view, 4> kWorkspaceNames = {
    "NSWorkspaceScreensDidSleepNotification", "NSWorkspaceScreensDidWakeNotification",
    "NSWorkspaceSessionDidResignActiveNotification", "NSWorkspaceSessionDidBecomeActiveNotification"};

// Which bit each notification sets or clears.
struct MaskChange {
  std::string_view name;
  std::uint8_t bit;
  bool set;
};
// `screen_event` takes the first row whose name matches. For example, starting from mask 0:
// "screenIsLocked" gives 1, "screensaver.didstart" gives 3, "screenIsUnlocked" gives 2. The mask
// is still nonzero, so the state stays locked.
constexpr MaskChange kMaskChanges[] = {
    {"com.apple.screenIsLocked", kLockedBit, true},
    {"com.apple.screenIsUnlocked", kLockedBit, false},
    {"com.apple.screensaver.didstart", kSaverBit, true},
    {"com.apple.screensaver.didstop", kSaverBit, false},
    {"NSWorkspaceScreensDidSleepNotification", kAsleepBit, true},
    {"NSWorkspaceScreensDidWakeNotification", kAsleepBit, false},
    {"NSWorkspaceSessionDidResignActiveNotification", kAwayBit, true},
    {"NSWorkspaceSessionDidBecomeActiveNotification", kAwayBit, false},
};

// Clamps to 0 rather than letting the unsigned subtraction wrap when the clock reads earlier than
// `shown_at`. For example, shown_at 5000 and now 4990 give 0, not a huge number that would arm at
// once.
std::uint64_t elapsed_since(std::uint64_t shown_at) {
  std::uint64_t now = clock::now_ms();
  return now > shown_at ? now - shown_at : 0;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "é" is 0xC3
// 0xA9; 0xA9 & 0xC0 is 0x80, so it counts as 1.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The tag of whatever sent an action.
std::optional<std::int64_t> tag_of(appkit::Object* sender) {
  // Controls are tried first, then menu items; any other sender has no tag, and `act` ignores it.
  if (auto* control = dynamic_cast<appkit::Control*>(sender)) return control->tag;
  if (auto* item = dynamic_cast<appkit::MenuItem*>(sender)) return item->tag;
  return std::nullopt;
}

// Runs `argv` with its standard output on /dev/null (when `quiet`) and
// waits for it; it holds no descriptor of this process but the standard
// streams. Error: the system's text of the failed start.
Result<void> run_and_wait(const std::vector<std::string>& argv, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is silenced; standard error still reaches this process's stream.
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Only the standard streams: not a descriptor some library opened without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The pointers borrow from `argv`'s strings, which outlive the spawn. posix_spawn needs the null
  // terminator pushed below, and it takes args[0] as the program path with no PATH search.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail(system_text(rc));
  int status = 0;
  // Retries only on interruption. The child's exit status is not examined, so a started helper
  // always yields ok.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok();
}

}  // namespace

// The key is copied into a std::string for the lookup. A missing key and a key stored as false
// both give false.
bool session_flag(const std::map<std::string, bool>& dictionary, std::string_view key) {
  auto it = dictionary.find(std::string(key));
  return it != dictionary.end() && it->second;
}

// Milliseconds are truncated to whole seconds. tm_gmtoff is in seconds east of UTC, so UTC+2 gives
// 7,200,000. A failed conversion gives 0.
std::int64_t local_offset_ms(std::uint64_t wall) {
  time_t t = static_cast<time_t>(wall / 1000);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

void show_settings(ipc::Permission permission) {
  // On X11 no settings grant these per program: every program on the
  // display has both. There is no page to open, only this to say.
  const char* what = permission == ipc::Permission::ScreenRecording ? "may see the screen"
                                                                     : "may use the mouse and keyboard";
  std::fprintf(stderr, "[assist] settings: nothing to grant on X11: every program on the display %s\n", what);
}

void fix_permission(ipc::Permission permission) {
  // ScreenRecording picks "ask-screen"; any other permission picks "ask-input".
  const char* helper = permission == ipc::Permission::ScreenRecording ? "ask-screen" : "ask-input";
  char path[PATH_MAX];
  // readlink does not null-terminate, so one byte is kept free for the terminator. If the path
  // cannot be read, the helper is skipped but `show_settings` still runs.
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len >= 0) {
    path[len] = '\0';
    auto ran = run_and_wait({path, helper}, true);
    if (!ran.ok()) std::fprintf(stderr, "[assist] ask: %s\n", ran.error().text.c_str());
  }
  show_settings(permission);
}

// The result is decided in this order. No current event gives the screen-reader flag alone. An
// event with the synthetic marker gives false even with the screen reader on. Otherwise the result
// is the flag, or a pointer button event younger than 1000 ms.
bool local_click() {
  bool voice_over = appkit::Workspace::shared().is_voice_over_enabled();
  const appkit::Event* event = appkit::Application::shared().current_event();
  if (!event) return voice_over;
  if (event->has_cg_event &&
      static_cast<std::uint64_t>(appkit::cg_event_integer_field(*event, appkit::kEventSourceUserData)) ==
          constants::synthetic_event_marker)
    return false;
  // The age is system uptime minus the event's timestamp, clamped at 0. A left mouse-up 0.4 s old
  // gives age_ms 400 and counts; a key press never counts without the screen reader.
  double age = appkit::system_uptime() - event->timestamp;
  if (age < 0) age = 0;
  auto age_ms = static_cast<std::uint64_t>(age * 1000);
  using T = appkit::EventType;
  T type = event->type;
  bool pointer = type == T::LeftMouseDown || type == T::LeftMouseUp || type == T::RightMouseDown ||
                 type == T::RightMouseUp || type == T::OtherMouseDown || type == T::OtherMouseUp;
  return voice_over || (age_ms < 1000 && pointer);
}

void watch_the_screen(Handler& handler, appkit::NotificationCenter* center,
                      const std::array<std::string_view, 4>& names) {
  if (!center) return;
  // Each center keeps a raw pointer to `handler`; `~Handler` removes these entries again so no
  // notification reaches a destroyed handler.
  for (auto name : names) center->add_observer(&handler, "screenEvent:", std::string(name));
}

// ---------------------------------------------------------------------------

Handler::Handler(queue::Receiver<ipc::Snapshot> snapshots, link::LinkTx<ipc::UiCommand> link)
    : snapshots_(std::move(snapshots)), link_(std::move(link)) {}

// The timer is invalidated first so no "tick:" reaches a handler being destroyed. Then its entries
// in both centers are erased, its panels are ordered out and its status item is removed from the
// world's list.
Handler::~Handler() {
  if (timer) timer->invalidate();
  for (auto* center : {appkit::distributed_center(), appkit::Workspace::shared().notification_center()}) {
    if (!center) continue;
    std::erase_if(center->observers, [this](const auto& e) { return e.observer == this; });
  }
  if (!shown) return;
  for (auto& win : shown->windows) {
    if (win) win->panel->order_out(nullptr);
  }
  for (auto& p : shown->screen_panels) p->order_out(nullptr);
  if (shown->banner_panel) shown->banner_panel->order_out(nullptr);
  std::erase(appkit::world().status_items, shown->status_item);
}

// Unknown selectors return false. "screenEvent:" with an argument that is not a Notification is
// still reported as handled.
bool Handler::respond(std::string_view selector, appkit::Object* argument) {
  if (selector == "tick:") {
    tick();
    return true;
  }
  if (selector == "act:") {
    act(argument);
    return true;
  }
  if (selector == "screenEvent:") {
    if (auto* note = dynamic_cast<appkit::Notification*>(argument)) screen_event(*note);
    return true;
  }
  return false;
}

// OpenSettings also starts `fix_permission` on a detached thread, so waiting for the helper never
// blocks the main thread.
void Handler::send(const ipc::UiCommand& command) {
  if (auto* open = std::get_if<ipc::cmd::OpenSettings>(&command)) {
    try {
      std::thread(fix_permission, open->permission).detach();
    } catch (const std::system_error&) {
      // No thread: the fix is skipped; the command still goes out.
    }
  }
  link_.send(command);
}

// locked_sent 2 means nothing has been sent yet, which forces the first report. Any nonzero bit
// counts as locked, so a change from 1 to 3 sends nothing.
void Handler::set_screen_mask(std::uint8_t mask) {
  screen_mask = mask;
  std::uint8_t locked = mask != 0 ? 1 : 0;
  if (locked_sent == 2 || locked_sent != locked) {
    locked_sent = locked;
    send(ipc::cmd::ScreenLocked{locked == 1});
  }
}

// Notifications with names not in the table leave the mask unchanged.
void Handler::screen_event(const appkit::Notification& note) {
  for (const auto& change : kMaskChanges) {
    if (change.name != note.name) continue;
    std::uint8_t mask = change.set ? (screen_mask | change.bit) : (screen_mask & ~change.bit);
    set_screen_mask(static_cast<std::uint8_t>(mask));
    return;
  }
}

// Every queued snapshot is drained and only the newest is kept. The tray, banner and windows are
// redrawn only when it differs from the one shown. The per-minute tray redraw, banner upkeep,
// confirmations and arming run on every tick.
void Handler::tick() {
  std::optional<ipc::Snapshot> newest;
  while (auto s = snapshots_.try_recv()) newest = std::move(s);
  if (newest && shown && !(shown->snapshot && *shown->snapshot == *newest)) {
    shown->snapshot = std::move(newest);
    draw_tray();
    auto banner = uiview::banner_in(*shown->snapshot, shown->hebrew);
    bool changed = banner != shown->banner;
    shown->banner = banner;
    // Without a banner, both kinds of panel are taken down and the flags are reset, so the next
    // banner is placed afresh and must be confirmed again.
    if (!banner) {
      if (shown->banner_panel) shown->banner_panel->order_out(nullptr);
      for (auto& p : shown->screen_panels) p->order_out(nullptr);
      shown->screen_panels.clear();
      shown->banner_placed = false;
      shown->banner_unconfirmed = false;
    } else {
      show_banner(changed);
    }
    draw_windows();
  }
  if (!shown) return;
  // last_minute starts at 0, so the first tick after `start` always counts as a new minute;
  // without a snapshot it only records the minute.
  std::uint64_t minute = clock::wall_ms() / 60'000;
  bool minute_redraw = false;
  if (minute != shown->last_minute) {
    shown->last_minute = minute;
    if (shown->snapshot) {
      draw_tray();
      minute_redraw = true;
    }
  }
  if (shown->banner_placed && shown->banner_panel) keep_on_screen(*shown->banner_panel, shown->state_dir);
  // This runs each tick so that fixed panels follow screens being added, removed or resized.
  if (shown->banner && shown->banner->fixed) sync_fixed(*shown->banner, false);
  confirm_banner();
  confirm_windows();
  for (auto& slot : shown->windows) {
    // Only windows that a person has seen and that have a nonzero delay go through arming; each
    // arms once.
    if (!slot || !slot->seen || slot->armed || slot->view.arm_ms == 0) continue;
    // For example, with arm_ms 1500 the waiting buttons stay disabled until 1500 ms after
    // `shown_at`.
    if (elapsed_since(slot->shown_at) < slot->view.arm_ms) continue;
    slot->armed = true;
    for (auto& b : slot->parts.waiting) {
      b->set_enabled(true);
      b->set_needs_display(true);
    }
  }
  if (minute_redraw) draw_windows();
}

// A movable banner uses one panel and drops any fixed per-screen panels. A fixed banner hides the
// movable panel and keeps one panel per screen through `sync_fixed`.
void Handler::show_banner(bool changed) {
  const uiview::BannerView& banner = *shown->banner;
  if (!banner.fixed) {
    for (auto& p : shown->screen_panels) p->order_out(nullptr);
    shown->screen_panels.clear();
    bool fresh = !shown->banner_panel;
    if (fresh) shown->banner_panel = banner_panel();
    auto& panel = *shown->banner_panel;
    if (fresh || changed) {
      auto pill = banner_content(banner, this, shown->state_dir);
      appkit::Rect old = panel.frame();
      double width = pill->frame().size.width;
      panel.set_content_view(pill);
      // The top edge is kept where it was: a panel at y 100 with height 50 becomes y 116 with
      // height 34, so its top stays at 150.
      panel.set_frame(appkit::make_rect(old.min_x(), old.min_y() + old.size.height - kPillHeight, width, kPillHeight),
                      true);
    }
    // The saved or default place is used only the first time; afterwards `keep_on_screen` only
    // keeps it within the screens.
    if (!shown->banner_placed) {
      place_banner(panel, shown->state_dir);
      shown->banner_placed = true;
    }
    keep_on_screen(panel, shown->state_dir);
    panel.order_front_regardless();
  } else {
    if (shown->banner_panel) shown->banner_panel->order_out(nullptr);
    shown->banner_placed = false;
    sync_fixed(banner, changed);
  }
  // The flag is set before the check, so if no panel is visible yet, later ticks keep retrying
  // `confirm_banner`.
  shown->banner_unconfirmed = true;
  confirm_banner();
}

void Handler::confirm_banner() {
  if (!shown || !shown->banner_unconfirmed || !shown->banner) return;
  // Only a banner someone can see confirms the session: on a desktop a
  // window is seen once the window system has mapped it, which may be
  // after this step.
  bool on_screen = false;
  if (shown->banner->fixed) {
    // For a fixed banner, one visible screen panel is enough to confirm.
    for (auto& p : shown->screen_panels) on_screen = on_screen || p->is_on_screen();
  } else {
    on_screen = shown->banner_panel && shown->banner_panel->is_on_screen();
  }
  if (!on_screen) return;
  shown->banner_unconfirmed = false;
  send(ipc::cmd::BannerShown{});
}

void Handler::sync_fixed(const uiview::BannerView& banner, bool changed) {
  auto screens = appkit::Screen::screens();
  auto& panels = shown->screen_panels;
  // A change in screen count rebuilds every panel, not just the added ones.
  bool rebuild = changed || panels.size() != screens.size();
  while (panels.size() > screens.size()) {
    panels.back()->order_out(nullptr);
    panels.pop_back();
  }
  while (panels.size() < screens.size()) {
    panels.push_back(banner_panel());
    // One picture per screen: "banner", "banner-2", ...
    if (panels.size() > 1) panels.back()->identifier = "banner-" + std::to_string(panels.size());
  }
  for (std::size_t i = 0; i < panels.size(); ++i) {
    auto& panel = *panels[i];
    if (rebuild) {
      // No root is passed here: fixed pills keep no saved place.
      auto pill = banner_content(banner, this, std::nullopt);
      double width = pill->frame().size.width;
      panel.set_content_view(pill);
      panel.set_content_size(appkit::Size{width, kPillHeight});
    }
    appkit::Rect v = screens[i]->visible_frame;
    appkit::Rect f = panel.frame();
    // The origin is computed inside each screen's visible frame with no saved place, and the panel
    // moves only when it differs from where it already is.
    auto origin = uiview::banner_origin(std::nullopt, uiview::Rect{v.min_x(), v.min_y(), v.size.width, v.size.height},
                                        f.size.width, f.size.height);
    if (origin.x != f.min_x() || origin.y != f.min_y()) panel.set_frame_origin(appkit::Point{origin.x, origin.y});
    if (rebuild) panel.order_front_regardless();
  }
}

// Decoding examples: tag 123 is menu entry 23. Tag 132,005 gives rest 32,005, which is slot 3,
// part 2,005: choice index 5.
void Handler::act(appkit::Object* sender) {
  auto tag = tag_of(sender);
  if (!tag) return;
  std::int64_t t = *tag;
  if (t == kEndButtonTag) {
    send(ipc::cmd::EndSession{});
    return;
  }
  // Tags below the menu base other than the end button are ignored.
  if (t < kMenuTagBase) return;
  if (t < kWindowTagBase) {
    auto index = static_cast<std::size_t>(t - kMenuTagBase);
    // A tag past the current menu's entries is ignored.
    if (index >= menu_acts.size()) return;
    MenuAct chosen = menu_acts[index];
    if (auto* c = std::get_if<MenuAct::Command>(&chosen.what)) {
      send(c->command);
    } else if (auto* copy = std::get_if<MenuAct::Copy>(&chosen.what)) {
      auto& pb = appkit::Pasteboard::general();
      pb.clear_contents();
      pb.set_string(copy->text, appkit::kPasteboardTypeString);
    } else if (auto* r = std::get_if<MenuAct::Rename>(&chosen.what)) {
      if (shown) shown->rename_target = r->uid;
      draw_windows();
    }
    return;
  }
  // Taken before anything else, while the current event is still the click being handled.
  bool local = local_click();
  std::int64_t rest = t - kWindowTagBase;
  std::int64_t slot = rest / 10'000, part = rest % 10'000;
  // The low three digits serve as the button, link or choice index.
  auto index = static_cast<std::size_t>(rest % 1'000);
  // Slots above 4 and empty slots are ignored.
  if (slot >= 5 || !shown || !shown->windows[static_cast<std::size_t>(slot)]) return;
  Win& win = *shown->windows[static_cast<std::size_t>(slot)];
  const uiview::WindowView& view = win.view;
  // Choice clicks need no local click. Values 2 and 3 set the ask choice; any other value sets
  // pair_choice to 0 or 1, and only while not reviewing.
  if (part >= 2'000 && part <= 2'999) {
    if (index >= view.choices.size() || !view.choices[index].enabled) return;
    std::uint8_t value = view.choices[index].value;
    if (value == 2 || value == 3) {
      shown->ask_choice = value;
    } else if (!shown->reviewing) {
      shown->pair_choice = value == 0 ? 0 : 1;
    }
    draw_windows();
    return;
  }
  const uiview::ButtonView* button = nullptr;
  // Parts 1,000–1,999 mean the window's link. Any other part picks a button by the low three
  // digits.
  if (part >= 1'000 && part <= 1'999) {
    if (view.link) button = &*view.link;
  } else if (index < view.buttons.size()) {
    button = &view.buttons[index];
  }
  if (!button) return;
  std::uint64_t elapsed = win.seen ? elapsed_since(win.shown_at) : 0;
  // A guarded button ignores its enabled flag and needs both the full delay and a local click. An
  // unseen window counts as 0 ms, so its guarded button acts only when arm_ms is 0.
  bool acts = button->guard == uiview::ButtonView::kGuarded
                  ? elapsed >= view.arm_ms && local
                  : button->enabled && !(button->wait && elapsed < view.arm_ms);
  if (!acts) return;
  // The act is copied: carrying it out may rebuild the window.
  uiview::Act what = button->act;
  window_act(what, static_cast<int>(slot), local);
}

// `slot` comes from the decoded tag, and `local` from `local_click` in `act`.
void Handler::window_act(const uiview::Act& act, int slot, bool local) {
  if (!shown) return;
  if (auto* c = act.as<uiview::Act::Command>()) {
    // PresenceHere is dropped unless the click was local.
    if (std::holds_alternative<ipc::cmd::PresenceHere>(c->command) && !local) return;
    send(c->command);
  } else if (auto* a = act.as<uiview::Act::Answer>()) {
    std::string id;
    // The id is empty when the snapshot has no pending ask.
    if (shown->snapshot && shown->snapshot->attended.ask) id = shown->snapshot->attended.ask->connection_id;
    send(ipc::cmd::AskAnswer{id, a->answer, local});
  } else if (auto* s = act.as<uiview::Act::Save>()) {
    std::string name;
    auto& win = shown->windows[static_cast<std::size_t>(slot)];
    if (win && win->parts.text_field) name = win->parts.text_field->string_value;
    // No name the verifier could accept is this long; the window stays so
    // the person can shorten it.
    if (characters(name) > kLongestName) return;
    shown->rename_target.reset();
    // This goes straight onto the link rather than through `send`.
    link_.send(ipc::cmd::Rename{s->uid, name});
    draw_windows();
  } else if (act.as<uiview::Act::Review>()) {
    if (!shown->reviewing) {
      // With pair_choice 0, Review commits at once; any other choice enters the review step first.
      if (shown->pair_choice == 0) {
        send(ipc::cmd::CommitHelpOnly{});
      } else {
        shown->reviewing = true;
        draw_windows();
      }
    } else {
      draw_windows();
    }
  } else if (act.as<uiview::Act::Back>()) {
    shown->pair_choice = 0;
    shown->reviewing = false;
    draw_windows();
  } else if (act.as<uiview::Act::Commit>()) {
    // Commit acts only during review with a nonzero choice, and resets both before sending Arm.
    if (shown->reviewing && shown->pair_choice != 0) {
      shown->reviewing = false;
      shown->pair_choice = 0;
      send(ipc::cmd::Arm{});
    }
  } else if (act.as<uiview::Act::CancelRename>()) {
    // Only the rename window clears the target; the windows are redrawn either way.
    if (slot == kRenameSlot) shown->rename_target.reset();
    draw_windows();
  }
}

// ---------------------------------------------------------------------------

std::unique_ptr<Handler> start(queue::Receiver<ipc::Snapshot> snapshots, link::LinkTx<ipc::UiCommand> link) {
  auto& app = appkit::Application::shared();
  app.set_activation_policy(appkit::ActivationPolicy::Accessory);
  auto languages = appkit::preferred_languages();
  // Hebrew is chosen from the first preferred language only; no languages means not Hebrew.
  bool hebrew = !languages.empty() && uiview::lang_of(languages.front());
  std::optional<std::filesystem::path> state_dir;
  // When the default root cannot be found, nothing is saved or loaded for the banner's place.
  if (auto root = store::StateDir::default_root(); root.ok()) state_dir = *root;

  auto handler = std::make_unique<Handler>(std::move(snapshots), std::move(link));
  auto item = appkit::status_item_with_length(-1);
  if (item->button) item->button->title = "Kivo";
  Shown shown;
  shown.state_dir = std::move(state_dir);
  shown.status_item = std::move(item);
  shown.dots = Dots::make();
  shown.hebrew = hebrew;
  handler->shown = std::move(shown);

  watch_the_screen(*handler, appkit::distributed_center(), kDistributedNames);
  watch_the_screen(*handler, appkit::Workspace::shared().notification_center(), kWorkspaceNames);

  // Without a session dictionary, the state is taken as locked. A missing or false console key
  // counts as away.
  std::uint8_t mask = 0;
  bool asleep = appkit::main_display_asleep();
  if (auto session = appkit::session_dictionary()) {
    if (session_flag(*session, "CGSSessionScreenIsLocked")) mask |= kLockedBit;
    if (asleep) mask |= kAsleepBit;
    if (!session_flag(*session, "kCGSSessionOnConsoleKey")) mask |= kAwayBit;
  } else {
    mask = kLockedBit;
    if (asleep) mask |= kAsleepBit;
  }
  // The first call always sends "screen_locked", because locked_sent still holds 2.
  handler->set_screen_mask(mask);

  // The repeating timer is kept in the handler so that its destructor can invalidate it.
  handler->timer = appkit::Timer::scheduled(0.1, handler.get(), "tick:", nullptr, true);
  return handler;
}

Result<void> run(int fd) {
  // The descriptor is closed here because nothing else would take it over.
  if (!appkit::is_main_thread()) {
    close(fd);
    return fail("the UI runs on the main thread");
  }
  // The sender goes to the link reader and the receiver to the handler.
  auto [tx, rx] = queue::make<ipc::Snapshot>();
  auto link = open_verifier_link(fd, std::move(tx));
  if (!link.ok()) return link.take_error();
  // The handler lives until the run loop returns, and its destructor then takes everything off
  // screen.
  auto handler = start(std::move(rx), std::move(*link));
  appkit::Application::shared().run();
  return ok();
}

Result<void> run_on_desktop(int fd) {
  if (appkit::is_main_thread()) {
    // A failure to open the desktop is only printed; the role still runs, with no screens.
    auto opened = appkit::open_desktop();
    if (!opened.ok()) std::fprintf(stderr, "[assist] %s\n", opened.error().text.c_str());
  }
  // Off the main thread the desktop is not opened, and `run` then refuses with its error.
  return run(fd);
}

}  // namespace kivo_assist::ui_appkit
