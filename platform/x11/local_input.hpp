// local_input: a watch on the input of the person at the machine.
//
// The agent's local-input watch starts one for an attended session, so that
// the session gate can give way while the person at the Mac uses mouse or
// keyboard. `start` calls `on_input` for every mouse move, button, key and
// scroll made by the person, and never for input this program posted (see
// input_events), until the Watch is destroyed.
//
// On Linux the watch reads the raw events of XInput2 on the X display named
// by DISPLAY, and counts every device's but the agent's (`agent_devices`).
// That rule is this system's one answer to "was it the agent?": the
// interface asks it too, for the clicks and keys on its windows.
//
// Callers: the agent (`start`), and the interface's desktop
// (appkit/gtk_accessibility.cpp: `agent_devices`, for its panels' clicks
// and keys and for what a screen reader was driven by).
//
// Thread rules: `on_input` runs on the watch's own thread and must return at
// once; start() may be called from any thread; destroying the Watch stops
// that thread and waits for it. `agent_devices` runs on the thread that
// uses the connection it is given.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "base/result.hpp"

typedef struct _XDisplay Display;

namespace kivo_assist::local_input {

// The XInput2 ids of the agent's input devices on the display `d` is
// connected to: the devices its synthetic input comes from, which must
// never count as a person's. X events carry no marker, so the devices tell.
// The agent posts through XTest on a connection that never picks a pointer
// of its own (input_events), so its events come from the two XTest devices
// the server made for the master pair it gives such a connection: the one
// the server gives `d` too, which must be such a connection (one of the
// caller's own, with no window a window manager could pick a pointer for).
// An XTest device is known by the property the server sets on each
// ("XTEST Device"), which no client may change or delete there, and the
// server never moves one to another pair or floats it; a name is only a
// label that any device, or another pair's, may carry. Another program's
// XTest input through that pair therefore counts as the agent's; through a
// pair of its own, as a person's. (A client may put that property on one of
// the pair's other devices, which then counts as the agent's: only a
// program in the person's own session can, and it can post input of its
// own as it is.) Empty when the display has no XInput2.
std::set<int> agent_devices(Display* d);

class Watch {
 public:
  virtual ~Watch() = default;
};

// Errors: "cannot open display", "no XInput2 on the display".
Result<std::unique_ptr<Watch>> start(std::function<void()> on_input);

}  // namespace kivo_assist::local_input
