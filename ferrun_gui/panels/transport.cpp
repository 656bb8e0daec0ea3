// The Transport page.
#include "ferrun_gui/panels/transport.hpp"

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/widgets.hpp"

namespace ferrun_gui::panels {

// Draws nothing but the page title, reading no app state and queueing no action.
void transport_page(app::App& app, app::Actions& out) {
  (void)app;
  (void)out;
  page_title("Transport");
}

}  // namespace ferrun_gui::panels
