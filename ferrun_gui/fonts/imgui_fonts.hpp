// The font definitions in Dear ImGui's font atlas: one ImFont per family, its first member
// added alone and the others merged behind it in order, so that each fills in the
// characters the ones before it lack. And the toolkit side of the font operations: new
// definitions take effect when the next frame begins.
#pragma once

#include <imgui.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_gui/fonts/fonts.hpp"

namespace ferrun_gui::fonts {

inline constexpr float kFontPixels = 16.0f;

struct ImGuiFontSet {
  std::map<std::string, ImFont*, std::less<>> families;
  // The character lists the atlas was given; it keeps their addresses.
  std::vector<std::vector<ImWchar>> ranges;
  ImFont* family(std::string_view name) const;
};

// Clears `atlas` and loads `defs` at `pixels`, then builds it; the reason when a font is
// refused or the atlas cannot be built. The atlas copies the bytes it is lent. ImGui takes
// 16-bit characters, so ranges above U+FFFF are left out.
std::expected<ImGuiFontSet, std::string> fonts_load_atlas(ImFontAtlas& atlas,
                                                          const FontDefinitions& defs,
                                                          float pixels = kFontPixels);

class ImGuiFontToolkit final : public FontToolkit {
 public:
  const FontDefinitions* fonts_in_use() const override;
  void add_font(std::string name, FontData data, std::string_view family,
                FontPriority priority) override;
  // Replaces the definitions from the next frame on.
  void set_fonts(FontDefinitions defs);

  // At the start of a frame: loads waiting definitions into `atlas`. True when the atlas
  // was rebuilt (the renderer uploads its texture again); the reason when it could not be,
  // and the fonts in use stay as they were.
  std::expected<bool, std::string> begin_frame(ImFontAtlas& atlas);
  const ImGuiFontSet& fonts() const { return fonts_; }

 private:
  std::optional<FontDefinitions> in_use_;
  std::optional<FontDefinitions> pending_;
  ImGuiFontSet fonts_;
};

}  // namespace ferrun_gui::fonts
