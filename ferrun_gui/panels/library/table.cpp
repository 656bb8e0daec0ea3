// The library table: titles with their thumbnails and, under an opened title, its parts.
// Row heights depend only on the row kind, so the rows outside the view are skipped by
// their summed heights: however large the library, a frame lays out only what is on screen.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "ferrun_gui/panels/library/draw.hpp"
#include "ferrun_gui/panels/library/parts.hpp"
#include "ferrun_gui/panels/library/text.hpp"
#include "ferrun_gui/records/byte_size.hpp"
#include "ferrun_gui/widgets/theme.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

constexpr float kTableHeaderHeight = 26;
constexpr float kTitleRowHeight = 44;
constexpr float kPartRowHeight = 26;
// Half the theme's vertical item spacing above and below each row's content.
constexpr float kCellPadY = 3;
constexpr float kCellPadX = 4;

struct Column {
  const char* header;
  float least;
};
// The title takes the width left; the others fit their content, never below these.
constexpr std::array<Column, 8> kColumns = {{{"", 22},
                                             {"Title", 150},
                                             {"Parts", 40},
                                             {"Format", 160},
                                             {"State", 150},
                                             {"Added", 78},
                                             {"Length", 58},
                                             {"Size", 66}}};

// The width the title's least width needs beside the other columns as wide as they were
// in the last frame (or their least widths before the first), with the cells' padding.
float least_table_width(ImGuiID table_id) {
  const ImGuiTable* last = ImGui::TableFindByID(table_id);
  float width = 0;
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    float column = kColumns[c].least;
    if (c != 1 && last != nullptr && static_cast<int>(c) < last->ColumnsCount) {
      column = std::max(column, last->Columns[static_cast<int>(c)].WidthGiven);
    }
    width += column + 2 * kCellPadX;
  }
  return width;
}

float row_height(const model::VisibleRow& row) {
  return row.part ? kPartRowHeight : kTitleRowHeight;
}

// Moves the cursor down so that an item of this height sits in the middle of the row.
void centre_in_cell(float row_top, float row_h, float item_h) {
  ImGui::SetCursorPosY(row_top + std::max(0.0F, (row_h - item_h) / 2));
}

bool expander(const model::TitleRow& row, bool expanded, const LibraryColors& colors) {
  ImGui::PushID("expander");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##toggle", ImVec2(18, 18));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 c(at.x + 9, at.y + 9);
  const ImU32 fill = hovered ? colors.accent : colors.text_muted;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (expanded) {
    draw->AddTriangleFilled(ImVec2(c.x - 4.5F, c.y - 2.5F), ImVec2(c.x + 4.5F, c.y - 2.5F),
                            ImVec2(c.x, c.y + 3.5F), fill);
  } else {
    draw->AddTriangleFilled(ImVec2(c.x - 2.5F, c.y - 4.5F), ImVec2(c.x + 3.5F, c.y),
                            ImVec2(c.x - 2.5F, c.y + 4.5F), fill);
  }
  if (hovered) ImGui::SetTooltip("%s", expanded ? "Hide parts" : "Show parts");
  (void)row;
  return clicked;
}

void text_cell(float top, float h, std::string_view text, ImU32 color, bool clip,
               std::string_view hover = {}) {
  centre_in_cell(top, h, ImGui::GetTextLineHeight());
  const float avail = ImGui::GetContentRegionAvail().x;
  draw::ellipsis_text(text, clip ? avail : 1e9F, color, hover);
}

// Widens what the cell reports as its content to `width` from `left`: the columns sized
// to content follow it from the next frame on.
void report_content_width(float left, float width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, left + width);
}

// Every drawn row holds each column sized to content at its least width at least (the
// header row does not count towards a column's fitted width).
void reserve_least_widths() {
  for (int c = 2; c < static_cast<int>(kColumns.size()); ++c) {
    ImGui::TableSetColumnIndex(c);
    report_content_width(ImGui::GetCursorScreenPos().x,
                         kColumns[static_cast<std::size_t>(c)].least);
  }
}

void pill_cell(float top, float h, std::string_view text, Tone tone) {
  float pill_h = 0;
  float natural = 0;
  {
    ScopedTextStyle small(TextStyle::Small);
    pill_h = ImGui::GetTextLineHeight() + kPillPadY;
    natural = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + kPillPadX;
  }
  centre_in_cell(top, h, pill_h);
  const float left = ImGui::GetCursorScreenPos().x;
  // Cut to the column with an ellipsis (and the whole text as a tooltip); the column grows
  // to the whole pill where the table has room.
  table_pill(text, tone);
  report_content_width(left, natural);
}

void draw_title_row(const model::LibraryView& view, std::size_t index, TableResult& result,
                    LibraryPageContext& ctx, std::size_t stripe) {
  const model::TitleRow& row = view.rows[index];
  const LibraryColors& colors = draw::colors_of(ctx);
  const float h = kTitleRowHeight;
  const bool selected = view.selected_id && *view.selected_id == row.id;
  ImGui::TableNextRow(0, h);
  reserve_least_widths();
  if (!selected && stripe % 2 == 0) {
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, colors.faint);
  }
  ImGui::PushID(row.id.as_str().data(), row.id.as_str().data() + row.id.as_str().size());

  ImGui::TableSetColumnIndex(0);
  const float top = ImGui::GetCursorPosY();
  // The whole row senses the click; the cells draw over it.
  ImGui::PushStyleColor(ImGuiCol_Header, draw::to_vec(colors.accent_soft));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, draw::to_vec(colors.hovered));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, draw::to_vec(colors.accent_soft));
  if (ImGui::Selectable("##row", selected,
                        ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                        ImVec2(0, h))) {
    result.clicked_id = row.id;
  }
  ImGui::PopStyleColor(3);
  const ImU32 text_color = selected ? colors.accent : colors.text;
  if (row.parts().size() >= 2) {
    ImGui::SetCursorPosY(top);
    centre_in_cell(top, h, 18);
    if (expander(row, view.expanded.contains(row.id), colors)) result.toggled_id = row.id;
  }

  ImGui::TableSetColumnIndex(1);
  centre_in_cell(top, h, 36);
  const ImVec2 thumb_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(64, 36));
  gui_thumbnail_texture(ImGui::GetWindowDrawList(), thumb_at,
                        ImVec2(thumb_at.x + 64, thumb_at.y + 36), row.thumb().get(), false,
                        ctx.thumbs, ThumbnailColors{colors.border, colors.text_muted});
  ImGui::SameLine(0, 8 + 4);
  const std::string title = model::title_cell_text(row);
  text_cell(top, h, title, text_color, true);

  ImGui::TableSetColumnIndex(2);
  text_cell(top, h, fmt::format("{}", row.parts().size()), text_color, false);
  ImGui::TableSetColumnIndex(3);
  text_cell(top, h, row.format_label(), text_color, true);
  ImGui::TableSetColumnIndex(4);
  pill_cell(top, h, row.state_label(), row.state_tone());
  ImGui::TableSetColumnIndex(5);
  text_cell(top, h, row.added_relative, text_color, false, row.added_at());
  ImGui::TableSetColumnIndex(6);
  text_cell(top, h, format_duration(row.duration_sec()), text_color, false);
  ImGui::TableSetColumnIndex(7);
  text_cell(top, h, app::format_byte_size(row.total_bytes()), text_color, false);
  ImGui::PopID();
}

void draw_part_row(const model::TitleRow& title, std::size_t part_index, LibraryPageContext& ctx,
                   std::size_t stripe) {
  const model::PartRow part = title.parts()[part_index];
  const LibraryColors& colors = draw::colors_of(ctx);
  const float h = kPartRowHeight;
  ImGui::TableNextRow(0, h);
  reserve_least_widths();
  if (stripe % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, colors.faint);
  ImGui::TableSetColumnIndex(1);
  const float top = ImGui::GetCursorPosY();
  ImGui::Dummy(ImVec2(76 - ImGui::GetStyle().ItemSpacing.x, 1));
  ImGui::SameLine();
  text_cell(top, h, part_name_text(part), colors.text_muted, true, part.file_name);
  ImGui::TableSetColumnIndex(3);
  text_cell(top, h, part.playable_label, colors.text_muted, true);
  ImGui::TableSetColumnIndex(4);
  pill_cell(top, h, part.state_label, part.state_tone);
  ImGui::TableSetColumnIndex(6);
  text_cell(top, h, format_duration(part.duration_sec), colors.text_muted, false);
  ImGui::TableSetColumnIndex(7);
  text_cell(top, h, app::format_byte_size(part.original_bytes), colors.text_muted, false);
}

// A row of no content standing in for the rows it skips.
void spacer_row(float height) {
  if (height <= 0) return;
  ImGui::TableNextRow(0, std::max(0.0F, height - 2 * kCellPadY));
}

}  // namespace

TableResult library_table_ui(const model::LibraryView& view,
                             const std::vector<model::VisibleRow>& rows, LibraryPageContext& ctx) {
  TableResult result;
  const LibraryColors& colors = draw::colors_of(ctx);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(kCellPadX, kCellPadY));
  // Below the columns' least widths the table scrolls sideways rather than squeeze the
  // title under its minimum; above them the title takes what the others leave.
  const ImGuiTableFlags flags = ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings;
  ImVec2 size = ImGui::GetContentRegionAvail();
  size.y = std::max(size.y, 200.0F);
  const float least = least_table_width(ImGui::GetID("library-table"));
  // Zero: the columns share the visible width.
  const float inner = least > size.x - ImGui::GetStyle().ScrollbarSize ? least : 0.0F;
  if (!ImGui::BeginTable("library-table", 8, flags, size, inner)) {
    ImGui::PopStyleVar();
    return result;
  }
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, kColumns[0].least);
  ImGui::TableSetupColumn("Title", ImGuiTableColumnFlags_WidthStretch);
  for (std::size_t c = 2; c < kColumns.size(); ++c) {
    ImGui::TableSetupColumn(kColumns[c].header, ImGuiTableColumnFlags_WidthFixed);
  }

  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kTableHeaderHeight - 2 * kCellPadY);
  for (int column = 0; column < 8; ++column) {
    ImGui::TableSetColumnIndex(column);
    const float top = ImGui::GetCursorPosY();
    centre_in_cell(top, kTableHeaderHeight - 2 * kCellPadY, ImGui::GetTextLineHeight());
    draw::strong_text(ImGui::TableGetColumnName(column), colors.text);
  }

  // Which rows the view shows: the body scrolls under the frozen header.
  const float scroll = ImGui::GetScrollY();
  const float view_h = ImGui::GetWindowHeight();
  float y = 0;
  std::size_t first = 0;
  while (first < rows.size() && y + row_height(rows[first]) + 2 * kCellPadY <= scroll) {
    y += row_height(rows[first]) + 2 * kCellPadY;
    ++first;
  }
  spacer_row(y);
  float drawn_to = y;
  std::size_t i = first;
  for (; i < rows.size() && drawn_to < scroll + view_h; ++i) {
    const model::VisibleRow& row = rows[i];
    if (row.part) {
      draw_part_row(view.rows[row.title], *row.part, ctx, i);
    } else {
      draw_title_row(view, row.title, result, ctx, i);
    }
    drawn_to += row_height(row) + 2 * kCellPadY;
  }
  float rest = 0;
  for (; i < rows.size(); ++i) rest += row_height(rows[i]) + 2 * kCellPadY;
  spacer_row(rest);
  ImGui::EndTable();
  ImGui::PopStyleVar();
  return result;
}

}  // namespace ferrun_gui::panels
