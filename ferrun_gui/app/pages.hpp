// The page table: one row per page with what the navigation shows of it and what the
// central panel draws. A new page is a row here and the files of its own.
#pragma once

#include <span>
#include <string_view>

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/records/panel.hpp"

namespace ferrun_gui::panels {

struct Page {
  app::Panel panel;
  std::string_view label;
  // The badge of its navigation entry, from the App's state.
  app::Attention (*attention)(const app::App& app);
  void (*draw)(app::App& app, app::Actions& out);
};

// In the navigation's order; every Panel once.
std::span<const Page> pages();
const Page& page_of(app::Panel panel);

// What the pages read of `app`, the frame request included; the badges' context (of a const
// App) asks for no frame.
model::PageContext page_context(app::App& app);
model::PageContext page_context(const app::App& app);

// Draws `panel`'s page; the actions it queued.
app::Actions show_page(app::Panel panel, app::App& app);

}  // namespace ferrun_gui::panels
