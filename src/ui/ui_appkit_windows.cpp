// The five window slots: which panel shows which view, the two layouts
// (the standard panel and the ask window with its face and choice cards),
// and the controls that draw themselves.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.hpp"
#include "base/constants.hpp"
#include "ui/ui_appkit.hpp"

namespace kivo_assist::ui_appkit {

namespace {

using appkit::Color;
using appkit::Font;
using appkit::Weight;

// Right-to-left mark; marked puts it before Hebrew text so the text lays out right to left.
constexpr std::string_view kRlm = "\u200F";

// The windows' identifiers, by slot (their pictures' names).
constexpr std::array<const char*, 5> kSlotNames{"pairing", "ask", "presence", "after-session", "rename"};

const Color kAccent = Color::srgb(10 / 255.0, 124 / 255.0, 255 / 255.0);
const Color kAccentPressed = Color::srgb(10 / 255.0, 95 / 255.0, 208 / 255.0);

std::string marked(std::string_view text, bool hebrew) {
  return hebrew ? std::string(kRlm) + std::string(text) : std::string(text);
}

// One row of the standard layout: views with their own x and width, or one
// view spanning the text width (x < 0).
struct Placed {
  std::shared_ptr<appkit::View> view;
  double x = -1;
  double width = 0;
};
struct Row {
  std::vector<Placed> views;
  double height = 0;
  // Space left above the row; layout subtracts it before the row's height.
  double gap = 0;
};

// The standard window is 520 wide with 24-point margins on each side, leaving 472 for text.
constexpr double kWidth = 520, kTextWidth = 472, kMargin = 24;

// Builds the rows top down: title, paragraphs, an optional code, radio choices with optional
// details, an optional text field, trailing paragraphs, then the button row. Every height is known
// before placing, so the view's total height is fixed first and y counts down from the top.
Content standard_layout(const uiview::WindowView& view, int slot, appkit::Object* target) {
  Content out;
  std::vector<Row> rows;
  bool he = view.hebrew;

  {
    auto title = appkit::TextField::wrapping_label_with_string(marked(view.title, he));
    title->font = Font::bold_system(16);
    if (view.alert) title->text_color = Color::system_red();
    if (he) title->alignment = appkit::TextAlignment::Right;
    title->preferred_max_layout_width = kTextWidth;
    // Measured at the text width against a 10000-point tall bound, so wrapping decides the height,
    // not the bound.
    double h = title->cell_size_for_bounds(appkit::make_rect(0, 0, kTextWidth, 10'000)).height;
    rows.push_back(Row{{Placed{title}}, h, 0});
  }
  for (const auto& p : view.paras) {
    auto label = words_label(kTextWidth, p.text, p.style, he);
    rows.push_back(Row{{Placed{label.field}}, label.height, 10});
  }
  if (view.code) {
    auto code = appkit::TextField::label_with_string(*view.code);
    code->font = Font::monospaced_digit_system(22, Weight::Semibold);
    code->alignment = appkit::TextAlignment::Center;
    rows.push_back(Row{{Placed{code}}, 30, 14});
  }
  for (std::size_t i = 0; i < view.choices.size(); ++i) {
    const auto& c = view.choices[i];
    auto radio = first_click_button(marked(c.label, he), choice_tag(slot, i), target, true);
    radio->set_enabled(c.enabled);
    radio->state = c.checked ? 1 : 0;
    if (he) {
      radio->image_position = appkit::ImagePosition::ImageRight;
      radio->alignment = appkit::TextAlignment::Right;
    }
    // The first radio has 14 above it and later ones 8. Each carries choice_tag(slot, i), so act:
    // can tell the choice apart.
    rows.push_back(Row{{Placed{radio}}, 22, i == 0 ? 14.0 : 8.0});
    if (c.detail) {
      auto detail = words_label(450, *c.detail, 2, he);
      // Details are 450 wide. Outside Hebrew they sit at 46, so they end at the text edge 496. In
      // Hebrew they sit at 24, ending 22 short on the side where the radio's circle is.
      rows.push_back(Row{{Placed{detail.field, he ? 24.0 : 46.0, 450}}, detail.height, 2});
    }
  }
  if (view.text_field) {
    auto field = appkit::TextField::text_field_with_string(*view.text_field);
    if (he) field->alignment = appkit::TextAlignment::Right;
    out.parts.text_field = field;
    rows.push_back(Row{{Placed{field}}, 24, 12});
  }
  for (const auto& p : view.after) {
    auto label = words_label(kTextWidth, p.text, p.style, he);
    rows.push_back(Row{{Placed{label.field}}, label.height, 10});
  }
  {
    // The button view.return_button() chooses takes Return. A kSafe button becomes the panel's
    // cancel button. Guarded or wait buttons go into waiting, which draw_windows enables only once
    // armed.
    const uiview::ButtonView* ret = view.return_button();
    std::vector<std::shared_ptr<appkit::Button>> buttons;
    for (std::size_t i = 0; i < view.buttons.size(); ++i) {
      const auto& b = view.buttons[i];
      auto button = first_click_button(b.label, button_tag(slot, i), target, false);
      button->set_enabled(b.enabled);
      if (ret == &b) button->key_equivalent = "\r";
      if (b.guard == uiview::ButtonView::kSafe) out.parts.cancel = button;
      if (b.guard == uiview::ButtonView::kGuarded || b.wait) out.parts.waiting.push_back(button);
      button->size_to_fit();
      // Each button is widened 16 past its fitted width, to at least 96.
      button->set_frame_size(appkit::Size{std::max(button->frame().size.width + 16, 96.0), button->frame().size.height});
      buttons.push_back(button);
    }
    // Hebrew reverses the order and starts the row at the left margin; otherwise the row ends at
    // the right margin. Two 100-wide buttons total 208, starting at 520 - 24 - 208 = 288 and 396.
    if (he) std::reverse(buttons.begin(), buttons.end());
    double total = 0;
    for (auto& b : buttons) total += b->frame().size.width;
    if (!buttons.empty()) total += 8 * static_cast<double>(buttons.size() - 1);
    double x = he ? kMargin : kWidth - kMargin - total;
    Row row{{}, 32, 20};
    for (auto& b : buttons) {
      row.views.push_back(Placed{b, x, b->frame().size.width});
      x += b->frame().size.width + 8;
    }
    rows.push_back(std::move(row));
  }

  // Total height is both margins less 4 plus every row's gap and height. Placement starts from the
  // top margin and moves down by each row's gap plus height.
  double height = kMargin + kMargin - 4;
  for (const auto& r : rows) height += r.height + r.gap;
  auto content = std::make_shared<appkit::View>(appkit::make_rect(0, 0, kWidth, height));
  double y = height - kMargin;
  for (const auto& r : rows) {
    y -= r.gap + r.height;
    for (const auto& p : r.views) {
      if (p.x < 0) p.view->set_frame(appkit::make_rect(kMargin, y, kTextWidth, r.height));
      else p.view->set_frame(appkit::make_rect(p.x, y, p.width, r.height));
      content->add_subview(p.view);
    }
  }
  out.view = content;
  return out;
}

// The ask window is 384 wide, with 336 for text between 24-point margins.
constexpr double kAskWidth = 384, kAskText = 336;

// Needs view.face to be set, which window_content ensures. It measures everything first, sums the
// height, then places a 56-point face centred at x 164 and the rest top down below it.
Content ask_layout(const uiview::WindowView& view, int slot, appkit::Object* target) {
  Content out;
  bool he = view.hebrew;
  auto face = std::make_shared<AskFace>(appkit::Rect{}, *view.face);
  auto title = centred_label(kAskText, view.title, Font::system(17, Weight::Medium), Color::label(), he);
  std::vector<Label> paras;
  for (const auto& p : view.paras) {
    paras.push_back(centred_label(kAskText, p.text, Font::system(14), Color::secondary_label(), he));
  }
  std::vector<std::shared_ptr<AskButton>> cards;
  std::vector<std::optional<Label>> warnings;
  for (std::size_t i = 0; i < view.choices.size(); ++i) {
    const auto& c = view.choices[i];
    cards.push_back(ask_choice_button(c, he, choice_tag(slot, i), target));
    if (c.warning) {
      auto w = appkit::TextField::label_with_string(marked(*c.warning, he));
      w->font = Font::system(13, Weight::Medium);
      w->text_color = Color::system_red();
      w->selectable = false;
      if (he) w->alignment = appkit::TextAlignment::Right;
      double h = w->cell_size_for_bounds(appkit::make_rect(0, 0, kAskText, 10'000)).height;
      warnings.push_back(Label{w, h});
    } else {
      warnings.push_back(std::nullopt);
    }
  }
  std::vector<Label> afters;
  for (const auto& p : view.after) {
    afters.push_back(centred_label(kAskText, p.text, Font::system(13),
                                   p.style == 3 ? Color::system_red() : Color::secondary_label(), he));
  }
  std::vector<std::shared_ptr<AskButton>> buttons;
  for (std::size_t i = 0; i < view.buttons.size(); ++i) {
    const auto& b = view.buttons[i];
    // Guarded buttons look primary and the rest secondary. Unlike the standard layout, Return goes
    // to the kSafe button, which is also the cancel button.
    AskLook look = b.guard == uiview::ButtonView::kGuarded ? AskLook{AskLook::Primary{}} : AskLook{AskLook::Secondary{}};
    auto button = ask_button(b.label, b.enabled, look, button_tag(slot, i), target);
    if (b.guard == uiview::ButtonView::kSafe) {
      button->key_equivalent = "\r";
      out.parts.cancel = button;
    }
    if (b.guard == uiview::ButtonView::kGuarded || b.wait) out.parts.waiting.push_back(button);
    buttons.push_back(button);
  }
  if (he) std::reverse(buttons.begin(), buttons.end());
  std::shared_ptr<AskButton> link;
  double link_w = 0;
  if (view.link) {
    link = ask_button(view.link->label, view.link->enabled, AskLook{AskLook::Link{}}, link_tag(slot), target);
    // Link width is its label in the link font rounded up, plus 16.
    link_w = std::ceil(appkit::size_with_attributes(view.link->label, Font::system(13, Weight::Medium)).width) + 16;
  }

  std::size_t n_warn = 0;
  for (const auto& w : warnings) n_warn += w ? 1 : 0;
  // This sum mirrors the placement below, so change both together. The first card moves down 72
  // and the rest 64 each, giving cards × 64 + 8; each warning adds 28. The link takes its own 22
  // only when no warning row carries it. At the bottom are an 18 gap, 36 of buttons and a 24
  // margin. Example: a 20-high title, one 17-high paragraph, two cards and no warnings give 114 +
  // 23 + 136 + 78 = 351.
  double height = 24 + 56 + 14 + title.height;
  for (const auto& p : paras) height += p.height + 6;
  if (!cards.empty()) height += static_cast<double>(cards.size()) * 64 + 8 + 28 * static_cast<double>(n_warn);
  for (const auto& a : afters) height += a.height + 12;
  if (link && n_warn == 0) height += 22;
  height += 18 + 36 + 24;

  auto content = std::make_shared<appkit::View>(appkit::make_rect(0, 0, kAskWidth, height));
  face->set_frame(appkit::make_rect(164, height - 80, 56, 56));
  content->add_subview(face);
  double y = height - 80;
  y -= title.height + 14;
  title.field->set_frame(appkit::make_rect(24, y, kAskText, title.height));
  content->add_subview(title.field);
  for (auto& p : paras) {
    y -= p.height + 6;
    p.field->set_frame(appkit::make_rect(24, y, kAskText, p.height));
    content->add_subview(p.field);
  }
  bool link_placed = false;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    y -= i == 0 ? 72 : 64;
    cards[i]->set_frame(appkit::make_rect(24, y, kAskText, 56));
    content->add_subview(cards[i]);
    if (!warnings[i]) continue;
    auto& w = *warnings[i];
    y -= 28;
    // The first warning row also carries the link. The warning narrows by the link width less 16
    // and is centred vertically in the 22-high row. Example: with link_w 80, the warning spans 38
    // to 270 and the link 274 to 354; in Hebrew the link sits at 30 and the warning ends at 346.
    double width = link && !link_placed ? 296 - std::max(link_w - 16, 0.0) : 308;
    double wx = he ? 346 - width : 38;
    w.field->set_frame(appkit::make_rect(wx, y + std::floor((22 - w.height) / 2), width, w.height));
    content->add_subview(w.field);
    if (link && !link_placed) {
      link->set_frame(appkit::make_rect(he ? 30 : 354 - link_w, y, link_w, 22));
      content->add_subview(link);
      link_placed = true;
    }
  }
  for (auto& a : afters) {
    y -= a.height + 12;
    a.field->set_frame(appkit::make_rect(24, y, kAskText, a.height));
    content->add_subview(a.field);
  }
  // With no warning row the link gets its own centred 22-high row below the trailing paragraphs.
  if (link && !link_placed) {
    y -= 22;
    link->set_frame(appkit::make_rect((kAskWidth - link_w) / 2, y, link_w, 22));
    content->add_subview(link);
  }
  if (!buttons.empty()) {
    double n = static_cast<double>(buttons.size());
    // Buttons split the text width with 10-point gaps and sit 54 below the last element. Two
    // buttons are (336 - 10) / 2 = 163 wide each, at x 24 and 197.
    double w = (kAskText - 10 * (n - 1)) / n;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      buttons[i]->set_frame(appkit::make_rect(24 + static_cast<double>(i) * (w + 10), y - 54, w, 36));
      content->add_subview(buttons[i]);
    }
  }
  out.view = content;
  return out;
}

}  // namespace

// A panel that may not become key is made non-activating. full_size hides the title and window
// buttons and lets the background drag the window. floating keeps it at status level on every
// space. It starts at 520 × 200 until draw_windows sizes it to its content.
std::shared_ptr<KiPanel> KiPanel::make(bool may_become_key, bool floating, bool full_size) {
  std::uint64_t style = appkit::kStyleTitled;
  if (!may_become_key) style |= appkit::kStyleNonactivatingPanel;
  if (full_size) style |= appkit::kStyleFullSizeContentView;
  auto panel = std::make_shared<KiPanel>(appkit::make_rect(0, 0, 520, 200), style, may_become_key);
  panel->released_when_closed = false;
  panel->hides_on_deactivate = false;
  panel->title = "Kivo";
  if (full_size) {
    panel->title_visibility = 1;
    panel->titlebar_appears_transparent = true;
    panel->movable_by_window_background = true;
    panel->close_button_hidden = true;
    panel->miniaturize_button_hidden = true;
    panel->zoom_button_hidden = true;
  }
  if (floating) {
    panel->floating_panel = true;
    panel->level = appkit::kStatusWindowLevel;
    panel->can_hide = false;
    panel->collection_behavior = appkit::kCanJoinAllSpaces | appkit::kFullScreenAuxiliary;
  }
  return panel;
}

void KiPanel::cancel_operation(appkit::Object* sender) {
  (void)sender;
  // The button may rebuild this panel: keep it alive through its click.
  if (auto button = cancel_button) button->perform_click(this);
}

// Makes a radio or a rounded push button that sends act: with tag to target. The caller sets its
// frame.
std::shared_ptr<FirstClickButton> first_click_button(std::string_view title, std::int64_t tag,
                                                     appkit::Object* target, bool radio) {
  auto b = std::make_shared<FirstClickButton>(appkit::make_rect(0, 0, 100, 30));
  b->title = std::string(title);
  if (radio) {
    b->button_type = appkit::ButtonType::Radio;
  } else {
    b->button_type = appkit::ButtonType::MomentaryPushIn;
    b->bezel_style = appkit::BezelStyle::Rounded;
  }
  b->tag = tag;
  b->target = target;
  b->action = "act:";
  return b;
}

std::shared_ptr<AskButton> ask_button(std::string_view title, bool enabled, AskLook look, std::int64_t tag,
                                      appkit::Object* target) {
  auto b = std::make_shared<AskButton>(appkit::make_rect(0, 0, 100, 36), std::move(look));
  b->title = std::string(title);
  b->bordered = false;
  b->set_enabled(enabled);
  b->tag = tag;
  b->target = target;
  b->action = "act:";
  return b;
}

// Detail becomes empty when absent. The card reports itself as a radio button whose value is
// checked, so assistive tools see its state.
std::shared_ptr<AskButton> ask_choice_button(const uiview::ChoiceView& choice, bool hebrew, std::int64_t tag,
                                             appkit::Object* target) {
  auto b = ask_button(choice.label, choice.enabled,
                      AskLook{AskLook::Choice{choice.detail.value_or(""), choice.checked, hebrew}}, tag, target);
  b->state = choice.checked ? 1 : 0;
  b->accessibility_role = "AXRadioButton";
  b->accessibility_value = choice.checked;
  return b;
}

// Styles are: 1 bold, 2 small and secondary, 3 red, anything else plain 13. Height is measured as
// in the title row, so the caller can lay it out.
Label words_label(double width, std::string_view text, std::uint8_t style, bool hebrew) {
  auto f = appkit::TextField::wrapping_label_with_string(marked(text, hebrew));
  switch (style) {
    case 1:
      f->font = Font::bold_system(13);
      break;
    case 2:
      f->font = Font::system(11);
      f->text_color = Color::secondary_label();
      break;
    case 3:
      f->font = Font::system(13);
      f->text_color = Color::system_red();
      break;
    default:
      f->font = Font::system(13);
  }
  if (hebrew) f->alignment = appkit::TextAlignment::Right;
  f->preferred_max_layout_width = width;
  double h = f->cell_size_for_bounds(appkit::make_rect(0, 0, width, 10'000)).height;
  return Label{f, h};
}

// Same measuring as words_label, but centred, not selectable, and with the caller's font and
// colour.
Label centred_label(double width, std::string_view text, const appkit::Font& font, const appkit::Color& color,
                    bool hebrew) {
  auto f = appkit::TextField::wrapping_label_with_string(marked(text, hebrew));
  f->font = font;
  f->text_color = color;
  f->alignment = appkit::TextAlignment::Center;
  f->selectable = false;
  f->preferred_max_layout_width = width;
  double h = f->cell_size_for_bounds(appkit::make_rect(0, 0, width, 10'000)).height;
  return Label{f, h};
}

// A view with a face gets the ask layout; every other view gets the standard layout.
Content window_content(const uiview::WindowView& view, int slot, appkit::Object* target) {
  return view.face ? ask_layout(view, slot, target) : standard_layout(view, slot, target);
}

// ---------------------------------------------------------------------------
// Drawing.

namespace {

void centred_title(appkit::Graphics& g, std::string_view title, const Font& font, const Color& color, double w,
                   double h) {
  auto size = appkit::size_with_attributes(title, font);
  g.draw_text(title, appkit::Point{(w - size.width) / 2, (h - size.height) / 2}, font, color);
}

}  // namespace

void AskButton::draw_rect(appkit::Rect dirty) {
  (void)dirty;
  auto* g = appkit::Graphics::current();
  if (!g) return;
  double w = bounds().size.width, h = bounds().size.height;
  Font semibold = Font::system(14, Weight::Semibold);
  // Primary buttons are filled with the accent, darker while pressed and faded when disabled. For
  // links, pressed takes precedence over disabled.
  if (std::holds_alternative<AskLook::Primary>(look.what)) {
    Color fill = !enabled ? kAccent.with_alpha(0.35) : highlighted ? kAccentPressed : kAccent;
    g->fill_rounded_rect(bounds(), 9, fill);
    centred_title(*g, title, semibold, Color::white().with_alpha(enabled ? 1 : 0.8), w, h);
  } else if (std::holds_alternative<AskLook::Secondary>(look.what)) {
    g->fill_rounded_rect(bounds(), 9, highlighted ? Color::tertiary_label() : Color::quaternary_label());
    centred_title(*g, title, semibold, Color::label(), w, h);
  } else if (std::holds_alternative<AskLook::Link>(look.what)) {
    Color c = highlighted ? Color::secondary_label() : !enabled ? Color::tertiary_label() : Color::link();
    centred_title(*g, title, Font::system(13, Weight::Medium), c, w, h);
  } else if (auto* card = std::get_if<AskLook::Choice>(&look.what)) {
    // Inset by half a point so the stroke stays inside the bounds. The mark sits 14 from the
    // leading edge, or at w - 30 in Hebrew.
    appkit::Rect inset = appkit::make_rect(0.5, 0.5, w - 1, h - 1);
    if (card->checked) {
      g->fill_rounded_rect(inset, 9, kAccent.with_alpha(0.08));
      g->stroke_rounded_rect(inset, 9, kAccent, 1.5);
    } else {
      g->stroke_rounded_rect(inset, 9, Color::separator(), 1);
    }
    double mark_x = card->hebrew ? w - 30 : 14;
    double mark_y = (h - 16) / 2;
    if (card->checked) {
      g->fill_oval(appkit::make_rect(mark_x, mark_y, 16, 16), kAccent);
      g->fill_oval(appkit::make_rect(mark_x + 5, mark_y + 5, 6, 6), Color::white());
    } else {
      g->stroke_oval(appkit::make_rect(mark_x + 0.75, mark_y + 0.75, 14.5, 14.5),
                     enabled ? Color::tertiary_label() : Color::quaternary_label(), 1.5);
    }
    Font title_font = Font::system(14, Weight::Semibold);
    Font detail_font = Font::system(12);
    std::string t = marked(title, card->hebrew), d = marked(card->detail, card->hebrew);
    auto ts = appkit::size_with_attributes(t, title_font);
    auto ds = appkit::size_with_attributes(d, detail_font);
    bool has_detail = !card->detail.empty();
    // Title and detail are centred vertically as one block. With h 56, a 17-high title and a
    // 15-high detail, the block is 34 and top is 45, so the title lands at 28 and the detail at
    // 11.
    double block = ts.height + (has_detail ? 2 + ds.height : 0);
    double top = (h + block) / 2;
    double tx = card->hebrew ? w - 42 - ts.width : 42;
    double dx = card->hebrew ? w - 42 - ds.width : 42;
    g->draw_text(t, appkit::Point{tx, top - ts.height}, title_font, enabled ? Color::label() : Color::tertiary_label());
    if (has_detail) {
      g->draw_text(d, appkit::Point{dx, top - ts.height - 2 - ds.height}, detail_font,
                   enabled ? Color::secondary_label() : Color::tertiary_label());
    }
  }
}

// Fills the bounds with a faint accent circle and centres the face text in the link colour.
void AskFace::draw_rect(appkit::Rect dirty) {
  (void)dirty;
  auto* g = appkit::Graphics::current();
  if (!g) return;
  g->fill_oval(bounds(), kAccent.with_alpha(0.14));
  centred_title(*g, text, Font::system(18, Weight::Medium), Color::link(), bounds().size.width, bounds().size.height);
}

// ---------------------------------------------------------------------------
// The slots.

void Handler::draw_windows() {
  // Clears a pair selection when pairing is not in review, and resets the ask choice when the ask
  // is not choosing. That way a stale pick does not carry into the next view.
  if (!shown || !shown->snapshot) return;
  const ipc::Snapshot& snap = *shown->snapshot;
  std::uint64_t wall = clock::wall_ms();
  std::int64_t offset = local_offset_ms(wall);
  if (!std::holds_alternative<ipc::stage::Review>(snap.pair)) {
    shown->pair_choice = 0;
    shown->reviewing = false;
  }
  // 255 means no choice and is passed on as nullopt.
  if (!snap.attended.ask || snap.attended.ask->stage != ipc::AskStage::Choose) shown->ask_choice = 255;

  std::array<std::optional<uiview::WindowView>, 5> views;
  bool he = shown->hebrew;
  views[kPairSlot] = uiview::pair_panel(snap, he, shown->pair_choice, shown->reviewing, wall, offset);
  views[kAskSlot] = uiview::ask_window(
      snap, he, shown->ask_choice == 255 ? std::nullopt : std::optional<std::uint8_t>(shown->ask_choice));
  views[kPresenceSlot] = uiview::presence_window(snap, he);
  views[kSheetSlot] = uiview::sheet_window(snap, he, wall, offset);
  if (shown->rename_target) {
    views[kRenameSlot] = uiview::rename_window(snap, he, *shown->rename_target);
    // Drops the rename target once rename_window returns nothing, so later passes stop asking for
    // it.
    if (!views[kRenameSlot]) shown->rename_target.reset();
  }

  const std::string prefix = std::string(constants::service_origin) + "/assist-device/";
  for (int slot = 0; slot < 5; ++slot) {
    auto& win = shown->windows[static_cast<std::size_t>(slot)];
    auto& view = views[static_cast<std::size_t>(slot)];
    // A slot with no view is hidden and emptied. A slot whose view is unchanged is left as it is.
    if (!view) {
      if (win) win->panel->order_out(nullptr);
      win.reset();
      continue;
    }
    if (win && win->view == *view) continue;

    // Opens each URL under the service's assist-device path at most once, remembering it in
    // opened_urls. Other URLs are never opened.
    if (view->url && view->url->starts_with(prefix) &&
        std::find(shown->opened_urls.begin(), shown->opened_urls.end(), *view->url) == shown->opened_urls.end()) {
      shown->opened_urls.push_back(*view->url);
      if (auto url = appkit::url_with_string(*view->url)) appkit::Workspace::shared().open_url(*url);
    }
    bool same = win && win->view.id == view->id;
    std::shared_ptr<KiPanel> panel;
    std::uint64_t shown_at = clock::now_ms();
    bool kept = false, seen = false;
    // A new ask is announced once it is seen; a rebuild before that keeps
    // the announcement waiting.
    std::optional<std::string> announce;
    if (view->kind == 1 && snap.attended.ask) {
      if (!same) announce = snap.attended.ask->connection_id;
      else if (win) announce = win->announce;
    }
    // The key ability is fixed when a panel is made, so a change of view->key needs a new panel.
    // Kinds 1 to 3 float, and kind 1 also fills its frame.
    if (!win || win->panel->may_become_key() != view->key) {
      if (win) win->panel->order_out(nullptr);
      std::uint8_t kind = view->kind;
      panel = KiPanel::make(view->key, kind == 1 || kind == 2 || kind == 3, kind == 1);
    } else {
      panel = win->panel;
      kept = true;
      if (same) {
        shown_at = win->shown_at;
        seen = win->seen;
      }
    }
    // A reused panel keeps its top-left corner, captured before the content changes its size. The
    // exception is a kind-1 window with a new id, which is centred again.
    bool keep_place = kept && (view->kind != 1 || same);
    appkit::Point top_left{panel->frame().min_x(), panel->frame().max_y()};
    Content content = window_content(*view, slot, this);
    panel->set_content_view(content.view);
    panel->set_content_size(content.view->frame().size);
    if (keep_place) panel->set_frame_top_left_point(top_left);
    else panel->center();
    panel->cancel_button = content.parts.cancel;
    panel->identifier = kSlotNames[static_cast<std::size_t>(slot)];
    // Waiting buttons are enabled only once the window has been seen and arm_ms has passed since
    // then. If seen at 10000 with arm_ms 1500, they arm on the first pass at or after 11500. An
    // arm_ms of 0 keeps them disabled.
    bool armed = seen && view->arm_ms != 0 && clock::now_ms() - shown_at >= view->arm_ms;
    for (auto& b : content.parts.waiting) b->set_enabled(armed);
    // Key views activate the app, take focus and put the caret in the text field. Other views come
    // forward without activating the app.
    if (view->key) {
      appkit::Application::shared().activate();
      panel->make_key_and_order_front(nullptr);
      if (content.parts.text_field) panel->make_first_responder(content.parts.text_field.get());
    } else {
      panel->order_front_regardless();
    }
    // Stores the view for the equality check above, along with shown_at, seen and any pending
    // announcement.
    win = Win{*view, std::move(content.parts), shown_at, panel, armed, seen, std::move(announce)};
  }
  confirm_windows();
}

// Marks each visible, unseen window as seen and restarts its shown_at, so arming counts from when
// it appeared. It sends AskShown once, because exchange clears the pending announcement.
void Handler::confirm_windows() {
  if (!shown) return;
  for (auto& win : shown->windows) {
    if (!win || win->seen || !win->panel->is_on_screen()) continue;
    win->seen = true;
    win->shown_at = clock::now_ms();
    if (win->announce) send(ipc::cmd::AskShown{*std::exchange(win->announce, std::nullopt)});
  }
}

}  // namespace kivo_assist::ui_appkit
