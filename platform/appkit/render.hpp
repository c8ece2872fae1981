// appkit_render: draws what the appkit stand-in holds into PNG pictures, so
// a person can look at the interface's windows, banner, menu and status
// item. The stand-in calls it to show a window when asked to (see
// `World::pictures`); the interface's picture tests call it directly.
//
// Plain controls are drawn the way the kit draws them, roughly (push
// buttons, radio buttons, labels, text fields); a view that draws itself
// (`draw_rect` records something) is drawn from its recording. Text is
// drawn at its natural size with the layout that measured it
// (text_layout.hpp), so a picture shows the lines and widths the window's
// layout measured.
//
// A picture is written whole or not at all: into a temporary file beside
// `path`, then renamed over it, so a reader never sees half a file.
//
// Thread rules: the main thread, like the stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appkit/appkit.hpp"
#include "base/result.hpp"

typedef struct _cairo cairo_t;

namespace kivo_assist::appkit_render {

// The panel as its own window shows it: its top left at (0, 0) of `cr`,
// in points (a live window's drawing).
void draw_window(cairo_t* cr, appkit::Panel& panel);

// An image drawn at `scale` pixels per point, premultiplied ARGB32 (native
// byte order), row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};
Pixels image_pixels(appkit::Image& image, double scale);

// One window alone, with a margin, at `scale` pixels per point.
Result<void> window_png(appkit::Panel& panel, const std::string& path, double scale = 2);

// A whole screen: desktop, the menu bar with the status items, and every
// visible window on it, back to front.
Result<void> screen_png(const appkit::Screen& screen, const std::string& path, double scale = 1);

// A menu as the kit shows it when opened: one row per item, separators,
// check marks, disabled items grey, submenus with an arrow (the first level
// of each submenu indented below its item).
Result<void> menu_png(const appkit::Menu& menu, const std::string& path, double scale = 2);

// Drops the text shaper's default font map and this thread's fonts; call
// once, at the end, when nothing draws any more. The font libraries' own caches stay until the
// process ends (freeing them then races with the shaper's font thread).
void release_fonts();

}  // namespace kivo_assist::appkit_render
