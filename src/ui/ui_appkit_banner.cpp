// The session banner's kit side: its panel, the pill with its end button,
// dragging the movable pill and saving its place, and placing it on screen.
#include <algorithm>
#include <cmath>
#include <limits>

#include "state/store.hpp"
#include "ui/ui_appkit.hpp"

namespace kivo_assist::ui_appkit {

namespace {

// Fill colour of the pill body in BannerPill::draw_rect. The pressed and title colours below are
// used only by EndButton::draw_rect.
const appkit::Color kPillColor = appkit::Color::srgb(10 / 255.0, 124 / 255.0, 255 / 255.0);
const appkit::Color kPressedColor = appkit::Color::srgb(220 / 255.0, 233 / 255.0, 251 / 255.0);
const appkit::Color kEndTitleColor = appkit::Color::srgb(10 / 255.0, 95 / 255.0, 208 / 255.0);

// Semibold is used for the end button's title and Medium for the banner text. measure, whole_width
// and both draw_rect methods must pass the same flag, or the measured widths will not match the
// drawn text.
appkit::Font pill_font(bool semibold) {
  return appkit::Font::system(14, semibold ? appkit::Weight::Semibold : appkit::Weight::Medium);
}

uiview::Rect rect_of(appkit::Rect r) { return uiview::Rect{r.min_x(), r.min_y(), r.size.width, r.size.height}; }

// Clamps a negative measurement to 0 and drops the fraction, so 87.6 becomes 87. This keeps the
// offsets that banner_content derives from it whole points.
double whole_width(std::string_view text, bool semibold) { return std::trunc(std::max(measure(text, semibold), 0.0)); }

}  // namespace

// Gives the width in points of text set in the pill font. banner_content passes it to
// uiview::banner_fitting, so fitting and drawing measure with the same font.
double measure(std::string_view text, bool semibold) {
  return appkit::size_with_attributes(text, pill_font(semibold)).width;
}

// Hosts the pill in a non-activating panel, so clicking the banner does not take focus from the
// frontmost app. The panel floats at status level on every space, stays put and sits beside
// full-screen windows. It is transparent and shadowless, so only the pill's rounded shape shows.
std::shared_ptr<appkit::Panel> banner_panel() {
  auto panel = std::make_shared<appkit::Panel>(appkit::make_rect(0, 0, 100, kPillHeight),
                                               appkit::kStyleNonactivatingPanel, appkit::kBackingBuffered, false);
  panel->released_when_closed = false;
  panel->hides_on_deactivate = false;
  panel->can_hide = false;
  panel->floating_panel = true;
  panel->level = appkit::kStatusWindowLevel;
  panel->collection_behavior =
      appkit::kCanJoinAllSpaces | appkit::kStationary | appkit::kIgnoresCycle | appkit::kFullScreenAuxiliary;
  // The system may not move the panel. BannerPill's mouse handlers move it themselves, so they can
  // clamp it to the visible frame and save where it ends up.
  panel->movable = false;
  panel->opaque = false;
  panel->background_color = appkit::Color::clear();
  panel->has_shadow = false;
  panel->identifier = "banner";
  return panel;
}

std::shared_ptr<BannerPill> banner_content(const uiview::BannerView& banner, appkit::Object* handler,
                                           const std::optional<std::filesystem::path>& root) {
  // Fits the banner to the narrowest screen's visible width less 16, so the pill fits whichever
  // screen it is later placed on. With no screens the width stays infinite, and infinity minus 16
  // is still infinite.
  double available = std::numeric_limits<double>::infinity();
  for (const auto& s : appkit::Screen::screens()) available = std::min(available, s->visible_frame.size.width);
  available -= 16;
  uiview::BannerView shown = uiview::banner_fitting(banner, available, measure);

  // Worked example: an end label 40 wide and text 200 wide give end_w 64 and pill_w 64 + 200 + 42
  // = 306.
  double end_w = whole_width(shown.end_label, true) + 24;
  double text_w = whole_width(shown.text, false);
  double pill_w = end_w + text_w + 42;

  auto pill = std::make_shared<BannerPill>(appkit::make_rect(0, 0, 100, kPillHeight));
  pill->set_frame(appkit::make_rect(0, 0, pill_w, kPillHeight));
  pill->root = root;
  pill->width = pill_w;
  pill->text_width = text_w;
  pill->end_width = end_w;
  // Hebrew mirrors the pill. With end_w 64 and text_w 200, the Hebrew layout puts the end button
  // at 4, the text at 80 and the grip at 288. Otherwise the grip is at 10, the text at 26 and the
  // end button at 238, ending 4 short of the 306 width.
  if (shown.hebrew) {
    pill->end_x = 4;
    pill->text_x = end_w + 16;
    pill->grip_x = end_w + text_w + 24;
  } else {
    pill->grip_x = 10;
    pill->text_x = 26;
    pill->end_x = text_w + 38;
  }
  pill->fixed = shown.fixed;
  pill->accessibility_element = true;
  // The accessibility label takes the text of the banner passed in, not the fitted copy, so it
  // stays the same whatever banner_fitting did to the shown text.
  pill->accessibility_label = banner.text;

  // The end button sits 4 down inside the pill, 26 high. It sends act: to handler, and its tag
  // kEndButtonTag tells that click apart.
  auto end = std::make_shared<EndButton>(appkit::make_rect(pill->end_x, 4, end_w, 26));
  end->title = shown.end_label;
  end->bordered = false;
  end->tag = kEndButtonTag;
  end->target = handler;
  end->action = "act:";
  // shown is moved into the pill only after its end_label has been copied into the button's title.
  pill->banner = std::move(shown);
  pill->add_subview(end);
  return pill;
}

// Fills the pill with corner radius 17. It then draws two columns of three grip dots at grip_x + 2
// and grip_x + 6, and the banner text vertically centred at text_x. Nothing is drawn before banner
// is set.
void BannerPill::draw_rect(appkit::Rect dirty) {
  (void)dirty;
  auto* g = appkit::Graphics::current();
  if (!g || !banner) return;
  g->fill_rounded_rect(appkit::make_rect(0, 0, width, kPillHeight), 17, kPillColor);
  for (double dx : {2.0, 6.0}) {
    for (double y : {11.475, 15.85, 20.225}) {
      g->fill_oval(appkit::make_rect(grip_x + dx - 1.15, y, 2.3, 2.3), appkit::Color::white().with_alpha(0.75));
    }
  }
  auto font = pill_font(false);
  double h = appkit::size_with_attributes(banner->text, font).height;
  g->draw_text(banner->text, appkit::Point{text_x, (kPillHeight - h) / 2}, font, appkit::Color::white());
}

// Starts a drag unless the banner is fixed. It records the cursor's offset from the window origin
// in screen coordinates, so mouse_dragged moves the window without a jump. A shadow shows while
// dragging.
void BannerPill::mouse_down(const appkit::Event& event) {
  (void)event;
  if (fixed || !window()) return;
  appkit::Point p = appkit::mouse_location();
  appkit::Rect f = window()->frame();
  drag_offset = appkit::Point{p.x - f.min_x(), p.y - f.min_y()};
  dragging = true;
  window()->has_shadow = true;
  window()->invalidate_shadow();
}

// Picks the screen that contains the cursor, falling back to the window's own screen. The drag is
// abandoned for this event when neither exists.
void BannerPill::mouse_dragged(const appkit::Event& event) {
  (void)event;
  if (!dragging || !window()) return;
  appkit::Point p = appkit::mouse_location();
  std::shared_ptr<appkit::Screen> target;
  for (const auto& s : appkit::Screen::screens()) {
    if (s->frame.contains(p)) {
      target = s;
      break;
    }
  }
  if (!target) target = window()->screen();
  if (!target) return;
  appkit::Rect v = target->visible_frame;
  appkit::Size size = window()->frame().size;
  // Clamps into the visible frame. Example: with a frame from 0 to 1440 and a 306-wide pill, a
  // cursor at 1400 with offset 10 gives 1390, clamped to 1134. If the window is wider than the
  // frame, the left edge wins. If it is taller, y keeps its top edge inside.
  double x = std::max(std::min(p.x - drag_offset.x, v.max_x() - size.width), v.min_x());
  double y = std::min(std::max(p.y - drag_offset.y, v.min_y()), v.max_y() - size.height);
  window()->set_frame_origin(appkit::Point{x, y});
}

// Ends a drag and removes the shadow. It then turns the window's frame into a place relative to
// its screen's name and visible frame, and saves it under root. Without root, or if the state
// directory will not open, the place is dropped. The result of the save is ignored.
void BannerPill::mouse_up(const appkit::Event& event) {
  (void)event;
  if (!dragging) return;
  dragging = false;
  if (!window()) return;
  window()->has_shadow = false;
  auto screen = window()->screen();
  if (!screen) return;
  auto place = uiview::banner_place(screen->localized_name, rect_of(screen->visible_frame), rect_of(window()->frame()));
  if (!root) return;
  auto dir = store::StateDir::open(*root);
  if (!dir.ok()) return;
  (void)dir->save_banner_place(place);
}

void EndButton::draw_rect(appkit::Rect dirty) {
  (void)dirty;
  auto* g = appkit::Graphics::current();
  if (!g) return;
  appkit::Rect b = bounds();
  g->fill_rounded_rect(b, b.size.height / 2, highlighted ? kPressedColor : appkit::Color::white());
  auto font = pill_font(true);
  auto size = appkit::size_with_attributes(title, font);
  g->draw_text(title, appkit::Point{(b.size.width - size.width) / 2, (b.size.height - size.height) / 2}, font,
               kEndTitleColor);
}

// Uses the saved place only when its screen name matches a connected screen. Otherwise it uses the
// main screen and discards a place saved for another screen. banner_origin then positions the
// panel at its current size. If there is no main screen, the panel is left where it is.
void place_banner(appkit::Panel& panel, const std::optional<std::filesystem::path>& root) {
  std::optional<uiview::BannerPlace> place;
  if (root) {
    if (auto dir = store::StateDir::open(*root); dir.ok()) place = dir->load_banner_place();
  }
  std::shared_ptr<appkit::Screen> screen;
  if (place) {
    for (const auto& s : appkit::Screen::screens()) {
      if (s->localized_name == place->screen) {
        screen = s;
        break;
      }
    }
  }
  if (!screen) {
    screen = appkit::Screen::main_screen();
    if (!screen) return;
    if (place && screen->localized_name != place->screen) place.reset();
  }
  appkit::Size size = panel.frame().size;
  auto origin = uiview::banner_origin(place, rect_of(screen->visible_frame), size.width, size.height);
  panel.set_frame_origin(appkit::Point{origin.x, origin.y});
}

// A panel on no screen is placed again from the saved place. Otherwise it is clamped into its
// screen's visible frame with the same rules as dragging, and its origin is set only when the
// clamp changed it.
void keep_on_screen(appkit::Panel& panel, const std::optional<std::filesystem::path>& root) {
  auto screen = panel.screen();
  if (!screen) {
    place_banner(panel, root);
    return;
  }
  appkit::Rect v = screen->visible_frame;
  appkit::Rect f = panel.frame();
  double x = std::max(std::min(f.min_x(), v.max_x() - f.size.width), v.min_x());
  double y = std::min(std::max(f.min_y(), v.min_y()), v.max_y() - f.size.height);
  if (x != f.min_x() || y != f.min_y()) panel.set_frame_origin(appkit::Point{x, y});
}

}  // namespace kivo_assist::ui_appkit
