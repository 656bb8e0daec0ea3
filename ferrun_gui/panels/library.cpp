// The Library page.
#include "ferrun_gui/panels/library.hpp"

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/widgets.hpp"

namespace ferrun_gui::panels {

// Draws only the page's title; it reads nothing from the app and queues no action.
void library_page(app::App& app, app::Actions& out) {
  (void)app;
  (void)out;
  page_title("Library");
}

}  // namespace ferrun_gui::panels
