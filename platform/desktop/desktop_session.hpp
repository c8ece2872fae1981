// desktop_session: what the login manager and the X server tell about the
// person's session: whether it is locked and active on this console,
// whether the screen saver runs and the displays sleep, the person's
// preferred languages, and the request to lock the session.
//
// Callers: the interface (the first reading and the watch), the agent (lock).
// Thread rules: `watch` belongs to the thread whose default GLib main context
// runs (the interface's main thread); the other calls may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::desktop_session {

// The session's flags at this moment, under the names the interface reads:
// "CGSSessionScreenIsLocked" (logind's LockedHint) and
// "kCGSSessionOnConsoleKey" (logind's Active). An error saying why when
// there is no system bus or no login session for this process.
Result<std::map<std::string, bool>> session_flags();

// True when the displays sleep (DPMS on and not in its On level); false
// without a display or without DPMS.
bool displays_asleep();

// Follows the session and the screen: each change calls `notify(center,
// name)` on the calling thread's default main context, with center
// "distributed" and name "com.apple.screenIsLocked" / "com.apple.screenIsUnlocked"
// (LockedHint) or "com.apple.screensaver.didstart" / "com.apple.screensaver.didstop"
// (MIT-SCREEN-SAVER), or center "workspace" and name
// "NSWorkspaceScreensDidSleepNotification" / "NSWorkspaceScreensDidWakeNotification"
// (DPMS) or "NSWorkspaceSessionDidResignActiveNotification" /
// "NSWorkspaceSessionDidBecomeActiveNotification" (Active). Following stops
// when the returned object goes. An error saying why when nothing can be
// followed (no system bus or login session; the X parts alone still run when
// only they are there).
//
// Each real change is told once; a value the login manager repeats is not.
// Changes are told against the state read when following starts, except
// that a screen saver already running then is told at once (the first
// reading has no screen saver). When the system bus goes away the lock state
// can no longer be told, and it is told as locked. Start the watch before
// reading session_flags: a change between the two is then told, never lost.
// `notify` must not drop the watch.
class Watch {
 public:
  virtual ~Watch() = default;
};
using Notify = std::function<void(std::string_view center, std::string_view name)>;
Result<std::unique_ptr<Watch>> watch(Notify notify);

// The person's preferred languages, first the most preferred: LANGUAGE
// (a colon-separated list), else LC_ALL, LC_MESSAGES, LANG, the first of
// them set and not empty; "C"/"POSIX" or none at all gives {"en"}. Each
// as a language tag ("he_IL.UTF-8" gives "he-IL").
std::vector<std::string> preferred_languages();

// Asks the login manager to lock this process's session (logind's
// LockSession, as `loginctl lock-session` does). An error saying why when
// it could not be asked or refused.
Result<void> lock_session();

}  // namespace kivo_assist::desktop_session
