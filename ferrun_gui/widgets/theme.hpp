// The window's house style: the two palettes, the tones of status pills, the text sizes
// and apply_theme, which writes colours, spacing and radii into one of the two styles.
// The theme in use for the current frame (palette, fonts) is set once per frame by the
// window and read by every page through current_theme().
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>

#include "ferrun_core/settings/settings.hpp"

namespace ferrun_gui {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  bool operator==(const Rgb&) const = default;
};

// ImGui's packed colour of `c`.
ImU32 to_u32(Rgb c);
ImVec4 to_vec4(Rgb c);

struct Palette {
  Rgb bg;
  Rgb bg_deep;
  Rgb surface;
  Rgb border;
  Rgb text;
  Rgb text_muted;
  Rgb accent;
  Rgb accent_soft;
  Rgb good;
  Rgb info;
  Rgb warn;
  Rgb bad;
  bool dark = false;
};

const Palette& dark_palette();
const Palette& light_palette();
inline const Palette& palette_for(bool dark) {
  return dark ? dark_palette() : light_palette();
}

enum class Tone : std::uint8_t { Good = 0, Info = 1, Warn = 2, Bad = 3, Muted = 4 };

Rgb tone_color(const Palette& palette, Tone tone);

// The colour at the translucency used behind pills and notices: alpha 51 in the dark
// theme, 36 in the light one.
Rgb soft_fill(const Palette& palette, Rgb color);

enum class TextStyle : std::uint8_t { Heading, Body, Button, Monospace, Small };

// The window's style of one theme: ImGui's style plus what ImGui has no place for.
struct ThemeStyle {
  ImGuiStyle imgui;
  float heading_size = 22;
  float body_size = 14;
  float button_size = 14;
  float monospace_size = 13;
  float small_size = 12;
  bool heading_family = false;  // headings use the "heading" family
  float combo_width = 120;
  float interact_height = 26;
  Rgb faint_bg;    // striped rows
  Rgb extreme_bg;  // text fields, scroll and plot areas
  Rgb code_bg;
  Rgb hyperlink;
  Rgb warn_text;
  Rgb error_text;
  Rgb muted_text;
  Rgb selection_stroke;
};

float text_size(const ThemeStyle& style, TextStyle text);

// Writes the palette, spacing, radii and text sizes into `style`; the heading family is
// used only when `heading_ready`.
void apply_theme(ThemeStyle& style, const Palette& palette, bool heading_ready);

// Which theme a preference gives: Light and Dark force theirs; System follows the
// desktop's colour-scheme preference (1 prefers dark, 2 prefers light, 0 or unknown:
// light).
bool theme_is_dark(ferrun_core::settings::ThemePreference preference,
                   std::optional<std::uint32_t> desktop_color_scheme);

// The theme of the frame being drawn.
struct FrameTheme {
  const Palette* palette = &light_palette();
  const ThemeStyle* style = nullptr;
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* monospace = nullptr;
};

const FrameTheme& current_theme();
inline const Palette& current_palette() {
  return *current_theme().palette;
}
void set_current_theme(FrameTheme theme);

// Draws the enclosed text in a text style (its font and size); restores the previous on
// destruction.
class ScopedTextStyle {
 public:
  explicit ScopedTextStyle(TextStyle text);
  ScopedTextStyle(ImFont* font, float size);
  ~ScopedTextStyle();
  ScopedTextStyle(const ScopedTextStyle&) = delete;
  ScopedTextStyle& operator=(const ScopedTextStyle&) = delete;

 private:
  void push(ImFont* font, float size);
  ImFont* font_ = nullptr;
  float saved_scale_ = 1;
};

}  // namespace ferrun_gui
