// The Library page: its toolbar with the filter and Rescan, the short-clip switch with the
// counts, the empty states, the table of titles and parts, and the details pane of the
// selected title docked at the bottom. Draws into the current ImGui window and queues the
// page's actions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <imgui.h>

#include "ferrun_gui/model/library.hpp"
#include "ferrun_gui/panels/library/thumbs.hpp"
#include "ferrun_gui/records/ui_action.hpp"

namespace ferrun_gui::panels {

// The theme colours the page paints with directly, packed as ImGui colours.
struct LibraryColors {
  ImU32 surface = IM_COL32(27, 30, 43, 255);
  ImU32 border = IM_COL32(44, 48, 66, 255);
  ImU32 text = IM_COL32(232, 234, 242, 255);
  ImU32 text_muted = IM_COL32(154, 161, 184, 255);
  ImU32 accent = IM_COL32(242, 169, 59, 255);
  ImU32 accent_soft = IM_COL32(58, 47, 28, 255);
  ImU32 faint = IM_COL32(24, 27, 39, 255);
  ImU32 hovered = IM_COL32(42, 47, 68, 255);
  ImU32 good = IM_COL32(76, 195, 138, 255);
  ImU32 info = IM_COL32(122, 174, 255, 255);
  ImU32 warn = IM_COL32(240, 185, 77, 255);
  ImU32 bad = IM_COL32(255, 123, 132, 255);
  bool dark = true;
};

struct LibraryPageInput {
  model::LibraryView& view;
  std::uint32_t title_count = 0;  // of the whole library, not the filtered rows
  std::uint32_t part_count = 0;
  bool loading = false;  // the saved library may not have arrived yet: no first-run state
};

struct LibraryPageContext {
  ThumbnailUploader& thumbs;
  const LibraryColors* colors = nullptr;  // none: the dark theme's
  bool heading_style = false;             // the theme's heading text style for the title
};

struct TableResult {
  std::optional<model::ItemId> toggled_id;
  std::optional<model::ItemId> clicked_id;
};

void library_page_ui(LibraryPageInput& input, LibraryPageContext& ctx, std::vector<UiAction>& out);

// The table of the visible rows (not empty), laid out only where it is in view.
TableResult library_table_ui(const model::LibraryView& view,
                             const std::vector<model::VisibleRow>& rows, LibraryPageContext& ctx);

// The selected title's header, delete question and body; nothing without a selected row and
// a draft. How much of its body lay below the fold in the last frame.
float title_details_pane(model::LibraryView& view, LibraryPageContext& ctx,
                         std::vector<UiAction>& out);

// The left column of the details body: the format line, the grid and the conversion switch.
void format_choices_ui(const model::TitleRow& row, model::OverridesDraft& draft,
                       LibraryPageContext& ctx);
// The width the format grid takes, its labels and combo boxes side by side.
float format_choices_width();

}  // namespace ferrun_gui::panels
