// The Settings page in the real window under Xvfb: the header of a clean and of an edited
// draft, the rename confirmation and the port notice, and the six cards.
#include <gtest/gtest.h>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace ferrun_gui::panels::settings_page_test {
namespace {

using testing::rgb_at;

// Whether a pixel of the rectangle is exactly `color`.
bool area_has(const app::Screenshot& shot, int left, int top, int right, int bottom, Rgb color) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      if (rgb_at(shot, x, y) == color) return true;
    }
  }
  return false;
}

TEST(SettingsPage, Screenshots) {
  auto first = testing::running_snapshot();
  ferrun_jobs::ToolsFound tools;
  tools.ffprobe.found = ferrun_jobs::FoundTool{.path = "/usr/bin/ffprobe", .version = "5.1"};
  first.tools = tools;
  auto harness = testing::WindowHarness::open(first);
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Settings;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& p = palette_for(dark);
    h.set_dark(dark);
    const auto& shot = h.draw();
    h.save(dark ? "settings_dark" : "settings_light");
    // A clean draft: "Save" greyed (no full accent in the title row), the cards on
    // their surface below.
    EXPECT_FALSE(area_has(shot, 200, 0, shot.width, 60, p.accent));
    EXPECT_TRUE(area_has(shot, 600, 80, 610, 400, p.surface));
    EXPECT_EQ(rgb_at(shot, 90, 600), p.bg_deep) << "navigation";
  }

  // An edited draft with a rename waiting for confirmation, after a port change that the
  // backend took.
  auto& editor = h.app().settings;
  editor.draft_settings.network.port = 47801;
  editor.draft_settings.network.device_name = "Den PC";
  const auto sent = request_save(editor, 0);
  ASSERT_TRUE(std::holds_alternative<SettingsToSend>(sent));
  auto next = first;
  next.settings = std::get<SettingsToSend>(sent);
  h.backend().next = next;
  h.refresh();
  h.draw(1);
  editor.draft_settings.library.strip_site_prefix = false;
  ASSERT_TRUE(std::holds_alternative<SaveHeldBack>(request_save(editor, 12)));
  h.set_dark(false);
  const auto& shot = h.draw();
  h.save("settings_confirm_light");
  const Palette& p = light_palette();
  // "Save" stays greyed while the confirmation is open; the port notice and the
  // confirmation are two more cards under the header.
  EXPECT_FALSE(area_has(shot, 200, 0, shot.width, 60, p.accent));
  ASSERT_TRUE(port_notice_text(editor));
  ASSERT_TRUE(rename_confirmation_text(editor));
  editor.pending_rename.reset();
  const auto& edited = h.draw(1);
  h.save("settings_edited_light");
  EXPECT_TRUE(area_has(edited, 200, 0, edited.width, 60, p.accent)) << "Save is enabled";
}

}  // namespace
}  // namespace ferrun_gui::panels::settings_page_test
