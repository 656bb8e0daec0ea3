// The draft's text fields in a real ImGui frame (no window): what the user types stays in
// the field while the draft takes it trimmed, and leaving the field shows the draft again.
#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/pages.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/testing/fake_host_link.hpp"
#include "ferrun_gui/testing/imgui_frame.hpp"

namespace ferrun_gui::panels::settings_fields_test {
namespace {

// A frame with a key's press, and one with its release.
template <class Draw>
void press(testing::HeadlessFrame& ui, ImGuiKey key, const Draw& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[io.KeyMap[key]] = true;
  ui.run(draw);
  io.KeysDown[io.KeyMap[key]] = false;
  ui.run(draw);
}

TEST(DraftTextField, TypedSpacesStayInTheFieldAndTheDraftIsTrimmed) {
  testing::HeadlessFrame ui;
  ImGui::GetIO().KeyMap[ImGuiKey_Backspace] = 8;
  FieldEdits edits;
  std::optional<std::string> name;
  const auto draw = [&] { optional_text_field(edits, "##name", "this PC's name", 300, name); };
  ui.run(draw);
  ui.click(60, 18, draw);  // into the field, at the window's top left
  ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the field has the keyboard";

  struct Key {
    const char* chars;
    std::optional<std::string> draft;
    const char* field;
  };
  const std::vector<Key> keys = {
      {"Den", "Den", "Den"},   {" ", "Den", "Den "},  // trimmed in the draft, kept in the field
      {"P", "Den P", "Den P"}, {"C", "Den PC", "Den PC"}, {"  ", "Den PC", "Den PC  "},
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.chars);
    ImGui::GetIO().AddInputCharactersUTF8(key.chars);
    ui.run(draw);
    EXPECT_EQ(name, key.draft);
    EXPECT_EQ(edits.shown("##name", name.value_or("")), key.field);
  }

  // Clicking elsewhere ends the editing: the field shows the draft's value again.
  ui.click(700, 500, draw);
  EXPECT_FALSE(edits.editing("##name"));
  EXPECT_EQ(edits.shown("##name", name.value_or("")), "Den PC");
  EXPECT_EQ(name, "Den PC");
}

TEST(DraftTextField, ClearingTheFieldClearsTheValue) {
  testing::HeadlessFrame ui;
  ImGui::GetIO().KeyMap[ImGuiKey_Backspace] = 8;
  FieldEdits edits;
  std::optional<std::string> name = "ab";
  const auto draw = [&] { optional_text_field(edits, "##name", "this PC's name", 300, name); };
  ui.run(draw);
  ui.click(60, 18, draw);
  for (int i = 0; i < 2; ++i) press(ui, ImGuiKey_Backspace, draw);
  EXPECT_EQ(name, std::nullopt);
  ImGui::GetIO().AddInputCharactersUTF8(" ");
  ui.run(draw);
  EXPECT_EQ(name, std::nullopt) << "white space alone is no name";
}

// The fields of the whole page carry hidden ids: none of them is drawn as a caption beside
// its field. ImGui's text log takes every caption it draws.
TEST(SettingsPage, FieldsDrawNoIdsAsCaptions) {
  testing::HeadlessFrame ui(false, ImVec2(1180, 3000));
  app::App app;
  app.settings.draft_settings.cache.dir = "/srv/cache";
  app::Actions out;
  std::string drawn;
  ui.run([&] {
    ImGui::LogToClipboard();
    settings_page(page_context(app), app.settings, out);
    ImGui::LogFinish();
    const char* logged = ImGui::GetClipboardText();
    drawn = logged != nullptr ? logged : "";
  });
  ASSERT_NE(drawn.find("Cache folder"), std::string::npos) << drawn;
  ASSERT_NE(drawn.find("ffprobe"), std::string::npos) << drawn;
  for (const char* id : {"cache-dir", "ffmpeg-path", "ffprobe-path", "device-name", "cache-limit",
                         "hide-short", "watch-mode", "remux-mode"}) {
    EXPECT_EQ(drawn.find(id), std::string::npos) << id << " in:\n" << drawn;
  }
}

// The page's texts as drawn in one frame of `ui`.
std::string drawn_text(testing::HeadlessFrame& ui, app::App& app) {
  app::Actions out;
  std::string drawn;
  ui.run([&] {
    ImGui::LogToClipboard();
    settings_page(page_context(app), app.settings, out);
    ImGui::LogFinish();
    const char* logged = ImGui::GetClipboardText();
    drawn = logged != nullptr ? logged : "";
  });
  return drawn;
}

TEST(SettingsPage, ASavedPortOfZeroIsShownAsItIsAndLeavesTheDraftClean) {
  testing::HeadlessFrame ui(false, ImVec2(1180, 3000));
  app::App app;
  ferrun_core::settings::Settings saved;
  saved.network.port = 0;  // the system picks one; the field's range starts at 1
  auto snapshot = testing::running_snapshot();
  snapshot.settings = std::make_shared<const ferrun_core::settings::Settings>(saved);
  app_merge_snapshot(app, snapshot);
  for (int frame = 0; frame < 3; ++frame) {
    const auto drawn = drawn_text(ui, app);
    EXPECT_EQ(drawn.find("Unsaved"), std::string::npos) << drawn;
  }
  EXPECT_EQ(app.settings.draft_settings.network.port, 0);
  EXPECT_FALSE(app.settings.dirty());
}

TEST(SettingsPage, TheStartAtLogInNamesWhatThisSystemDoes) {
  testing::HeadlessFrame ui(false, ImVec2(1180, 3000));
  app::App app;
  const auto drawn = drawn_text(ui, app);
  EXPECT_NE(drawn.find("Start when you log in"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("Windows"), std::string::npos) << drawn;
}

}  // namespace
}  // namespace ferrun_gui::panels::settings_fields_test
