// The status tray where the desktop offers none: every call says so.
#include "status_tray.hpp"

namespace kivo_assist::status_tray {

Result<std::unique_ptr<Tray>> open(std::string_view id) {
  (void)id;
  return fail("the desktop has no status tray (no StatusNotifier watcher)");
}

Result<void> open_uri(std::string_view uri) {
  (void)uri;
  return fail("no browser to open the page with");
}

Result<void> set_clipboard_text(std::string_view text) {
  (void)text;
  return fail("no clipboard to put the text on");
}

}  // namespace kivo_assist::status_tray
