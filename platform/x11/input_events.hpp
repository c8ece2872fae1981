// input_events: posting mouse, keyboard and scroll input as if the person at
// the machine made it, and reading where the pointer is.
//
// The agent's injector posts planned mouse events with `post_mouse`, and
// makes a Synthesiser (on its first intent) for scrolling, typing, keys by
// key code and the four modifier keys; the Caps Lock switch is opened per
// use. Every event made here carries `marker` where the system can carry
// one, so the local-input watch can tell it from the person's.
//
// Key codes are the Mac's virtual key codes of the US layout (a = 0,
// return = 36, left = 123, ...): `key` knows every code of the controller's
// key names, and the synthesiser maps them to the machine's own keys.
//
// system() is the machine's own. On Linux it is the X11 display named by
// DISPLAY, through XTest (events come from the core XTest devices, which is
// how the local-input watch knows them: X events carry no marker), XKB (the
// Caps Lock switch is the keyboard's locked Lock modifier) and the core
// pointer. Command is the Super key, Option the Alt key. A text is typed key
// by key through the keyboard map, with Shift where the map needs it;
// characters that no key carries are typed through a spare key code that is
// mapped to them for the moment. Each call waits until the display has
// taken its events, so input posted by successive calls arrives in order.
// Locking the session is the login manager's (desktop_session), not a key
// chord: a chord would lock nothing on X11, and the focused program might
// take it as its own shortcut.
// The main display is the default screen's main monitor (x11/monitors.hpp:
// the primary, else the first one on; the whole screen without monitors),
// at its place on that screen, read afresh on each call, so it follows the
// display's changes. Recording is the fake for tests: it notes every call
// and fails on request.
//
// Thread rules: an Input may be used from any thread; a Synthesiser and a
// LockSwitch belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::input_events {

enum class MouseKind : std::uint8_t { Move, Down, Up, Drag };
enum class Button : std::uint8_t { Left, Right, Middle };
enum class Modifier : std::uint8_t { Shift, Command, Control, Option };
enum class KeyAction : std::uint8_t { Press, Release, Click };
enum class Axis : std::uint8_t { Vertical, Horizontal };

struct MouseEvent {
  double x = 0;  // global display space, points
  double y = 0;
  std::int64_t clicks = 0;  // the click count the event reports
  MouseKind kind = MouseKind::Move;
  Button button = Button::Left;
  bool operator==(const MouseEvent&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The keyboard and scroll synthesiser. Failures are descriptions.
class Synthesiser {
 public:
  virtual ~Synthesiser() = default;
  // The main display in the units of mouse positions (points).
  virtual Result<Size> main_display_size() = 0;
  // Whole lines; positive scrolls down (vertical) or right (horizontal).
  virtual Result<void> scroll(Axis axis, std::int32_t lines) = 0;
  // UTF-8 text, typed as it stands.
  virtual Result<void> type_text(std::string_view text) = 0;
  virtual Result<void> modifier(Modifier which, KeyAction action) = 0;
  // `code`: a Mac virtual key code.
  virtual Result<void> key(std::uint16_t code, KeyAction action) = 0;
};

// The Caps Lock state. Each call answers 0 or the system's result code.
class LockSwitch {
 public:
  virtual ~LockSwitch() = default;
  virtual int get(bool* on) = 0;
  virtual int set(bool on) = 0;
};

// What open_caps_lock leaves in *code when there is no switch to open.
inline constexpr int kNoSwitch = -1;

struct SynthSettings {
  std::uint64_t marker = 0;  // carried by every event it makes
  bool prompt = false;       // ask for the input permission when missing
};

class Input {
 public:
  virtual ~Input() = default;
  // Posts one mouse event carrying `marker`; reports nothing.
  virtual void post_mouse(const MouseEvent& event, std::uint64_t marker) = 0;
  virtual Result<std::unique_ptr<Synthesiser>> synthesiser(const SynthSettings& settings) = 0;
  // The switch, or null with *code set (kNoSwitch, or the open's code).
  virtual std::unique_ptr<LockSwitch> open_caps_lock(int* code) = 0;
  // Where the pointer is (global points), nothing when it cannot be told.
  virtual std::optional<Point> pointer() = 0;
  // The main display's place in global points; nothing when none.
  virtual std::optional<Rect> main_display_bounds() = 0;
  // Is secure keyboard entry on (another program keeping keys to itself)?
  virtual bool secure_input() = 0;
  // Locks the person's session through the login manager; no key is sent.
  // Error: why it could not be asked or was refused.
  virtual Result<void> lock_session() = 0;
};

Input& system();

// Lets go of every key and mouse button that synthetic input still holds
// down on the machine's display: what a process that posted input and died
// without letting go (killed, say) left pressed. Keys and buttons the
// person holds stay as they are. On Linux: each key of the keymap and each
// button of the pointer's mask is released through XTest, which acts only on
// what the XTest devices themselves hold. Errors: "cannot open display",
// "display has no XTest", or the display's refusal.
Result<void> let_go_of_synthetic_input();

// The fake: every call becomes a line in `calls` ("mouse move 10,20 left
// clicks 0", "scroll vertical 3", "text hi", "press cmd", "click key 0",
// "release key 12", "caps get", "caps set on", "lock session", ...), `fail_on` makes the
// call whose line equals it fail with "failed: " and that line, `fail_make`
// makes the next synthesiser creations fail, `caps_open_code` makes opening
// the switch fail with that code. Safe from any thread.
class Recording final : public Input {
 public:
  void post_mouse(const MouseEvent& event, std::uint64_t marker) override;
  Result<std::unique_ptr<Synthesiser>> synthesiser(const SynthSettings& settings) override;
  std::unique_ptr<LockSwitch> open_caps_lock(int* code) override;
  std::optional<Point> pointer() override;
  std::optional<Rect> main_display_bounds() override;
  bool secure_input() override;
  Result<void> lock_session() override;

  std::vector<std::string> calls() const;
  std::vector<MouseEvent> mice() const;
  std::vector<std::uint64_t> markers() const;  // of posted mouse events
  std::vector<SynthSettings> made() const;

  void fail_on(std::string line);
  void fail_make(int times, std::string error = "no synthesiser");
  void fail_size(bool on);
  void set_caps_open_code(int code);  // 0: opens
  void set_caps_codes(int get_code, int set_code);
  void set_display(Size size);
  void set_pointer(std::optional<Point> at, std::optional<Rect> main);
  bool caps_on() const;

  // Used by the fake's own objects.
  Result<void> note(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<MouseEvent> mice_;
  std::vector<std::uint64_t> markers_;
  std::vector<SynthSettings> made_;
  std::vector<std::string> fail_on_;
  int fail_make_ = 0;
  std::string make_error_;
  bool fail_size_ = false;
  int caps_open_code_ = 0;
  int caps_get_code_ = 0;
  int caps_set_code_ = 0;
  bool caps_ = false;
  Size display_{1440, 900};
  std::optional<Point> pointer_;
  std::optional<Rect> main_;

  friend class RecordingSynth;
  friend class RecordingSwitch;
};

}  // namespace kivo_assist::input_events
