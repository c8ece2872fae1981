#include "x11/screen_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include "x11/monitors.hpp"
#include "x11/x_session.hpp"

namespace kivo_assist::screen_capture {
namespace {

using Clock = std::chrono::steady_clock;

// On a still screen, five pictures a second: a viewer who joins late or
// lost a frame gets a fresh one soon, and the viewer's browser shows each
// change as it comes. The browser schedules a frame's display from the
// frames before it: on a stream of one picture a second it held one change
// in eight back for up to a second after its last packet had come, often
// several in a row, and at two a second one in twelve for up to half a
// second. At five a second two changes in 480 were shown later than 300 ms
// after their paint, never two running; ten a second did no better for
// more CPU, and running fast only for a few seconds after each change left
// the first change after a still spell late instead (its packets came
// 200-450 ms after the paint).
constexpr auto kStillEvery = std::chrono::milliseconds(200);
// How often a stream reads the list of displays again without an event: a
// monitor that a client sets or deletes comes with none.
constexpr auto kCheckEvery = std::chrono::milliseconds(500);

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

Result<Connection> connect(int* screen_number) {
  auto hold = x_session::opening();
  Connection c(xcb_connect(nullptr, screen_number));
  if (xcb_connection_has_error(c.get())) return fail("cannot open display");
  return c;
}

xcb_screen_t* screen_at(xcb_connection_t* c, std::uint32_t index) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (std::uint32_t i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
    if (i == index) return it.data;
  return nullptr;
}

// One display of the listing: a monitor and the screen it is on.
struct Listed {
  std::uint32_t id = 0;
  std::uint32_t screen = 0;  // the screen's number
  const xcb_screen_t* at = nullptr;
  monitors::Monitor monitor;
};

// Every display of the connection, the main one first (id 1): the default
// screen's monitors, then those of the other screens.
std::vector<Listed> listing(xcb_connection_t* c, int default_screen) {
  std::vector<Listed> out;
  auto add = [&](std::uint32_t number, const xcb_screen_t* screen) {
    for (const auto& m : monitors::of_screen(c, screen->root))
      out.push_back({static_cast<std::uint32_t>(out.size()) + 1, number, screen, m});
  };
  const auto main = static_cast<std::uint32_t>(default_screen);
  if (const xcb_screen_t* screen = screen_at(c, main)) add(main, screen);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (std::uint32_t i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
    if (i != main) add(i, it.data);
  return out;
}

std::optional<Listed> listed_as(xcb_connection_t* c, int default_screen, std::uint32_t id) {
  auto all = listing(c, default_screen);
  if (id == 0 || id > all.size()) return std::nullopt;
  return all[id - 1];
}

Display display_of(const Listed& d) { return {d.id, d.monitor.width, d.monitor.height, d.monitor.x, d.monitor.y}; }

bool thirty_two_bits(xcb_connection_t* c, const xcb_screen_t* screen) {
  auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c));
  for (; it.rem > 0; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) return it.data->bits_per_pixel == 32;
  return false;
}

// A shared-memory segment the server writes pictures into; `base` null when
// it is the receiver's memory (mapped by the receiver).
struct Segment {
  xcb_shm_seg_t id = 0;
  std::uint8_t* base = nullptr;
  std::size_t length = 0;
  bool own = false;
};

// Passes a duplicate of `fd` to the server as a segment (the library closes
// what it sends).
std::optional<xcb_shm_seg_t> attach(xcb_connection_t* c, int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::nullopt;
  xcb_shm_seg_t id = xcb_generate_id(c);
  Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_fd_checked(c, id, copy, 0)));
  if (error) return std::nullopt;
  return id;
}

// Follows the changes to everything shown on `root`: each change that adds
// to what changed since the last subtract() sends notify events, one per
// rectangle added, so that a change is told by where it is. Nothing when the
// display has no DAMAGE extension.
struct Damage {
  xcb_damage_damage_t id = 0;
  std::uint8_t notify = 0;  // the event's response type
};

// Whether a notify's rectangle (of the root window) overlaps `m`.
bool touches(const xcb_rectangle_t& area, const monitors::Monitor& m) {
  const std::int64_t ax = area.x, ay = area.y;
  return ax < std::int64_t{m.x} + m.width && std::int64_t{m.x} < ax + area.width &&
         ay < std::int64_t{m.y} + m.height && std::int64_t{m.y} < ay + area.height;
}

std::optional<Damage> follow_damage(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  if (!ext || !ext->present) return std::nullopt;
  Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
      c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
  if (!version) return std::nullopt;
  Damage d{xcb_generate_id(c), static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY)};
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_damage_create_checked(c, d.id, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
  if (error) return std::nullopt;
  return d;
}

// Pictures taken after one of RandR's events was read and before the
// displays were listed again (testing::pictures_before_listing).
std::atomic<int> taken_before_listing{0};

// Said once per process: the first stream on a display without DAMAGE.
void say_timed_reads(std::uint32_t per_second) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr, "[assist] the display reports no changes (no DAMAGE extension): reading it %u times a second\n",
                 per_second);
}

// A stream whose display was no longer as its caller listed it when it
// started: it reads nothing.
class Outdated final : public Stream {
 public:
  Health health() const override { return {true, false, {}}; }
};

class XStream final : public Stream {
 public:
  static Result<std::unique_ptr<Stream>> start(const Settings& s, std::shared_ptr<Receiver> receiver) {
    if (s.width < 2 || s.height < 2 || s.width > 16384 || s.height > 16384 || s.per_second == 0)
      return fail("bad picture size");
    int default_screen = 0;
    KA_TRY_ASSIGN(Connection c, connect(&default_screen));
    auto shown = listed_as(c.get(), default_screen, s.display);
    if (s.as_listed && (!shown || display_of(*shown) != *s.as_listed)) return std::unique_ptr<Stream>(new Outdated);
    if (!shown) return fail("no display " + std::to_string(s.display));
    if (!thirty_two_bits(c.get(), shown->at)) return fail("display is not 32 bits per pixel");
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c.get(), xcb_shm_query_version(c.get()), nullptr));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
      return fail("no shared memory extension");

    std::unique_ptr<XStream> stream(new XStream(std::move(c), default_screen, *shown, s, std::move(receiver)));
    auto shared = stream->receiver_->shared();
    if (shared && s.width == stream->shown_.width && s.height == stream->shown_.height) {
      if (auto id = attach(stream->conn_.get(), shared->fd))
        stream->direct_ = Segment{*id, const_cast<std::uint8_t*>(shared->base), shared->length, false};
    }
    if (!stream->direct_) KA_TRY(stream->make_own());
    stream->damage_ = follow_damage(stream->conn_.get(), stream->root_);
    if (!stream->damage_) say_timed_reads(s.per_second);
    stream->randr_ = monitors::follow(stream->conn_.get(), stream->root_);
    stream->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stream->wake_ < 0) return system_error("event descriptor", errno);
    stream->thread_ = std::thread([raw = stream.get()] { raw->run(); });
    return std::unique_ptr<Stream>(std::move(stream));
  }

  ~XStream() override {
    stop_.store(true);
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
    if (damage_) xcb_damage_destroy(conn_.get(), damage_->id);
    if (direct_) xcb_shm_detach(conn_.get(), direct_->id);
    if (own_.base) {
      xcb_shm_detach(conn_.get(), own_.id);
      munmap(own_.base, own_.length);
    }
    xcb_flush(conn_.get());
  }

  Health health() const override {
    Health h{changed_.load(), read_.load(), {}};
    if (auto since = failing_since_.load(); since != 0)
      h.failing = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch() -
                                                                        Clock::duration(since));
    return h;
  }

 private:
  XStream(Connection c, int default_screen, const Listed& shown, const Settings& s, std::shared_ptr<Receiver> receiver)
      : conn_(std::move(c)),
        default_screen_(default_screen),
        screen_(shown.screen),
        shown_(shown.monitor),
        root_(shown.at->root),
        settings_(s),
        receiver_(std::move(receiver)) {}

  void note_read(bool ok) {
    if (ok) {
      read_.store(true);
      failing_since_.store(0);
    } else {
      Clock::rep none = 0;
      failing_since_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      check_at_ = Clock::now();  // a failed read may mean the display changed
    }
  }

  // Reads the list of displays again: once the display under this stream's
  // id is another, elsewhere, of another size or gone, the stream has
  // changed for good. A lost connection lists nothing, which is a failing
  // read (run() tells it), not a change.
  void check_display() {
    check_at_ = Clock::now() + kCheckEvery;
    if (xcb_connection_has_error(conn_.get())) return;
    noticed_ = false;
    auto now = listed_as(conn_.get(), default_screen_, settings_.display);
    if (!now || now->screen != screen_ || now->monitor != shown_) changed_.store(true);
  }

  Result<void> make_own() {
    std::size_t length = std::size_t{shown_.width} * shown_.height * 4;
    int fd = memfd_create("ka-capture", MFD_CLOEXEC);
    if (fd < 0) return system_error("shared memory", errno);
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(length)) == 0)
      base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    if (base == MAP_FAILED) {
      close(fd);
      return system_error("shared memory", err);
    }
    auto id = attach(conn_.get(), fd);
    close(fd);
    if (!id) {
      munmap(base, length);
      return fail("shared memory: the display refused it");
    }
    own_ = Segment{*id, static_cast<std::uint8_t*>(base), length, true};
    return ok();
  }

  // Grabs the display's rectangle of the screen into `seg` at `offset`;
  // false when the display failed us.
  bool grab(const Segment& seg, std::size_t offset) {
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        conn_.get(),
        xcb_shm_get_image(conn_.get(), root_, static_cast<std::int16_t>(shown_.x), static_cast<std::int16_t>(shown_.y),
                          static_cast<std::uint16_t>(shown_.width),
                          static_cast<std::uint16_t>(shown_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg.id,
                          static_cast<std::uint32_t>(offset)),
        &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    return reply && !error && reply->size == std::size_t{shown_.width} * shown_.height * 4;
  }

  // One picture into one lent place: whether it was delivered.
  bool one() {
    auto place = receiver_->lend(settings_.width, settings_.height);
    if (!place) return false;
    const std::uint32_t row = settings_.width * 4;
    bool done = false;
    if (direct_ && place->stride == row && place->data >= direct_->base &&
        place->data + std::size_t{row} * settings_.height <= direct_->base + direct_->length) {
      done = grab(*direct_, static_cast<std::size_t>(place->data - direct_->base));
    } else if (own_.base || make_own().ok()) {
      done = grab(own_, 0);
      if (done && settings_.width == shown_.width && settings_.height == shown_.height) {
        libyuv::ARGBCopy(own_.base, static_cast<int>(shown_.width * 4), place->data, static_cast<int>(place->stride),
                         static_cast<int>(shown_.width), static_cast<int>(shown_.height));
      } else if (done) {
        done = libyuv::ARGBScale(own_.base, static_cast<int>(shown_.width * 4), static_cast<int>(shown_.width),
                                 static_cast<int>(shown_.height), place->data, static_cast<int>(place->stride),
                                 static_cast<int>(settings_.width), static_cast<int>(settings_.height),
                                 libyuv::kFilterBilinear) == 0;
      }
    }
    note_read(done);
    if (done) receiver_->filled(*place);
    else receiver_->returned(*place);
    return done;
  }

  // Drains the events the server sent, those a round trip already read
  // into the connection's memory first; true when one of them says the
  // display's content changed. One of RandR's has the displays read again.
  bool changed() {
    bool any = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) {
      const int type = e->response_type & 0x7f;
      if (damage_ && type == damage_->notify && since_subtract(e->full_sequence) &&
          touches(reinterpret_cast<const xcb_damage_notify_event_t*>(e)->area, shown_))
        any = true;
      if (randr_ && (type == *randr_ || type == *randr_ + 1)) {
        check_at_ = Clock::now();
        noticed_ = true;
      }
      std::free(e);
    }
    return any;
  }

  // Whether an event the server sent when it had handled this connection's
  // requests up to `sequence` came after the last subtract. One that came
  // before tells of a change the picture taken after that subtract holds.
  bool since_subtract(std::uint32_t sequence) const {
    return !subtracted_ || static_cast<std::int32_t>(sequence - *subtracted_) >= 0;
  }

  // Sleeps until `until`, a stop, or news from the server. Only what is
  // still to be read from the socket wakes it: events already read into the
  // connection's memory must have been drained before.
  void wait(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    timespec t{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
    (void)ppoll(fds, 2, &t, nullptr);
  }

  // A picture as soon as the display changed, never sooner than one period
  // after the last; on a still display one every kStillEvery. Without DAMAGE,
  // one every period. Once the display has changed, nothing more is read.
  void run() {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / settings_.per_second);
    bool dirty = true;  // the first picture, at once
    std::optional<Clock::time_point> last;
    check_at_ = Clock::now() + kCheckEvery;
    while (!stop_.load()) {
      if (Clock::now() >= check_at_) check_display();
      if (changed_.load()) return;
      // After the round trips above and the last picture's, so that no
      // event they read waits in memory through the sleep below.
      dirty = changed() || dirty;
      if (xcb_connection_has_error(conn_.get())) {
        note_read(false);  // the reads fail from here on
        return;
      }
      // A listing due now, as after one of RandR's events among those just
      // read, comes before any picture, which might otherwise be of a
      // rectangle that is no more. A listing puts the next half a second
      // off, so only another event sends the loop round again.
      if (Clock::now() >= check_at_) continue;
      auto now = Clock::now();
      auto due = now;
      if (last) due = *last + (dirty || !damage_ ? Clock::duration(period) : Clock::duration(kStillEvery));
      if (now < due) {
        wait(std::min(due, check_at_));
        continue;
      }
      if (noticed_) ++taken_before_listing;
      // Changes from here on count for the next picture.
      if (damage_) subtracted_ = xcb_damage_subtract(conn_.get(), damage_->id, XCB_NONE, XCB_NONE).sequence;
      last = now;
      // A picture that found no free place, or that the display failed, is
      // tried again a period later.
      dirty = !one();
    }
  }

  Connection conn_;
  const int default_screen_;
  const std::uint32_t screen_;          // the number of the screen shown
  const monitors::Monitor shown_;       // the display's rectangle of it
  xcb_window_t root_;
  Settings settings_;
  std::shared_ptr<Receiver> receiver_;
  std::optional<Segment> direct_;
  Segment own_;
  std::optional<Damage> damage_;
  std::optional<std::uint32_t> subtracted_;  // the request number of the last subtract
  std::optional<std::uint8_t> randr_;  // the first of RandR's change events
  Clock::time_point check_at_;          // when the displays are read again
  bool noticed_ = false;                // one of RandR's events read since the last listing
  std::atomic<bool> changed_{false};
  std::atomic<bool> read_{false};
  std::atomic<Clock::rep> failing_since_{0};  // since the epoch; 0 while reads succeed
  int wake_ = -1;  // an eventfd written once, to stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class XCapturer final : public Capturer {
 public:
  Result<std::vector<Display>> displays() override {
    int default_screen = 0;
    KA_TRY_ASSIGN(Connection c, connect(&default_screen));
    std::vector<Display> out;
    for (const Listed& d : listing(c.get(), default_screen)) out.push_back(display_of(d));
    return out;
  }
  std::uint32_t main_display() override {
    int default_screen = 0;
    auto c = connect(&default_screen);
    if (!c.ok() || !listed_as(c->get(), default_screen, 1)) return 0;
    return 1;
  }
  Result<std::unique_ptr<Stream>> start(const Settings& settings, std::shared_ptr<Receiver> receiver) override {
    return XStream::start(settings, std::move(receiver));
  }
};

}  // namespace

struct Scripted::Told {
  std::mutex mu;
  Health health;
};

namespace {

class ScriptedStream final : public Stream {
 public:
  ScriptedStream(std::shared_ptr<std::atomic<int>> running, std::shared_ptr<Scripted::Told> told)
      : running_(std::move(running)), told_(std::move(told)) {
    ++*running_;
  }
  ~ScriptedStream() override { --*running_; }
  Health health() const override {
    std::lock_guard lock(told_->mu);
    return told_->health;
  }

 private:
  std::shared_ptr<std::atomic<int>> running_;
  std::shared_ptr<Scripted::Told> told_;
};

}  // namespace

Capturer& system() {
  static XCapturer capturer;
  return capturer;
}

Result<std::vector<Display>> Scripted::displays() {
  std::lock_guard lock(mu_);
  if (list_error_) return fail(*list_error_);
  return listed_;
}

std::uint32_t Scripted::main_display() {
  std::lock_guard lock(mu_);
  return main_;
}

Result<std::unique_ptr<Stream>> Scripted::start(const Settings& settings, std::shared_ptr<Receiver> receiver) {
  std::lock_guard lock(mu_);
  started_.push_back(settings);
  if (!start_errors_.empty()) {
    std::string error = std::move(start_errors_.front());
    start_errors_.pop_front();
    return fail(std::move(error));
  }
  receiver_ = std::move(receiver);
  told_ = std::make_shared<Told>();
  return std::unique_ptr<Stream>(new ScriptedStream(running_, told_));
}

bool Scripted::deliver(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<Told> told;
  {
    std::lock_guard lock(mu_);
    receiver = receiver_;
    told = told_;
  }
  if (!receiver || pixels.size() < std::size_t{width} * height * 4) return false;
  auto place = receiver->lend(width, height);
  if (!place) return false;
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(place->data + std::size_t{y} * place->stride, pixels.data() + std::size_t{y} * width * 4,
                std::size_t{width} * 4);
  receiver->filled(*place);
  std::lock_guard lock(told->mu);
  told->health.read = true;
  return true;
}

void Scripted::set_listed(std::vector<Display> displays, std::uint32_t main_id) {
  std::lock_guard lock(mu_);
  listed_ = std::move(displays);
  main_ = main_id;
}

void Scripted::set_health(Health health) {
  std::shared_ptr<Told> told;
  {
    std::lock_guard lock(mu_);
    told = told_;
  }
  if (!told) return;
  std::lock_guard lock(told->mu);
  told->health = health;
}

void Scripted::set_list_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(error);
}

void Scripted::push_start_error(std::string error) {
  std::lock_guard lock(mu_);
  start_errors_.push_back(std::move(error));
}

std::vector<Settings> Scripted::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int Scripted::running() const { return running_->load(); }

int testing::pictures_before_listing() { return taken_before_listing.load(); }

}  // namespace kivo_assist::screen_capture
