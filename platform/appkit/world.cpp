// The recorded world: the back-end of the kit that shows nothing, keeps
// what a window system would have shown, and is driven from outside as a
// person and the system would drive it; and the choice of back-end.
#include "appkit/world.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "appkit/backend.hpp"
#include "appkit/render.hpp"

namespace kivo_assist::appkit {
namespace {

// The pictures folder the environment names; empty for none.
std::string pictures_from_environment() {
  // When the variable is unset the folder is empty, and no pictures are drawn.
  const char* folder = std::getenv("KA_APPKIT_PICTURES");
  return folder ? folder : "";
}

Event event_of(const World::Click& how) {
  Event e;
  e.type = how.type;
  // The event's timestamp is set back by age_s from now.
  e.timestamp = system_uptime() - how.age_s;
  e.has_cg_event = how.has_cg_event;
  // Only synthetic clicks carry the agent marker; other clicks carry 0.
  e.source_user_data = how.synthetic ? kAgentMarker : 0;
  return e;
}

class Recorded final : public Backend {
 public:
  std::vector<std::shared_ptr<Screen>> screens() override { return world().screens; }
  void panel_changed(Panel& panel) override {
    // Only visible panels are queued for a picture.
    if (panel.is_visible()) world().window_shown(panel);
  }
  // The kit paints a window as it orders it in; new content given to a
  // window on screen waits for the end of the turn.
  void panel_ordered_in(Panel& panel) override {
    // The panel counts as painted before panel_changed queues its picture.
    panel.painted();
    panel_changed(panel);
  }
  void panel_ordered_out(Panel& panel) override { (void)panel; }
  bool panel_on_screen(const Panel& panel) override {
    // A panel counts as on screen only when it is visible, painted, and overlaps some screen.
    return panel.is_visible() && panel.drawn() && panel.screen() != nullptr;
  }
  void turn_over() override {
    // This runs at the end of each timer firing; it paints every panel that is ordered in,
    // including one whose content changed during the turn.
    for (auto& panel : world().ordered) panel->painted();
  }
  void run(const bool& stopped) override {
    auto& w = world();
    // A scripted run replaces the loop completely.
    if (w.on_run) {
      w.on_run();
      return;
    }
    while (!stopped) {
      // The sleep is the shortest interval among the valid timers, capped at one second: timers of
      // 0.25 and 5 seconds give 0.25.
      double interval = 1.0;
      for (const auto& t : w.timers) {
        if (t->valid) interval = std::min(interval, t->interval);
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
      // Each wake-up calls fire_timers, which runs every scheduled timer once.
      w.fire_timers();
    }
  }
  bool open_url(std::string_view url) override {
    // Opening only records the URL and always succeeds.
    world().opened_urls.emplace_back(url);
    return true;
  }
  bool put_text(std::string_view text) override {
    (void)text;
    return true;
  }
  std::vector<std::string> preferred_languages() override { return world().languages; }
  std::optional<std::map<std::string, bool>> session_dictionary() override { return world().session; }
  bool main_display_asleep() override { return world().display_asleep; }
  bool voice_over() override { return world().voice_over; }
  Point mouse_location() override { return world().pointer; }
  bool has_distributed_center() override { return world().distributed_center_available; }
};

}  // namespace

Backend& recorded_backend() {
  static Recorded recorded;
  return recorded;
}

namespace {
Backend* desktop_backend = nullptr;
}  // namespace

// The desktop back-end is used when one is installed; otherwise the recorded one is.
Backend& backend() { return desktop_backend ? *desktop_backend : recorded_backend(); }

// Passing nullptr returns the kit to the recorded back-end.
void install_backend(Backend* desktop) { desktop_backend = desktop; }

World& world() {
  static World w;
  return w;
}

World::World() { reset(); }

void World::reset() {
  screens.clear();
  // The list is copied because order_out erases panels from `ordered` while the loop runs.
  auto shown = ordered;
  for (auto& p : shown) p->order_out(nullptr);
  key_window_ = nullptr;
  timers.clear();
  status_items.clear();
  distributed = NotificationCenter{};
  workspace = NotificationCenter{};
  current_event.reset();
  opened_urls.clear();
  session = std::map<std::string, bool>{{"kCGSSessionOnConsoleKey", true}};
  display_asleep = false;
  distributed_center_available = true;
  languages = {"en-US"};
  voice_over = false;
  uptime.reset();
  pointer = Point{};
  menu_tracking = false;
  on_run = nullptr;
  // This also releases the panels that order_out just pooled.
  pool.clear();
  // The pasteboard and the application's active flag are kept outside the world, so they are reset
  // here too.
  Pasteboard::general().contents.clear();
  Application::shared().active = false;
  pictures = pictures_from_environment();
  picture_times.clear();
  picture_failed = false;
  add_standard_screen("Built-in Display");
}

std::shared_ptr<Screen> World::add_screen(Rect frame, Rect visible_frame, std::string name) {
  auto s = std::make_shared<Screen>();
  s->frame = frame;
  s->visible_frame = visible_frame;
  s->localized_name = std::move(name);
  screens.push_back(s);
  return s;
}

std::shared_ptr<Screen> World::add_standard_screen(std::string name, double x) {
  // With the origin at the bottom left, the 875-point visible frame leaves the top 25 points for
  // the menu bar.
  return add_screen(make_rect(x, 0, 1440, 900), make_rect(x, 0, 1440, 875), std::move(name));
}

void World::remove_screen(std::string_view name) {
  // Every screen with that name is removed.
  std::erase_if(screens, [&](const std::shared_ptr<Screen>& s) { return s->localized_name == name; });
}

void World::post_distributed(std::string_view name) { distributed.post(name); }
void World::post_workspace(std::string_view name) { workspace.post(name); }

bool World::click(View& view, const Click& how) {
  Panel* window = view.window();
  // A click on a view outside a visible window returns false and leaves the pointer unmoved.
  if (!window || !window->is_visible()) return false;
  Event e = event_of(how);
  Rect r = view.frame_in_window();
  // The click lands in the view's centre: a view at (10, 20) of size 80 x 24 is clicked at (50,
  // 32).
  e.location_in_window = Point{r.min_x() + r.size.width / 2, r.min_y() + r.size.height / 2};
  // The pointer is moved to the click, in screen coordinates offset by the window frame's origin.
  pointer = Point{window->frame().min_x() + e.location_in_window.x, window->frame().min_y() + e.location_in_window.y};
  return dispatch::click(view, e);
}

void World::deliver_action(Control& control, const Click& how) {
  // current_event is set only while the action runs; the pool is drained afterwards, so views or
  // windows that the action removed go away only then.
  current_event = event_of(how);
  control.send_action();
  current_event.reset();
  drain_pool();
}

// Without a key window, Escape and Return are both ignored.
bool World::press_escape() { return key_window_ && dispatch::escape(*key_window_); }

bool World::press_return() { return key_window_ && dispatch::return_key(*key_window_); }

bool World::type_text(TextField& field, std::string_view text) {
  if (!field.editable || !field.window() || !field.window()->is_visible()) return false;
  // The field becomes first responder and its whole text is replaced at once, without any per-key
  // events.
  field.window()->make_first_responder(&field);
  field.string_value = std::string(text);
  return true;
}

void World::drag(View& view, Point from, Point to) {
  auto mouse = [&](EventType type, Point at) {
    pointer = at;
    Event e;
    e.type = type;
    e.timestamp = system_uptime();
    dispatch::mouse(view, e);
  };
  mouse(EventType::LeftMouseDown, from);
  // A drag from (0, 0) to (100, 50) passes through (50, 25); each event carries only its type and
  // a timestamp, and the pointer gives its position.
  mouse(EventType::LeftMouseDragged, Point{(from.x + to.x) / 2, (from.y + to.y) / 2});
  mouse(EventType::LeftMouseDragged, to);
  mouse(EventType::LeftMouseUp, to);
  drain_pool();
}

bool World::choose(MenuItem& item) { return dispatch::choose(item); }

std::vector<std::shared_ptr<Panel>> World::visible_panels() const { return ordered; }

Control* World::find_control(std::int64_t tag) const {
  // Windows are searched front to back in reverse order, and the first match wins.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    for (View* v : (*it)->all_views()) {
      auto* c = dynamic_cast<Control*>(v);
      if (c && c->tag == tag) return c;
    }
  }
  return nullptr;
}

namespace {

// A name that stays one file inside the folder.
bool picture_name_ok(std::string_view name) {
  // Only letters, digits, "-" and "_" are allowed, so a name cannot contain a path separator or a
  // dot.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast keeps negative char values out of std::isalnum.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// A window is drawn again no sooner than this after its last picture.
constexpr double kPictureInterval = 1.0;

}  // namespace

void World::window_shown(Panel& panel) {
  if (pictures.empty() || !picture_name_ok(panel.identifier)) return;
  // Only the latest panel under a name is kept, and weakly; a later change replaces it.
  picture_times[panel.identifier].waiting = panel.weak_from_this();
}

void World::draw_waiting_pictures() {
  if (pictures.empty()) return;
  double now = system_uptime();
  for (auto& [name, picture] : picture_times) {
    auto panel = picture.waiting.lock();
    if (!panel) continue;
    // A window ordered out since, or one that took another name, is not
    // drawn under this one.
    if (!panel->is_visible() || panel->identifier != name) {
      picture.waiting.reset();
      continue;
    }
    // A window drawn at 10.0 that changes at 10.4 keeps waiting until the first firing at 11.0 or
    // later.
    if (picture.drawn && now - picture.drawn_at < kPictureInterval) continue;
    // A picture counts as drawn even when writing it fails, so a failing window is still limited
    // to one attempt a second.
    picture.waiting.reset();
    picture.drawn = true;
    picture.drawn_at = now;
    std::error_code ec;
    // A failure to create the folder is ignored here; the write that follows reports it.
    std::filesystem::create_directories(pictures, ec);
    auto written = appkit_render::window_png(*panel, (std::filesystem::path(pictures) / (name + ".png")).string());
    // Told once: the interface goes on without its pictures.
    if (!written.ok() && !picture_failed) {
      picture_failed = true;
      std::fprintf(stderr, "appkit: no picture: %s\n", written.error().text.c_str());
    }
  }
}

bool World::fire_timers() {
  if (menu_tracking) return false;
  // Timers are fired from a copy, because a timer's fire may add or remove timers.
  auto copy = timers;
  for (auto& t : copy) t->fire();
  // Invalidated timers are dropped only after every timer has fired.
  std::erase_if(timers, [](const std::shared_ptr<Timer>& t) { return !t->valid; });
  drain_pool();
  // Panels are painted before pictures are drawn, so each picture shows the turn's final content.
  backend().turn_over();
  draw_waiting_pictures();
  return true;
}

}  // namespace kivo_assist::appkit
