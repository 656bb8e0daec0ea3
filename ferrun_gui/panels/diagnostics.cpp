// The Diagnostics page.
#include "ferrun_gui/panels/diagnostics.hpp"

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/widgets.hpp"

namespace ferrun_gui::panels {

// Draws only the page heading; `app` and `out` are accepted but not used, so nothing is queued.
void diagnostics_page(app::App& app, app::Actions& out) {
  (void)app;
  (void)out;
  page_title("Diagnostics");
}

}  // namespace ferrun_gui::panels
