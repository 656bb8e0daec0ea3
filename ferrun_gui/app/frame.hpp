// The frame around the pages: the navigation panel (brand, the six pages with their
// attention badges, "Quit"), the status bar (a dot and one line about the server) and,
// above every page, the notices. The texts and marks are pure functions of the App; the
// drawing functions queue actions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/records/panel.hpp"

namespace ferrun_gui::app {

inline constexpr float kNavWidth = 184;
inline constexpr float kNavEntryHeight = 30;
inline constexpr std::string_view kStatusSeparator = "  \xC2\xB7  ";
inline constexpr std::string_view kDismissNotices = "Dismiss messages";

// The page table's label and attention of `panel`.
std::string_view panel_label(Panel panel);
Attention panel_attention(const App& app, Panel panel);
// The badge's colour; none for Attention::None.
std::optional<Rgb> attention_color(const Palette& palette, Attention attention);

Tone server_status_tone(const ferrun_core::ServerStatus& status);
std::string status_line(const App& app);

// The host's notices, then those the window derives from the server state and the tools.
std::vector<compose::Notice> notices_to_show(const App& app);
Rgb notice_color(const Palette& palette, compose::NoticeKind kind);

// Drawing, inside the panel of each.
void nav_panel(App& app, Actions& actions);
void status_dot(Tone tone);
void status_bar(const App& app);
void notice_strip(const compose::Notice& notice);
void central_panel(App& app, Actions& actions);

// Before ImGui's frame begins: the style, palette and fonts of the theme in use.
void app_prepare_frame(App& app, WindowSystem& window);

}  // namespace ferrun_gui::app
