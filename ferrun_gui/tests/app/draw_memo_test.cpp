// The window's memory of the frame on screen: a frame that draws the same picture again is
// no change, any difference in what reaches the pixels is one.
#include "ferrun_gui/app/draw_memo.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ferrun_gui/testing/imgui_frame.hpp"

namespace ferrun_gui::app::draw_memo_test {
namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 720;

// What a small page draws from.
struct Page {
  std::string text = "3 titles";
  ImVec4 color{0.2f, 0.3f, 0.4f, 1.0f};
  float x = 40;
  // An arbitrary handle: the test compares it as a value and never looks behind it.
  ImTextureID texture = reinterpret_cast<ImTextureID>(7);
  float clip_right = 400;
  bool button = true;
};

// Feeds each field of the page into one ImGui call, so that editing a single field changes a
// single aspect of the picture. The button comes last, so leaving it out moves nothing else.
void draw(const Page& page) {
  ImGui::SetCursorPos(ImVec2(page.x, 30));
  ImGui::TextColored(page.color, "%s", page.text.c_str());
  ImGui::Image(page.texture, ImVec2(64, 36));
  // The last argument intersects this rectangle with the clip rectangle already in force, so
  // clip_right can narrow the visible area but not widen it.
  ImGui::PushClipRect(ImVec2(0, 0), ImVec2(page.clip_right, 600), true);
  ImGui::TextUnformatted("clipped");
  ImGui::PopClipRect();
  if (page.button) ImGui::Button("Save");
}

// Whether the page's next frame counts as a change for `memo`.
bool frame_changes(testing::HeadlessFrame& ui, DrawMemo& memo, const Page& page, int width = kWidth,
                   int height = kHeight) {
  // ImGui's draw data stays valid only until the next frame begins, so the memo has to look at it
  // before ui runs again.
  ui.run([&] { draw(page); });
  return memo.changed(*ImGui::GetDrawData(), width, height);
}

TEST(DrawMemo, TheSamePictureAgainIsNoChange) {
  testing::HeadlessFrame ui;
  DrawMemo memo;
  const Page page;
  EXPECT_TRUE(frame_changes(ui, memo, page)) << "the first frame";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(frame_changes(ui, memo, page)) << i;
  memo.forget();
  EXPECT_TRUE(frame_changes(ui, memo, page)) << "after forget";
  EXPECT_FALSE(frame_changes(ui, memo, page));
}

TEST(DrawMemo, EveryDifferenceInThePixelsIsAChange) {
  struct Case {
    const char* what;
    Page page;
    int width = kWidth;
    int height = kHeight;
  };
  const Page base;
  // Copies the base page and applies one edit, so a case that fails points at one field.
  auto with = [&](auto edit) {
    Page page = base;
    edit(page);
    return page;
  };
  const std::vector<Case> cases = {
      {"a text of the same length", with([](Page& p) { p.text = "4 titles"; })},
      {"a colour", with([](Page& p) { p.color.z = 0.5f; })},
      {"moved by a pixel", with([](Page& p) { p.x = 41; })},
      {"another texture", with([](Page& p) { p.texture = reinterpret_cast<ImTextureID>(8); })},
      {"a clip rectangle", with([](Page& p) { p.clip_right = 300; })},
      {"a widget fewer", with([](Page& p) { p.button = false; })},
      {"the framebuffer's width", base, kWidth + 1, kHeight},
      {"the framebuffer's height", base, kWidth, kHeight - 1},
  };
  testing::HeadlessFrame ui;
  DrawMemo memo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is ignored because it differs by round: the first case meets an empty memo, later
    // ones follow a base frame. The next line then proves the baseline is settled.
    frame_changes(ui, memo, base);
    ASSERT_FALSE(frame_changes(ui, memo, base));
    EXPECT_TRUE(frame_changes(ui, memo, c.page, c.width, c.height));
    EXPECT_FALSE(frame_changes(ui, memo, c.page, c.width, c.height)) << "kept as the last";
    EXPECT_TRUE(frame_changes(ui, memo, base)) << "and back";
  }
}

}  // namespace
}  // namespace ferrun_gui::app::draw_memo_test
