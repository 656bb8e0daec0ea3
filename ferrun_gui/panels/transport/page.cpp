// The Transport page.
#include "ferrun_gui/panels/transport/page.hpp"

#include <imgui.h>

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/panels/transport/draw.hpp"
#include "ferrun_gui/widgets/network_widgets.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

using ferrun_server::diagnostics::RuleCheck;
using ferrun_server::diagnostics::RuleStatus;

// Decides the Transport page's navigation badge and draws the page from the same page context. A
// rule check counts as a problem only when it has a result and that result is one of three bad
// states, so an unchecked rule raises nothing. Drawing puts the header first, then the cards in a
// scrolled child that edits the shared settings draft.
bool rule_problem(const RuleCheck& check) {
  return check && (*check == RuleStatus::OtherProfilesOnly || *check == RuleStatus::Missing ||
                   *check == RuleStatus::Blocked);
}

}  // namespace

app::Attention transport_attention(const model::PageContext& page) {
  const auto& firewall = page.snapshot.firewall;
  const bool firewall_problem =
      firewall && (rule_problem(firewall->tcp) || rule_problem(firewall->udp) ||
                   rule_problem(firewall->bonjour));
  // One cause is enough, and no firewall result at all counts as no problem.
  if (firewall_problem || !page.snapshot.server.messages.empty() ||
      !page.snapshot.collapsed_connections.empty()) {
    return app::Attention::Warning;
  }
  return app::Attention::None;
}

void transport_page(const model::PageContext& page, SettingsEditor& editor, app::Actions& out) {
  // The QUIC fields edit the one settings draft, saved and reverted from the same header.
  settings_page_header("Transport", editor, page.library_rows.summary.titles, out);
  nw::space(6.0f);
  if (ImGui::BeginChild("transport-scroll")) {
    // The view refers to the snapshot's server state without copying it, so it must not outlive
    // this frame's page.
    const TransportView view{page.snapshot.server, firewall_card_view(page)};
    transport_page_body(view, editor.draft_settings, out);
  }
  // Dear ImGui needs EndChild even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
}

}  // namespace ferrun_gui::panels
