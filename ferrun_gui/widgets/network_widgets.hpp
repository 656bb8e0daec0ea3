// The few drawing helpers the Connections and Transport pages and the firewall card share
// (namespace nw) on top of the window's widgets: texts in their weights and sizes, a card
// around a function, two-column grids, exact vertical spacing and the graph's colours.
#pragma once

#include <functional>
#include <string_view>

#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/widgets/firewall_text.hpp"
#include "ferrun_gui/widgets/speed_graph.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::panels {

using Actions = app::Actions;

namespace nw {

using Tone = ferrun_gui::Tone;

Tone tone_of(RuleLook look);

void plain_text(std::string_view text);
void weak_text(std::string_view text);
// Body text wrapping at the available width.
void wrapped_text(std::string_view text);
void strong_text(std::string_view text, float size = 14.0f);
// Small (12) text in the normal colour, wrapping at the available width.
void small_wrapped(std::string_view text);
void hint_text(std::string_view text);
void empty_state(std::string_view title, std::string_view message);
// A pill without a width limit.
void status_pill(std::string_view text, Tone tone);
bool accent_button(bool enabled, std::string_view text);
float text_width(std::string_view text);

// A card (with its title, none when empty) around the contents, 8 points before the next.
void card(std::string_view title, const std::function<void()>& contents);

// A grid: `column_gap` between columns, `row_gap` between rows, columns sized to fit;
// with `scroll_sideways`, one wider than the room scrolls instead of squeezing its columns.
bool begin_grid(const char* id, float column_gap, float row_gap, int columns = 2,
                bool striped = false, bool scroll_sideways = false);
void end_grid();

// Vertical space of `height` between the last item and the next, in place of the usual.
void space(float height);

SpeedGraphColours speed_graph_colours();

}  // namespace nw
}  // namespace ferrun_gui::panels
