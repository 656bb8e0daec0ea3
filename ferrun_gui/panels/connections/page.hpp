// The Connections page: who uses the server, one card per client device.
#pragma once

#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/widgets/speed_graph.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

// What the page keeps between frames: each device's recent speeds, fed by every snapshot.
struct ConnectionsPageState {
  SpeedHistory speed_history;
};

// Informational only: queues nothing.
void connections_page(const model::PageContext& page, ConnectionsPageState& state,
                      app::Actions& out);

}  // namespace ferrun_gui::panels
