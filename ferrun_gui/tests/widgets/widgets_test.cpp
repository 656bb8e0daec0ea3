// The shared widgets' sizes and rules, in an ImGui frame without a window.
#include "ferrun_gui/widgets/widgets.hpp"

#include <gtest/gtest.h>

#include "ferrun_gui/testing/imgui_frame.hpp"

namespace ferrun_gui::widgets_test {
namespace {

using Frame = testing::HeadlessFrame;

// Draws the widgets in a headless ImGui frame and checks their sizes, click result and vertex
// colours; the text-fitting, width and colour helpers are called directly. GetItemRectSize reports
// on the last item submitted, so each size is read inside the frame right after its widget. The
// values are copied to locals and checked once the frame has run.
TEST(StatusPill, AnEmptyTextIsItsMarginsAlone) {
  Frame frame;
  ImVec2 size;
  frame.run([&] {
    status_pill("", Tone::Good, 1e9f);
    size = ImGui::GetItemRectSize();
  });
  EXPECT_FLOAT_EQ(size.x, kPillPadX);
}

TEST(StatusPill, ALongTextIsCutWithAnEllipsisToItsWidth) {
  Frame frame;
  ImVec2 whole;
  ImVec2 cut;
  frame.run([&] {
    status_pill("Unsupported projection", Tone::Bad, 1e9f);
    whole = ImGui::GetItemRectSize();
    status_pill("Unsupported projection", Tone::Bad, 60);
    cut = ImGui::GetItemRectSize();
  });
  // Shows first that the text really is wider than 60; otherwise the next check would pass without
  // any cut. The limit counts the text alone, so the padding comes on top.
  EXPECT_GT(whole.x, 60 + kPillPadX);
  EXPECT_LE(cut.x, 60 + kPillPadX);
  // More than the padding is left, so the cut did not remove the whole text.
  EXPECT_GT(cut.x, kPillPadX);
}

TEST(TablePill, ANarrowCellStillGivesTheText24Points) {
  // A cell of 100 leaves 84 for the text, 16 less. The same sum would leave 14 of 30, so the
  // minimum takes over and the pill may run past its cell.
  EXPECT_FLOAT_EQ(table_pill_text_width(30), kTablePillMinText);
  EXPECT_FLOAT_EQ(table_pill_text_width(100), 84);
  Frame frame;
  ImVec2 size;
  frame.run([&] {
    ImGui::BeginChild("narrow", ImVec2(30, 40));
    table_pill("A rather long state text", Tone::Warn);
    // Read before EndChild, which submits the child window itself as an item and would replace the
    // pill's size.
    size = ImGui::GetItemRectSize();
    ImGui::EndChild();
  });
  EXPECT_LE(size.x, kTablePillMinText + kPillPadX);
  EXPECT_GT(size.x, 30) << "the pill overflows the cell";
}

TEST(TablePill, TooltipsFromFourCharactersCountedAsScalarValues) {
  EXPECT_FALSE(table_pill_has_tooltip("MKV"));
  EXPECT_TRUE(table_pill_has_tooltip("HEVC"));
  // Three kanji take nine bytes and the four letters below take eight, so counting bytes would
  // give both a tooltip.
  EXPECT_FALSE(table_pill_has_tooltip("\xE6\x98\xA0\xE7\x94\xBB\xE9\xA4\xA8"));  // 3 kanji
  EXPECT_TRUE(table_pill_has_tooltip("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));       // 4 é
}

TEST(FitWithEllipsis, CutsBetweenCharactersNeverInside) {
  // One unit per byte: the cut lands on a character's first byte only.
  const auto width = [](std::string_view s) { return static_cast<float>(s.size()); };
  EXPECT_EQ(fit_with_ellipsis("short", 10, "~", width), "short");
  EXPECT_EQ(fit_with_ellipsis("abcdefgh", 5, "~", width), "abcd~");
  // The first two characters take three bytes and the mark a fourth, one over the limit; keeping
  // two bytes would split the second character, so only the "a" stays. The literal is in two
  // pieces because b and c are hex digits and would be read as part of the escape.
  EXPECT_EQ(fit_with_ellipsis("a\xC3\xA9"
                              "bc",
                              3, "~", width),
            "a~");
  // The ellipsis comes back even when it does not fit itself.
  EXPECT_EQ(fit_with_ellipsis("abc", 0, "~", width), "~");
}

TEST(AccentButton, DisabledNeverClicks) {
  Frame frame;
  // Starts as clicked, so a false afterwards must come from the button.
  Response response{.clicked = true};
  frame.run([&] { response = accent_button(false, "Save"); });
  EXPECT_FALSE(response.clicked);
}

// The alpha of the accent fill a button drew, from the vertices of its frame.
int accent_fill_alpha(bool dark, bool enabled) {
  Frame frame(dark);
  const Rgb accent = palette_for(dark).accent;
  // Stays -1 if no vertex has the accent colour, which matches neither alpha the test expects.
  int alpha = -1;
  frame.run([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Vertices before this index belong to whatever the frame drew earlier and are not searched.
    const int first = dl->VtxBuffer.Size;
    accent_button(enabled, "Save");
    for (int i = first; i < dl->VtxBuffer.Size; ++i) {
      const ImU32 c = dl->VtxBuffer[i].col;
      const Rgb rgb{static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT),
                    static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
                    static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT)};
      // Alpha is left out of the match because it is the value sought.
      if (rgb.r == accent.r && rgb.g == accent.g && rgb.b == accent.b) {
        alpha = static_cast<int>((c >> IM_COL32_A_SHIFT) & 0xFF);
        break;
      }
    }
  });
  return alpha;
}

TEST(AccentButton, DisabledIsDrawnAtHalfOpacityInBothThemes) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    EXPECT_EQ(accent_fill_alpha(dark, true), 255);
    // Half of 255 is 127.5, which is rounded up to 128.
    EXPECT_EQ(accent_fill_alpha(dark, false), 128);
  }
}

TEST(Theme, SoftFillAndTheSystemPreference) {
  // The fourth number is the alpha: 51 of 255 is 20 % in the dark theme, 36 about 14 % in the
  // light one.
  EXPECT_EQ(soft_fill(dark_palette(), dark_palette().warn), (Rgb{240, 185, 77, 51}));
  EXPECT_EQ(soft_fill(light_palette(), light_palette().warn), (Rgb{138, 82, 0, 36}));
  using ferrun_core::settings::ThemePreference;
  struct Case {
    ThemePreference preference;
    std::optional<std::uint32_t> desktop;
    bool dark;
  };
  // The desktop value counts for the System preference alone, and there only an exact 1 means
  // dark; absent, 0 and 2 all give light.
  const Case cases[] = {
      {ThemePreference::System, std::nullopt, false},
      {ThemePreference::System, 0u, false},
      {ThemePreference::System, 1u, true},
      {ThemePreference::System, 2u, false},
      {ThemePreference::Dark, 2u, true},
      {ThemePreference::Light, 1u, false},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_is_dark(c.preference, c.desktop), c.dark);
}

}  // namespace
}  // namespace ferrun_gui::widgets_test
