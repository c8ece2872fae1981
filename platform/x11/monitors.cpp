#include "x11/monitors.hpp"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>

namespace kivo_assist::monitors {
namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// RandR's extension data when the display speaks RandR 1.`minor` or later;
// null otherwise. Asking also tells the server the version this client
// speaks, which it wants before the newer requests.
const xcb_query_extension_reply_t* randr(xcb_connection_t* c, std::uint32_t minor) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return nullptr;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < minor))
    return nullptr;
  return ext;
}

}  // namespace

std::vector<Monitor> of_screen(xcb_connection_t* c, xcb_window_t root) {
  std::vector<Monitor> out;
  // The version and the list are asked for together, one wait for both (the
  // pointer reads the list for every event it makes); the server answers
  // them in order, so the list is read as a 1.5 client's. Against an older
  // server the list's answer (an error) is thrown away unread.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext && ext->present) {
    auto version_asked = xcb_randr_query_version(c, 1, 5);
    auto list_asked = xcb_randr_get_monitors(c, root, 1);
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(c, version_asked, nullptr));
    Reply<xcb_randr_get_monitors_reply_t> listed;
    if (version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5)))
      listed.reset(xcb_randr_get_monitors_reply(c, list_asked, nullptr));
    else
      xcb_discard_reply(c, list_asked.sequence);
    if (listed) {
      bool primary = false;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        if (m.width == 0 || m.height == 0) continue;
        Monitor monitor{m.name, m.x, m.y, m.width, m.height};
        // The primary first (the first one flagged); the rest keep their order.
        if (m.primary && !primary) {
          primary = true;
          out.insert(out.begin(), monitor);
        } else {
          out.push_back(monitor);
        }
      }
    }
  }
  if (!out.empty()) return out;
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  if (!geometry || geometry->width == 0 || geometry->height == 0) return out;
  out.push_back(Monitor{0, 0, 0, geometry->width, geometry->height});
  return out;
}

std::optional<std::uint8_t> follow(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = randr(c, 2);
  if (!ext) return std::nullopt;
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_randr_select_input_checked(c, root,
                                        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                            XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE)));
  if (error) return std::nullopt;
  return static_cast<std::uint8_t>(ext->first_event);
}

}  // namespace kivo_assist::monitors
