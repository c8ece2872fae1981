// menus: the menus and the status item. A menu holds items (titles,
// actions sent to their targets, separators, check states, submenus); the
// status item is the interface's place in the menu bar, a button with a
// title and an image, and the menu it opens. A person's choice of an item
// reaches its target through dispatch.hpp; the desktop shows the status
// item on its tray (status_tray.hpp).
//
// Callers: the interface's menu (src/ui), the kit's back-ends and
// renderer, the tests.
// Thread rules: the process's main thread, like the kit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/drawing.hpp"
#include "appkit/events.hpp"
#include "appkit/geometry.hpp"
#include "appkit/views.hpp"

namespace kivo_assist::appkit {

class Menu;

class MenuItem : public Object {
 public:
  MenuItem(std::string title, std::string action, std::string key_equivalent)
      : title(std::move(title)), action(std::move(action)), key_equivalent(std::move(key_equivalent)) {}
  static std::shared_ptr<MenuItem> separator_item();

  std::string title;
  std::optional<Font> attributed_title_font;  // an attributed title in this font
  std::string action;
  std::string key_equivalent;
  bool separator = false;
  bool enabled = true;
  int state = 0;
  std::int64_t tag = 0;
  Object* target = nullptr;
  std::shared_ptr<Menu> submenu;
};

class Menu : public Object {
 public:
  bool autoenables_items = true;
  std::vector<std::shared_ptr<MenuItem>> items;
  void add_item(std::shared_ptr<MenuItem> item) { items.push_back(std::move(item)); }
};

class StatusBarButton : public Object {
 public:
  std::string title;
  std::shared_ptr<Image> image;
  ImagePosition image_position = ImagePosition::NoImage;
};

class StatusItem : public Object {
 public:
  double length = -1;
  std::shared_ptr<StatusBarButton> button;  // none when the bar gave none
  std::shared_ptr<Menu> menu;
};

// NSStatusBar.systemStatusBar statusItemWithLength:.
std::shared_ptr<StatusItem> status_item_with_length(double length);

}  // namespace kivo_assist::appkit
