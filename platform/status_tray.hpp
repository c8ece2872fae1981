// status_tray: the desktop's status tray (StatusNotifier items through
// Ayatana AppIndicator) with its menu, the desktop's default browser and
// the X clipboard: the parts of the desktop the menu-bar interface uses
// besides its windows.
//
// Callers: the desktop back-end of the application kit (platform/appkit).
// Thread rules: everything here runs on the main thread, after GTK is
// initialised; `chosen` callbacks run there from GTK's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::status_tray {

// A picture in premultiplied ARGB32 (cairo's CAIRO_FORMAT_ARGB32), row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// One line of the menu.
struct Line {
  std::string title;
  bool separator = false;
  bool enabled = true;
  bool checked = false;
  bool bold = false;
  std::vector<Line> submenu;
  std::function<void()> chosen;  // the person chose it
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The item's image (a status dot) and the text beside it.
  virtual void set_image(const Picture& picture) = 0;
  virtual void set_title(std::string_view title) = 0;
  // Replaces the whole menu.
  virtual void set_lines(std::vector<Line> lines) = 0;
  // Whether a tray on the desktop shows the item now.
  virtual bool shown() const = 0;
};

// The item on the desktop's tray, named `id`. An error saying why when the
// desktop has no tray (no StatusNotifier watcher on the session bus).
Result<std::unique_ptr<Tray>> open(std::string_view id);

// Opens `uri` in the desktop's default browser (GIO's default handler);
// an error when nothing opened it.
Result<void> open_uri(std::string_view uri);

// Puts `text` on the X clipboard (and the primary selection), served while
// the process runs.
Result<void> set_clipboard_text(std::string_view text);

}  // namespace kivo_assist::status_tray
