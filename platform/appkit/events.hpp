// events: the kit's objects, which answer messages by selector ("act:",
// "tick:", "drawDot:"), and the events that reach them: a mouse or key
// event as the kit hands it over (NSEvent), the CoreGraphics event behind
// it with its source's own data (the marker that tells an injected event
// from a person's), the machine's uptime that event times count in, and
// where the pointer is.
//
// Callers: every module of the kit and its back-ends; the interface
// (src/ui), which reads the current event's type, age and marker.
// Thread rules: the process's main thread, like the kit.
#pragma once

#include <cstdint>
#include <string_view>

#include "appkit/geometry.hpp"

namespace kivo_assist::appkit {

// What answers messages by selector. Targets, delegates and observers are
// not kept alive by whoever names them.
class Object {
 public:
  virtual ~Object() = default;
  // True when the selector was understood.
  virtual bool respond(std::string_view selector, Object* argument) {
    (void)selector;
    (void)argument;
    return false;
  }
};

enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  KeyDown = 10,
  KeyUp = 11,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
};

// The integer field of a CoreGraphics event that carries the event
// source's own data (kCGEventSourceUserData).
inline constexpr int kEventSourceUserData = 42;

struct Event {
  EventType type = EventType::LeftMouseUp;
  double timestamp = 0;         // seconds of system uptime when it happened
  Point location_in_window;     // where, for mouse events
  bool has_cg_event = true;     // the CoreGraphics event behind it
  std::int64_t source_user_data = 0;
};

// CGEventGetIntegerValueField on the event behind `event` (0 for fields
// other than kEventSourceUserData).
std::int64_t cg_event_integer_field(const Event& event, int field);

// NSProcessInfo.processInfo.systemUptime: seconds since the machine started
// (the recorded world may set it, see `World::uptime`).
double system_uptime();

// NSEvent.mouseLocation: the pointer in screen coordinates.
Point mouse_location();

}  // namespace kivo_assist::appkit
