// The window's fonts as data for the immediate-mode toolkit: named font data (bytes and a
// face index) and font families, each an ordered list of font-data names whose first is
// the preferred font and the rest fallbacks for missing characters. The program's own
// typeface is compiled in; an East Asian system font joins the proportional family as its
// last fallback once the library holds such text. The toolkit side (the window) turns the
// definitions into its font atlas, which is why nothing here needs a window: with Dear
// ImGui, one font per family, its first member added alone and the others merged behind
// it in order (MergeMode), face_index as FontNo and a builtin member through
// AddFontDefault (imgui_fonts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_gui::fonts {

inline constexpr std::string_view kProportional = "proportional";
inline constexpr std::string_view kMonospace = "monospace";
inline constexpr std::string_view kHeading = "heading";

inline constexpr std::string_view kRegularName = "instrument-sans";
inline constexpr std::string_view kSemiBoldName = "instrument-sans-semibold";
// The toolkit's own font, which it draws from its built-in data.
inline constexpr std::string_view kToolkitDefaultName = "toolkit-default";

// A run of code points, both ends included.
struct CodeRange {
  char32_t first = 0;
  char32_t last = 0;
  bool operator==(const CodeRange&) const = default;
};

// The East Asian ranges of text_has_east_asian.
std::span<const CodeRange> east_asian_ranges();

struct FontData {
  // The font file's bytes; they stay valid while any copy of this value lives (embedded
  // fonts are static, loaded ones are owned by `owner`). The toolkit must not take
  // ownership of them.
  std::span<const std::uint8_t> bytes = {};
  std::shared_ptr<const void> owner = nullptr;
  std::uint32_t face_index = 0;
  // The bytes are a read-only mapping of the file: the memory they take can be given back
  // after a build (fonts_release_pages) and is read from the file again when next needed.
  bool mapped = false;
  // The toolkit's built-in font: `bytes` is empty and the toolkit uses its own.
  bool builtin = false;
  // The characters wanted from this font; empty: the toolkit's default set.
  std::vector<CodeRange> ranges = {};
};

struct FontDefinitions {
  std::map<std::string, FontData, std::less<>> font_data;
  std::map<std::string, std::vector<std::string>, std::less<>> families;

  // The family's fonts, none when it is not defined.
  const std::vector<std::string>* family(std::string_view name) const;
};

enum class FontPriority { Highest, Lowest };

// What the window's toolkit offers the font operations.
class FontToolkit {
 public:
  virtual ~FontToolkit() = default;
  // The definitions in use in the current frame; none before the first frame began.
  virtual const FontDefinitions* fonts_in_use() const = 0;
  // Adds one font to a family (only that one) at a priority, from the next frame on.
  virtual void add_font(std::string name, FontData data, std::string_view family,
                        FontPriority priority) = 0;
};

// The toolkit's own definitions: its built-in font as the proportional and the
// monospace family.
FontDefinitions toolkit_default_definitions();

// The toolkit's defaults plus the embedded Regular and SemiBold, the Regular first in the
// proportional family and "heading" as the SemiBold before the default fallbacks. The
// caller hands them to the toolkit.
FontDefinitions fonts_install();

// Whether the fonts in use define the family "heading".
bool fonts_heading_installed(const FontToolkit& toolkit);

// `definitions` with `data` added under `name` to `family` (created when missing) at
// `priority`; data of the same name is replaced. The toolkit's add-font does this.
void fonts_add_to(FontDefinitions& definitions, std::string name, FontData data,
                  std::string_view family, FontPriority priority);

struct FontCandidate {
  std::filesystem::path path;
  std::uint32_t face_index = 0;
  bool operator==(const FontCandidate&) const = default;
};

// The system's fonts folder.
inline constexpr std::string_view kSystemFontsDir = "/usr/share/fonts";

// The East Asian fonts worth trying, most wanted first, below `fonts_dir`.
std::vector<FontCandidate> fonts_east_asian_candidates(
    const std::filesystem::path& fonts_dir = std::filesystem::path(kSystemFontsDir));

std::optional<FontCandidate> fonts_first_existing(std::span<const FontCandidate> candidates);

// The font-data name of a system font: "system-" and the file's stem ("east-asian" when
// the path has no file name or its stem is not UTF-8).
std::string system_font_name(const std::filesystem::path& path);

// The candidate's bytes and face, its characters still to be chosen; none when the file
// cannot be read.
std::optional<FontData> fonts_read_east_asian(const FontCandidate& candidate);

// Gives back the memory of a mapped font's bytes (nothing for any other font): a system font
// of 19 MB would otherwise stay in memory whole once the atlas has read it.
void fonts_release_pages(const FontData& data);

// Adds the East Asian font to the proportional family as its last fallback, for `glyphs`
// only (each is rasterised into the atlas); again with more glyphs, it replaces itself.
void fonts_add_east_asian(FontToolkit& toolkit, const std::string& name, FontData data,
                          std::vector<CodeRange> glyphs);

// Whether any character of the UTF-8 text lies in an East Asian range (ideographs, kana,
// Hangul syllables, CJK punctuation and full-width forms).
bool text_has_east_asian(std::string_view text);

}  // namespace ferrun_gui::fonts
