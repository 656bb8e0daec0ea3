// The network pages' drawing helpers.
#include "ferrun_gui/widgets/network_widgets.hpp"

#include <cfloat>

#include <imgui.h>
#include <imgui_internal.h>

#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels::nw {

Tone tone_of(RuleLook look) {
  switch (look) {
    case RuleLook::Good:
      return Tone::Good;
    case RuleLook::Warn:
      return Tone::Warn;
    case RuleLook::Bad:
      return Tone::Bad;
    case RuleLook::Muted:
      break;
  }
  return Tone::Muted;
}

namespace {

// One line: a card's wrap position must not break a label at the row's right end.
void one_line(Rgb color, std::string_view text) {
  ImGui::PushTextWrapPos(-1.0f);
  text_colored(color, text);
  ImGui::PopTextWrapPos();
}

}  // namespace

void plain_text(std::string_view text) {
  one_line(current_palette().text, text);
}
void weak_text(std::string_view text) {
  one_line(current_palette().text_muted, text);
}
void wrapped_text(std::string_view text) {
  text_wrapped_colored(current_palette().text, text);
}

void strong_text(std::string_view text, float size) {
  ScopedTextStyle style(current_theme().body, size);
  one_line(current_palette().text, text);
}

void small_wrapped(std::string_view text) {
  ScopedTextStyle small(TextStyle::Small);
  text_wrapped_colored(current_palette().text, text);
}

void hint_text(std::string_view text) {
  ferrun_gui::hint_text(text);
}

void empty_state(std::string_view title, std::string_view message) {
  ferrun_gui::empty_state(title, message);
}

void status_pill(std::string_view text, Tone tone) {
  ferrun_gui::status_pill(text, tone, FLT_MAX);
}

bool accent_button(bool enabled, std::string_view text) {
  return ferrun_gui::accent_button(enabled, text).clicked;
}

float text_width(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

void card(std::string_view title, const std::function<void()>& contents) {
  card_begin(title);
  contents();
  card_end();
}

bool begin_grid(const char* id, float column_gap, float row_gap, int columns, bool striped,
                bool scroll_sideways) {
  // A cell's padding is on both sides, so each side takes half of the gap.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(column_gap / 2.0f, row_gap / 2.0f));
  ImGuiTableFlags flags =
      ImGuiTableFlags_SizingFixedFit | (striped ? ImGuiTableFlags_RowBg : ImGuiTableFlags_None);
  ImVec2 size(0, 0);
  if (scroll_sideways) {
    // Wider than its card, the grid scrolls sideways rather than squeeze its columns under
    // their texts. Such a grid needs a height of its own: its rows' height in the last frame.
    flags |= ImGuiTableFlags_ScrollX;
    const ImGuiTable* last = ImGui::TableFindByID(ImGui::GetID(id));
    size.y = ImGui::GetFrameHeight() * 3;
    if (last != nullptr && last->InnerWindow != nullptr && last->RowPosY2 > last->OuterRect.Min.y) {
      size.y = last->RowPosY2 - last->OuterRect.Min.y + 1 +
               (last->InnerWindow->ScrollbarX ? ImGui::GetStyle().ScrollbarSize : 0);
    }
  }
  const bool open = ImGui::BeginTable(id, columns, flags, size);
  ImGui::PopStyleVar();
  return open;
}

void end_grid() {
  ImGui::EndTable();
}

void space(float height) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + height);
}

SpeedGraphColours speed_graph_colours() {
  const auto& p = current_palette();
  return {
      to_u32(p.accent),  to_u32(p.border), to_u32(p.text_muted), to_u32(p.dark ? p.bg : p.bg_deep),
      to_u32(p.surface), to_u32(p.border), to_u32(p.text)};
}

}  // namespace ferrun_gui::panels::nw
