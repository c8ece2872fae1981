// appkit: the stand-in for the Mac's application kit, as much of it as the
// menu-bar interface uses, in the kit's own conventions: sizes and places in
// points, the origin of every frame at the bottom left with y growing
// upwards, a screen's visible frame (without menu bar and Dock) apart from
// its frame, objects that answer selectors ("act:", "tick:"), controls that
// send their action to a target, windows that are ordered in and out rather
// than closed.
//
// This header gathers the kit's modules, each opening with its own
// contract:
//   geometry.hpp     points, sizes, rectangles, colours, fonts
//   text.hpp         how much room a text takes in a font; wrapping
//   events.hpp       objects that answer selectors; events, uptime, pointer
//   drawing.hpp      what views and images draw, recorded; images
//   views.hpp        views and controls (buttons, labels, fields)
//   windows.hpp      screens and windows (panels)
//   menus.hpp        menus and the status item
//   application.hpp  timers, notifications, the application and its run
//                    loop, workspace, pasteboard, the session's flags,
//                    opening the desktop, the end of the process
//   world.hpp        the recorded world, the tests' double, and the state
//                    every window system shares
// Beneath the kit is one window system at a time (backend.hpp): the
// person's desktop, GTK 3 on X11 (gtk_backend.cpp), once the product opens
// it (`open_desktop`), or else the recorded world (world.cpp). Both hand a
// person's clicks, keys and menu choices to dispatch.hpp. render.hpp draws
// what the kit holds with cairo and pango, each text with the layout that
// measured it (text_layout.hpp); status_tray.hpp puts the status item on
// the desktop's tray.
//
// Callers: the interface (src/ui) and its tests.
// Thread rules: everything in the kit belongs to the process's main thread,
// except `is_main_thread`, `end_process`, `wake_run_loop` and
// `World::set_end_hook`, which any thread may call, and the measuring of
// text, which any thread may do.
#pragma once

#include "appkit/application.hpp"
#include "appkit/drawing.hpp"
#include "appkit/events.hpp"
#include "appkit/geometry.hpp"
#include "appkit/menus.hpp"
#include "appkit/text.hpp"
#include "appkit/views.hpp"
#include "appkit/windows.hpp"
#include "appkit/world.hpp"
