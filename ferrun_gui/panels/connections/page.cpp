// The Connections page.
#include "ferrun_gui/panels/connections/page.hpp"

#include <imgui.h>

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/connections/draw.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

void connections_page(const model::PageContext& page, ConnectionsPageState& state, app::Actions&) {
  page_title("Connections");
  const ConnectionsView view{page.snapshot.connections, page.snapshot.collapsed_connections,
                             page.snapshot.taken_ms, page.saved_settings, state.speed_history};
  // A graph still sliding wants its next frame within 33 ms.
  if (connections_page_body(view) && page.frame_within != nullptr) {
    *page.frame_within = std::chrono::milliseconds(33);
  }
}

}  // namespace ferrun_gui::panels
