// The central panel's page switch.
#include "ferrun_gui/app/pages.hpp"

#include "ferrun_gui/panels/connections/page.hpp"
#include "ferrun_gui/panels/diagnostics/page.hpp"
#include "ferrun_gui/panels/folders/page.hpp"
#include "ferrun_gui/panels/library/page.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/panels/transport/page.hpp"

namespace ferrun_gui::panels {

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
