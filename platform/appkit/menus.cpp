/*
 * Builds menu pieces: a separator is an untitled, disabled item, and each new status item gets its
 * own fresh button and is added to the world's status items.
 */
#include "appkit/menus.hpp"

#include "appkit/world.hpp"

namespace kivo_assist::appkit {

std::shared_ptr<MenuItem> MenuItem::separator_item() {
  auto item = std::make_shared<MenuItem>("", "", "");
  item->separator = true;
  item->enabled = false;
  return item;
}

std::shared_ptr<StatusItem> status_item_with_length(double length) {
  auto item = std::make_shared<StatusItem>();
  item->length = length;
  item->button = std::make_shared<StatusBarButton>();
  world().status_items.push_back(item);
  return item;
}

}  // namespace kivo_assist::appkit
