// The central panel's page switch.
#include "ferrun_gui/panels/pages.hpp"

#include "ferrun_gui/panels/connections.hpp"
#include "ferrun_gui/panels/diagnostics.hpp"
#include "ferrun_gui/panels/folders.hpp"
#include "ferrun_gui/panels/library.hpp"
#include "ferrun_gui/panels/settings.hpp"
#include "ferrun_gui/panels/transport.hpp"

namespace ferrun_gui::panels {

// Draws the page of the selected panel and returns what the user did on it. One fresh action list
// is handed by reference to whichever page function the switch picks, so a single page runs per
// call. A value without a case gives an empty list.
app::Actions show_page(app::Panel panel, app::App& app) {
  app::Actions out;
  switch (panel) {
    case app::Panel::Library:
      library_page(app, out);
      break;
    case app::Panel::Folders:
      folders_page(app, out);
      break;
    case app::Panel::Connections:
      connections_page(app, out);
      break;
    case app::Panel::Transport:
      transport_page(app, out);
      break;
    case app::Panel::Settings:
      settings_page(app, out);
      break;
    case app::Panel::Diagnostics:
      diagnostics_page(app, out);
      break;
  }
  return out;
}

}  // namespace ferrun_gui::panels
