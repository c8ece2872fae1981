// The status item and its menu: the title, the coloured dot, the menu built
// from the tray view with one act per enabled leaf item.
#include "base/clock.hpp"
#include "ui/ui_appkit.hpp"

namespace kivo_assist::ui_appkit {

namespace {

// Accessibility descriptions for the four dot images, indexed by the kind that Dots::make gives
// each image.
constexpr std::array<std::string_view, 4> kDotDescriptions = {
    "Ready: Screen Recording and Accessibility are on", "Someone is connected to this Mac now",
    "Something to fix: open this menu", "On: a person can ask to help, and you decide here"};

}  // namespace

// Handles only drawDot:, returning false for any other selector. It fills a 10-point circle: blue
// for kind 1, red for kind 2 and green otherwise, with a half-alpha outline. With no graphics
// context it still returns true, so the selector counts as handled.
bool DotPainter::respond(std::string_view selector, appkit::Object* argument) {
  (void)argument;
  if (selector != "drawDot:") return false;
  auto* g = appkit::Graphics::current();
  if (!g) return true;
  appkit::Color fill = kind_ == 1 ? appkit::Color::system_blue()
                       : kind_ == 2 ? appkit::Color::system_red()
                                    : appkit::Color::system_green();
  appkit::Rect oval = appkit::make_rect(1, 1, 10, 10);
  g->fill_oval(oval, fill);
  g->stroke_oval(oval, appkit::Color::label().with_alpha(0.5), 1);
  return true;
}

// Builds one 12-point image per kind, with caching turned off so each draw goes through the
// painter. The rep holds only a raw pointer to its painter, so dots.painters keeps each painter
// alive as long as the images.
Dots Dots::make() {
  Dots dots;
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    auto painter = std::make_shared<DotPainter>(kind);
    auto rep = std::make_shared<appkit::CustomImageRep>("drawDot:", painter.get());
    rep->size = appkit::Size{12, 12};
    auto image = std::make_shared<appkit::Image>(appkit::Size{12, 12});
    image->add_representation(rep);
    image->cache_mode = appkit::ImageCacheMode::Never;
    image->is_template = false;
    image->accessibility_description = std::string(kDotDescriptions[kind]);
    dots.images[kind] = std::move(image);
    dots.painters[kind] = std::move(painter);
  }
  return dots;
}

// Recomputes the tray from the latest snapshot at the current wall time. When the result equals
// the tray already shown, the title, image and menu are left untouched. An icon of 4 or more, or
// none, removes the image.
void Handler::draw_tray() {
  if (!shown || !shown->snapshot) return;
  std::uint64_t wall = clock::wall_ms();
  auto tray = uiview::tray_at(*shown->snapshot, shown->hebrew, wall, local_offset_ms(wall));
  if (shown->tray && *shown->tray == tray) return;
  shown->tray = tray;
  auto& item = *shown->status_item;
  if (item.button) {
    item.button->title = tray.title;
    if (tray.icon && *tray.icon < 4) {
      item.button->image = shown->dots.images[*tray.icon];
      item.button->image_position = appkit::ImagePosition::ImageTrailing;
    } else {
      item.button->image = nullptr;
      item.button->image_position = appkit::ImagePosition::NoImage;
    }
  }
  // The menu and its act list are replaced together, so each item's tag still indexes menu_acts.
  std::vector<MenuAct> acts;
  auto menu = menu_of(tray.lines, acts);
  menu_acts = std::move(acts);
  item.menu = std::move(menu);
}

// Builds items depth first, and items with children get a submenu and stay enabled. A leaf takes
// its act from command, then copy, then rename. Its tag is kMenuTagBase plus its index in acts, so
// the first leaf with an act anywhere is kMenuTagBase and the next kMenuTagBase + 1. Leaves with
// no act are disabled.
std::shared_ptr<appkit::Menu> Handler::menu_of(const std::vector<uiview::MenuLine>& lines,
                                               std::vector<MenuAct>& acts) {
  auto menu = std::make_shared<appkit::Menu>();
  // Automatic enabling is off so that the enabled flags set below hold.
  menu->autoenables_items = false;
  for (const auto& line : lines) {
    if (line.kind == uiview::MenuLine::kSeparator) {
      menu->add_item(appkit::MenuItem::separator_item());
      continue;
    }
    auto item = std::make_shared<appkit::MenuItem>(line.text, "act:", "");
    if (line.kind == uiview::MenuLine::kBig) {
      item->attributed_title_font = appkit::Font::monospaced_digit_system(22, appkit::Weight::Semibold);
    }
    item->state = line.checked ? 1 : 0;
    if (!line.children.empty()) {
      item->submenu = menu_of(line.children, acts);
      item->enabled = true;
    } else {
      std::optional<MenuAct> act;
      if (line.command) act = MenuAct{MenuAct::Command{*line.command}};
      else if (line.copy) act = MenuAct{MenuAct::Copy{*line.copy}};
      else if (line.rename) act = MenuAct{MenuAct::Rename{*line.rename}};
      if (act) {
        item->enabled = true;
        item->tag = kMenuTagBase + static_cast<std::int64_t>(acts.size());
        item->target = this;
        acts.push_back(std::move(*act));
      } else {
        item->enabled = false;
      }
    }
    menu->add_item(std::move(item));
  }
  return menu;
}

}  // namespace kivo_assist::ui_appkit
