// The central panel's page switch: one function per page, each in its own file.
#pragma once

#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/records/panel.hpp"

namespace ferrun_gui::panels {

// Draws `panel`'s page; the actions it queued.
app::Actions show_page(app::Panel panel, app::App& app);

}  // namespace ferrun_gui::panels
