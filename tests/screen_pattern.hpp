// A test picture for a private X display (see xvfb.hpp): four quarters in
// four colours and, in the top left quarter, a 1-pixel grid of another
// colour every 8 pixels, so that a picture shifted or cut by a pixel does
// not match. Colours are 0xRRGGBB. It may be drawn on one monitor of a
// larger screen.
//
// PatternedDisplay is a test fixture: a private display of that size
// showing the pattern. open_display() opens a connection of the test's own
// as the program opens its own, so that a test may open one while a thread
// of the program opens another.
//
// Include it after every other header: it brings Xlib, whose macros (None,
// Bool) break gtest's and the codec's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "x11/x_session.hpp"
#include "xvfb.hpp"

#include <X11/Xlib.h>

namespace kivo_assist::testing {

inline std::uint32_t pattern(int x, int y, int width, int height) {
  if (x < width / 2 && y < height / 2) return (x % 8 == 3 || y % 8 == 5) ? 0xFFFF00 : 0x102030;
  if (y < height / 2) return 0xFF0000;
  return x < width / 2 ? 0x00FF00 : 0x0000FF;
}

// A connection to DISPLAY (null when it cannot be opened), opened under
// x_session's lock: libXau, which both Xlib and XCB read the authority file
// through, keeps the file's name in one buffer for the whole process.
inline Display* open_display() {
  auto one_at_a_time = x_session::opening();
  return XOpenDisplay(nullptr);
}

// Draws the pattern on the root window of DISPLAY, its top left corner at
// (left, top) (a monitor's); false without a display.
inline bool draw_pattern(int width, int height, int left = 0, int top = 0) {
  Display* d = open_display();
  if (!d) return false;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width;) {
      int run = x;
      while (run < width && pattern(run, y, width, height) == pattern(x, y, width, height)) ++run;
      XSetForeground(d, gc, pattern(x, y, width, height));
      XFillRectangle(d, DefaultRootWindow(d), gc, left + x, top + y, static_cast<unsigned>(run - x), 1);
      x = run;
    }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// Fills a rectangle of the root window of DISPLAY with one colour; false
// without a display.
inline bool fill_screen(int left, int top, int width, int height, std::uint32_t colour) {
  Display* d = open_display();
  if (!d) return false;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, colour);
  XFillRectangle(d, DefaultRootWindow(d), gc, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

template <int Width, int Height>
class PatternedDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::start(Width, Height);
    ASSERT_TRUE(x_) << "Xvfb did not start";
    ASSERT_TRUE(draw_pattern(Width, Height));
  }
  std::unique_ptr<Xvfb> x_;
};

}  // namespace kivo_assist::testing
