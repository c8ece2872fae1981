#include "appkit/text.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "appkit/text_layout.hpp"

namespace kivo_assist::appkit {
namespace {

// The stand-in for the system font, and how much smaller than the system
// font's size it is set (DejaVu Sans runs wider).
constexpr const char* kFamily = "DejaVu Sans";
constexpr double kSizeFactor = 0.92;

// The only fonts text is set in: the families named, with every rule of
// the machine's own configuration (emoji presentation, scaling of bitmap
// fonts), so that fallback cannot reach a font another machine lacks. None
// when the configuration cannot be made or none of the families is there:
// then the machine's fonts serve.
FcConfig* kit_fonts() {
  static FcConfig* const config = []() -> FcConfig* {
    static const char kOnly[] =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
        "<fontconfig><selectfont>"
        "<rejectfont><pattern></pattern></rejectfont>"
        "<acceptfont>"
        "<pattern><patelt name=\"family\"><string>DejaVu Sans</string></patelt></pattern>"
        "<pattern><patelt name=\"family\"><string>WenQuanYi Micro Hei</string></patelt></pattern>"
        "<pattern><patelt name=\"family\"><string>Noto Color Emoji</string></patelt></pattern>"
        "</acceptfont>"
        "</selectfont></fontconfig>";
    FcConfig* own = FcConfigCreate();
    if (!own) return nullptr;
    bool made = FcConfigParseAndLoad(own, nullptr, FcTrue) &&
                FcConfigParseAndLoadFromMemory(own, reinterpret_cast<const FcChar8*>(kOnly), FcTrue) &&
                FcConfigBuildFonts(own);
    FcFontSet* fonts = made ? FcConfigGetFonts(own, FcSetSystem) : nullptr;
    if (!fonts || fonts->nfont == 0) {
      FcConfigDestroy(own);
      return nullptr;
    }
    return own;
  }();
  return config;
}

// One thread's pango context over the kit's fonts, and what it measured
// and shaped lately (a window or the banner measures and draws the same
// texts again and again).
struct Shaper {
  Shaper() {
    map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!map) map = pango_cairo_font_map_new();
    if (FcConfig* config = kit_fonts(); config && PANGO_IS_FC_FONT_MAP(map))
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    context = pango_font_map_create_context(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
    // The machine's language would change the fonts' order of preference.
    pango_context_set_language(context, pango_language_from_string("en"));
  }
  ~Shaper() {
    drop_layouts();
    g_object_unref(context);
    g_object_unref(map);
  }
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  void drop_layouts() {
    for (auto& [key, layout] : layouts) g_object_unref(layout);
    layouts.clear();
  }

  PangoFontMap* map = nullptr;
  PangoContext* context = nullptr;
  // A text and its font's size and weight (monospaced digits set the same:
  // DejaVu Sans has digits of one width already).
  using Key = std::tuple<std::string, double, Weight>;
  // One-line measures, and one-line layouts (references held).
  std::map<Key, Size> sizes;
  std::map<Key, PangoLayout*> layouts;
  // Texts broken into lines, by text, size, weight and width.
  using LinesKey = std::tuple<std::string, double, Weight, double>;
  std::map<LinesKey, std::vector<std::string>> lines;
};

// Measures, layouts and broken texts kept per thread before each kind is
// dropped all at once.
constexpr std::size_t kKeptSizes = 1024;
constexpr std::size_t kKeptLayouts = 256;
constexpr std::size_t kKeptLines = 256;

thread_local std::unique_ptr<Shaper> this_thread_shaper;

Shaper& shaper() {
  if (!this_thread_shaper) this_thread_shaper = std::make_unique<Shaper>();
  return *this_thread_shaper;
}

// `text` as valid UTF-8 (pango takes nothing else).
std::string valid_utf8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

PangoLayout* layout_of(const std::string& valid, const Font& font, bool one_line) {
  PangoLayout* layout = pango_layout_new(shaper().context);
  PangoFontDescription* desc = pango_font_description_new();
  // DejaVu Sans has digits of one width already.
  pango_font_description_set_family_static(desc, kFamily);
  pango_font_description_set_absolute_size(desc, font.size * kSizeFactor * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.weight == Weight::Regular  ? PANGO_WEIGHT_NORMAL
                                          : font.weight == Weight::Medium ? PANGO_WEIGHT_MEDIUM
                                                                          : PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_single_paragraph_mode(layout, one_line);
  pango_layout_set_text(layout, valid.data(), static_cast<int>(valid.size()));
  return layout;
}

// A layout's logical size in points: width as shaped, height rounded up.
Size logical_size(PangoLayout* layout) {
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  return Size{static_cast<double>(logical.width) / PANGO_SCALE,
              std::ceil(static_cast<double>(logical.height) / PANGO_SCALE)};
}

}  // namespace

PangoLayout* text_layout(std::string_view text, const Font& font) {
  Shaper& s = shaper();
  Shaper::Key key{std::string(text), font.size, font.weight};
  if (auto it = s.layouts.find(key); it != s.layouts.end()) return PANGO_LAYOUT(g_object_ref(it->second));
  PangoLayout* layout = layout_of(valid_utf8(text), font, true);
  if (s.layouts.size() >= kKeptLayouts) s.drop_layouts();
  s.layouts.emplace(std::move(key), PANGO_LAYOUT(g_object_ref(layout)));
  return layout;
}

void release_text_fonts() { this_thread_shaper.reset(); }

Size size_with_attributes(std::string_view text, const Font& font) {
  auto& sizes = shaper().sizes;
  Shaper::Key key{std::string(text), font.size, font.weight};
  if (auto it = sizes.find(key); it != sizes.end()) return it->second;
  PangoLayout* layout = text_layout(text, font);
  Size size = logical_size(layout);
  g_object_unref(layout);
  if (sizes.size() >= kKeptSizes) sizes.clear();
  sizes.emplace(std::move(key), size);
  return size;
}

double line_height(const Font& font) { return size_with_attributes("", font).height; }

std::vector<std::string> wrap_lines(std::string_view text, const Font& font, double width) {
  auto& kept = shaper().lines;
  Shaper::LinesKey key{std::string(text), font.size, font.weight, width};
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  const std::string valid = valid_utf8(text);
  PangoLayout* layout = layout_of(valid, font, false);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  double units = width * PANGO_SCALE;
  pango_layout_set_width(layout, units >= INT_MAX ? -1 : static_cast<int>(std::max(units, 0.0)));
  std::vector<std::string> lines;
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    auto* line = static_cast<PangoLayoutLine*>(l->data);
    std::string piece = valid.substr(static_cast<std::size_t>(line->start_index), static_cast<std::size_t>(line->length));
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
    lines.push_back(std::move(piece));
  }
  g_object_unref(layout);
  if (lines.empty()) lines.emplace_back();
  if (kept.size() >= kKeptLines) kept.clear();
  kept.emplace(std::move(key), lines);
  return lines;
}

}  // namespace kivo_assist::appkit
