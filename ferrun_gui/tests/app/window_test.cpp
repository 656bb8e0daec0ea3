// The real window under Xvfb with a fake backend: the main frame in both themes.
#include "ferrun_gui/app/glfw_window.hpp"

#include <gtest/gtest.h>

#include "ferrun_gui/app/frame.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace ferrun_gui::app::window_test {
namespace {

using testing::rgb_at;

// The first row in column `x`, from `from` down to `to`, whose colour is `color`.
std::optional<int> find_row(const Screenshot& shot, int x, int from, int to, Rgb color) {
  for (int y = from; y < to; ++y) {
    if (rgb_at(shot, x, y) == color) return y;
  }
  return std::nullopt;
}

TEST(Window, MainFrameInBothThemes) {
  auto harness = testing::WindowHarness::open();
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& p = palette_for(dark);
    h.set_dark(dark);
    const auto& shot = h.draw();
    h.save(dark ? "main_frame_dark" : "main_frame_light");
    ASSERT_EQ(shot.width, kWindowWidth);
    ASSERT_EQ(shot.height, kWindowHeight);

    EXPECT_EQ(rgb_at(shot, 90, 500), p.bg_deep) << "navigation background";
    EXPECT_EQ(rgb_at(shot, 700, 400), p.bg) << "central panel";
    EXPECT_EQ(rgb_at(shot, 700, kWindowHeight - 3), p.bg_deep) << "status bar";
    // The selected entry (Library): the accent bar at its left edge over the soft accent.
    const auto bar = find_row(shot, 11, 40, 140, p.accent);
    ASSERT_TRUE(bar) << "no accent bar";
    EXPECT_EQ(rgb_at(shot, 150, *bar + 4), p.accent_soft);
    // The next entry is not selected.
    EXPECT_EQ(rgb_at(shot, 150, *bar + 4 + 32), p.bg_deep);
  }
}

// A frame that would draw what the window already shows is built but not rendered; any
// change, and a window shown again, is rendered, so the window never shows a stale page.
TEST(Window, RendersOnlyFramesThatChangeThePicture) {
  auto harness = testing::WindowHarness::open();
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  auto& window = h.window();
  h.set_dark(false);
  h.draw();
  const auto built = window.frames_built();
  const auto drawn = window.frames_drawn();
  h.draw(3);
  EXPECT_EQ(window.frames_built(), built + 3);
  EXPECT_EQ(window.frames_drawn(), drawn) << "an idle page is not rendered again";

  h.app().panel = Panel::Settings;
  const auto& settings = h.draw(1);
  EXPECT_EQ(window.frames_drawn(), drawn + 1);
  const auto settings_pixels = settings.rgba;

  h.set_dark(true);
  const auto& dark = h.draw(1);
  EXPECT_EQ(window.frames_drawn(), drawn + 2);
  EXPECT_EQ(rgb_at(dark, 90, 500), dark_palette().bg_deep) << "the new theme is on screen";
  EXPECT_NE(dark.rgba, settings_pixels);

  window.hide();
  ASSERT_FALSE(window.mapped());
  window.show_and_focus();
  EXPECT_FALSE(window.mapped()) << "not on screen before a frame is ready for it";
  h.draw(1);
  EXPECT_TRUE(window.mapped());
  EXPECT_EQ(window.frames_drawn(), drawn + 3) << "shown again: rendered though unchanged";
  // Mapped, the window has lost what was rendered into it while hidden.
  h.draw(1);
  EXPECT_EQ(window.frames_drawn(), drawn + 4);
  h.draw(1);
  EXPECT_EQ(window.frames_drawn(), drawn + 4);
}

}  // namespace
}  // namespace ferrun_gui::app::window_test
