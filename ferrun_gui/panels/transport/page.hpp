// The Transport page: listeners, connection tips, the firewall card, the Turbo (QUIC)
// settings of the draft and the counters since start.
#pragma once

#include "ferrun_gui/records/actions.hpp"

namespace ferrun_gui::panels {

void transport_page(app::App& app, app::Actions& out);
// A warning while a firewall rule keeps the headset out, the server reports a problem or a
// connection collapsed.
app::Attention transport_attention(const app::App& app);

}  // namespace ferrun_gui::panels
