// The Settings page.
#include "ferrun_gui/panels/settings.hpp"

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/widgets.hpp"

namespace ferrun_gui::panels {

// Draws nothing but the page title; the app is not read, no action queued.
void settings_page(app::App& app, app::Actions& out) {
  (void)app;
  (void)out;
  page_title("Settings");
}

}  // namespace ferrun_gui::panels
