// The widgets the pages share, drawn in the theme of the current frame (theme.hpp): the
// card frame with its title, the empty state, hints, the accent button and the status
// pills. None keeps state between frames; each draws at the current layout position like
// ImGui's own widgets.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string_view>

#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui {

struct Response {
  bool clicked = false;
  bool hovered = false;
};

// Text in a colour of the palette, one line or wrapped at the available width.
void text_colored(Rgb color, std::string_view text);
void text_wrapped_colored(Rgb color, std::string_view text);
void text_muted(std::string_view text);

// A page's title row: the name in the heading style at the left. Draw the page's main
// button right after it with title_row_button so that it sits at the row's right end.
void page_title(std::string_view title);
bool title_row_button(std::string_view label, bool enabled = true);

// A card: a frame in `surface` with a 1-point border, corner radius 8 and 12 points of
// margin inside, taking the whole available width; card_end closes it and leaves 8 points
// before what follows; an empty title draws none. Cards may hold tables and other cards.
void card_begin(std::string_view title);
void card_end();
// Size 15 in the text colour, then 2 points of space; card_begin draws it.
void card_title(std::string_view text);

// 24 points of space, then the title (size 17) and the message (muted, wrapped), centred.
void empty_state(std::string_view title, std::string_view message);
// Small (12), muted, wrapped at the available width.
void hint_text(std::string_view text);

// The view's one main action: its label in the contrast colour on `accent` in every
// state; disabled (half opacity, never clicked) unless `enabled`.
Response accent_button(bool enabled, std::string_view text);

// Padding of a pill around its text.
inline constexpr float kPillPadX = 16;
inline constexpr float kPillPadY = 4;
inline constexpr float kTablePillMinText = 24;

// The longest start of `text` that, with an ellipsis after it when cut, is at most
// `max_width` wide by `width_of`; the whole text when it fits. Cuts between characters,
// never inside one.
template <class WidthOf>
std::string fit_with_ellipsis(std::string_view text, float max_width, std::string_view ellipsis,
                              WidthOf width_of);
// The cut text as the pills draw it, in the current font and size.
std::string pill_text(std::string_view text, float max_width);
// A text cut short in a table cell may hide its end: more than 3 characters get a tooltip.
bool table_pill_has_tooltip(std::string_view text);
std::size_t utf8_length(std::string_view text);
// The text room of a table pill in a cell with `available` width.
inline float table_pill_text_width(float available) {
  return available - kPillPadX > kTablePillMinText ? available - kPillPadX : kTablePillMinText;
}

// A rounded label for a state, in the tone's colour on its soft fill; senses hovering.
Response status_pill(std::string_view text, Tone tone, float max_text_width);
// status_pill sized for the current table cell, with the whole text as a tooltip.
Response table_pill(std::string_view text, Tone tone);

template <class WidthOf>
std::string fit_with_ellipsis(std::string_view text, float max_width, std::string_view ellipsis,
                              WidthOf width_of) {
  if (width_of(text) <= max_width) return std::string(text);
  std::size_t best = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    std::string candidate(text.substr(0, i));
    candidate += ellipsis;
    if (width_of(candidate) > max_width) break;
    best = i;
  }
  std::string out(text.substr(0, best));
  out += ellipsis;
  return out;
}

}  // namespace ferrun_gui
