// The settings header shared by the Settings and Transport pages.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/widgets/theme.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

// Draws the settings header from the editor's state and turns its buttons into editor calls and
// queued actions. Save goes through request_save, whose result is either queued at once or leaves
// a rename box that a later Apply or Cancel settles. The box and the notice are rebuilt from the
// editor on each call, so they need no state of their own.
float button_width(const char* label) {
  return ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
}

// An empty optional, as from an Apply with no pending rename, queues nothing.
void queue_save(std::optional<SettingsToSend> copy, app::Actions& out) {
  if (copy) out.push_back({UiAction::SaveSettings{std::move(*copy)}});
}

// A card without a title across the whole width.
void box_begin() {
  ImGui::Dummy(ImVec2(0, 4));
  card_begin({});
}

}  // namespace

void settings_page_header(std::string_view title, SettingsEditor& editor, std::uint32_t title_count,
                          app::Actions& out) {
  const bool dirty = editor.dirty();
  const bool awaiting = editor.awaiting_confirmation();
  const auto& palette = current_palette();
  const ImGuiStyle& style = ImGui::GetStyle();

  // The title row: the title at the left; from the right edge "Save", "Revert" and, while
  // the draft differs, "Unsaved changes", each centred on the title's line.
  const float row_top = ImGui::GetCursorPosY();
  page_title(title);
  const float row_height = ImGui::GetItemRectSize().y;
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float frame = ImGui::GetFrameHeight();
  // A title row 30 high with buttons 20 high puts them 5 below its top; buttons taller than the
  // row start at its top.
  const float button_top = row_top + (row_height > frame ? (row_height - frame) / 2 : 0);

  // From here x moves left by one spacing and one width per item: with the edge at 600, Save 50
  // wide starts at 550, and Revert 60 wide with spacing 8 at 482.
  float x = right - button_width("Save");
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(x, button_top));
  if (accent_button(dirty && !awaiting, "Save").clicked) {
    auto outcome = request_save(editor, title_count);
    if (auto* copy = std::get_if<SettingsToSend>(&outcome)) queue_save(*copy, out);
  }
  x -= style.ItemSpacing.x + button_width("Revert");
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(x, button_top));
  ImGui::BeginDisabled(!dirty);
  // The draft is not touched here; the press just queues the action.
  if (ImGui::Button("Revert") && dirty) out.push_back({UiAction::RevertSettings{}});
  ImGui::EndDisabled();
  if (dirty) {
    const char* label = "Unsaved changes";
    x -= style.ItemSpacing.x + ImGui::CalcTextSize(label).x;
    ImGui::SameLine();
    const float text_top = row_top + (row_height - ImGui::GetTextLineHeight()) / 2;
    ImGui::SetCursorPos(ImVec2(x, text_top));
    text_muted(label);
  }
  // The centred items can leave the cursor above the title's lower edge, so the larger position
  // keeps what follows clear of the row.
  ImGui::SetCursorPosY(
      std::max(ImGui::GetCursorPosY(), row_top + row_height + style.ItemSpacing.y));

  if (editor.draft_error) text_wrapped_colored(palette.bad, *editor.draft_error);

  // Asked after the Save button ran, so a save held back in this frame shows its box at once.
  if (const auto text = rename_confirmation_text(editor)) {
    box_begin();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text->c_str());
    ImGui::PopTextWrapPos();
    if (ImGui::Button("Apply")) queue_save(confirm_rename(editor), out);
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) editor.pending_rename.reset();
    card_end();
  }

  if (const auto text = port_notice_text(editor)) {
    box_begin();
    text_wrapped_colored(palette.warn, *text);
    if (ImGui::SmallButton("Dismiss")) editor.port_notice.reset();
    card_end();
  }
}

}  // namespace ferrun_gui::panels
