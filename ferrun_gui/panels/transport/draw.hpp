// The Transport page's scrolled body: five cards over the latest server state, the
// firewall check and the settings draft.
#pragma once

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/panels/firewall_card.hpp"
#include "ferrun_gui/widgets/network_widgets.hpp"
#include "ferrun_server/server_state.hpp"

namespace ferrun_gui::panels {

struct TransportView {
  const ferrun_server::ServerStatusSnapshot& server;
  FirewallCardView firewall;
};

// Draws the cards; the Turbo card edits `draft` in place, the firewall card queues its
// actions into `out`.
void transport_page_body(const TransportView& view, ferrun_core::settings::Settings& draft,
                         Actions& out);

}  // namespace ferrun_gui::panels
