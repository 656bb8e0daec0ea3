// The Transport page.
#include "ferrun_gui/panels/transport/page.hpp"

#include <imgui.h>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/panels/transport/draw.hpp"
#include "ferrun_gui/widgets/network_widgets.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

using ferrun_server::diagnostics::RuleCheck;
using ferrun_server::diagnostics::RuleStatus;

bool rule_problem(const RuleCheck& check) {
  return check && (*check == RuleStatus::OtherProfilesOnly || *check == RuleStatus::Missing ||
                   *check == RuleStatus::Blocked);
}

}  // namespace

app::Attention transport_attention(const app::App& app) {
  const bool firewall_problem =
      app.snapshot.firewall &&
      (rule_problem(app.snapshot.firewall->tcp) || rule_problem(app.snapshot.firewall->udp) ||
       rule_problem(app.snapshot.firewall->bonjour));
  if (firewall_problem || !app.snapshot.server.messages.empty() ||
      !app.snapshot.collapsed_connections.empty()) {
    return app::Attention::Warning;
  }
  return app::Attention::None;
}

void transport_page(app::App& app, app::Actions& out) {
  // The QUIC fields edit the one settings draft, saved and reverted from the same header.
  settings_page_header("Transport", app.settings, app.library_rows.summary.titles, out);
  nw::space(6.0f);
  if (ImGui::BeginChild("transport-scroll")) {
    const TransportView view{app.snapshot.server, firewall_card_view(app)};
    transport_page_body(view, app.settings.draft_settings, out);
  }
  ImGui::EndChild();
}

}  // namespace ferrun_gui::panels
