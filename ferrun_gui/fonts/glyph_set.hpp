// The East Asian characters the window draws: those its texts hold (the library's titles
// and file names) and a small base set, rather than the tens of thousands a CJK font has,
// which the toolkit would rasterise into its atlas (some 180 MiB and most of a second).
// The set only grows, a text at a time, through the toolkit's glyph-range builder.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "ferrun_gui/fonts/fonts.hpp"

namespace ferrun_gui::fonts {

// Always in the set: CJK punctuation and both kana, a few hundred characters.
inline constexpr CodeRange kEastAsianBase = {0x3000, 0x30FF};

class EastAsianGlyphs {
 public:
  EastAsianGlyphs();

  // Adds the East Asian characters of the UTF-8 text; true when one of them was not in
  // the set yet. The toolkit's characters end at U+FFFF: those above are left out.
  bool add_text(std::string_view text);
  // The set as runs of code points, ascending.
  std::vector<CodeRange> ranges() const;
  // The characters in the set, the base included.
  std::size_t size() const { return size_; }

 private:
  ImFontGlyphRangesBuilder builder_;
  std::size_t size_ = 0;
};

}  // namespace ferrun_gui::fonts
