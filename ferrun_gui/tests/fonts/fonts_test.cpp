// The window's font definitions: the embedded typeface, the families, the heading's
// installation as a toolkit sees it, the East Asian fallback and the East Asian ranges.
#include "ferrun_gui/fonts/fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_gui::fonts::fonts_test {
namespace {

using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using Names = std::vector<std::string>;

// A toolkit that, like the real one, takes new definitions at the start of a frame.
class FakeToolkit final : public FontToolkit {
 public:
  // Null until the first frame has run with definitions, which callers must be ready for.
  const FontDefinitions* fonts_in_use() const override { return in_use_ ? &*in_use_ : nullptr; }
  void add_font(std::string name, FontData data, std::string_view family,
                FontPriority priority) override {
    // Additions build on definitions that are already waiting, then on those in use, then on the
    // toolkit's defaults. Two additions before one frame therefore both survive.
    if (!pending_) pending_ = in_use_.value_or(toolkit_default_definitions());
    fonts_add_to(*pending_, std::move(name), std::move(data), family, priority);
  }
  void set_fonts(FontDefinitions defs) { pending_ = std::move(defs); }
  // A toolkit that has run a frame with the program's fonts.
  static FakeToolkit installed() {
    FakeToolkit toolkit;
    toolkit.set_fonts(fonts_install());
    toolkit.begin_frame();
    return toolkit;
  }
  void begin_frame() {
    if (pending_) in_use_ = std::move(pending_);
    // Moving from an optional leaves it engaged with an emptied value, so without the reset the
    // next frame would install that hollow set over the real one.
    pending_.reset();
  }

 private:
  std::optional<FontDefinitions> in_use_;
  std::optional<FontDefinitions> pending_;
};

// Whether the font's name table holds `name` (stored as UTF-16BE).
bool names_font(std::span<const std::uint8_t> bytes, std::string_view name) {
  // For ASCII text UTF-16BE is a zero byte before each character, so "In" becomes 0, 'I', 0, 'n'.
  // Other characters would need a real conversion.
  std::vector<std::uint8_t> wide;
  for (const char c : name) {
    wide.push_back(0);
    wide.push_back(static_cast<std::uint8_t>(c));
  }
  return std::search(bytes.begin(), bytes.end(), wide.begin(), wide.end()) != bytes.end();
}

// The bytes themselves are checked as well as the names, so an empty or swapped font file is
// caught: each weight must hold its own PostScript name. The toolkit's default closes each family,
// as the fallback for characters that the embedded typeface lacks.
TEST(Fonts, InstallEmbedsBothWeightsAndDefinesTheFamilies) {
  const auto defs = fonts_install();
  const struct {
    std::string_view name;
    std::string_view postscript;
  } embedded[] = {{kRegularName, "InstrumentSans-Regular"},
                  {kSemiBoldName, "InstrumentSans-SemiBold"}};
  for (const auto& font : embedded) {
    SCOPED_TRACE(font.name);
    const auto it = defs.font_data.find(font.name);
    ASSERT_NE(it, defs.font_data.end());
    const auto bytes = it->second.bytes;
    // Fatal, since the next check reads the first four bytes.
    ASSERT_GT(bytes.size(), 4096u);
    // A TrueType file: the sfnt version 1.0.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0, 1, 0, 0}));
    EXPECT_TRUE(names_font(bytes, font.postscript));
    EXPECT_EQ(it->second.face_index, 0u);
    EXPECT_FALSE(it->second.builtin);
  }
  ASSERT_NE(defs.family(kProportional), nullptr);
  ASSERT_NE(defs.family(kHeading), nullptr);
  EXPECT_EQ(*defs.family(kProportional), (Names{"instrument-sans", "toolkit-default"}));
  EXPECT_EQ(*defs.family(kHeading), (Names{"instrument-sans-semibold", "toolkit-default"}));
  // The monospace family keeps the toolkit's font alone.
  EXPECT_EQ(*defs.family(kMonospace), (Names{"toolkit-default"}));
  EXPECT_TRUE(defs.font_data.at("toolkit-default").builtin);
}

// New definitions count from the next frame, so the heading is reported as absent right after
// set_fonts. Code that asked for the heading family earlier would name a family the toolkit does
// not have yet.
TEST(Fonts, HeadingInstalledOneFrameAfterTheDefinitions) {
  FakeToolkit toolkit;
  EXPECT_FALSE(fonts_heading_installed(toolkit));
  toolkit.begin_frame();
  EXPECT_FALSE(fonts_heading_installed(toolkit));  // the toolkit's defaults have no heading
  toolkit.set_fonts(fonts_install());
  EXPECT_FALSE(fonts_heading_installed(toolkit));
  toolkit.begin_frame();
  EXPECT_TRUE(fonts_heading_installed(toolkit));
}

// Order in a family is order of preference. From "toolkit-default", adding "a" lowest gives
// default, a; "b" highest gives b, default, a; "a" again as highest moves it to the front and
// replaces its data, hence face index 2 and no second entry. A family that does not exist is
// created.
TEST(Fonts, AddToAFamily) {
  FontDefinitions defs = toolkit_default_definitions();
  fonts_add_to(defs, "a", {}, kProportional, FontPriority::Lowest);
  fonts_add_to(defs, "b", {}, kProportional, FontPriority::Highest);
  fonts_add_to(defs, "a", {.face_index = 2}, kProportional, FontPriority::Highest);
  fonts_add_to(defs, "c", {}, "new", FontPriority::Lowest);
  EXPECT_EQ(*defs.family(kProportional), (Names{"a", "b", "toolkit-default"}));
  EXPECT_EQ(defs.font_data.at("a").face_index, 2u);
  EXPECT_EQ(*defs.family("new"), (Names{"c"}));
  EXPECT_EQ(*defs.family(kMonospace), (Names{"toolkit-default"}));
}

TEST(Fonts, EastAsianCandidatesInOrder) {
  const auto candidates = fonts_east_asian_candidates("/fonts");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), (FontCandidate{"/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0}));
  // Every path must lie under the given root, so a test that passes a temporary folder never picks
  // up a font of the machine.
  for (const auto& c : candidates) {
    EXPECT_EQ(c.face_index, 0u);
    EXPECT_TRUE(c.path.string().starts_with("/fonts/")) << c.path;
  }
  EXPECT_EQ(fonts_east_asian_candidates().front().path,
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
}

// Follows a fallback font from the search to the families: the first candidate on disk is picked,
// read, and added behind the fonts already there, so it serves just the characters they lack.
TEST(Fonts, OnlyTheLastCandidatePresentIsPickedAndAddedLast) {
  TempDir dir;
  const auto candidates = fonts_east_asian_candidates(dir.path());
  EXPECT_EQ(fonts_first_existing(candidates), std::nullopt);
  // Picking and reading do not look at the contents, so any bytes will do.
  write_file(candidates.back().path, "not really a font");
  const auto picked = fonts_first_existing(candidates);
  ASSERT_EQ(picked, candidates.back());

  auto toolkit = FakeToolkit::installed();
  auto read = fonts_read_east_asian(*picked);
  ASSERT_TRUE(read.has_value());
  const std::string name = "system-" + picked->path.stem().string();
  // The font is limited to the characters asked for: one whole block and a single code point,
  // written as a range whose ends are equal.
  const std::vector<CodeRange> glyphs = {{0x3000, 0x30FF}, {0x6771, 0x6771}};
  fonts_add_east_asian(toolkit, name, *read, glyphs);
  toolkit.begin_frame();
  const auto* defs = toolkit.fonts_in_use();
  EXPECT_EQ(*defs->family(kProportional), (Names{"instrument-sans", "toolkit-default", name}));
  // The fallback goes to the proportional family and leaves the heading as it was.
  EXPECT_EQ(*defs->family(kHeading), (Names{"instrument-sans-semibold", "toolkit-default"}));
  const auto& data = defs->font_data.at(name);
  EXPECT_EQ(std::string(data.bytes.begin(), data.bytes.end()), "not really a font");
  EXPECT_EQ(data.ranges, glyphs);
  // A grown set replaces the font's entry rather than adding a second.
  fonts_add_east_asian(toolkit, name, *read,
                       {{0x3000, 0x30FF}, {0x4EAC, 0x4EAC}, {0x6771, 0x6771}});
  toolkit.begin_frame();
  EXPECT_EQ(*toolkit.fonts_in_use()->family(kProportional),
            (Names{"instrument-sans", "toolkit-default", name}));
  EXPECT_EQ(toolkit.fonts_in_use()->font_data.at(name).ranges.size(), 3u);
}

// The pick goes by existence alone, and a failed read does not move on to the next candidate,
// although the last one here could be read. The read reports the failure as an empty result, for a
// folder and for an absent file alike.
TEST(Fonts, AnUnreadableFirstCandidateAddsNothing) {
  TempDir dir;
  auto candidates = fonts_east_asian_candidates(dir.path());
  // A folder where the first file should be: it exists, but cannot be read as a file.
  std::filesystem::create_directories(candidates.front().path);
  write_file(candidates.back().path, "font");
  const auto picked = fonts_first_existing(candidates);
  ASSERT_EQ(picked, candidates.front());

  auto toolkit = FakeToolkit::installed();
  EXPECT_FALSE(fonts_read_east_asian(*picked).has_value());
  EXPECT_FALSE(fonts_read_east_asian({dir / "missing.ttf", 0}).has_value());
  toolkit.begin_frame();
  // The two embedded weights and the toolkit's default, nothing more.
  EXPECT_EQ(toolkit.fonts_in_use()->font_data.size(), 3u);
}

// Depends on the machine: with no candidate installed it is skipped rather than failed.
TEST(Fonts, TheInstalledSystemFontIsFound) {
  const auto candidates = fonts_east_asian_candidates();
  const auto picked = fonts_first_existing(candidates);
  if (!picked) GTEST_SKIP() << "no East Asian font installed (tools/setup adds one)";
  const auto data = fonts_read_east_asian(*picked);
  ASSERT_TRUE(data.has_value());
  // More than 1 MiB, as a font with East Asian glyphs needs; a stub or a cut file would fall
  // short.
  EXPECT_GT(data->bytes.size(), 1u << 20);
}

// The name is "system-" and the file name without its last extension, so "Noto.Sans.ttc" keeps its
// inner dot. A path without a file name, or a name that is not valid UTF-8, falls back to a fixed
// name.
TEST(Fonts, SystemFontNames) {
  const struct {
    std::string_view path;
    std::string_view name;
  } cases[] = {
      {"/f/YuGothM.ttc", "system-YuGothM"},
      {"/f/malgun.ttf", "system-malgun"},
      {"/f/Noto.Sans.ttc", "system-Noto.Sans"},
      {"/f/plain", "system-plain"},
      {"/f/", "system-east-asian"},
      {"/f/\xff\xfe.ttf", "system-east-asian"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(system_font_name(std::filesystem::path(std::string(c.path))), c.name);
  }
}

// The accepted ranges are 2E80-2FDF, 3000-31FF, 3400-4DBF, 4E00-9FFF, AC00-D7AF, F900-FAFF,
// FF00-FFEF and 20000-2FA1F. Single Hangul letters at 1100 and the byte order mark FEFF lie
// outside them.
TEST(Fonts, EastAsianRanges) {
  const auto utf8 = [](char32_t cp) {
    std::string out;
    ferrun_core::utf8::append(out, cp);
    return out;
  };
  // Each range's ends, the code points just outside, and the characters that mark the
  // edges of the usual scripts.
  const struct {
    char32_t cp;
    bool east_asian;
  } points[] = {
      {0x2E7F, false}, {0x2E80, true},   {0x2FDF, true},  {0x2FE0, false}, {0x2FFF, false},
      {0x3000, true},  {0x30FC, true},   {0x31FF, true},  {0x3200, false}, {0x33FF, false},
      {0x3400, true},  {0x4DBF, true},   {0x4DC0, false}, {0x4DFF, false}, {0x4E00, true},
      {0x9FFF, true},  {0xA000, false},  {0xABFF, false}, {0xAC00, true},  {0xD7AF, true},
      {0xD7B0, false}, {0xF8FF, false},  {0xF900, true},  {0xFAFF, true},  {0xFB00, false},
      {0xFEFF, false}, {0xFF00, true},   {0xFF21, true},  {0xFFEF, true},  {0xFFF0, false},
      {0x1100, false}, {0x1FFFF, false}, {0x20000, true}, {0x2FA1F, true}, {0x2FA20, false},
      {0xE9, false},   {0x41, false},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(p.cp));
    EXPECT_EQ(text_has_east_asian(utf8(p.cp)), p.east_asian);
    // The same character inside a file name: one match anywhere is enough, and the ASCII around it
    // must not cause one.
    EXPECT_EQ(text_has_east_asian("Title " + utf8(p.cp) + " (2024).mp4"), p.east_asian);
  }
  const struct {
    std::string_view text;
    bool east_asian;
  } texts[] = {
      {"\xE6\x9D\xB1\xE4\xBA\xAC", true},  // 東京
      {"\xEC\x84\x9C\xEC\x9A\xB8", true},  // 서울
      {"Caf\xC3\xA9", false},
      {"\xC3\x9Cn\xC3\xAF"
       "c\xC3\xB8"
       "d\xC3\xA9",
       false},  // Ünïcødé
      {"", false},
      {"\xE3\x80", false},  // a cut sequence is no character
      {"\xEF\xBF\xBD", false},
  };
  // The bytes E3 80 begin the encoding of U+3000 but lack its last byte, so they must not count.
  // EF BF BD is the replacement character U+FFFD, which lies just past the range that ends at
  // FFEF.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(text_has_east_asian(t.text), t.east_asian);
  }
}

}  // namespace
}  // namespace ferrun_gui::fonts::fonts_test
