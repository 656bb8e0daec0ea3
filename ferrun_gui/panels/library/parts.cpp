// The Library page's shared drawing helpers.
#include "ferrun_gui/panels/library/parts.hpp"

#include <imgui_internal.h>

#include <string>

namespace ferrun_gui::panels::draw {

namespace {
// Draws the page's text, pills and centred messages into the current ImGui window from packed
// colours, falling back to this default palette when the context carries none. The pill and the
// cut text are painted straight onto the draw list: they save the cursor position, reserve their
// box with a Dummy item so that layout and hovering work, then paint at the saved position. Each
// style push is popped within the same function.
const LibraryColors kDark{};
}  // namespace

const LibraryColors& colors_of(const LibraryPageContext& ctx) {
  return ctx.colors ? *ctx.colors : kDark;
}

ImU32 tone_color(const LibraryColors& colors, Tone tone) {
  switch (tone) {
    case Tone::Good:
      return colors.good;
    case Tone::Info:
      return colors.info;
    case Tone::Warn:
      return colors.warn;
    case Tone::Bad:
      return colors.bad;
    case Tone::Muted:
      return colors.text_muted;
  }
  return colors.text_muted;
}

ImU32 soft(const LibraryColors& colors, ImU32 color) {
  // Keeps red, green and blue and replaces the alpha: 51 of 255 is 20% on a dark palette, 36 is
  // about 14% on a light one.
  return (color & ~IM_COL32_A_MASK) |
         (static_cast<ImU32>(colors.dark ? 51 : 36) << IM_COL32_A_SHIFT);
}

ImVec4 to_vec(ImU32 color) {
  return ImGui::ColorConvertU32ToFloat4(color);
}

float pill_width(std::string_view text) {
  // The 16 is 8 pixels of padding on each side, matching the text offset of 8 in pill().
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 16;
}

void pill(std::string_view text, Tone tone, const LibraryColors& colors, float height) {
  const ImVec2 size(pill_width(text), height);
  // Read before the Dummy, which moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 color = tone_color(colors, tone);
  list->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), soft(colors, color), 9.0F);
  const float text_h = ImGui::GetTextLineHeight();
  list->AddText(ImVec2(at.x + 8, at.y + (size.y - text_h) / 2), color, text.data(),
                text.data() + text.size());
}

void ellipsis_text(std::string_view text, float max_width, ImU32 color, std::string_view hover) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const float full = ImGui::CalcTextSize(begin, end).x;
  // A negative max_width ends as zero; a text 120 wide with a limit of 80 reserves 80 and counts
  // as cut.
  const float width = std::max(0.0F, std::min(full, max_width));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(width, h));
  const bool cut = full > max_width;
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at, ImVec2(at.x + width, at.y + h),
                            at.x + width, at.x + width, begin, end, nullptr);
  ImGui::PopStyleColor();
  // The last item is still the Dummy, since the text went straight to the draw list, so this tests
  // the reserved box.
  if ((cut || !hover.empty()) && ImGui::IsItemHovered()) {
    // The copy supplies the terminating null that "%s" needs and a string_view may lack.
    const std::string tip(hover.empty() ? text : hover);
    ImGui::SetTooltip("%s", tip.c_str());
  }
}

bool plain_button(const char* label, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(label);
  if (!enabled) ImGui::EndDisabled();
  return clicked && enabled;
}

void empty_state(const char* title, const char* message, const LibraryColors& colors) {
  ImGui::Dummy(ImVec2(0, 24));
  const float avail = ImGui::GetContentRegionAvail().x;
  const float tw = ImGui::CalcTextSize(title).x;
  // With 400 available and a title 100 wide the cursor moves 150; a title wider than the space
  // starts at the left edge.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (avail - tw) / 2));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec(colors.text));
  ImGui::TextUnformatted(title);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 4));
  const float mw = std::min(ImGui::CalcTextSize(message).x, avail);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (avail - mw) / 2));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec(colors.text_muted));
  // Taken after the cursor has moved, because the wrap position is measured from the window and
  // not from the text's start. The extra pixel leaves slack for a message that just fits on one
  // line.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + mw + 1);
  ImGui::TextUnformatted(message);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void hint_text(const char* text, const LibraryColors& colors) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec(colors.text_muted));
  // Zero wraps at the right edge of the window's content.
  ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void strong_text(std::string_view text, ImU32 color) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec(color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

}  // namespace ferrun_gui::panels::draw
