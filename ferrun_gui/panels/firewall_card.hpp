// The Windows Firewall card, drawn on the Transport and Diagnostics pages, and grid_row,
// the weak-label-and-value row of the two-column grids of those pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ferrun_gui/widgets/network_widgets.hpp"
#include "ferrun_server/diagnostics/firewall_report.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

// One row of a two-column grid begun with nw::begin_grid.
void grid_row(std::string_view label, std::string_view value);

// What the card shows, taken from the latest snapshot.
struct FirewallCardView {
  std::optional<ferrun_server::diagnostics::FirewallReport> firewall;
  std::uint16_t port = 0;
  // The backend runs on a system with the firewall the check reads and the fix changes.
  bool actions_available = false;
  bool fix_running = false;
};

FirewallCardView firewall_card_view(const model::PageContext& page);

// "Windows Firewall" where the system has it, else the neutral "Firewall".
std::string_view firewall_card_title(const FirewallCardView& view);
// The card's contents below its title.
void firewall_card_body(const FirewallCardView& view, Actions& out);
// The whole card, framed; queues AllowFirewall or CopyText.
void firewall_card(const model::PageContext& page, Actions& out);

}  // namespace ferrun_gui::panels
