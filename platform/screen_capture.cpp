#include "screen_capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include "x_session.hpp"

namespace kivo_assist::screen_capture {
namespace {

using Clock = std::chrono::steady_clock;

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

class XStream final : public Stream {
 public:
  static Result<std::unique_ptr<Stream>> start(const Settings& s, std::shared_ptr<Receiver> receiver) {
    if (s.width < 2 || s.height < 2 || s.width > 16384 || s.height > 16384 || s.per_second == 0)
      return fail("bad picture size");
    int default_screen = 0;
    KA_TRY_ASSIGN(Connection c, connect(&default_screen));
    xcb_screen_t* screen = s.display == 0 ? nullptr : screen_at(c.get(), s.display - 1);
    if (!screen) return fail("no display " + std::to_string(s.display));
    if (!thirty_two_bits(c.get(), screen)) return fail("display is not 32 bits per pixel");
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c.get(), xcb_shm_query_version(c.get()), nullptr));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
      return fail("no shared memory extension");

    std::unique_ptr<XStream> stream(new XStream(std::move(c), screen->root, screen->width_in_pixels,
                                                screen->height_in_pixels, s, std::move(receiver)));
    auto shared = stream->receiver_->shared();
    if (shared && s.width == stream->screen_w_ && s.height == stream->screen_h_) {
      if (auto id = attach(stream->conn_.get(), shared->fd))
        stream->direct_ = Segment{*id, const_cast<std::uint8_t*>(shared->base), shared->length, false};
    }
    if (!stream->direct_) KA_TRY(stream->make_own());
    stream->thread_ = std::thread([raw = stream.get()] { raw->run(); });
    return std::unique_ptr<Stream>(std::move(stream));
  }

  ~XStream() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (direct_) xcb_shm_detach(conn_.get(), direct_->id);
    if (own_.base) {
      xcb_shm_detach(conn_.get(), own_.id);
      munmap(own_.base, own_.length);
    }
    xcb_flush(conn_.get());
  }

 private:
  XStream(Connection c, xcb_window_t root, std::uint32_t w, std::uint32_t h, const Settings& s,
          std::shared_ptr<Receiver> receiver)
      : conn_(std::move(c)), root_(root), screen_w_(w), screen_h_(h), settings_(s), receiver_(std::move(receiver)) {}

  Result<void> make_own() {
    std::size_t length = std::size_t{screen_w_} * screen_h_ * 4;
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

  // Grabs the whole screen into `seg` at `offset`; false when the display
  // failed us.
  bool grab(const Segment& seg, std::size_t offset) {
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        conn_.get(),
        xcb_shm_get_image(conn_.get(), root_, 0, 0, static_cast<std::uint16_t>(screen_w_),
                          static_cast<std::uint16_t>(screen_h_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg.id,
                          static_cast<std::uint32_t>(offset)),
        &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    return reply && !error && reply->size == std::size_t{screen_w_} * screen_h_ * 4;
  }

  // One picture into one lent place; false when the display has gone.
  bool one() {
    auto place = receiver_->lend(settings_.width, settings_.height);
    if (!place) return !xcb_connection_has_error(conn_.get());
    const std::uint32_t row = settings_.width * 4;
    bool done = false;
    if (direct_ && place->stride == row && place->data >= direct_->base &&
        place->data + std::size_t{row} * settings_.height <= direct_->base + direct_->length) {
      done = grab(*direct_, static_cast<std::size_t>(place->data - direct_->base));
    } else if (own_.base || make_own().ok()) {
      done = grab(own_, 0);
      if (done && settings_.width == screen_w_ && settings_.height == screen_h_) {
        libyuv::ARGBCopy(own_.base, static_cast<int>(screen_w_ * 4), place->data, static_cast<int>(place->stride),
                         static_cast<int>(screen_w_), static_cast<int>(screen_h_));
      } else if (done) {
        done = libyuv::ARGBScale(own_.base, static_cast<int>(screen_w_ * 4), static_cast<int>(screen_w_),
                                 static_cast<int>(screen_h_), place->data, static_cast<int>(place->stride),
                                 static_cast<int>(settings_.width), static_cast<int>(settings_.height),
                                 libyuv::kFilterBilinear) == 0;
      }
    }
    if (done) receiver_->filled(*place);
    else receiver_->returned(*place);
    return !xcb_connection_has_error(conn_.get());
  }

  void run() {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / settings_.per_second);
    auto next = Clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      bool alive = one();
      lock.lock();
      if (!alive) return;
      next += period;
      auto now = Clock::now();
      if (next < now) next = now;  // late: skip the missed beats
      wake_.wait_until(lock, next, [&] { return stop_; });
    }
  }

  Connection conn_;
  xcb_window_t root_;
  std::uint32_t screen_w_, screen_h_;
  Settings settings_;
  std::shared_ptr<Receiver> receiver_;
  std::optional<Segment> direct_;
  Segment own_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class XCapturer final : public Capturer {
 public:
  Result<std::vector<Display>> displays() override {
    int default_screen = 0;
    KA_TRY_ASSIGN(Connection c, connect(&default_screen));
    std::vector<Display> out;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (std::uint32_t i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
      out.push_back({i + 1, it.data->width_in_pixels, it.data->height_in_pixels});
    return out;
  }
  std::uint32_t main_display() override {
    int default_screen = 0;
    auto c = connect(&default_screen);
    if (!c.ok() || !screen_at(c->get(), static_cast<std::uint32_t>(default_screen))) return 0;
    return static_cast<std::uint32_t>(default_screen) + 1;
  }
  Result<std::unique_ptr<Stream>> start(const Settings& settings, std::shared_ptr<Receiver> receiver) override {
    return XStream::start(settings, std::move(receiver));
  }
};

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) { ++*running_; }
  ~ScriptedStream() override { --*running_; }

 private:
  std::shared_ptr<std::atomic<int>> running_;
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
  return std::unique_ptr<Stream>(new ScriptedStream(running_));
}

bool Scripted::deliver(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(mu_);
    receiver = receiver_;
  }
  if (!receiver || pixels.size() < std::size_t{width} * height * 4) return false;
  auto place = receiver->lend(width, height);
  if (!place) return false;
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(place->data + std::size_t{y} * place->stride, pixels.data() + std::size_t{y} * width * 4,
                std::size_t{width} * 4);
  receiver->filled(*place);
  return true;
}

void Scripted::set_listed(std::vector<Display> displays, std::uint32_t main_id) {
  std::lock_guard lock(mu_);
  listed_ = std::move(displays);
  main_ = main_id;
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

}  // namespace kivo_assist::screen_capture
