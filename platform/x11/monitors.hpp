// monitors: the monitors of an X screen and which of them is the main
// display.
//
// A monitor is a rectangle of its screen as RandR 1.5 lists it (only those
// that are on, and none of size 0), those a client made itself (`xrandr
// --setmonitor`) among them. The main one is the one flagged primary, else
// the first listed. A screen without RandR, or with one older than 1.5, or
// with no monitor on, is one monitor: the whole screen at its current size
// (not the size it had when the connection was opened).
//
// RandR tells of a change to outputs, CRTCs or the screen's size with an
// event (`follow` selects them); a monitor a client sets or deletes comes
// with none, so whoever keeps a monitor must also read the list again now
// and then.
//
// Callers: screen_capture (the displays, and the stream's watch on its
// own), input_events (the pointer's main display) and the interface's
// desktop (appkit/gtk_backend.cpp: its screens and the main one), on GDK's
// own connection. No error of a request made here reaches Xlib's error
// handler (which GTK makes fatal): each comes back in its reply, or is
// thrown away with it.
//
// Thread rules: plain functions on the caller's connection, which one
// thread uses at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo_assist::monitors {

struct Monitor {
  std::uint32_t name = 0;  // RandR's name for it (an atom); 0 for a whole screen
  std::int32_t x = 0;      // its top left corner on its screen, in pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Monitor&) const = default;
};

// The monitors of the screen whose root window is `root`, the main one
// first and the rest in RandR's order. Empty only when the display cannot
// be read (the connection is lost).
std::vector<Monitor> of_screen(xcb_connection_t* c, xcb_window_t root);

// Asks for RandR's change events on `root`; their codes run from the
// number returned (screen change) to that number + 1 (output, CRTC and
// property changes). Nothing without RandR.
std::optional<std::uint8_t> follow(xcb_connection_t* c, xcb_window_t root);

}  // namespace kivo_assist::monitors
