// What every drawing function of the Library page is given: the page's colours and the
// thumbnail textures.
#pragma once

#include <imgui.h>

#include "ferrun_gui/panels/library/thumbs.hpp"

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

struct LibraryPageContext {
  ThumbnailUploader& thumbs;
  const LibraryColors* colors = nullptr;  // none: the dark theme's
  bool heading_style = false;             // the theme's heading text style for the title
};

}  // namespace ferrun_gui::panels
