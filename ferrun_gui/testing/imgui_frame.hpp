// ImGui frames without a window, for tests of widgets and pages that need no pixels: the
// built-in font, the window's light or dark theme, and the mouse moved and pressed by
// hand. ImGui's context is process-wide: one HeadlessFrame at a time.
//
//   testing::HeadlessFrame ui;
//   ui.mouse_at(80, 90);
//   ui.run([&] { nav_panel(app, actions); });
//   const auto at = ui.find(id_of_button, draw);   // where the mouse hovers it
//   ui.click(at->x, at->y, draw);
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>

#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::testing {

class HeadlessFrame {
 public:
  explicit HeadlessFrame(bool dark = false, ImVec2 display = ImVec2(1180, 720))
      : display_(display) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    apply_theme(style_, palette_for(dark), false);
    ImGui::GetStyle() = style_.imgui;
    set_current_theme(FrameTheme{.palette = &palette_for(dark), .style = &style_});
  }
  ~HeadlessFrame() {
    set_current_theme(FrameTheme{});
    ImGui::DestroyContext(context_);
  }
  HeadlessFrame(const HeadlessFrame&) = delete;
  HeadlessFrame& operator=(const HeadlessFrame&) = delete;

  void mouse_at(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
  void mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }

  // One frame with `draw` inside a borderless window covering the display (or, with
  // `bare`, with no window opened: `draw` opens its own).
  void run(const std::function<void()>& draw, bool bare = false) {
    ImGui::NewFrame();
    if (bare) {
      draw();
    } else {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(display_);
      ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
      draw();
      ImGui::End();
    }
    ImGui::Render();
  }

  // The first point, row by row on a grid of `step` points from `from`, at which the item
  // with `id` is hovered (disabled items count), left of and above `to` (0: the display's
  // edge); none when it is not there. `draw` lays out the same in every frame.
  std::optional<ImVec2> find(ImGuiID id, const std::function<void()>& draw, bool bare = false,
                             ImVec2 step = ImVec2(8, 4), ImVec2 from = ImVec2(1, 1),
                             ImVec2 to = ImVec2(0, 0)) {
    const float right = to.x > 0 ? to.x : display_.x;
    const float bottom = to.y > 0 ? to.y : display_.y;
    for (float y = from.y; y < bottom; y += step.y) {
      for (float x = from.x; x < right; x += step.x) {
        mouse_at(x, y);
        run(draw, bare);
        if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }

  // A click at (x, y): moved there, pressed, released, one frame each.
  void click(float x, float y, const std::function<void()>& draw, bool bare = false) {
    mouse_at(x, y);
    run(draw, bare);
    mouse_down(true);
    run(draw, bare);
    mouse_down(false);
    run(draw, bare);
  }

 private:
  ImGuiContext* context_ = nullptr;
  ImVec2 display_;
  ThemeStyle style_;
};

}  // namespace ferrun_gui::testing
