// The kit's text measure against pango's own layout of the same text in the
// font that draws it: names in Latin, Hebrew, Chinese, emoji and with
// combining marks, each in the one face that should set it; wrapping by
// that measure; and the same answers from several threads at once.
#include <gtest/gtest.h>

#include <pango/pangocairo.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "appkit/text.hpp"
#include "appkit/text_layout.hpp"

namespace {

using namespace kivo_assist;
using appkit::Font;
using appkit::Weight;

// Pango's layout of `text` in the face `family` alone, at the size the kit
// sets the system font of `font.size` in (0.92 of it), unhinted, with glyph
// positions unrounded: the machine's own fonts, asked by name.
class Oracle {
 public:
  // Builds its own font map and context rather than the kit's, so the answers come from pango
  // alone; with metric hinting off, no hint style and unrounded glyph positions, widths stay
  // fractional and the 0.01 tolerances below compare true advances.
  Oracle() : map_(pango_cairo_font_map_new()), context_(pango_font_map_create_context(map_)) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    // The context keeps its own copy of the options, which is why they can be destroyed on the
    // next line.
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context_, FALSE);
  }
  // The context was made from the map, so it is released first.
  ~Oracle() {
    g_object_unref(context_);
    g_object_unref(map_);
  }
  // Width and height in points.
  appkit::Size size(const std::string& text, const std::string& family, const Font& font) const {
    PangoLayout* layout = pango_layout_new(context_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    // The absolute size is in device units times PANGO_SCALE; a size of 14 asks for 12.88 points.
    pango_font_description_set_absolute_size(desc, font.size * 0.92 * PANGO_SCALE);
    // Only Regular and Medium have their own pango weight; every other weight, Semibold included,
    // is asked for as bold.
    pango_font_description_set_weight(desc, font.weight == Weight::Regular  ? PANGO_WEIGHT_NORMAL
                                            : font.weight == Weight::Medium ? PANGO_WEIGHT_MEDIUM
                                                                            : PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    // The length is the byte count of the UTF-8 string.
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    // Logical extents, not ink extents, in pango units; dividing by PANGO_SCALE gives points.
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
  }

 private:
  PangoFontMap* map_;
  PangoContext* context_;
};

// The families of the faces the kit's layout of `text` used, run by run,
// and how many characters no face had.
struct Faces {
  std::vector<std::string> families;
  int unknown = 0;
};
// Unlike the oracle, this inspects the kit's own layout, so it shows which faces the kit's
// fallback actually chose for each run.
Faces faces_of(const std::string& text, const Font& font) {
  Faces out;
  PangoLayout* layout = appkit::text_layout(text, font);
  // Counts characters for which no face had a glyph, across the whole layout.
  out.unknown = pango_layout_get_unknown_glyphs_count(layout);
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    // The iterator yields a null run at the end of each line; in a do-while, continue still
    // reaches the advance in the condition, so the loop moves on.
    if (!run) continue;
    // The description is a new object owned here, hence the free after its family is copied out.
    PangoFontDescription* desc = pango_font_describe(run->item->analysis.font);
    std::string family = pango_font_description_get_family(desc);
    pango_font_description_free(desc);
    // Neighbouring runs in the same face, split for script or direction, count once; a face that
    // comes back after another is listed again.
    if (out.families.empty() || out.families.back() != family) out.families.push_back(family);
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  g_object_unref(layout);
  return out;
}

struct Name {
  const char* what;
  std::string text;
  const char* family;  // the face that sets every character of it
  Font font;
};

// Built once on first call; function-local static initialisation is thread-safe, so the threads in
// the last test share this one table.
const std::vector<Name>& names() {
  static const std::vector<Name> table = {
      {"latin", "Dana Levi-Montalcini", "DejaVu Sans", Font::system(14, Weight::Medium)},
      {"latin bold", "Bartholomew Featherstonehaugh", "DejaVu Sans", Font::bold_system(16)},
      {"latin accented", "Zo\u00EB \u00C5ngstr\u00F6m-Fa\u00E7ade", "DejaVu Sans", Font::system(13)},
      {"hebrew", "\u05D3\u05E0\u05D4 \u05DC\u05D5\u05D9", "DejaVu Sans", Font::system(14, Weight::Semibold)},
      {"hebrew pointed", "\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD", "DejaVu Sans", Font::system(13)},
      {"combining marks", "Zoe\u0308 A\u030Angstro\u0308m", "DejaVu Sans", Font::system(14, Weight::Medium)},
      {"chinese", "\u738B\u5C0F\u660E", "WenQuanYi Micro Hei", Font::system(14, Weight::Medium)},
      {"chinese long", "\u6B27\u9633\u5A1C\u5A1C\u8BF8\u845B\u5B54\u660E\u53F8\u9A6C\u76F8\u5982", "WenQuanYi Micro Hei",
       Font::system(13)},
      {"emoji", "\U0001F600\U0001F44D\U0001F3FD", "Noto Color Emoji", Font::system(14, Weight::Medium)},
      {"emoji sequences", "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1EE\U0001F1F1", "Noto Color Emoji",
       Font::system(14, Weight::Medium)},
  };
  return table;
}

TEST(TextMeasure, NamesMeasureAsPangoSetsThemInTheFontThatDrawsThem) {
  Oracle pango;
  for (const auto& n : names()) {
    SCOPED_TRACE(n.what);
    Faces faces = faces_of(n.text, n.font);
    EXPECT_EQ(faces.unknown, 0) << "a character without a face";
    // Exactly one family: every character must come from the named face, with no fallback run.
    EXPECT_EQ(faces.families, std::vector<std::string>{n.family});
    appkit::Size measured = appkit::size_with_attributes(n.text, n.font);
    appkit::Size oracle = pango.size(n.text, n.family, n.font);
    EXPECT_GT(measured.width, 0);
    // Width must match pango to within a hundredth of a point, while height must be pango's
    // rounded up to a whole point.
    EXPECT_NEAR(measured.width, oracle.width, 0.01);
    EXPECT_EQ(measured.height, std::ceil(oracle.height));
  }
}

TEST(TextMeasure, MixedScriptsTakeEachFaceInTurnAndTheTallestLine) {
  Oracle pango;
  const Font font = Font::system(14, Weight::Medium);
  const std::string latin = "Dana ", chinese = "\u738B\u5C0F\u660E", emoji = "\U0001F600";
  auto faces = faces_of(latin + chinese + emoji, font);
  EXPECT_EQ(faces.families, (std::vector<std::string>{"DejaVu Sans", "WenQuanYi Micro Hei", "Noto Color Emoji"}));
  appkit::Size whole = appkit::size_with_attributes(latin + chinese + emoji, font);
  // Each part is measured alone in its own face; matching the whole within 0.01 means the kit's
  // width is just the sum of its runs.
  double parts = pango.size(latin, "DejaVu Sans", font).width + pango.size(chinese, "WenQuanYi Micro Hei", font).width +
                 pango.size(emoji, "Noto Color Emoji", font).width;
  EXPECT_NEAR(whole.width, parts, 0.01);
  EXPECT_GE(whole.height, appkit::line_height(font));
  // An empty layout still has one line, so this is the height of a line in DejaVu Sans, rounded
  // up.
  EXPECT_EQ(appkit::line_height(font), std::ceil(pango.size("", "DejaVu Sans", font).height));
}

TEST(TextMeasure, InvisibleMarksTakeNoRoomAndBrokenBytesStillMeasure) {
  const Font font = Font::system(14, Weight::Medium);
  double plain = appkit::size_with_attributes("Dana", font).width;
  // Directional isolates, marks and the zero-width space must add exactly nothing, not merely a
  // little.
  EXPECT_DOUBLE_EQ(appkit::size_with_attributes("\u2068Dana\u2069", font).width, plain);
  EXPECT_DOUBLE_EQ(appkit::size_with_attributes("\u200F\u2066Dana\u2069\u200B", font).width, plain);
  EXPECT_EQ(appkit::size_with_attributes("", font).width, 0);
  // One line, whatever it holds: a line break is a character.
  EXPECT_EQ(appkit::size_with_attributes("Dana\nLevi", font).height, appkit::line_height(font));
  // 0xFF and 0xFE can never occur in valid UTF-8; the text must still measure, and wider than the
  // valid part alone.
  EXPECT_GT(appkit::size_with_attributes("Dana\xFF\xFE", font).width, plain);
}

TEST(TextWrap, LinesBreakWhereTheMeasureSaysAndKeepTheText) {
  struct Case {
    const char* what;
    std::string text;
    double width;
    std::size_t at_least;  // lines
    // A space for word breaks, since the break swallows it; nothing where a line is cut between
    // ideographs or inside one word.
    const char* joiner;    // what stood between two lines
  } cases[] = {
      {"words", "Only allow someone you asked for help to see this Mac", 120, 3, " "},
      {"chinese", "\u6B27\u9633\u5A1C\u5A1C\u8BF8\u845B\u5B54\u660E\u53F8\u9A6C\u76F8\u5982\u738B\u5C0F\u660E", 60, 3,
       ""},
      {"one long word", "Featherstonehaugh-Montgomery-Westminster", 80, 3, ""},
      {"hebrew", "\u200F\u05D4\u05D7\u05E9\u05D1\u05D5\u05DF \u05D0\u05D9\u05E9\u05E8 \u05D0\u05EA "
                 "\u05D4\u05E6\u05D9\u05DE\u05D5\u05D3 \u05D1\u05DE\u05D7\u05E9\u05D1 \u05D4\u05D6\u05D4",
       60, 2, " "},
  };
  const Font font = Font::system(13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lines = appkit::wrap_lines(c.text, font, c.width);
    EXPECT_GE(lines.size(), c.at_least);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Every line must fit the width, with the same 0.01 slack as the measure tests.
      EXPECT_LE(appkit::size_with_attributes(lines[i], font).width, c.width + 0.01) << lines[i];
      EXPECT_FALSE(lines[i].empty());
      // Rejoining with the joiner must give back the text byte for byte, so wrapping neither drops
      // nor adds anything else.
      joined += (i ? c.joiner : "") + lines[i];
    }
    EXPECT_EQ(joined, c.text);
  }
  // Empty text still wraps to one empty line, not to no lines.
  EXPECT_EQ(appkit::wrap_lines("", font, 100), std::vector<std::string>{""});
  // A line break always splits, even with room to spare, and is itself dropped from both lines.
  EXPECT_EQ(appkit::wrap_lines("Dana\nLevi", font, 1000), (std::vector<std::string>{"Dana", "Levi"}));
  EXPECT_EQ(appkit::wrap_lines("Dana Levi", font, 1e9), std::vector<std::string>{"Dana Levi"});
}

TEST(TextMeasure, ThreadsMeasureAtOnceAndAgree) {
  // The baseline is measured on this thread before any other thread starts.
  std::vector<appkit::Size> here;
  for (const auto& n : names()) here.push_back(appkit::size_with_attributes(n.text, n.font));
  std::vector<std::vector<appkit::Size>> there(4);
  std::vector<std::thread> threads;
  for (auto& out : there) {
    // Each thread writes only to its own vector, so the threads share nothing but the measuring
    // code and the names table.
    threads.emplace_back([&out] {
      for (int round = 0; round < 20; ++round) {
        // Only the last of the twenty rounds is kept; the earlier ones just add concurrent load.
        out.clear();
        for (const auto& n : names()) out.push_back(appkit::size_with_attributes(n.text, n.font));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read only after every join, so no result is still being written.
  for (const auto& out : there) EXPECT_EQ(out, here);
}

}  // namespace
