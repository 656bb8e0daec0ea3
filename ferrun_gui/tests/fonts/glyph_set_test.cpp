// The East Asian glyph set: the characters of the texts it is given and its base set,
// nothing else; growing by new characters only; and, with the system's font, an atlas
// that holds those glyphs rather than the font's whole range.
#include "ferrun_gui/fonts/glyph_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrun_gui/fonts/imgui_fonts.hpp"

namespace ferrun_gui::fonts::glyph_set_test {
namespace {

using Ranges = std::vector<CodeRange>;

constexpr CodeRange one(char32_t c) {
  return {c, c};
}

TEST(EastAsianGlyphs, TextsGiveTheirCharactersAndTheBaseSet) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool grew;
    Ranges ranges;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, false, {kEastAsianBase}},
      {"Latin only", {"Plain title", "Crème ΟΔΥΣΣΕΙΑ.mkv"}, false, {kEastAsianBase}},
      {"a title and a file name, sorted",
       {"東京 Tokyo", "한국.mp4"},
       true,
       {kEastAsianBase, one(0x4EAC), one(0x6771), one(0xAD6D), one(0xD55C)}},
      {"neighbours make one run", {"一丁"}, true, {kEastAsianBase, {0x4E00, 0x4E01}}},
      {"the base set's kana and punctuation are there already",
       {"ひらがな カタカナ「」"},
       false,
       {kEastAsianBase}},
      {"full-width forms", {"ＡＢ"}, true, {kEastAsianBase, {0xFF21, 0xFF22}}},
      {"above U+FFFF and broken bytes are left out",
       {"\xF0\xA0\xAE\x9F", "\xE6\x9D"},
       false,
       {kEastAsianBase}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EastAsianGlyphs glyphs;
    bool grew = false;
    for (const auto& text : c.texts) grew = glyphs.add_text(text) || grew;
    EXPECT_EQ(grew, c.grew);
    EXPECT_EQ(glyphs.ranges(), c.ranges);
  }
}

TEST(EastAsianGlyphs, GrowsOnlyByNewCharacters) {
  EastAsianGlyphs glyphs;
  const auto base = glyphs.size();
  ASSERT_TRUE(glyphs.add_text("東京"));
  EXPECT_EQ(glyphs.size(), base + 2);
  const auto tokyo = glyphs.ranges();
  EXPECT_FALSE(glyphs.add_text("東京"));
  EXPECT_FALSE(glyphs.add_text("京東 Tokyo"));
  EXPECT_EQ(glyphs.ranges(), tokyo);
  ASSERT_TRUE(glyphs.add_text("京都"));
  EXPECT_EQ(glyphs.size(), base + 3);
  EXPECT_EQ(glyphs.ranges(), (Ranges{kEastAsianBase, one(0x4EAC), one(0x6771), one(0x90FD)}));
}

TEST(EastAsianGlyphs, TheAtlasHoldsTheSetNotTheFontsWholeRange) {
  const auto candidate = fonts_first_existing(fonts_east_asian_candidates());
  if (!candidate) GTEST_SKIP() << "no East Asian font installed (tools/setup adds one)";
  auto data = fonts_read_east_asian(*candidate);
  ASSERT_TRUE(data.has_value());
  // Mapped, its memory is given back after each build; the next build reads it again.
  EXPECT_TRUE(data->mapped);
  const auto name = system_font_name(candidate->path);
  ImGuiFontToolkit toolkit;
  toolkit.set_fonts(fonts_install());
  ImFontAtlas atlas;
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  const int latin_glyphs = toolkit.fonts().family(kProportional)->Glyphs.Size;

  EastAsianGlyphs glyphs;
  glyphs.add_text("東京");
  fonts_add_east_asian(toolkit, name, *data, glyphs.ranges());
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  const ImFont* font = toolkit.fonts().family(kProportional);
  EXPECT_NE(font->FindGlyphNoFallback(0x6771), nullptr);
  EXPECT_NE(font->FindGlyphNoFallback(0x30A2), nullptr);  // ア, of the base set
  EXPECT_EQ(font->FindGlyphNoFallback(0x90FD), nullptr);  // 都, in no text yet
  // The font's own glyphs of the set, no more: the base set and two.
  EXPECT_LE(font->Glyphs.Size - latin_glyphs, static_cast<int>(glyphs.size()));
  // Built, the atlas has let go of its copy of the font files and still draws.
  EXPECT_TRUE(atlas.ConfigData.empty());
  EXPECT_TRUE(atlas.IsBuilt());
  // Nothing new, nothing to build.
  EXPECT_EQ(toolkit.begin_frame(atlas), false);

  glyphs.add_text("京都");
  fonts_add_east_asian(toolkit, name, *data, glyphs.ranges());
  ASSERT_EQ(toolkit.begin_frame(atlas), true);
  EXPECT_NE(toolkit.fonts().family(kProportional)->FindGlyphNoFallback(0x90FD), nullptr);
}

}  // namespace
}  // namespace ferrun_gui::fonts::glyph_set_test
