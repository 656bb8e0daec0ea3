// The Folders page: the title row with "Add folder…", the explanation, and one table row per
// folder of the saved settings with its Watch switch, path, status and Remove button.
#include "ferrun_gui/panels/folders/page.hpp"

#include <imgui.h>

#include <algorithm>
#include <limits>
#include <string>

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/widgets/theme.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

// Draws the Folders page from the saved settings and the server's folder statuses, and queues an
// action for each thing the user presses. folders_page draws the title row and hands over to
// folders_table, which works out all status cells first, sizes its columns from them and then
// draws the visible rows. The rows show the saved settings, so a change appears only once the
// queued action has altered those. The heights below are shared by the table's size, its clipper
// and the centring of each cell, and have to stay in step.
constexpr float kFoldersHeaderHeight = 26;
constexpr float kRowHeight = 30;
constexpr float kMinScrollHeight = 200;
constexpr float kWatchMinWidth = 56;
constexpr float kStatusMinWidth = 260;
constexpr float kRemoveMinWidth = 80;

// Moves the cursor down so that an item `height` high sits in the middle of a row.
void centre_in_row(float row_height, float height) {
  // The row's height includes the cell padding above and below, so that comes off first. With a
  // padding of 2, a 30 high row leaves 26, and a 20 high item moves down by 3. An item taller than
  // the room stays where it is.
  const float inner = row_height - 2 * ImGui::GetStyle().CellPadding.y;
  const float offset = (inner - height) / 2;
  if (offset > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
}

void header_cell(const char* text) {
  centre_in_row(kFoldersHeaderHeight, ImGui::GetTextLineHeight());
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(current_palette().text));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

float pill_width(const FolderStatusCell& cell) {
  if (cell.look != FolderStatusCell::Look::Pill) {
    return ImGui::CalcTextSize(cell.text.c_str()).x;
  }
  // Measured in the small style, the one pills are drawn in; the other looks are plain text and
  // get no pill padding.
  ScopedTextStyle small(TextStyle::Small);
  return ImGui::CalcTextSize(cell.text.c_str()).x + kPillPadX;
}

float pill_height() {
  ScopedTextStyle small(TextStyle::Small);
  return ImGui::GetTextLineHeight() + kPillPadY;
}

void folder_label(const ferrun_core::settings::LibraryFolder& folder) {
  const std::string whole = path_display_text(folder.path);
  // The room is what is left of the cell, so this must be read after the column is set and before
  // anything is drawn in it.
  const float room = ImGui::GetContentRegionAvail().x;
  const std::string shown = fit_with_ellipsis(whole, room, "\xE2\x80\xA6", [](std::string_view t) {
    return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
  });
  // The row's checkbox sets the table's text baseline for the cells after it: ImGui lowers
  // their text by the frame padding, so the text is placed as a framed item would be.
  centre_in_row(kRowHeight, ImGui::GetFrameHeight());
  const auto& palette = current_palette();
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(folder.enabled ? palette.text : palette.text_muted));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  // The path goes in as an argument and not as the format, since a folder name may contain a
  // percent sign. The tooltip shows it whole even where the cell had to shorten it.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", whole.c_str());
}

void status_cell(const FolderStatusCell& cell) {
  switch (cell.look) {
    case FolderStatusCell::Look::Empty:
      return;
    case FolderStatusCell::Look::NotWatched:
      centre_in_row(kRowHeight, ImGui::GetFrameHeight());  // on the row's baseline, as above
      text_muted(cell.text);
      return;
    case FolderStatusCell::Look::Pill:
      centre_in_row(kRowHeight, pill_height());
      // Drawn whole; the column clips what does not fit.
      status_pill(cell.text, cell.tone, std::numeric_limits<float>::infinity());
      return;
  }
}

void folders_table(const model::PageContext& page, app::Actions& out) {
  const auto& folders = page.saved_settings.folders;
  std::vector<FolderStatusCell> cells;
  cells.reserve(folders.size());
  float status_width = kStatusMinWidth;
  // Every folder is measured, also those scrolled out of view, so the Status column keeps its
  // width while scrolling. The cells stay in the folders' order, because the rows look them up by
  // the same index.
  for (const auto& folder : folders) {
    cells.push_back(
        folder_status_cell(folder, page.snapshot.server.folder_statuses, page.snapshot.taken_ms));
    status_width = std::max(status_width, pill_width(cells.back()));
  }
  const float remove_width = std::max(
      kRemoveMinWidth, ImGui::CalcTextSize("Remove").x + ImGui::GetStyle().FramePadding.x * 2);

  const float rows_height = kFoldersHeaderHeight + kRowHeight * static_cast<float>(folders.size());
  const float room = ImGui::GetContentRegionAvail().y;
  // The table is as high as its rows but no higher than the room, which counts as at least 200.
  // Four folders need 26 + 4 * 30 = 146 and get it; twenty need 626 and get 400 in a room of 400,
  // or 200 in a room of 100, and scroll.
  const float height = std::min(rows_height, std::max(room, kMinScrollHeight));
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY |
                                    ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX;
  if (!ImGui::BeginTable("folders-table", 4, flags, ImVec2(0, height))) return;
  // Keeps the header row in place while the folders scroll; it must be set before the first row.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("Watch", ImGuiTableColumnFlags_WidthFixed, kWatchMinWidth);
  ImGui::TableSetupColumn("Folder", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, status_width);
  ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, remove_width);

  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kFoldersHeaderHeight);
  for (int column = 0; column < 4; ++column) {
    ImGui::TableSetColumnIndex(column);
    // The names come from the column setup above, so the empty name of the Remove column leaves
    // its header blank.
    header_cell(ImGui::TableGetColumnName(column));
  }

  ImGuiListClipper clipper;
  // The clipper skips the rows out of view by this fixed height, so each row must really be
  // kRowHeight high or the scrolling would drift.
  clipper.Begin(static_cast<int>(folders.size()), kRowHeight);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const auto& folder = folders[static_cast<std::size_t>(row)];
      // "##watch" and "Remove" are the same in each row; the row number keeps their IDs apart.
      ImGui::PushID(row);
      ImGui::TableNextRow(0, kRowHeight);

      ImGui::TableSetColumnIndex(0);
      centre_in_row(kRowHeight, ImGui::GetFrameHeight());
      // The checkbox flips a copy. The saved folder stays as it is and the new value travels in
      // the action.
      bool watched = folder.enabled;
      if (ImGui::Checkbox("##watch", &watched)) {
        out.push_back({UiAction::SetFolderEnabled{folder.path, watched}});
      }
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Turn watching off without forgetting the folder");
      }

      ImGui::TableSetColumnIndex(1);
      folder_label(folder);

      ImGui::TableSetColumnIndex(2);
      status_cell(cells[static_cast<std::size_t>(row)]);

      ImGui::TableSetColumnIndex(3);
      centre_in_row(kRowHeight, ImGui::GetFrameHeight());
      // The folder is only named in the action, not erased here, so the list being walked does not
      // change under the loop.
      if (ImGui::SmallButton("Remove")) out.push_back({UiAction::RemoveFolder{folder.path}});
      ImGui::PopID();
    }
  }
  ImGui::EndTable();
}

}  // namespace

app::Attention folders_attention(const model::PageContext& page) {
  // One unreadable folder is enough for the warning; without any statuses there is none.
  const bool unreadable = std::ranges::any_of(
      page.snapshot.server.folder_statuses, [](const FolderWatchStatus& folder) {
        return std::holds_alternative<FolderWatchStatus::Unreadable>(folder.state);
      });
  return unreadable ? app::Attention::Warning : app::Attention::None;
}

void folders_page(const model::PageContext& page, app::Actions& out) {
  page_title("Folders");
  if (title_row_button("Add folder\xE2\x80\xA6")) out.push_back({UiAction::PickFolder{}});
  hint_text(
      "New video files in these folders appear in the library when they have finished "
      "copying. Local folders and network shares (/mnt/media-pc/videos) both work; "
      "sub-folders are included.");
  ImGui::Dummy(ImVec2(0, 6));
  // With no folders the hint above still shows, but the table and its header are left out.
  if (page.saved_settings.folders.empty()) {
    empty_state("No folders yet", "Press \"Add folder\" and choose where your videos are.");
    return;
  }
  folders_table(page, out);
}

}  // namespace ferrun_gui::panels
