// status_tray: the desktop's status tray (StatusNotifier items through
// Ayatana AppIndicator) with its menu, the desktop's default browser and
// the X clipboard: the parts of the desktop the menu-bar interface uses
// besides its windows.
//
// The item's menu is a GTK menu, which AppIndicator exports on the session
// bus for the tray to draw. A line acts only when it is enabled, has no
// submenu and belongs to the menu shown now: a click that reaches a line of
// a menu since replaced by `set_lines` is dropped. Choosing a check-marked
// line leaves its mark as the lines say; only a new `set_lines` changes it.
// Titles are shown as plain text: broken UTF-8 and control characters are
// shown as U+FFFD.
//
// Callers: the desktop back-end of the application kit (platform/appkit).
// Thread rules: everything here runs on the main thread, after GTK is
// initialised (a function that needs GTK initialises it when nobody has);
// `chosen` callbacks run there from GTK's main loop, never from inside a
// call of this module, so a callback may call `set_lines` itself. The
// clipboard is served, and the tray's clicks arrive, only while that main
// loop runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::status_tray {

// A picture in premultiplied ARGB32 (cairo's CAIRO_FORMAT_ARGB32), row by
// row, `width` * `height` pixels of at most 1024 x 1024.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// One line of the menu.
struct Line {
  std::string title;
  bool separator = false;  // a separator shows nothing else and never acts
  bool enabled = true;
  bool checked = false;
  bool bold = false;
  std::vector<Line> submenu;  // non-empty: the line opens it and has no act
  std::function<void()> chosen;  // the person chose it
};

class Tray {
 public:
  // Takes the item off the tray and removes its pictures.
  virtual ~Tray() = default;
  // The item's image (a status dot) and the text beside it. An empty or
  // malformed picture (sizes out of range, too few pixels) shows no image.
  // Each picture goes to a new PNG file in a folder of this process (mode
  // 0700, under $XDG_RUNTIME_DIR, else the temporary folder): trays cache
  // images by name.
  virtual void set_image(const Picture& picture) = 0;
  virtual void set_title(std::string_view title) = 0;
  // Replaces the whole menu.
  virtual void set_lines(std::vector<Line> lines) = 0;
  // Whether a tray on the desktop shows the item now: the watcher took the
  // item and says a tray (a StatusNotifier host) is registered.
  virtual bool shown() const = 0;
  // Whether a StatusNotifier watcher (the desktop's tray) is on the session
  // bus now. The item registers with every watcher that comes: the one
  // there at the start, one that appears later (a panel started late), and
  // one that restarts.
  virtual bool watched() const = 0;
};

// The item for the desktop's tray, named `id` (letters, digits and '_' are
// kept, anything else becomes '_'; one item per name in a process). Opened
// with or without a tray on the desktop: without one it is shown once a
// tray appears (`watched` tells which). An error saying why when there is
// no session bus or it does not answer, no display, or when an item of
// that name is open already.
Result<std::unique_ptr<Tray>> open(std::string_view id);

// The desktop's variables that this process does without (its Wayland
// display, its session manager) reach it under this prefix
// ("KA_DESKTOP_WAYLAND_DISPLAY"), for the browser alone.
inline constexpr std::string_view kDesktopPrefix = "KA_DESKTOP_";

// Opens `uri` in the desktop's default browser (GIO's default handler for
// its scheme). Only http and https addresses are opened, each passed to the
// browser as one argument; an error for anything else and when nothing
// opened it. The browser starts with the desktop's own environment: this
// process's, with each variable under kDesktopPrefix back under its own
// name (and the prefixed copy not passed on). Needs no display.
Result<void> open_uri(std::string_view uri);

// Puts `text` on the X clipboard (and the primary selection), served while
// the process runs; handed to the desktop's clipboard manager, where there
// is one, so it outlives the process. An error for text that is not UTF-8
// or holds a NUL character, and when the selection could not be taken.
Result<void> set_clipboard_text(std::string_view text);

}  // namespace kivo_assist::status_tray
