// The last frame's draw lists and the comparison with a new frame's.
#include "ferrun_gui/app/draw_memo.hpp"

#include <cstring>

namespace ferrun_gui::app {

namespace {

bool same(const ImVec2& a, const ImVec2& b) {
  return a.x == b.x && a.y == b.y;
}

bool same(const ImVec4& a, const ImVec4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// Byte for byte: ImDrawVert (two vectors and a colour) and the indices have no padding.
template <class T>
bool same_bytes(const std::vector<T>& kept, const ImVector<T>& now) {
  return kept.size() == static_cast<std::size_t>(now.Size) &&
         (kept.empty() || std::memcmp(kept.data(), now.Data, kept.size() * sizeof(T)) == 0);
}

}  // namespace

bool DrawMemo::changed(const ImDrawData& data, int framebuffer_width, int framebuffer_height) {
  if (valid_ && same_as_kept(data, framebuffer_width, framebuffer_height)) return false;
  keep(data, framebuffer_width, framebuffer_height);
  return true;
}

bool DrawMemo::same_as_kept(const ImDrawData& data, int width, int height) const {
  if (width != width_ || height != height_ || !same(data.DisplayPos, display_pos_) ||
      !same(data.DisplaySize, display_size_) || !same(data.FramebufferScale, scale_) ||
      static_cast<std::size_t>(data.CmdListsCount) != lists_.size()) {
    return false;
  }
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& now = *data.CmdLists[i];
    const List& kept = lists_[static_cast<std::size_t>(i)];
    if (kept.commands.size() != static_cast<std::size_t>(now.CmdBuffer.Size) ||
        !same_bytes(kept.vertices, now.VtxBuffer) || !same_bytes(kept.indices, now.IdxBuffer)) {
      return false;
    }
    for (int c = 0; c < now.CmdBuffer.Size; ++c) {
      const ImDrawCmd& cmd = now.CmdBuffer[c];
      const Command& k = kept.commands[static_cast<std::size_t>(c)];
      if (!same(cmd.ClipRect, k.clip) || cmd.TextureId != k.texture ||
          cmd.VtxOffset != k.vtx_offset || cmd.IdxOffset != k.idx_offset ||
          cmd.ElemCount != k.elements || cmd.UserCallback != k.callback ||
          cmd.UserCallbackData != k.callback_data) {
        return false;
      }
    }
  }
  return true;
}

void DrawMemo::keep(const ImDrawData& data, int width, int height) {
  valid_ = true;
  width_ = width;
  height_ = height;
  display_pos_ = data.DisplayPos;
  display_size_ = data.DisplaySize;
  scale_ = data.FramebufferScale;
  lists_.resize(static_cast<std::size_t>(data.CmdListsCount));
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& now = *data.CmdLists[i];
    List& kept = lists_[static_cast<std::size_t>(i)];
    kept.vertices.assign(now.VtxBuffer.begin(), now.VtxBuffer.end());
    kept.indices.assign(now.IdxBuffer.begin(), now.IdxBuffer.end());
    kept.commands.clear();
    for (const ImDrawCmd& cmd : now.CmdBuffer) {
      kept.commands.push_back(Command{cmd.ClipRect, cmd.TextureId, cmd.VtxOffset, cmd.IdxOffset,
                                      cmd.ElemCount, cmd.UserCallback, cmd.UserCallbackData});
    }
  }
}

}  // namespace ferrun_gui::app
