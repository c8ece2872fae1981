// application: the process's side of the kit. The run loop's timers, the
// notification centers (the system's distributed notifications of the
// screen's lock, the workspace's of sleep and wake), the application with
// its main loop and current event, the workspace (opening URLs, VoiceOver),
// the pasteboard, the preferred languages and the session's flags; opening
// the person's desktop beneath the kit; and the end of the process.
//
// `Application::run` fires the scheduled timers at their intervals in real
// time until `stop`, unless a script is set (`World::on_run`): then it runs
// the script instead, on the same thread, and returns when the script does.
//
// Callers: the interface's process (src/ui), the kit's back-ends, the
// tests.
// Thread rules: the process's main thread, except `is_main_thread`,
// `end_process` and `wake_run_loop`, which any thread may call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/events.hpp"
#include "base/result.hpp"

namespace kivo_assist::appkit {

class Timer : public Object {
 public:
  // scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:, on
  // the current run loop. The target is not kept alive.
  static std::shared_ptr<Timer> scheduled(double interval, Object* target, std::string selector,
                                          Object* user_info, bool repeats);
  void fire();
  void invalidate() { valid = false; }

  double interval = 0;
  Object* target = nullptr;
  std::string selector;
  bool repeats = false;
  bool valid = true;
};

class Notification : public Object {
 public:
  explicit Notification(std::string name) : name(std::move(name)) {}
  std::string name;
};

class NotificationCenter : public Object {
 public:
  // addObserver:selector:name:object: (the object is always none here).
  void add_observer(Object* observer, std::string selector, std::string name);
  // Sends the selector to each observer of `name`, in the order added.
  void post(std::string_view name);
  struct Entry {
    Object* observer;
    std::string selector;
    std::string name;
  };
  std::vector<Entry> observers;
};

// NSDistributedNotificationCenter.defaultCenter; none when the world has it
// switched off.
NotificationCenter* distributed_center();

enum class ActivationPolicy : int { Regular = 0, Accessory = 1, Prohibited = 2 };

class Application : public Object {
 public:
  static Application& shared();
  void set_activation_policy(ActivationPolicy policy) { activation_policy = policy; }
  void activate() { active = true; }
  // Runs the main loop until `stop` (see the top of this file).
  void run();
  void stop() { stopped_ = true; }
  // The event being handled, none outside an event.
  const Event* current_event() const;

  ActivationPolicy activation_policy = ActivationPolicy::Regular;
  bool active = false;

 private:
  bool stopped_ = false;
};

class Workspace : public Object {
 public:
  static Workspace& shared();
  NotificationCenter* notification_center();
  // openURL: — true when something opened it.
  bool open_url(std::string_view url);
  bool is_voice_over_enabled() const;
};

// NSURL URLWithString:: none for a text that is not a URL (no scheme, a
// blank, a control character or non-ASCII byte, a bad percent escape).
std::optional<std::string> url_with_string(std::string_view text);

class Pasteboard : public Object {
 public:
  static Pasteboard& general();
  void clear_contents();
  bool set_string(std::string_view text, std::string_view type);
  std::map<std::string, std::string> contents;  // by type
  int change_count = 0;
};
inline constexpr std::string_view kPasteboardTypeString = "public.utf8-plain-text";

// NSLocale.preferredLanguages.
std::vector<std::string> preferred_languages();

// CGSessionCopyCurrentDictionary, reduced to its flags; none when there is
// no session dictionary.
std::optional<std::map<std::string, bool>> session_dictionary();
// CGDisplayIsAsleep(CGMainDisplayID()).
bool main_display_asleep();

// Puts the kit on the person's desktop for the rest of the process: GTK 3
// on the X display that DISPLAY names, its monitors as the screens, each
// panel ordered in as a window of its own, the status item on the
// desktop's tray, the session's flags and languages from the login session.
// An error saying why when no display opens: the kit then has no screens
// and shows nothing (the recorded world is never the desktop). Losing the
// display later ends the process (`end_process(0)`), as losing the
// verifier's link does. Call once, on the main thread, before anything else
// of the kit.
Result<void> open_desktop();

// pthread_main_np() == 1.
bool is_main_thread();

// From any thread: the running main loop fires its timers once more at
// once, besides their schedule (on the desktop; the recorded world fires
// them only when driven). Wakes coalesce until the firing.
void wake_run_loop();

// Ends the process with `status` at once, without running exit handlers
// (what the link reader does when the link ends). With a hook set, the hook
// is called instead and this returns.
void end_process(int status);

}  // namespace kivo_assist::appkit
