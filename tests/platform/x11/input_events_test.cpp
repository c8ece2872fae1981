// The X11 input under a private Xvfb: the pointer goes where a mouse event
// says, keys and modifiers arrive in a test window in the order posted, a
// text is typed with Shift where the keyboard map wants it, the wheel
// turns, Caps Lock toggles, and what a killed poster left held down is let
// go of.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "x11/input_events.hpp"
#include "xvfb.hpp"

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;
using input_events::Axis;
using input_events::KeyAction;
using input_events::Modifier;

// A focused window that notes the key and button events it gets.
class TestWindow {
 public:
  TestWindow() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 300, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    for (XEvent e;;) {
      XNextEvent(d_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~TestWindow() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // What arrived since the last call, one line per event: "down Super_L",
  // "up a", "button 5"; for presses of other than modifiers also the text
  // the key makes with the state it came with ("down h H").
  std::vector<std::string> events() {
    XSync(d_, False);
    std::vector<std::string> out;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        KeySym plain = XkbKeycodeToKeysym(d_, static_cast<KeyCode>(e.xkey.keycode), 0, 0);
        const char* name = XKeysymToString(plain);
        std::string line = std::string(e.type == KeyPress ? "down " : "up ") + (name ? name : "?");
        if (e.type == KeyPress && !IsModifierKey(plain)) {
          char text[16] = {};
          KeySym sym = 0;
          XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
          const char* shown = XKeysymToString(sym);
          line += std::string(" ") + (shown ? shown : "?");
        }
        out.push_back(line);
      } else if (e.type == ButtonPress) {
        out.push_back("button " + std::to_string(e.xbutton.button));
      }
    }
    return out;
  }

  Display* display() const { return d_; }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

class InputEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = testing::Xvfb::start(800, 600);
    ASSERT_TRUE(x_) << "Xvfb did not start";
  }
  std::unique_ptr<testing::Xvfb> x_;
};

TEST_F(InputEvents, AMouseEventPutsThePointerThere) {
  auto& input = input_events::system();
  input.post_mouse({123, 45, 0, input_events::MouseKind::Move, input_events::Button::Left}, 7);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 123);
  EXPECT_EQ(ry, 45);
  // A drag goes there too, with the button still down.
  input.post_mouse({300, 200, 1, input_events::MouseKind::Down, input_events::Button::Left}, 7);
  input.post_mouse({310.6, 220.4, 1, input_events::MouseKind::Drag, input_events::Button::Left}, 7);
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 311);
  EXPECT_EQ(ry, 220);
  EXPECT_TRUE(mask & Button1Mask);
  input.post_mouse({310, 220, 1, input_events::MouseKind::Up, input_events::Button::Left}, 7);
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_FALSE(mask & Button1Mask);
  XCloseDisplay(d);

  EXPECT_EQ(input.pointer(), (input_events::Point{310, 220}));
  EXPECT_EQ(input.main_display_bounds(), (input_events::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(input.secure_input());
}

// The main display is the primary RandR monitor, read afresh each time: a
// monitor set by a client comes with no event.
TEST(InputEventsMonitors, TheMainDisplayIsThePrimaryMonitorAsItIsNow) {
  auto x = testing::Xvfb::start(3840, 1080);
  ASSERT_TRUE(x) << "Xvfb did not start";
  auto& input = input_events::system();
  EXPECT_EQ(input.main_display_bounds(), (input_events::Rect{0, 0, 3840, 1080}));
  ASSERT_EQ(std::system(testing::kSecondMonitorPrimary), 0);
  EXPECT_EQ(input.main_display_bounds(), (input_events::Rect{1920, 0, 1920, 1080}));
  auto synth = input.synthesiser({0, false});
  ASSERT_TRUE(synth.ok()) << synth.error().text;
  auto size = (*synth)->main_display_size();
  ASSERT_TRUE(size.ok()) << size.error().text;
  EXPECT_EQ(*size, (input_events::Size{1920, 1080}));
  // A pointer on the other monitor stays where it is in the global space.
  input.post_mouse({100, 100, 0, input_events::MouseKind::Move, input_events::Button::Left}, 0);
  EXPECT_EQ(input.pointer(), (input_events::Point{100, 100}));

  ASSERT_EQ(std::system("xrandr --delmonitor B >/dev/null"), 0);
  EXPECT_EQ(input.main_display_bounds(), (input_events::Rect{0, 0, 1920, 1080}));
}

TEST_F(InputEvents, KeysAndModifiersArriveInTheOrderPosted) {
  TestWindow window;
  ASSERT_TRUE(window.ok());
  auto synth = input_events::system().synthesiser({0x004B49564F353438, false});
  ASSERT_TRUE(synth.ok()) << synth.error().text;
  auto size = (*synth)->main_display_size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (input_events::Size{800, 600}));

  ASSERT_TRUE((*synth)->modifier(Modifier::Command, KeyAction::Press).ok());
  ASSERT_TRUE((*synth)->modifier(Modifier::Shift, KeyAction::Press).ok());
  ASSERT_TRUE((*synth)->key(0, KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->modifier(Modifier::Shift, KeyAction::Release).ok());
  ASSERT_TRUE((*synth)->modifier(Modifier::Command, KeyAction::Release).ok());
  EXPECT_EQ(window.events(), (std::vector<std::string>{"down Super_L", "down Shift_L", "down a A", "up a",
                                                       "up Shift_L", "up Super_L"}));

  ASSERT_TRUE((*synth)->modifier(Modifier::Control, KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->modifier(Modifier::Option, KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->key(36, KeyAction::Press).ok());
  ASSERT_TRUE((*synth)->key(36, KeyAction::Release).ok());
  ASSERT_TRUE((*synth)->key(123, KeyAction::Click).ok());
  EXPECT_EQ(window.events(), (std::vector<std::string>{"down Control_L", "up Control_L", "down Alt_L", "up Alt_L",
                                                       "down Return Return", "up Return", "down Left Left",
                                                       "up Left"}));

  auto unknown = (*synth)->key(200, KeyAction::Click);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "no key for code 200");
  EXPECT_TRUE(window.events().empty());
}

TEST_F(InputEvents, TextIsTypedWithShiftWhereTheMapWantsIt) {
  TestWindow window;
  ASSERT_TRUE(window.ok());
  auto synth = input_events::system().synthesiser({});
  ASSERT_TRUE(synth.ok()) << synth.error().text;
  auto typed_hi = (*synth)->type_text("Hi!");
  ASSERT_TRUE(typed_hi.ok()) << typed_hi.error().text;
  EXPECT_EQ(window.events(), (std::vector<std::string>{"down Shift_L", "down h H", "up h", "up Shift_L",
                                                       "down i i", "up i", "down Shift_L", "down 1 exclam",
                                                       "up 1", "up Shift_L"}));

  // A character no key carries goes through a spare key, which is given
  // back afterwards: the keyboard map is as it was.
  auto symbols = [&] {
    Display* d = window.display();
    int min, max, per;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    int n = 0;
    for (int i = 0; i < (max - min + 1) * per; ++i) n += map[i] != NoSymbol;
    XFree(map);
    return n;
  };
  int before = symbols();
  ASSERT_TRUE((*synth)->type_text("\xE2\x82\xAC").ok());  // the euro sign
  auto typed = window.events();
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].substr(0, 5), "down ");
  EXPECT_EQ(symbols(), before);

  auto bad = (*synth)->type_text("a\xC3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "text is not UTF-8");
  EXPECT_TRUE(window.events().empty());
}

TEST_F(InputEvents, TheWheelTurnsByWholeLines) {
  TestWindow window;
  ASSERT_TRUE(window.ok());
  input_events::system().post_mouse({100, 100, 0, input_events::MouseKind::Move, input_events::Button::Left}, 0);
  auto synth = input_events::system().synthesiser({});
  ASSERT_TRUE(synth.ok());
  ASSERT_TRUE((*synth)->scroll(Axis::Vertical, 2).ok());
  ASSERT_TRUE((*synth)->scroll(Axis::Vertical, -1).ok());
  ASSERT_TRUE((*synth)->scroll(Axis::Horizontal, 1).ok());
  ASSERT_TRUE((*synth)->scroll(Axis::Horizontal, -1).ok());
  EXPECT_EQ(window.events(),
            (std::vector<std::string>{"button 5", "button 5", "button 4", "button 7", "button 6"}));
}

TEST_F(InputEvents, CapsLockToggles) {
  int code = 99;
  auto lock = input_events::system().open_caps_lock(&code);
  ASSERT_TRUE(lock);
  EXPECT_EQ(code, 0);
  auto locked = [] {
    Display* d = XOpenDisplay(nullptr);
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XCloseDisplay(d);
    return (state.locked_mods & LockMask) != 0;
  };
  bool on = true;
  ASSERT_EQ(lock->get(&on), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(lock->set(true), 0);
  EXPECT_TRUE(locked());
  ASSERT_EQ(lock->get(&on), 0);
  EXPECT_TRUE(on);
  ASSERT_EQ(lock->set(false), 0);
  EXPECT_FALSE(locked());
}

// The keys down in the display's keymap and the pointer's button mask.
std::pair<std::vector<int>, unsigned> held(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::vector<int> down;
  for (int code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {down, mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)};
}

TEST_F(InputEvents, WhatAKilledPosterLeftHeldIsLetGo) {
  TestWindow window;
  ASSERT_TRUE(window.ok());
  Display* d = window.display();
  // Nothing held: nothing is posted.
  ASSERT_TRUE(input_events::let_go_of_synthetic_input().ok());
  EXPECT_EQ(window.events(), std::vector<std::string>{});

  // A process presses a key and the right button through XTest and is
  // killed before it lets go: the display keeps both down.
  const KeyCode a = XKeysymToKeycode(d, XK_a);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Display* own = XOpenDisplay(nullptr);
    if (!own) _exit(1);
    XTestFakeMotionEvent(own, 0, 10, 10, CurrentTime);
    XTestFakeKeyEvent(own, a, True, CurrentTime);
    XTestFakeButtonEvent(own, 3, True, CurrentTime);
    XSync(own, False);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(held(d), (std::pair<std::vector<int>, unsigned>{{a}, Button3Mask}));
  EXPECT_EQ(window.events(), (std::vector<std::string>{"down a a", "button 3"}));

  ASSERT_TRUE(input_events::let_go_of_synthetic_input().ok());
  EXPECT_EQ(held(d), (std::pair<std::vector<int>, unsigned>{{}, 0}));
  EXPECT_EQ(window.events(), std::vector<std::string>{"up a"});
}

TEST_F(InputEvents, WithoutADisplayNothingIsMade) {
  setenv("DISPLAY", ":9999", 1);
  input_events::system().post_mouse({1, 1, 0, input_events::MouseKind::Move, input_events::Button::Left}, 0);
  auto synth = input_events::system().synthesiser({});
  int code = 0;
  auto lock = input_events::system().open_caps_lock(&code);
  auto at = input_events::system().pointer();
  auto let_go = input_events::let_go_of_synthetic_input();
  setenv("DISPLAY", x_->display().c_str(), 1);
  ASSERT_FALSE(let_go.ok());
  EXPECT_EQ(let_go.error().text, "cannot open display");
  EXPECT_FALSE(synth.ok());
  EXPECT_FALSE(lock);
  EXPECT_EQ(code, input_events::kNoSwitch);
  EXPECT_FALSE(at);
}

}  // namespace
}  // namespace kivo_assist
