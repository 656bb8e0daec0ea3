// The Diagnostics page.
#pragma once

#include "ferrun_gui/app/actions.hpp"

namespace ferrun_gui::panels {

void diagnostics_page(app::App& app, app::Actions& out);

}  // namespace ferrun_gui::panels
