// The page table.
#include "ferrun_gui/app/pages.hpp"

#include <algorithm>
#include <array>

#include "ferrun_gui/panels/connections/page.hpp"
#include "ferrun_gui/panels/diagnostics/page.hpp"
#include "ferrun_gui/panels/folders/page.hpp"
#include "ferrun_gui/panels/library/page.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/panels/transport/page.hpp"

namespace ferrun_gui::panels {

namespace {

using app::Panel;

app::Attention no_attention(const app::App&) {
  return app::Attention::None;
}

constexpr std::array kPages{
    Page{Panel::Library, "Library", no_attention, library_page},
    Page{Panel::Folders, "Folders", folders_attention, folders_page},
    Page{Panel::Connections, "Connections", no_attention, connections_page},
    Page{Panel::Transport, "Transport", transport_attention, transport_page},
    Page{Panel::Settings, "Settings", settings_attention, settings_page},
    Page{Panel::Diagnostics, "Diagnostics", diagnostics_attention, diagnostics_page},
};

// The table is indexed by the enum's value: every page once, in the enum's order.
constexpr bool pages_in_enum_order() {
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if (static_cast<std::size_t>(kPages[i].panel) != i) return false;
  }
  return static_cast<std::size_t>(Panel::Diagnostics) + 1 == kPages.size();
}
static_assert(pages_in_enum_order());

}  // namespace

std::span<const Page> pages() {
  return kPages;
}

const Page& page_of(Panel panel) {
  return kPages[static_cast<std::size_t>(panel)];
}

app::Actions show_page(Panel panel, app::App& app) {
  app::Actions out;
  page_of(panel).draw(app, out);
  return out;
}

}  // namespace ferrun_gui::panels
