// The layout probe's hooks between ImGui's widgets and its core.
#include "ferrun_gui/testing/layout_probe.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ferrun_gui::testing {

namespace {

// Watches ImGui lay out a frame and collects the items and labels that come out too narrow or cut
// off. The linker-wrapped functions at the end test this pointer: while a probe lives they first
// pass the call to on_item or on_clipped_text, then go on to the real ImGui function with
// unchanged arguments. Those two measure against the current window's clip rectangle and hand
// faults to LayoutProbe::add, which drops repeats. The pointer has no lock, so a probe belongs on
// the drawing thread.
LayoutProbe* active = nullptr;

// Half a point either way is rounding, not a cut.
constexpr float kSlack = 0.5f;
constexpr float kMinControlWidth = 24;

// The comparisons are strict: an item that just touches the clip's top or bottom is not shown, one
// scrolled partly in is.
bool shown_in_height(const ImRect& r, const ImRect& clip) {
  return r.GetHeight() > 0 && r.Max.y > clip.Min.y && r.Min.y < clip.Max.y;
}

// What lies past a window's scrolled edge is reached by scrolling sideways.
bool scroll_edge(const ImGuiWindow* window, float edge, bool right) {
  if (window->ScrollMax.x <= 0) return false;
  // A table cell's clip that ends in mid-window is not the window's own edge, so it still counts
  // as a cut.
  const float window_edge = right ? window->InnerClipRect.Max.x : window->InnerClipRect.Min.x;
  return std::fabs(edge - window_edge) < 1.0f;
}

// With a clip from 10 to 200, an item reaching 200.4 passes and one reaching 201 is cut, unless
// 200 is an edge that scrolling moves.
bool cut_by(const ImGuiWindow* window, float left, float right, const ImRect& clip) {
  const bool right_cut = right > clip.Max.x + kSlack && !scroll_edge(window, clip.Max.x, true);
  const bool left_cut = left < clip.Min.x - kSlack && !scroll_edge(window, clip.Min.x, false);
  return right_cut || left_cut;
}

LayoutFault fault_at(const ImGuiWindow* window, const char* kind, const ImRect& r,
                     const ImRect& clip) {
  LayoutFault f;
  f.window = window->Name;
  f.kind = kind;
  f.x = r.Min.x;
  f.y = r.Min.y;
  f.width = r.GetWidth();
  f.height = r.GetHeight();
  f.clip_right = clip.Max.x;
  return f;
}

void on_item(const ImRect& bb, ImGuiID id, ImGuiItemFlags flags) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->CurrentWindow == nullptr) return;
  const ImGuiWindow* window = g->CurrentWindow;
  const ImRect clip = window->ClipRect;
  if (!shown_in_height(bb, clip) || bb.GetWidth() <= 0) return;
  // Counted after the visibility test, so items_seen() leaves out what is scrolled away.
  active->count_item();
  // Scroll bars and the like keep their own size.
  const bool control = id != 0 && (flags & ImGuiItemFlags_NoNav) == 0;
  // A control 18 high may be 18 wide, since the smaller limit holds; one 30 high needs 24, and
  // 23.5 still passes through the slack.
  if (control && bb.GetWidth() + kSlack < std::min(kMinControlWidth, bb.GetHeight())) {
    active->add(fault_at(window, "narrow control", bb, clip));
  }
  if (cut_by(window, bb.Min.x, bb.Max.x, clip)) {
    active->add(fault_at(window, "cut by its clip", bb, clip));
  }
}

void on_clipped_text(const ImVec2& pos_min, const ImVec2& pos_max, const char* text,
                     const char* text_end, const ImVec2* size_known, const ImVec2& align,
                     const ImRect* clip_rect) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->CurrentWindow == nullptr || text == nullptr) return;
  // The rendered text ends before "##", so a label that is only an id suffix is empty here and is
  // skipped.
  const char* end = ImGui::FindRenderedTextEnd(text, text_end);
  if (end == text) return;
  const ImGuiWindow* window = g->CurrentWindow;
  const ImVec2 size = size_known != nullptr ? *size_known : ImGui::CalcTextSize(text, end, false);
  float x = pos_min.x;
  // In a frame from 100 to 200 with align 0.5, a text 60 wide starts at 120. One 140 wide would
  // start at 80; max keeps it at 100, so it overflows to the right only.
  if (align.x > 0) x = std::max(x, x + (pos_max.x - x - size.x) * align.x);
  ImRect own = clip_rect != nullptr ? *clip_rect : ImRect(pos_min, pos_max);
  const ImRect& window_clip = window->ClipRect;
  const ImRect shown(x, pos_min.y, x + size.x, pos_min.y + size.y);
  if (!shown_in_height(shown, window_clip)) return;
  // Cut by the widget's own frame, or by the cell or window it lies in.
  const bool own_cut = shown.Max.x > own.Max.x + kSlack || shown.Min.x < own.Min.x - kSlack;
  if (own_cut || cut_by(window, shown.Min.x, shown.Max.x, window_clip)) {
    // When both the frame and the window cut the label, the frame's edge is the one reported.
    LayoutFault f = fault_at(window, "label cut", shown, own_cut ? own : window_clip);
    f.text.assign(text, end);
    active->add(std::move(f));
  }
}

}  // namespace

std::string LayoutFault::describe() const {
  return fmt::format("{} in \"{}\": \"{}\" at ({:.0f}, {:.0f}) {:.0f} x {:.0f}, room to {:.0f}",
                     kind, window, text, x, y, width, height, clip_right);
}

LayoutProbe::LayoutProbe() {
  IM_ASSERT(active == nullptr);
  active = this;
}

LayoutProbe::~LayoutProbe() {
  active = nullptr;
}

// y is not compared, so an item seen again after vertical scrolling stays one fault.
void LayoutProbe::add(LayoutFault fault) {
  const auto same = [&](const LayoutFault& f) {
    return f.window == fault.window && f.kind == fault.kind && f.text == fault.text &&
           std::fabs(f.x - fault.x) < 1 && std::fabs(f.width - fault.width) < 1;
  };
  if (std::find_if(faults_.begin(), faults_.end(), same) == faults_.end()) {
    faults_.push_back(std::move(fault));
  }
}

}  // namespace ferrun_gui::testing

// The linker sends ImGui's widgets' calls of these two through here (--wrap); the
// originals are __real_*.
extern "C" {
// These are mangled names: a changed parameter type in ImGui changes them, and the --wrap options
// must follow.
bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                              ImGuiItemFlags extra_flags);
void __real__ZN5ImGui17RenderTextClippedERK6ImVec2S2_PKcS4_PS1_S2_PK6ImRect(
    const ImVec2& pos_min, const ImVec2& pos_max, const char* text, const char* text_end,
    const ImVec2* text_size_if_known, const ImVec2& align, const ImRect* clip_rect);

bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                              ImGuiItemFlags extra_flags) {
  if (ferrun_gui::testing::active != nullptr) {
    ImGuiContext* g = ImGui::GetCurrentContext();
    // The hook runs before ItemAdd joins the pushed flags with the call's own, so they are joined
    // here for the NoNav test.
    ferrun_gui::testing::on_item(bb, id, extra_flags | (g != nullptr ? g->CurrentItemFlags : 0));
  }
  return __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, nav_bb, extra_flags);
}

void __wrap__ZN5ImGui17RenderTextClippedERK6ImVec2S2_PKcS4_PS1_S2_PK6ImRect(
    const ImVec2& pos_min, const ImVec2& pos_max, const char* text, const char* text_end,
    const ImVec2* text_size_if_known, const ImVec2& align, const ImRect* clip_rect) {
  if (ferrun_gui::testing::active != nullptr) {
    ferrun_gui::testing::on_clipped_text(pos_min, pos_max, text, text_end, text_size_if_known,
                                         align, clip_rect);
  }
  __real__ZN5ImGui17RenderTextClippedERK6ImVec2S2_PKcS4_PS1_S2_PK6ImRect(
      pos_min, pos_max, text, text_end, text_size_if_known, align, clip_rect);
}
}
