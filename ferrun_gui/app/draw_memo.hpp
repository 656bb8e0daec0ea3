// What the window last put on screen, as ImGui's draw lists, so that a frame that would draw
// exactly the same picture is not rendered and swapped again: most timer frames of an idle
// window change nothing, and rendering with a software renderer is most of their cost.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrun_gui::app {

class DrawMemo {
 public:
  // Whether `data` (with the framebuffer's size) draws other pixels than the frame last
  // kept; keeps `data` as the new last frame when it does. The first frame and one after
  // forget() always differ.
  bool changed(const ImDrawData& data, int framebuffer_width, int framebuffer_height);
  // The next frame differs whatever it draws: the window's pixels were lost (exposed,
  // resized, shown) or a texture's pixels changed under the same id.
  void forget() { valid_ = false; }

 private:
  // One draw command, everything that bears on its pixels; callbacks are compared by
  // address.
  struct Command {
    ImVec4 clip;
    ImTextureID texture;
    unsigned int vtx_offset;
    unsigned int idx_offset;
    unsigned int elements;
    ImDrawCallback callback;
    void* callback_data;
  };
  struct List {
    std::vector<Command> commands;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
  };
  bool same_as_kept(const ImDrawData& data, int width, int height) const;
  void keep(const ImDrawData& data, int width, int height);

  bool valid_ = false;
  int width_ = 0;
  int height_ = 0;
  ImVec2 display_pos_;
  ImVec2 display_size_;
  ImVec2 scale_;
  std::vector<List> lists_;
};

}  // namespace ferrun_gui::app
