// The page table.
#include "ferrun_gui/app/pages.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "ferrun_gui/app/app.hpp"

#include "ferrun_gui/panels/connections/page.hpp"
#include "ferrun_gui/panels/diagnostics/page.hpp"
#include "ferrun_gui/panels/folders/page.hpp"
#include "ferrun_gui/panels/library/page.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/panels/transport/page.hpp"

namespace ferrun_gui::panels {

namespace {

using app::Panel;

using app::Actions;
using app::App;

// Rows without a badge point here, so the attention pointer in the table is never null and can be
// called without a check.
app::Attention no_attention(const App&) {
  return app::Attention::None;
}

// Each row hands its page the context and the page's own state of the App.
constexpr std::array kPages{
    Page{Panel::Library, "Library", no_attention,
         [](App& a, Actions& out) { library_page(page_context(a), a.library, out); }},
    Page{Panel::Folders, "Folders", [](const App& a) { return folders_attention(page_context(a)); },
         [](App& a, Actions& out) { folders_page(page_context(a), out); }},
    Page{Panel::Connections, "Connections", no_attention,
         [](App& a, Actions& out) { connections_page(page_context(a), a.connections, out); }},
    Page{Panel::Transport, "Transport",
         [](const App& a) { return transport_attention(page_context(a)); },
         [](App& a, Actions& out) { transport_page(page_context(a), a.settings, out); }},
    Page{Panel::Settings, "Settings", [](const App& a) { return settings_attention(a.settings); },
         [](App& a, Actions& out) { settings_page(page_context(a), a.settings, out); }},
    Page{Panel::Diagnostics, "Diagnostics",
         [](const App& a) { return diagnostics_attention(page_context(a)); },
         [](App& a, Actions& out) { diagnostics_page(page_context(a), a.diagnostics, out); }},
};

// The table is indexed by the enum's value: every page once, in the enum's order.
constexpr bool pages_in_enum_order() {
  // Compares each row's enum value with its index: were the Library and Folders rows swapped,
  // index 0 would hold Folders, whose value is 1, and the build would stop.
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if (static_cast<std::size_t>(kPages[i].panel) != i) return false;
  }
  // The loop alone would accept a table with its last row missing, so the count is checked too:
  // Diagnostics is 5, which demands 6 rows. This relies on Diagnostics staying the last
  // enumerator.
  return static_cast<std::size_t>(Panel::Diagnostics) + 1 == kPages.size();
}
static_assert(pages_in_enum_order());

}  // namespace

model::PageContext page_context(const App& app) {
  return {app.snapshot, app.library_rows, app.settings.saved_settings, app.palette()};
}

model::PageContext page_context(App& app) {
  // The cast picks the const overload; without it this function would call itself without end.
  auto page = page_context(std::as_const(app));
  // Points into the App, so the context must not outlive it.
  page.frame_within = &app.frame_within;
  return page;
}

std::span<const Page> pages() {
  return kPages;
}

const Page& page_of(Panel panel) {
  // Indexes without a bounds check, resting on the order asserted above; `panel` must be a
  // declared enumerator.
  return kPages[static_cast<std::size_t>(panel)];
}

app::Actions show_page(Panel panel, app::App& app) {
  // A fresh list for each call, so the caller gets only what this drawing queued.
  app::Actions out;
  page_of(panel).draw(app, out);
  return out;
}

}  // namespace ferrun_gui::panels
