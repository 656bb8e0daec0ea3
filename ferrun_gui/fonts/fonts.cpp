// Font definitions, the East Asian fallback and the East Asian character test.
#include "ferrun_gui/fonts/fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "ferrun_core/utf8.hpp"
#include "ferrun_gui/fonts/embedded.hpp"

namespace ferrun_gui::fonts {

namespace {

// Both ends of a range are included. text_has_east_asian tests against this table and
// east_asian_ranges hands it out, so a change here alters both.
constexpr std::array<CodeRange, 8> kEastAsian = {{
    {0x2E80, 0x2FDF},    // radicals
    {0x3000, 0x31FF},    // CJK punctuation, kana, Bopomofo, compatibility jamo, strokes
    {0x3400, 0x4DBF},    // ideographs, extension A
    {0x4E00, 0x9FFF},    // ideographs
    {0xAC00, 0xD7AF},    // Hangul syllables
    {0xF900, 0xFAFF},    // compatibility ideographs
    {0xFF00, 0xFFEF},    // half-width and full-width forms
    {0x20000, 0x2FA1F},  // the supplementary ideographic plane
}};

// The candidates below the fonts folder: the Noto CJK collections first (Debian's
// fonts-noto-cjk; face 0 is the Japanese cut, which covers the other scripts' common
// ideographs), then other common packages' fonts.
constexpr std::array<std::string_view, 6> kEastAsianFiles = {
    "opentype/noto/NotoSansCJK-Regular.ttc",
    "opentype/noto/NotoSerifCJK-Regular.ttc",
    "truetype/droid/DroidSansFallbackFull.ttf",
    "truetype/wqy/wqy-microhei.ttc",
    "truetype/wqy/wqy-zenhei.ttc",
    "truetype/nanum/NanumGothic.ttf",
};

// The fallback of fonts_read_east_asian when a file cannot be mapped. An empty file gives an empty
// vector; none means that opening or reading failed.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::vector<std::uint8_t> out;
  // The size is only a hint that saves reallocations. The loop below reads until the end of the
  // file, so a missing or outdated size does no harm.
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    out.reserve(static_cast<std::size_t>(info.st_size));
  std::array<std::uint8_t, 1 << 16> chunk{};
  for (;;) {
    const auto got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      // A read interrupted by a signal is tried again. errno is looked at before close, which
      // could overwrite it.
      if (errno == EINTR) continue;
      ::close(fd);
      // What was read so far is dropped, so a caller never receives part of a font.
      return std::nullopt;
    }
    if (got == 0) break;
    // A read may return less than a full chunk, so only the first `got` bytes are taken.
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return out;
}

// The whole file, mapped read-only; none when it cannot be (or is empty).
std::optional<std::span<const std::uint8_t>> map_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  void* at = MAP_FAILED;
  // mmap rejects a length of zero, hence the size test. Whichever condition fails, `at` stays
  // MAP_FAILED, and one check after the close covers all cases.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // The mapping stays valid once the descriptor is closed, so the file need not be kept open;
    // the caller has to unmap it.
    at = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (at == MAP_FAILED) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(at),
                                       static_cast<std::size_t>(info.st_size));
}

// The window's own texts and the titles it lists: Latin with its extensions, and the
// general punctuation of the labels that end in an ellipsis.
constexpr std::array<CodeRange, 2> kEmbeddedText = {{{0x0020, 0x024F}, {0x2000, 0x206F}}};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const CodeRange> east_asian_ranges() {
  return kEastAsian;
}

// Null for an unknown family. The pointer leads into this object's map, so it must not be kept
// beyond the definitions or the family's entry.
const std::vector<std::string>* FontDefinitions::family(std::string_view name) const {
  const auto it = families.find(name);
  return it == families.end() ? nullptr : &it->second;
}

// Both families start with the toolkit's built-in font alone; fonts_install puts its own faces in
// front and keeps this one as the fallback.
FontDefinitions toolkit_default_definitions() {
  FontDefinitions defs;
  defs.font_data.emplace(std::string(kToolkitDefaultName), FontData{.builtin = true});
  defs.families.emplace(std::string(kProportional),
                        std::vector<std::string>{std::string(kToolkitDefaultName)});
  defs.families.emplace(std::string(kMonospace),
                        std::vector<std::string>{std::string(kToolkitDefaultName)});
  return defs;
}

FontDefinitions fonts_install() {
  FontDefinitions defs = toolkit_default_definitions();
  const std::vector<CodeRange> text(kEmbeddedText.begin(), kEmbeddedText.end());
  defs.font_data.insert_or_assign(
      std::string(kRegularName),
      FontData{.bytes = embedded_regular(), .face_index = 0, .ranges = text});
  defs.font_data.insert_or_assign(
      std::string(kSemiBoldName),
      FontData{.bytes = embedded_semibold(), .face_index = 0, .ranges = text});
  auto& proportional = defs.families[std::string(kProportional)];
  // Proportional becomes the regular face followed by the built-in font; monospace is left as it
  // was.
  proportional.insert(proportional.begin(), std::string(kRegularName));
  std::vector<std::string> heading{std::string(kSemiBoldName)};
  // Skips the first entry, the regular face inserted just above, so headings go from SemiBold
  // straight to the built-in font. Another insertion at the front would make this skip the wrong
  // entry.
  heading.insert(heading.end(), proportional.begin() + 1, proportional.end());
  defs.families.insert_or_assign(std::string(kHeading), std::move(heading));
  return defs;
}

// False also while the toolkit has no fonts in use yet, so a caller can ask before it requests the
// heading family.
bool fonts_heading_installed(const FontToolkit& toolkit) {
  const auto* in_use = toolkit.fonts_in_use();
  return in_use != nullptr && in_use->family(kHeading) != nullptr;
}

void fonts_add_to(FontDefinitions& definitions, std::string name, FontData data,
                  std::string_view family, FontPriority priority) {
  // Creates the family when it does not exist yet.
  auto& members = definitions.families[std::string(family)];
  // Removing the name first makes a repeated call move the font instead of listing it twice:
  // adding B as Highest to A, B gives B, A.
  std::erase(members, name);
  if (priority == FontPriority::Highest) {
    members.insert(members.begin(), name);
  } else {
    members.push_back(name);
  }
  // Comes last because it moves `name`, which the family list above still needed. Data already
  // held under that name is replaced.
  definitions.font_data.insert_or_assign(std::move(name), std::move(data));
}

// Builds the paths in the table's order without touching the disk; fonts_first_existing takes the
// first hit, so that order is the preference.
std::vector<FontCandidate> fonts_east_asian_candidates(const std::filesystem::path& fonts_dir) {
  std::vector<FontCandidate> out;
  out.reserve(kEastAsianFiles.size());
  for (const auto file : kEastAsianFiles) out.push_back({fonts_dir / file, 0});
  return out;
}

std::optional<FontCandidate> fonts_first_existing(std::span<const FontCandidate> candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The error_code form does not throw for a path that cannot be examined; such a candidate is
    // passed over and the next one tried.
    const auto status = std::filesystem::status(candidate.path, ec);
    if (!ec && std::filesystem::exists(status)) return candidate;
  }
  return std::nullopt;
}

// A path ending in "wqy-microhei.ttc" gives "system-wqy-microhei". Folder and extension play no
// part, and a stem that is empty or not valid UTF-8 gives "system-east-asian".
std::string system_font_name(const std::filesystem::path& path) {
  std::string stem = path.has_filename() ? path.stem().string() : std::string();
  if (stem.empty() || !ferrun_core::utf8::is_valid(stem)) stem = "east-asian";
  return "system-" + stem;
}

std::optional<FontData> fonts_read_east_asian(const FontCandidate& candidate) {
  // Mapped: the atlas reads it whole at each build, and its pages are given back after.
  if (const auto mapped = map_whole(candidate.path)) {
    // The span does not own its memory, so this owner unmaps the file when its last copy goes;
    // `bytes` must not be used after that. The deleter receives only the address, so it carries
    // the size itself.
    std::shared_ptr<const void> owner(mapped->data(), [size = mapped->size()](const void* at) {
      ::munmap(const_cast<void*>(at), size);
    });
    return FontData{
        .bytes = *mapped, .owner = owner, .face_index = candidate.face_index, .mapped = true};
  }
  auto bytes = read_whole(candidate.path);
  if (!bytes) return std::nullopt;
  // The vector is moved to its final place before the span over it is taken, so the span points at
  // the storage the owner keeps alive.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  return FontData{.bytes = *owner, .owner = owner, .face_index = candidate.face_index};
}

// Must act on mapped data only: on ordinary heap memory MADV_DONTNEED would discard the font's
// bytes, as no file stands behind them to restore them.
void fonts_release_pages(const FontData& data) {
  // A private mapping never written to: its pages come back from the file.
  if (data.mapped && !data.bytes.empty()) {
    ::madvise(const_cast<std::uint8_t*>(data.bytes.data()), data.bytes.size(), MADV_DONTNEED);
  }
}

void fonts_add_east_asian(FontToolkit& toolkit, const std::string& name, FontData data,
                          std::vector<CodeRange> glyphs) {
  // Replaces any ranges the data already carried with the glyphs the caller wants.
  data.ranges = std::move(glyphs);
  // Added at the lowest priority, so the faces already in the proportional family keep precedence
  // and this one fills in behind them.
  toolkit.add_font(name, std::move(data), kProportional, FontPriority::Lowest);
}

bool text_has_east_asian(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = ferrun_core::utf8::decode(text, pos);
    // Advances by whole characters, so continuation bytes are never tested alone. In "A" followed
    // by U+3042, the first step moves 1 byte without a match, then the second character falls in
    // 0x3000 to 0x31FF and ends the search. Empty text gives false.
    pos += decoded.len;
    for (const auto& range : kEastAsian) {
      if (decoded.cp >= range.first && decoded.cp <= range.last) return true;
    }
  }
  return false;
}

}  // namespace ferrun_gui::fonts
