/*
 * Holds the process-wide parts of the kit: scheduled timers, notification centers, the shared
 * application, workspace and pasteboard, URL checking, and ending the process. Most calls hand
 * their real work to `backend()`, so one code path serves both the recorded world and the desktop.
 * Timers and the notification centers are kept in `world()`, where the run loop and tests reach
 * them. The end hook is the only state guarded by a lock, because `end_process` reads it from any
 * thread.
 */
#include "appkit/application.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>

#include "appkit/backend.hpp"
#include "appkit/world.hpp"

namespace kivo_assist::appkit {
namespace {

// Guards `end_hook`, which `World::set_end_hook` writes and `end_process` reads, possibly on
// different threads.
std::mutex end_mutex;
std::function<void(int)> end_hook;

}  // namespace

std::shared_ptr<Timer> Timer::scheduled(double interval, Object* target, std::string selector, Object* user_info,
                                        bool repeats) {
  (void)user_info;
  // `user_info` is dropped; the world's timer list shares ownership of the timer, so it stays
  // alive after the caller lets go of it.
  auto t = std::make_shared<Timer>();
  t->interval = interval;
  t->target = target;
  t->selector = std::move(selector);
  t->repeats = repeats;
  world().timers.push_back(t);
  return t;
}

void Timer::fire() {
  // An invalidated timer does nothing; a one-shot timer invalidates itself after its first firing,
  // even when it has no target.
  if (!valid) return;
  if (target) target->respond(selector, this);
  if (!repeats) valid = false;
}

void NotificationCenter::add_observer(Object* observer, std::string selector, std::string name) {
  observers.push_back(Entry{observer, std::move(selector), std::move(name)});
}

void NotificationCenter::post(std::string_view name) {
  Notification note{std::string(name)};
  // Iterates over a copy, so an observer added while posting does not disturb the loop and is
  // first called on the next post.
  auto copy = observers;
  for (const auto& e : copy) {
    if (e.name == name && e.observer) e.observer->respond(e.selector, &note);
  }
}

NotificationCenter* distributed_center() {
  // Null when the back-end has no distributed center, so callers must check before observing.
  return backend().has_distributed_center() ? &world().distributed : nullptr;
}

Application& Application::shared() {
  static Application app;
  return app;
}

void Application::run() {
  // Cleared first so that `run` after an earlier `stop` loops again; the back-end reads the flag
  // by reference, so `stop` from inside the loop ends it.
  stopped_ = false;
  backend().run(stopped_);
}

const Event* Application::current_event() const {
  const auto& e = world().current_event;
  // Points into the world's optional, so it is valid only until the event is reset.
  return e ? &*e : nullptr;
}

Workspace& Workspace::shared() {
  static Workspace ws;
  return ws;
}

NotificationCenter* Workspace::notification_center() { return &world().workspace; }

bool Workspace::open_url(std::string_view url) { return backend().open_url(url); }

bool Workspace::is_voice_over_enabled() const { return backend().voice_over(); }

std::optional<std::string> url_with_string(std::string_view text) {
  // The scheme must start with a letter and then hold only letters, digits, '+', '-' or '.':
  // "mailto:a" passes, while ":a" and "1x:a" are rejected.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return std::nullopt;
    // A '%' needs two hex digits after it: in "a:%4" the index of '%' plus 2 reaches the size, so
    // it is rejected.
    if (c == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return std::nullopt;
    }
  }
  return std::string(text);
}

Pasteboard& Pasteboard::general() {
  static Pasteboard pb;
  return pb;
}

void Pasteboard::clear_contents() {
  // Only clearing bumps `change_count`; `set_string` leaves it alone.
  contents.clear();
  ++change_count;
}

bool Pasteboard::set_string(std::string_view text, std::string_view type) {
  contents[std::string(type)] = std::string(text);
  // Every type is stored, but only the plain-text type reaches the back-end; any other type
  // reports true.
  return type != kPasteboardTypeString || backend().put_text(text);
}

std::vector<std::string> preferred_languages() { return backend().preferred_languages(); }

std::optional<std::map<std::string, bool>> session_dictionary() { return backend().session_dictionary(); }

bool main_display_asleep() { return backend().main_display_asleep(); }

// On Linux the main thread's thread id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void end_process(int status) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(end_mutex);
    // Copied under the lock and called outside it, so a hook may itself call `set_end_hook`
    // without deadlocking.
    hook = end_hook;
  }
  if (hook) {
    hook(status);
    return;
  }
  // `_exit` skips atexit handlers and stdio flushing.
  _exit(status);
}

void wake_run_loop() { backend().wake(); }

// The world's hook is kept here, beside `end_process`, which reads it from
// any thread.
void World::set_end_hook(std::function<void(int)> hook) {
  std::lock_guard lock(end_mutex);
  end_hook = std::move(hook);
}

}  // namespace kivo_assist::appkit
