// screen_capture: the displays of this machine and a stream of pictures of
// one of them.
//
// The agent's capture asks a Capturer for the displays, picks one, and
// starts a Stream of BGRA pictures at a size of its choosing, without the
// pointer: one at once, then one whenever the display's content changed but
// never sooner than 1/per_second after the last, and on a still display
// five a second. The stream does not allocate the pictures itself: a
// Receiver lends it one place per picture (a slot of the frame region), the
// stream fills it and hands it back as filled, or as returned when the grab
// failed. A receiver whose places lie in memory shared by descriptor says so
// (`shared`), and the stream may then have the display server write each
// picture straight into its place.
//
// A stream also watches what it shows (`health`): whether the display it
// started on is still there, where it was and as large, and how long its
// reads have been failing. Once the display has changed it reads no more.
//
// system() is the machine's own. On Linux it is the X11 display named by
// DISPLAY: every monitor of every screen is a display (x11/monitors.hpp: a
// screen without RandR monitors is one display, the whole screen). Id 1 is
// the main display, the default screen's main monitor (the primary, else
// the first one on); then come that screen's other monitors in RandR's
// order, then those of the other screens. A display's place is its
// rectangle on its screen. Changes are followed with the DAMAGE
// extension on the screen's root window, and only those that touch the
// display's rectangle count (pointer motion alone changes nothing, nor does
// a change on another monitor of the same screen); pictures are taken with
// MIT-SHM GetImage of the display's rectangle of that window (which never
// holds the pointer) and scaled with libyuv when the chosen size differs
// from the display's. A display without DAMAGE is read per_second times a
// second whether or not it changed; the first stream on one says so on
// standard error, once per process. A stream reads the list of displays
// again on each of RandR's change events, after a read that failed, and
// twice a second besides (a monitor that a client sets comes with no
// event); what the server sent meanwhile is looked at before it sleeps.
// Once it has read one of RandR's events it takes no picture until it has
// listed the displays after it, so that none is of a rectangle that may be
// no more (testing::pictures_before_listing counts any that were). The
// fourth byte of each pixel is what X leaves there (0), not an alpha. Only
// screens of 32 bits per pixel are captured. Scripted is the fake for tests:
// it lists what it is told, fails on request and delivers the pictures a
// test hands it.
//
// Thread rules: Capturer members may be called from any thread. A Receiver
// is called only from its stream's own thread, never after the Stream has
// been destroyed (destroying it stops and waits for that thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::screen_capture {

struct Display {
  std::uint32_t id = 0;
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;
  std::int32_t x = 0;        // its top left corner in the global space, points
  std::int32_t y = 0;
  bool operator==(const Display&) const = default;
};

// Where one picture goes: `data` is its first row, rows `stride` bytes apart.
struct Place {
  std::uint8_t* data = nullptr;
  std::uint32_t stride = 0;
  std::uint32_t token = 0;  // the receiver's own name for the place
};

// Memory that every lent place lies in, shared by descriptor.
struct SharedMemory {
  int fd = -1;                         // stays the receiver's
  const std::uint8_t* base = nullptr;  // where `fd` is mapped from offset 0
  std::size_t length = 0;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // A place for one width x height picture; nothing skips this picture.
  virtual std::optional<Place> lend(std::uint32_t width, std::uint32_t height) = 0;
  // The picture in `place` is complete.
  virtual void filled(const Place& place) = 0;
  // `place` was not filled after all.
  virtual void returned(const Place& place) = 0;
  // Nothing when the places lie in private memory.
  virtual std::optional<SharedMemory> shared() const { return std::nullopt; }
};

struct Settings {
  // {display, width, height}, then per_second and as_listed when given.
  explicit Settings(std::uint32_t display = 0, std::uint32_t width = 0, std::uint32_t height = 0,
                    std::uint32_t per_second = 30, std::optional<Display> as_listed = std::nullopt)
      : display(display), width(width), height(height), per_second(per_second), as_listed(as_listed) {}

  std::uint32_t display;
  std::uint32_t width;   // the pictures' size; at least 2 x 2
  std::uint32_t height;
  std::uint32_t per_second;  // at most, while the display changes
  // The display as the caller listed it when it chose the size. The stream
  // lists the displays itself as it starts; when that listing has another
  // display under this id, or the display elsewhere or at another size, or
  // not at all, the stream reports `changed` from the start and reads
  // nothing, so that no picture is of a rectangle other than the one the
  // size was chosen for. Unset: whatever is listed under `display`.
  std::optional<Display> as_listed;
};

// What a stream has come to; all false and zero at its start.
struct Health {
  // The display it shows is gone, or no longer the one under its id, where
  // it was and as large: the stream reads no more, a new one is needed.
  bool changed = false;
  // A picture has been read.
  bool read = false;
  // How long its reads have failed without one succeeding since; zero
  // while they succeed.
  std::chrono::milliseconds failing{0};
  bool operator==(const Health&) const = default;
};

// Delivers pictures from a thread of its own until destroyed.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Health health() const = 0;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The displays that may be captured, or why they cannot be listed.
  virtual Result<std::vector<Display>> displays() = 0;
  // The id of the main display; 0 when there is none.
  virtual std::uint32_t main_display() = 0;
  // Starts delivering pictures of `settings.display` to `receiver`, or says
  // why it cannot.
  virtual Result<std::unique_ptr<Stream>> start(const Settings& settings, std::shared_ptr<Receiver> receiver) = 0;
};

Capturer& system();

// The fake: `displays()` answers `listed` (or `list_error` when set), each
// start takes the next of `start_errors` (success once they are used up)
// and is noted in `started`. `deliver` hands the latest started receiver one
// picture (packed BGRA rows of `width` x `height`) as a stream would: lend,
// copy, filled; the stream then reports `read`. `set_health` makes the
// latest started stream report that from then on. Safe from any thread.
class Scripted final : public Capturer {
 public:
  Result<std::vector<Display>> displays() override;
  std::uint32_t main_display() override;
  Result<std::unique_ptr<Stream>> start(const Settings& settings, std::shared_ptr<Receiver> receiver) override;

  // False when no stream was started or the receiver lent no place.
  bool deliver(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);

  void set_listed(std::vector<Display> displays, std::uint32_t main_id);
  void set_health(Health health);
  void set_list_error(std::optional<std::string> error);
  void push_start_error(std::string error);
  std::vector<Settings> started() const;
  // Streams started and not yet destroyed.
  int running() const;

  struct Told;  // what a stream reports, under a lock of its own

 private:
  mutable std::mutex mu_;
  std::vector<Display> listed_;
  std::uint32_t main_ = 0;
  std::optional<std::string> list_error_;
  std::deque<std::string> start_errors_;
  std::vector<Settings> started_;
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<Told> told_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

namespace testing {
// Pictures that this process's streams took after reading one of RandR's
// change events and before listing the displays again. Stays 0.
int pictures_before_listing();
}  // namespace testing

}  // namespace kivo_assist::screen_capture
