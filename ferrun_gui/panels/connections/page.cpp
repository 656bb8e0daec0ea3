// The Connections page.
#include "ferrun_gui/panels/connections/page.hpp"

#include <imgui.h>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/panels/connections/draw.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

void connections_page(app::App& app, app::Actions&) {
  page_title("Connections");
  const ConnectionsView view{app.snapshot.connections, app.snapshot.collapsed_connections,
                             app.snapshot.taken_ms, app.settings.saved_settings,
                             app.connections.speed_history};
  // A graph still sliding wants its next frame within 33 ms.
  if (connections_page_body(view)) app.frame_within = std::chrono::milliseconds(33);
}

}  // namespace ferrun_gui::panels
