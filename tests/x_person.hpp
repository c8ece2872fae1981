// Another program at a private X display (see xvfb.hpp) with a pointer and
// keyboard of its own (a master pair "Person"), pressing keys through that
// pair's XTest keyboard: input that is not ours, as a person's at the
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

#include <cstring>

namespace kivo_assist::testing {

class Person {
 public:
  Person() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("Person");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(d_, False);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i)
      if (std::strcmp(info[i].name, "Person XTEST keyboard") == 0) keyboard_ = XOpenDevice(d_, info[i].deviceid);
    XIFreeDeviceInfo(info);
  }
  ~Person() {
    if (keyboard_) XCloseDevice(d_, keyboard_);
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return keyboard_ != nullptr; }
  void type_a() {
    KeyCode a = XKeysymToKeycode(d_, XK_a);
    XTestFakeDeviceKeyEvent(d_, keyboard_, a, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(d_, keyboard_, a, False, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
  XDevice* keyboard_ = nullptr;
};


}  // namespace kivo_assist::testing
