// The Library page of the window.
#pragma once

#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::panels {

struct LibraryColors;
LibraryColors library_colors(const Palette& palette);

void library_page(app::App& app, app::Actions& out);

}  // namespace ferrun_gui::panels
