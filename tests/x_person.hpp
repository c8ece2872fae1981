// Another program at a private X display (see xvfb.hpp) with a pointer and
// keyboard of its own (a master pair, "Person" unless named otherwise),
// pressing keys through that pair's XTest keyboard and moving and clicking
// through its XTest pointer: input that is not ours, as a person's at the
// machine would be.
//
// Include it after every other header: it brings Xlib, whose macros (None,
// Bool) break gtest's and the codec's.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <initializer_list>
#include <iterator>
#include <set>
#include <string>

namespace kivo_assist::testing {

class Person {
 public:
  // The pair is named `name` ("<name> pointer", "<name> XTEST keyboard",
  // ...); another pair may bear the same names.
  explicit Person(const char* name = "Person") {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    // Its devices are those the pair brings: new since this count.
    std::set<int> before;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) before.insert(info[i].deviceid);
    XIFreeDeviceInfo(info);
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>(name);
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(d_, False);
    const std::string keyboard = std::string(name) + " XTEST keyboard", pointer = std::string(name) + " XTEST pointer";
    info = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (before.count(info[i].deviceid)) continue;
      if (keyboard == info[i].name) keyboard_ = XOpenDevice(d_, info[i].deviceid);
      if (pointer == info[i].name) pointer_ = XOpenDevice(d_, info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
  }
  ~Person() {
    if (pointer_) XCloseDevice(d_, pointer_);
    if (keyboard_) XCloseDevice(d_, keyboard_);
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return keyboard_ != nullptr && pointer_ != nullptr; }
  void type_a() {
    KeyCode a = XKeysymToKeycode(d_, XK_a);
    XTestFakeDeviceKeyEvent(d_, keyboard_, a, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(d_, keyboard_, a, False, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  // The person's pointer to (x, y) of the whole screen.
  void move_to(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(d_, pointer_, False, 0, axes, 2, CurrentTime);
    XSync(d_, False);
  }
  // A left click at (x, y) of the whole screen.
  void click_at(int x, int y) {
    move_to(x, y);
    int axes[2] = {x, y};
    XTestFakeDeviceButtonEvent(d_, pointer_, 1, True, axes, 2, CurrentTime);
    XTestFakeDeviceButtonEvent(d_, pointer_, 1, False, axes, 2, CurrentTime);
    XSync(d_, False);
  }
  // Presses the left button at `from`, moves to `to` in a few steps and
  // lets go there.
  void drag(int from_x, int from_y, int to_x, int to_y) {
    move_to(from_x, from_y);
    int axes[2] = {from_x, from_y};
    XTestFakeDeviceButtonEvent(d_, pointer_, 1, True, axes, 2, CurrentTime);
    XSync(d_, False);
    for (int step = 1; step <= 4; ++step) {
      move_to(from_x + (to_x - from_x) * step / 4, from_y + (to_y - from_y) * step / 4);
      usleep(20'000);
    }
    axes[0] = to_x;
    axes[1] = to_y;
    XTestFakeDeviceButtonEvent(d_, pointer_, 1, False, axes, 2, CurrentTime);
    XSync(d_, False);
  }
  // Presses and releases the keys of `keysyms` in order, then lets them go
  // in reverse order (a chord such as Control+Shift+U).
  void chord(std::initializer_list<KeySym> keysyms) {
    for (KeySym k : keysyms) XTestFakeDeviceKeyEvent(d_, keyboard_, XKeysymToKeycode(d_, k), True, nullptr, 0, CurrentTime);
    for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
      XTestFakeDeviceKeyEvent(d_, keyboard_, XKeysymToKeycode(d_, *it), False, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  void press(KeySym keysym) { chord({keysym}); }

 private:
  Display* d_ = nullptr;
  XDevice* keyboard_ = nullptr;
  XDevice* pointer_ = nullptr;
};


}  // namespace kivo_assist::testing
