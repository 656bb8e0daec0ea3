// The Connections page's contents below its heading: the congestion line, then one card
// per client device with its figures, speed graph and open connections.
#pragma once

#include <cstdint>
#include <span>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/widgets/network_widgets.hpp"
#include "ferrun_gui/widgets/speed_graph.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::panels {

struct ConnectionsView {
  std::span<const ferrun_transport::ConnectionSnapshot> clients;
  std::span<const std::uint64_t> collapsed_ids;
  std::int64_t now_ms = 0;
  const ferrun_core::settings::Settings& saved;
  const SpeedHistory& history;
};

// Returns whether a speed graph is still sliding, so that another frame is wanted soon.
bool connections_page_body(const ConnectionsView& view);

}  // namespace ferrun_gui::panels
