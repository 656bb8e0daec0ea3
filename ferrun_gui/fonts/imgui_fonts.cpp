// Font definitions into Dear ImGui's atlas.
#include "ferrun_gui/fonts/imgui_fonts.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrun_gui::fonts {

namespace {

// The zero-ended character list ImGui reads while it builds.
std::vector<ImWchar> imgui_ranges(const std::vector<CodeRange>& ranges) {
  std::vector<ImWchar> out;
  for (const auto& range : ranges) {
    if (range.first > 0xFFFF || range.first == 0) continue;
    out.push_back(static_cast<ImWchar>(range.first));
    out.push_back(static_cast<ImWchar>(std::min<char32_t>(range.last, 0xFFFF)));
  }
  out.push_back(0);
  return out;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Whether the bytes hold a font file whose face `face` has a table directory inside the
// bytes. ImGui's rasterizer trusts the file: it asserts on a face it cannot find and reads
// the directory without bounds, so anything else is refused before it gets there.
bool font_file_usable(std::span<const std::uint8_t> bytes, std::uint32_t face) {
  constexpr std::uint32_t kCollection = 0x74746366;  // "ttcf"
  constexpr std::uint32_t kTrueType = 0x00010000;
  constexpr std::uint32_t kOpenType = 0x4F54544F;  // "OTTO"
  constexpr std::uint32_t kApple = 0x74727565;     // "true"
  if (bytes.size() < 12) return false;
  std::size_t offset = 0;
  if (be32(bytes, 0) == kCollection) {
    const std::uint64_t faces = be32(bytes, 8);
    if (face >= faces || 12 + 4 * faces > bytes.size()) return false;
    offset = be32(bytes, 12 + 4 * std::size_t{face});
  } else if (face != 0) {
    return false;
  }
  if (offset + 12 > bytes.size()) return false;
  const auto tag = be32(bytes, offset);
  if (tag != kTrueType && tag != kOpenType && tag != kApple) return false;
  const std::size_t tables = (std::size_t{bytes[offset + 4]} << 8) | bytes[offset + 5];
  const std::size_t directory_end = offset + 12 + 16 * tables;
  if (tables == 0 || directory_end > bytes.size()) return false;
  for (std::size_t t = 0; t < tables; ++t) {
    const std::size_t record = offset + 12 + 16 * t;
    const std::uint64_t start = be32(bytes, record + 8);
    const std::uint64_t length = be32(bytes, record + 12);
    if (start + length > bytes.size()) return false;
  }
  return true;
}

}  // namespace

ImFont* ImGuiFontSet::family(std::string_view name) const {
  const auto it = families.find(name);
  return it == families.end() ? nullptr : it->second;
}

std::expected<ImGuiFontSet, std::string> fonts_load_atlas(ImFontAtlas& atlas,
                                                          const FontDefinitions& defs,
                                                          float pixels) {
  // Every file is checked before the atlas is touched, so that a refused one leaves the
  // fonts in use as they were.
  for (const auto& [name, data] : defs.font_data) {
    if (!data.builtin && !font_file_usable(data.bytes, data.face_index)) {
      return std::unexpected("the font " + name + " is not a usable font file");
    }
  }
  atlas.Clear();
  ImGuiFontSet set;
  for (const auto& [family, members] : defs.families) {
    ImFont* font = nullptr;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto data = defs.font_data.find(members[i]);
      if (data == defs.font_data.end()) continue;
      ImFontConfig config;
      config.FontDataOwnedByAtlas = false;
      config.FontNo = static_cast<int>(data->second.face_index);
      config.MergeMode = font != nullptr;
      config.SizePixels = pixels;
      const ImWchar* glyphs = nullptr;
      if (!data->second.ranges.empty()) {
        set.ranges.push_back(imgui_ranges(data->second.ranges));
        glyphs = set.ranges.back().data();
      }
      ImFont* added = nullptr;
      if (data->second.builtin) {
        config.GlyphRanges = glyphs;
        added = atlas.AddFontDefault(&config);
      } else {
        // ImGui does not write to lent bytes.
        added = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data->second.bytes.data()),
                                           static_cast<int>(data->second.bytes.size()), pixels,
                                           &config, glyphs);
      }
      if (added == nullptr) return std::unexpected("the font " + members[i] + " was refused");
      if (font == nullptr) font = added;
    }
    if (font != nullptr) set.families.emplace(family, font);
  }
  if (!atlas.Build()) return std::unexpected(std::string("the font atlas could not be built"));
  return set;
}

const FontDefinitions* ImGuiFontToolkit::fonts_in_use() const {
  return in_use_ ? &*in_use_ : nullptr;
}

void ImGuiFontToolkit::add_font(std::string name, FontData data, std::string_view family,
                                FontPriority priority) {
  if (!pending_) pending_ = in_use_.value_or(toolkit_default_definitions());
  fonts_add_to(*pending_, std::move(name), std::move(data), family, priority);
}

void ImGuiFontToolkit::set_fonts(FontDefinitions defs) {
  pending_ = std::move(defs);
}

std::expected<bool, std::string> ImGuiFontToolkit::begin_frame(ImFontAtlas& atlas) {
  if (!pending_) {
    if (in_use_) return false;
    pending_ = toolkit_default_definitions();
  }
  auto loaded = fonts_load_atlas(atlas, *pending_);
  if (!loaded) {
    pending_.reset();
    // A refused file left the atlas alone; a failed build emptied it, so the fonts in use,
    // which built before, go back in.
    if (in_use_ && !atlas.IsBuilt()) {
      auto again = fonts_load_atlas(atlas, *in_use_);
      if (again) fonts_ = std::move(*again);
    }
    return std::unexpected(std::move(loaded.error()));
  }
  // The atlas keeps its own copy of every font file it was given (19 MB for a CJK
  // collection), only to build again; the definitions keep the bytes for that.
  atlas.ClearInputData();
  for (const auto& [name, data] : pending_->font_data) fonts_release_pages(data);
  fonts_ = std::move(*loaded);
  in_use_ = std::move(pending_);
  pending_.reset();
  return true;
}

}  // namespace ferrun_gui::fonts
