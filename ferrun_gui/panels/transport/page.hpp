// The Transport page: listeners, connection tips, the firewall card, the Turbo (QUIC)
// settings of the draft and the counters since start.
#pragma once

#include "ferrun_gui/records/actions.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

struct SettingsEditor;

// `editor` is the settings draft the page shares with the Settings page.
void transport_page(const model::PageContext& page, SettingsEditor& editor, app::Actions& out);
// A warning while a firewall rule keeps the headset out, the server reports a problem or a
// connection collapsed.
app::Attention transport_attention(const model::PageContext& page);

}  // namespace ferrun_gui::panels
