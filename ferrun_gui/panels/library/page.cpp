// The Library page as the window's central panel draws it: the page's library view and
// thumbnail textures, the library's counts and the frame's palette.
#include "ferrun_gui/panels/library/page.hpp"

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/library/draw.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::panels {

LibraryColors library_colors(const Palette& p) {
  LibraryColors c;
  c.surface = to_u32(p.surface);
  c.border = to_u32(p.border);
  c.text = to_u32(p.text);
  c.text_muted = to_u32(p.text_muted);
  c.accent = to_u32(p.accent);
  c.accent_soft = to_u32(p.accent_soft);
  c.faint = p.dark ? IM_COL32(24, 27, 39, 255) : IM_COL32(240, 237, 228, 255);
  c.hovered = p.dark ? IM_COL32(42, 47, 68, 255) : IM_COL32(234, 230, 218, 255);
  c.good = to_u32(p.good);
  c.info = to_u32(p.info);
  c.warn = to_u32(p.warn);
  c.bad = to_u32(p.bad);
  c.dark = p.dark;
  return c;
}

void library_page(const model::PageContext& page, LibraryPageState& state, app::Actions& out) {
  const LibraryColors colors = library_colors(page.palette);
  LibraryPageInput input{state.view, page.library_rows.summary.titles,
                         page.library_rows.summary.parts, page.library_rows.loading};
  LibraryPageContext ctx{state.thumbnails, &colors, true};
  library_page_ui(input, ctx, out);
}

}  // namespace ferrun_gui::panels
