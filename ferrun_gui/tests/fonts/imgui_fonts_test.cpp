// The definitions in Dear ImGui's atlas, built without a window: the families as fonts,
// fallbacks merged behind the first font, a system font's characters, refused files, and
// new definitions taking effect when a frame begins.
#include "ferrun_gui/fonts/imgui_fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include "ferrun_gui/fonts/embedded.hpp"

namespace ferrun_gui::fonts::imgui_fonts_test {
namespace {

constexpr char32_t kTokyoFirst = 0x6771;  // 東

// Whether the atlas's copy of a font is these bytes.
bool holds(const ImFontConfig& config, std::span<const std::uint8_t> bytes) {
  return config.FontDataSize == static_cast<int>(bytes.size()) &&
         std::equal(bytes.begin(), bytes.end(), static_cast<const std::uint8_t*>(config.FontData));
}

bool has_glyph(const ImFont* font, char32_t c) {
  return font != nullptr && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
}

TEST(ImGuiFonts, TheProgramsFamiliesBecomeFonts) {
  ImFontAtlas atlas;
  const auto defs = fonts_install();
  const auto set = fonts_load_atlas(atlas, defs);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_GT(atlas.TexWidth, 0);

  const auto* proportional = set->family(kProportional);
  const auto* heading = set->family(kHeading);
  const auto* monospace = set->family(kMonospace);
  ASSERT_NE(proportional, nullptr);
  ASSERT_NE(heading, nullptr);
  ASSERT_NE(monospace, nullptr);
  EXPECT_NE(proportional, heading);
  // The first font, then the toolkit's own merged behind it.
  EXPECT_EQ(proportional->ConfigDataCount, 2);
  EXPECT_TRUE(holds(proportional->ConfigData[0], embedded_regular()));
  EXPECT_EQ(heading->ConfigDataCount, 2);
  EXPECT_TRUE(holds(heading->ConfigData[0], embedded_semibold()));
  EXPECT_EQ(monospace->ConfigDataCount, 1);
  for (const auto* font : {proportional, heading, monospace}) {
    EXPECT_TRUE(has_glyph(font, 'A'));
    EXPECT_TRUE(has_glyph(font, 0xE9));  // é
  }
  // The labels' ellipsis and the status line's middle dot come from the typeface.
  for (const auto* font : {proportional, heading}) {
    EXPECT_TRUE(has_glyph(font, 0x2026));
    EXPECT_TRUE(has_glyph(font, 0x00B7));
  }
  // The two weights draw differently.
  const auto* regular_m = proportional->FindGlyphNoFallback('M');
  const auto* semibold_m = heading->FindGlyphNoFallback('M');
  ASSERT_NE(regular_m, nullptr);
  ASSERT_NE(semibold_m, nullptr);
  EXPECT_NE(regular_m->AdvanceX, semibold_m->AdvanceX);
}

TEST(ImGuiFonts, ASystemFontFillsInTheProportionalFamilyOnly) {
  const auto candidate = fonts_first_existing(fonts_east_asian_candidates());
  if (!candidate) GTEST_SKIP() << "no East Asian font installed (tools/setup adds one)";
  std::ifstream in(candidate->path, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(candidate->path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::span<const std::uint8_t> view(bytes);
  ImGuiFontToolkit toolkit;
  toolkit.set_fonts(fonts_install());
  ImFontAtlas atlas;
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  EXPECT_FALSE(has_glyph(toolkit.fonts().family(kProportional), kTokyoFirst));

  // One character of the East Asian ranges keeps the atlas small.
  toolkit.add_font(
      system_font_name(candidate->path),
      {.bytes = view, .face_index = candidate->face_index, .ranges = {{kTokyoFirst, kTokyoFirst}}},
      kProportional, FontPriority::Lowest);
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  EXPECT_TRUE(has_glyph(toolkit.fonts().family(kProportional), kTokyoFirst));
  EXPECT_FALSE(has_glyph(toolkit.fonts().family(kHeading), kTokyoFirst));
  EXPECT_TRUE(has_glyph(toolkit.fonts().family(kProportional), 'A'));
}

TEST(ImGuiFonts, NewDefinitionsTakeEffectWhenAFrameBegins) {
  ImGuiFontToolkit toolkit;
  ImFontAtlas atlas;
  EXPECT_FALSE(fonts_heading_installed(toolkit));
  ASSERT_EQ(toolkit.begin_frame(atlas), true);  // the toolkit's own fonts
  EXPECT_FALSE(fonts_heading_installed(toolkit));
  EXPECT_NE(toolkit.fonts().family(kProportional), nullptr);
  EXPECT_EQ(toolkit.begin_frame(atlas), false);  // nothing new: no rebuild

  toolkit.set_fonts(fonts_install());
  EXPECT_FALSE(fonts_heading_installed(toolkit));
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  EXPECT_TRUE(fonts_heading_installed(toolkit));
  EXPECT_EQ(toolkit.begin_frame(atlas), false);
}

TEST(ImGuiFonts, FilesThatAreNoFontAreRefusedAndTheFontsInUseStay) {
  static const std::uint8_t kJunk[] = "this is not a font file, not even close to one.";
  const auto regular = embedded_regular();
  const struct {
    std::string_view what;
    std::span<const std::uint8_t> bytes;
    std::uint32_t face;
  } cases[] = {
      {"text", kJunk, 0},
      {"empty", {}, 0},
      {"cut short", regular.first(200), 0},
      {"a face a single font lacks", regular, 1},
  };
  ImGuiFontToolkit toolkit;
  toolkit.set_fonts(fonts_install());
  ImFontAtlas atlas;
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  const auto* heading = toolkit.fonts().family(kHeading);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    toolkit.add_font("broken", {.bytes = c.bytes, .face_index = c.face}, kProportional,
                     FontPriority::Lowest);
    const auto rebuilt = toolkit.begin_frame(atlas);
    ASSERT_FALSE(rebuilt.has_value());
    EXPECT_EQ(rebuilt.error(), "the font broken is not a usable font file");
    EXPECT_TRUE(fonts_heading_installed(toolkit));
    EXPECT_EQ(toolkit.fonts_in_use()->font_data.count("broken"), 0u);
    // The atlas was not touched: the same fonts, still built.
    EXPECT_TRUE(atlas.IsBuilt());
    EXPECT_EQ(toolkit.fonts().family(kHeading), heading);
    EXPECT_TRUE(has_glyph(heading, 'A'));
    EXPECT_EQ(toolkit.begin_frame(atlas), false);
  }
}

}  // namespace
}  // namespace ferrun_gui::fonts::imgui_fonts_test
