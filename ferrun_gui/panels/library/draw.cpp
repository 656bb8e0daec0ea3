// The Library page: toolbar, short-clip switch, empty states, the table and the details
// pane docked at the bottom with a handle to resize it.
#include "ferrun_gui/panels/library/draw.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "ferrun_gui/panels/library/parts.hpp"
#include "ferrun_gui/panels/library/text.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::panels {

namespace {

constexpr float kDetailsDefault = 236;
constexpr float kDetailsMin = 120;
constexpr float kHandle = 6;
constexpr float kTableLeast = 200;

void toolbar(model::LibraryView& view, LibraryPageContext& ctx, std::vector<UiAction>& out) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float top = ImGui::GetCursorPosY();
  float heading_h = 0;
  {
    std::optional<ScopedTextStyle> heading;
    if (ctx.heading_style) heading.emplace(TextStyle::Heading);
    heading_h = ImGui::GetTextLineHeight();
    ImGui::TextUnformatted("Library");
  }
  // Right to left: Rescan at the edge, the filter before it.
  const float rescan_w = ImGui::CalcTextSize("Rescan").x + style.FramePadding.x * 2;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(right - rescan_w - style.ItemSpacing.x - 180);
  ImGui::SetCursorPosY(top + std::max(0.0F, (heading_h - ImGui::GetFrameHeight()) / 2));
  ImGui::SetNextItemWidth(180);
  ImGui::InputTextWithHint("##library-filter", "Filter titles", &view.filter);
  ImGui::SameLine();
  if (ImGui::Button("Rescan")) out.push_back(UiAction{UiAction::Rescan{}});
}

void short_clip_row(LibraryPageInput& input, LibraryPageContext& ctx) {
  model::LibraryView& view = input.view;
  const std::string caption =
      short_clip_caption(view.show_short_clips, model::library_short_clip_count(view)) +
      "###short-clips";
  ImGui::Checkbox(caption.c_str(), &view.show_short_clips);
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Short clips such as promos are hidden, like on the headset");
  }
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, draw::to_vec(draw::colors_of(ctx).text_muted));
  ImGui::TextUnformatted(library_summary_text(input.title_count, input.part_count).c_str());
  ImGui::PopStyleColor();
}

// The details panel's height lives in ImGui's memory of the window under its id, with
// whether the user has set it and the height that showed all its contents in the last frame.
struct DetailsHeight {
  float& height;
  bool& set_by_user;
  float& contents;
};

DetailsHeight details_height() {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  return {*storage->GetFloatRef(ImGui::GetID("library-details"), kDetailsDefault),
          *storage->GetBoolRef(ImGui::GetID("library-details-set"), false),
          *storage->GetFloatRef(ImGui::GetID("library-details-contents"), 0)};
}

}  // namespace

void library_page_ui(LibraryPageInput& input, LibraryPageContext& ctx, std::vector<UiAction>& out) {
  model::LibraryView& view = input.view;
  const LibraryColors& colors = draw::colors_of(ctx);
  toolbar(view, ctx, out);
  short_clip_row(input, ctx);
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));

  if (view.rows.empty()) {
    // Telling a returning user to add folders while their library loads would be wrong.
    if (input.loading) return;
    draw::empty_state("No titles yet",
                      "Add a folder in the Folders panel. New files show up here when they "
                      "have finished copying.",
                      colors);
    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
    const float w = ImGui::CalcTextSize("Go to Folders").x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                         std::max(0.0F, (ImGui::GetContentRegionAvail().x - w) / 2));
    if (ImGui::Button("Go to Folders")) {
      out.push_back(UiAction{UiAction::ShowPanel{app::Panel::Folders}});
    }
    return;
  }

  const bool details = model::library_view_selected_row(view) && view.draft;
  const float avail_h = ImGui::GetContentRegionAvail().y;
  const DetailsHeight stored = details_height();
  float& panel_h = stored.height;
  // Until the user sets a height the panel opens tall enough to show all its controls,
  // and in a low window gives way to the table's least height (whose sideways scroll bar
  // would be cut off otherwise).
  if (!stored.set_by_user) {
    const float room = avail_h - kHandle - kTableLeast;
    panel_h = std::max(kDetailsMin, std::min(std::max(kDetailsDefault, stored.contents), room));
  }
  panel_h = std::clamp(panel_h, std::min(kDetailsMin, avail_h), std::max(kDetailsMin, avail_h));
  const float table_h = details ? std::max(0.0F, avail_h - panel_h - kHandle) : avail_h;

  const std::vector<model::VisibleRow> rows = model::library_visible_rows(view);
  TableResult result;
  if (ImGui::BeginChild("library-table-area", ImVec2(0, table_h), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    if (rows.empty()) {
      draw::empty_state("No title matches", "Change the filter, or show the short clips.", colors);
    } else {
      result = library_table_ui(view, rows, ctx);
    }
  }
  ImGui::EndChild();

  if (details) {
    // The handle above the panel: dragging it up makes the panel taller.
    ImGui::InvisibleButton("##library-details-handle",
                           ImVec2(ImGui::GetContentRegionAvail().x, kHandle));
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0) {
      panel_h -= ImGui::GetIO().MouseDelta.y;
      stored.set_by_user = true;
    }
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, draw::to_vec(colors.surface));
    ImGui::PushStyleColor(ImGuiCol_Border, draw::to_vec(colors.border));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    if (ImGui::BeginChild("library-details", ImVec2(0, 0), true,
                          ImGuiWindowFlags_AlwaysUseWindowPadding)) {
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor(2);
      stored.contents = panel_h + title_details_pane(view, ctx, out);
    } else {
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor(2);
    }
    ImGui::EndChild();
  }

  if (result.toggled_id) model::library_view_toggle_expanded(view, *result.toggled_id);
  if (result.clicked_id) model::library_view_select(view, result.clicked_id);
}

}  // namespace ferrun_gui::panels
