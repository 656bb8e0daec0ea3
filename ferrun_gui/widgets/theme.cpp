// The palettes and apply_theme.
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui {

namespace {

// Turns a palette into a complete ImGui style and holds the theme that drawing code reads.
// apply_theme writes palette colours and fixed sizes into a ThemeStyle; set_current_theme then
// stores the palette, style and fonts of the frame in one static object, which current_theme
// exposes by reference. ScopedTextStyle reads that object to choose a font and size and rescales
// the font for as long as it lives. The stored theme holds plain pointers and has no lock, so what
// it points to must outlive the drawing, and setting and reading must not overlap between threads.
constexpr Palette kDark{
    .bg = {20, 22, 31},
    .bg_deep = {14, 16, 24},
    .surface = {27, 30, 43},
    .border = {44, 48, 66},
    .text = {232, 234, 242},
    .text_muted = {154, 161, 184},
    .accent = {242, 169, 59},
    .accent_soft = {58, 47, 28},
    .good = {76, 195, 138},
    .info = {122, 174, 255},
    .warn = {240, 185, 77},
    .bad = {255, 123, 132},
    .dark = true,
};

// The entries leave alpha out, so Rgb's default of 255 makes them opaque; translucent fills are
// derived with soft_fill.
constexpr Palette kLight{
    .bg = {246, 244, 238},
    .bg_deep = {235, 232, 223},
    .surface = {255, 255, 255},
    .border = {214, 210, 198},
    .text = {27, 29, 40},
    .text_muted = {85, 90, 112},
    .accent = {149, 87, 0},
    .accent_soft = {245, 227, 196},
    .good = {18, 106, 66},
    .info = {35, 88, 184},
    .warn = {138, 82, 0},
    .bad = {176, 36, 46},
    .dark = false,
};

// Built on the first call. Until set_current_theme runs it holds the light palette and null style
// and fonts, a state ScopedTextStyle has fallbacks for.
FrameTheme& frame_theme() {
  static FrameTheme theme;
  return theme;
}

}  // namespace

ImU32 to_u32(Rgb c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// Maps 0..255 to ImGui's 0..1 range: 255 becomes 1.0 and 51 becomes 0.2.
ImVec4 to_vec4(Rgb c) {
  return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
                static_cast<float>(c.b) / 255.0f, static_cast<float>(c.a) / 255.0f);
}

const Palette& dark_palette() {
  return kDark;
}
const Palette& light_palette() {
  return kLight;
}

// Muted leaves the switch and shares the final return with any value outside the enum. There is no
// default label, so a compiler that checks switches can point out a tone added later.
Rgb tone_color(const Palette& palette, Tone tone) {
  switch (tone) {
    case Tone::Good:
      return palette.good;
    case Tone::Info:
      return palette.info;
    case Tone::Warn:
      return palette.warn;
    case Tone::Bad:
      return palette.bad;
    case Tone::Muted:
      break;
  }
  return palette.text_muted;
}

// Works on its own copy of the colour and replaces the alpha instead of multiplying it, so an
// already translucent input gives the same result. 51 of 255 is 20% opacity, 36 about 14%.
Rgb soft_fill(const Palette& palette, Rgb color) {
  color.a = palette.dark ? 51 : 36;
  return color;
}

float text_size(const ThemeStyle& style, TextStyle text) {
  switch (text) {
    case TextStyle::Heading:
      return style.heading_size;
    case TextStyle::Body:
      return style.body_size;
    case TextStyle::Button:
      return style.button_size;
    case TextStyle::Monospace:
      return style.monospace_size;
    case TextStyle::Small:
      break;
  }
  return style.small_size;
}

// Order matters here: the sizes and derived backgrounds at the top are read again below, body_size
// and interact_height for the frame padding, extreme_bg and faint_bg for the colour table.
void apply_theme(ThemeStyle& style, const Palette& p, bool heading_ready) {
  const bool dark = p.dark;
  style.heading_size = 22;
  style.body_size = 14;
  style.button_size = 14;
  style.monospace_size = 13;
  style.small_size = 12;
  // Records only that the heading font may be used. While it is false, ScopedTextStyle draws
  // headings with the body font, still at size 22.
  style.heading_family = heading_ready;
  style.combo_width = 120;
  style.interact_height = 26;
  style.faint_bg = dark ? Rgb{24, 27, 39} : Rgb{240, 237, 228};
  // Text fields sink below the window colour in the dark theme but are plain white in the light
  // one, hence two different palette entries.
  style.extreme_bg = dark ? p.bg_deep : p.surface;
  style.code_bg = p.surface;
  style.hyperlink = p.info;
  style.warn_text = p.warn;
  style.error_text = p.bad;
  style.muted_text = p.text_muted;
  style.selection_stroke = p.accent;

  ImGuiStyle& s = style.imgui;
  // Starting again from ImGui's defaults makes repeated calls give the same result and undoes
  // earlier changes to the style. A colour slot not assigned below keeps ImGui's default.
  s = ImGuiStyle();
  s.ItemSpacing = ImVec2(8, 6);
  // ImGui's widget height is the text plus twice the vertical padding: 14 + 2 * 6 gives
  // the interactive height of 26.
  s.FramePadding = ImVec2(10, (style.interact_height - style.body_size) / 2);
  s.WindowPadding = ImVec2(6, 6);
  s.IndentSpacing = 18;
  s.WindowBorderSize = 1;
  s.PopupBorderSize = 1;
  s.ChildBorderSize = 1;
  s.FrameBorderSize = 1;
  s.WindowRounding = 10;
  s.PopupRounding = 8;
  s.ChildRounding = 8;
  s.FrameRounding = 6;
  s.GrabRounding = 6;
  s.TabRounding = 6;
  s.ScrollbarRounding = 6;
  // Removes the collapse button from window title bars.
  s.WindowMenuButtonPosition = ImGuiDir_None;
  // Disabled widgets at half opacity: ImGui's own 0.6 leaves a disabled accent button
  // looking like one that can be pressed.
  s.DisabledAlpha = 0.5f;

  // Resting and hovered fills have no palette entry, so each theme's values stand here and are
  // shared by buttons, tabs, grips and frames.
  const Rgb idle = dark ? Rgb{35, 39, 55} : Rgb{241, 238, 230};
  const Rgb hovered = dark ? Rgb{42, 47, 68} : Rgb{234, 230, 218};
  auto* c = s.Colors;
  c[ImGuiCol_Text] = to_vec4(p.text);
  c[ImGuiCol_TextDisabled] = to_vec4(p.text_muted);
  c[ImGuiCol_WindowBg] = to_vec4(p.bg);
  // Transparent, so a child region shows the window or card it is drawn on.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_vec4(p.surface);
  c[ImGuiCol_Border] = to_vec4(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = to_vec4(style.extreme_bg);
  c[ImGuiCol_FrameBgHovered] = to_vec4(hovered);
  c[ImGuiCol_FrameBgActive] = to_vec4(p.accent_soft);
  c[ImGuiCol_TitleBg] = to_vec4(p.surface);
  c[ImGuiCol_TitleBgActive] = to_vec4(p.surface);
  c[ImGuiCol_TitleBgCollapsed] = to_vec4(p.surface);
  c[ImGuiCol_MenuBarBg] = to_vec4(p.surface);
  c[ImGuiCol_ScrollbarBg] = to_vec4(style.extreme_bg);
  c[ImGuiCol_ScrollbarGrab] = to_vec4(p.border);
  c[ImGuiCol_ScrollbarGrabHovered] = to_vec4(hovered);
  c[ImGuiCol_ScrollbarGrabActive] = to_vec4(p.accent_soft);
  c[ImGuiCol_CheckMark] = to_vec4(p.accent);
  c[ImGuiCol_SliderGrab] = to_vec4(p.accent);
  c[ImGuiCol_SliderGrabActive] = to_vec4(p.accent);
  c[ImGuiCol_Button] = to_vec4(idle);
  c[ImGuiCol_ButtonHovered] = to_vec4(hovered);
  c[ImGuiCol_ButtonActive] = to_vec4(p.accent_soft);
  c[ImGuiCol_Header] = to_vec4(p.accent_soft);
  c[ImGuiCol_HeaderHovered] = to_vec4(hovered);
  c[ImGuiCol_HeaderActive] = to_vec4(p.accent_soft);
  c[ImGuiCol_Separator] = to_vec4(p.border);
  c[ImGuiCol_SeparatorHovered] = to_vec4(p.accent);
  c[ImGuiCol_SeparatorActive] = to_vec4(p.accent);
  c[ImGuiCol_ResizeGrip] = to_vec4(idle);
  c[ImGuiCol_ResizeGripHovered] = to_vec4(p.accent);
  c[ImGuiCol_ResizeGripActive] = to_vec4(p.accent);
  c[ImGuiCol_Tab] = to_vec4(idle);
  c[ImGuiCol_TabHovered] = to_vec4(hovered);
  c[ImGuiCol_TabActive] = to_vec4(p.accent_soft);
  c[ImGuiCol_TabUnfocused] = to_vec4(idle);
  c[ImGuiCol_TabUnfocusedActive] = to_vec4(p.accent_soft);
  c[ImGuiCol_TableHeaderBg] = to_vec4(p.surface);
  c[ImGuiCol_TableBorderStrong] = to_vec4(p.border);
  c[ImGuiCol_TableBorderLight] = to_vec4(p.border);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = to_vec4(style.faint_bg);
  c[ImGuiCol_TextSelectedBg] = to_vec4(p.accent_soft);
  c[ImGuiCol_NavHighlight] = to_vec4(p.accent);
  c[ImGuiCol_PlotLines] = to_vec4(p.info);
  c[ImGuiCol_PlotHistogram] = to_vec4(p.accent);
}

bool theme_is_dark(ferrun_core::settings::ThemePreference preference,
                   std::optional<std::uint32_t> desktop_color_scheme) {
  using ferrun_core::settings::ThemePreference;
  switch (preference) {
    case ThemePreference::Dark:
      return true;
    case ThemePreference::Light:
      return false;
    case ThemePreference::System:
      break;
  }
  // An empty optional compares unequal to 1, so a desktop that reports nothing gives the light
  // theme without a separate check.
  return desktop_color_scheme == 1u;
}

// Refers to the live object: a reference kept across set_current_theme shows the new theme.
const FrameTheme& current_theme() {
  return frame_theme();
}
// Copies the pointers, not what they point to. The palette must not be null, since current_palette
// dereferences it unchecked.
void set_current_theme(FrameTheme theme) {
  frame_theme() = theme;
}

// Styles other than Heading and Monospace use the body font and differ in size only. A missing
// monospace font falls back to body as well, and a null result is resolved in push.
ScopedTextStyle::ScopedTextStyle(TextStyle text) {
  const auto& theme = current_theme();
  ImFont* font = theme.body;
  if (text == TextStyle::Heading && theme.style != nullptr && theme.style->heading_family) {
    font = theme.heading;
  } else if (text == TextStyle::Monospace && theme.monospace != nullptr) {
    font = theme.monospace;
  }
  // Without a style the size is 14 for every text style, the same as the normal body size.
  const float size = theme.style != nullptr ? text_size(*theme.style, text) : 14.0f;
  push(font, size);
}

// For sizes outside TextStyle, such as the 15 of card titles; a null font means the current one.
ScopedTextStyle::ScopedTextStyle(ImFont* font, float size) {
  push(font, size);
}

void ScopedTextStyle::push(ImFont* font, float size) {
  font_ = font != nullptr ? font : ImGui::GetFont();
  // The scale belongs to the shared font object, not to the entry on ImGui's font stack. Saving it
  // lets scopes nest on one font, provided they end in reverse order of creation.
  saved_scale_ = font_->Scale;
  // A font loaded at 28 and wanted at 14 gets scale 0.5. This comes before PushFont, which
  // computes the current size from the scale at that moment.
  font_->Scale = size / font_->FontSize;
  ImGui::PushFont(font_);
}

ScopedTextStyle::~ScopedTextStyle() {
  // The scale goes back first: popping recomputes the size of the font below, which may
  // be this one.
  font_->Scale = saved_scale_;
  ImGui::PopFont();
}

}  // namespace ferrun_gui
