// The Library page of the window.
#pragma once

#include "ferrun_gui/model/library.hpp"
#include "ferrun_gui/panels/library/thumbs.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

struct LibraryColors;
LibraryColors library_colors(const Palette& palette);

// What the page keeps between frames.
struct LibraryPageState {
  model::LibraryView view;  // the rows, the filter and the selection
  GlThumbnailUploader thumbnails;
};

void library_page(const model::PageContext& page, LibraryPageState& state, app::Actions& out);

}  // namespace ferrun_gui::panels
