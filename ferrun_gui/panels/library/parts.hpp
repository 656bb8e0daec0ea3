// Drawing helpers the Library page's files share: tone colours, pills, texts cut with an
// ellipsis, and the page's few own widgets.
#pragma once

#include <imgui.h>

#include <string_view>

#include "ferrun_gui/panels/library/draw.hpp"

namespace ferrun_gui::panels::draw {

const LibraryColors& colors_of(const LibraryPageContext& ctx);
ImU32 tone_color(const LibraryColors& colors, Tone tone);
ImU32 soft(const LibraryColors& colors, ImU32 color);
ImVec4 to_vec(ImU32 color);

// A rounded pill with the text in the tone's colour over its soft fill.
void pill(std::string_view text, Tone tone, const LibraryColors& colors, float height);
float pill_width(std::string_view text);

// One line of text cut with "..." to max_width; hovering a cut text shows `hover` (the
// whole text when empty). Height: one line.
void ellipsis_text(std::string_view text, float max_width, ImU32 color,
                   std::string_view hover = {});

bool plain_button(const char* label, bool enabled = true);
void empty_state(const char* title, const char* message, const LibraryColors& colors);
void hint_text(const char* text, const LibraryColors& colors);
void strong_text(std::string_view text, ImU32 color);

}  // namespace ferrun_gui::panels::draw
