// The Connections page: who uses the server, one card per client device.
#pragma once

#include "ferrun_gui/records/actions.hpp"

namespace ferrun_gui::panels {

// Informational only: queues nothing.
void connections_page(app::App& app, app::Actions& out);

}  // namespace ferrun_gui::panels
