// The Transport page: listeners, connection tips, the firewall card, the Turbo (QUIC)
// settings of the draft and the counters since start.
#pragma once

#include "ferrun_gui/records/actions.hpp"

namespace ferrun_gui::panels {

void transport_page(app::App& app, app::Actions& out);

}  // namespace ferrun_gui::panels
