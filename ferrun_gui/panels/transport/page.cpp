// The Transport page.
#include "ferrun_gui/panels/transport/page.hpp"

#include <imgui.h>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/panels/transport/draw.hpp"
#include "ferrun_gui/widgets/network_widgets.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

void transport_page(app::App& app, app::Actions& out) {
  // The QUIC fields edit the one settings draft, saved and reverted from the same header.
  settings_page_header("Transport", app.settings, app.library_summary.titles, out);
  nw::space(6.0f);
  if (ImGui::BeginChild("transport-scroll")) {
    const TransportView view{app.server, firewall_card_view(app)};
    transport_page_body(view, app.settings.draft_settings, out);
  }
  ImGui::EndChild();
}

}  // namespace ferrun_gui::panels
