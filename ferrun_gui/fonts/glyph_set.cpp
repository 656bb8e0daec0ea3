// The East Asian glyph set, kept in the toolkit's glyph-range builder.
#include "ferrun_gui/fonts/glyph_set.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_gui::fonts {

namespace {

bool east_asian(char32_t c) {
  for (const auto& range : east_asian_ranges()) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace

EastAsianGlyphs::EastAsianGlyphs() {
  for (char32_t c = kEastAsianBase.first; c <= kEastAsianBase.last; ++c) {
    builder_.AddChar(static_cast<ImWchar>(c));
  }
  size_ = kEastAsianBase.last - kEastAsianBase.first + 1;
}

bool EastAsianGlyphs::add_text(std::string_view text) {
  bool grew = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = ferrun_core::utf8::decode(text, pos);
    pos += decoded.len;
    if (!decoded.valid || decoded.cp > 0xFFFF || !east_asian(decoded.cp)) continue;
    if (builder_.GetBit(decoded.cp)) continue;
    builder_.AddChar(static_cast<ImWchar>(decoded.cp));
    ++size_;
    grew = true;
  }
  return grew;
}

std::vector<CodeRange> EastAsianGlyphs::ranges() const {
  ImVector<ImWchar> built;
  // The builder's output call is not const, though it only reads the set.
  const_cast<ImFontGlyphRangesBuilder&>(builder_).BuildRanges(&built);
  std::vector<CodeRange> out;
  for (int i = 0; i + 1 < built.Size && built[i] != 0; i += 2) {
    out.push_back({built[i], built[i + 1]});
  }
  return out;
}

}  // namespace ferrun_gui::fonts
