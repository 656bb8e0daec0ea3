// ImGui frames without a window, for tests of widgets and pages that need no pixels: the
// built-in font, the window's light or dark theme, and the mouse moved and pressed by
// hand. ImGui's context is process-wide: one HeadlessFrame at a time.
//
//   testing::HeadlessFrame ui;
//   ui.mouse_at(80, 90);
//   ui.run([&] { nav_panel(app, actions); });
#pragma once

#include <imgui.h>

#include <functional>

#include "ferrun_gui/theme.hpp"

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
