// Hears every key press and release that reaches the X display named by
// DISPLAY, from any device, the XTest ones included (XInput2 raw events on
// the root window).
//
//   testing::KeyListener keys;
//   ... keys.count() is the number of presses and releases so far ...
//
// Include it after every other header: it brings Xlib, whose macros (None,
// Bool) break gtest's and the codec's.
//
// Thread rules: one thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kivo_assist::testing {

class KeyListener {
 public:
  KeyListener() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    int event, error;
    if (!XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllDevices, sizeof(bits), bits};
    XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
    XSync(d_, False);
    ok_ = true;
  }
  ~KeyListener() {
    if (d_) XCloseDisplay(d_);
  }
  KeyListener(const KeyListener&) = delete;
  KeyListener& operator=(const KeyListener&) = delete;

  bool ok() const { return ok_; }

  // Presses and releases heard so far; waits for the server to have sent
  // everything it handled before the call.
  int count() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode_) ++count_;
    }
    return count_;
  }

 private:
  Display* d_ = nullptr;
  int opcode_ = 0;
  bool ok_ = false;
  int count_ = 0;
};

}  // namespace kivo_assist::testing
