// The stereo and projection decision and the frame-shape classes.
#include "ferrun_core/rules/stereo.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "ferrun_core/rules/candidates.hpp"
#include "ferrun_core/rules/markers.hpp"
#include "ferrun_core/rules/title.hpp"
#include "ferrun_core/rules/tokenize.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::rules {
namespace {

using media::StereoInfo;

// Where the two eyes' pictures lie: Sbs next to each other, Ou one above the other, Flat2d a
// single picture.
enum class Arrangement : std::uint8_t { Sbs, Ou, Mv, Flat2d };
// Half means each eye is squeezed to fit its half of the frame, Full that it keeps its own
// proportions. Unspecified leaves the choice to final_layout.
enum class Packing : std::uint8_t { Half, Full, Unspecified };

// What one source says about the layout. It becomes a StereoLayout only in final_layout, once the
// projection and frame size are settled.
struct LayoutHint {
  Arrangement arrangement;
  Packing packing;
};

// An unset fov_deg means the word names a projection but no angle. Rows built from bare numbers in
// stereo_classify carry an empty token.
struct FovRow {
  std::string_view token;
  Projection projection;
  std::optional<std::uint16_t> fov_deg;
};

// Each angle here passes fov_allowed for its projection. An angle that did not would be silently
// passed over when stereo_classify picks the field of view.
constexpr std::array<FovRow, 7> kFovTokens{{
    {"180x180", Projection::Equirect180, 180},
    {"360x180", Projection::Equirect360, 360},
    {"fisheye", Projection::Fisheye, std::nullopt},
    {"fisheye190", Projection::Fisheye, 190},
    {"mkx200", Projection::Fisheye, 200},
    {"vr180", Projection::Equirect180, 180},
    {"vr360", Projection::Equirect360, 360},
}};

struct LayoutRow {
  std::string_view token;
  LayoutHint hint;
};

// Short names that keep the tables below readable.
constexpr Arrangement kSbs = Arrangement::Sbs;
constexpr Arrangement kOu = Arrangement::Ou;
constexpr Packing kHalf = Packing::Half;
constexpr Packing kFull = Packing::Full;
constexpr Packing kAny = Packing::Unspecified;

// Words such as "tab", "half" and "full" are absent on their own, because they say nothing certain
// without a neighbour; kLayoutPhrases covers them in pairs and longer runs.
constexpr std::array<LayoutRow, 30> kLayoutTokens{{
    {"2d", {Arrangement::Flat2d, kAny}},
    {"3dfou", {kOu, kFull}},
    {"3dfsbs", {kSbs, kFull}},
    {"3dftab", {kOu, kFull}},
    {"3dh", {kSbs, kAny}},
    {"3dhou", {kOu, kHalf}},
    {"3dhsbs", {kSbs, kHalf}},
    {"3dhtab", {kOu, kHalf}},
    {"3dou", {kOu, kAny}},
    {"3dsbs", {kSbs, kAny}},
    {"3dtab", {kOu, kAny}},
    {"3dv", {kOu, kAny}},
    {"fou", {kOu, kFull}},
    {"fsbs", {kSbs, kFull}},
    {"ftab", {kOu, kFull}},
    {"fullou", {kOu, kFull}},
    {"fullsbs", {kSbs, kFull}},
    {"fulltab", {kOu, kFull}},
    {"halfou", {kOu, kHalf}},
    {"halfsbs", {kSbs, kHalf}},
    {"halftab", {kOu, kHalf}},
    {"hou", {kOu, kHalf}},
    {"hsbs", {kSbs, kHalf}},
    {"htab", {kOu, kHalf}},
    {"mvhevc", {Arrangement::Mv, kAny}},
    {"ou", {kOu, kAny}},
    {"overunder", {kOu, kAny}},
    {"sbs", {kSbs, kAny}},
    {"sidebyside", {kSbs, kAny}},
    {"topbottom", {kOu, kAny}},
}};

// Like LayoutRow, but for a run of two to four tokens; unused words stay empty.
struct PhraseRow {
  std::array<std::string_view, 4> words;
  std::size_t count;
  LayoutHint hint;

  // Drops the empty padding, which would otherwise take part in comparisons. The span points into
  // this row and must not outlive it.
  constexpr std::span<const std::string_view> tokens() const {
    return std::span<const std::string_view>(words).first(count);
  }
};

// The overloads set `count` from the number of words, so a row cannot disagree with its own
// length.
constexpr PhraseRow layout_phrase(std::string_view a, std::string_view b, LayoutHint hint) {
  return {{a, b, {}, {}}, 2, hint};
}
constexpr PhraseRow layout_phrase(std::string_view a, std::string_view b, std::string_view c,
                                  LayoutHint hint) {
  return {{a, b, c, {}}, 3, hint};
}
constexpr PhraseRow layout_phrase(std::string_view a, std::string_view b, std::string_view c,
                                  std::string_view d, LayoutHint hint) {
  return {{a, b, c, d}, 4, hint};
}

constexpr std::array<PhraseRow, 28> kLayoutPhrases{{
    layout_phrase("f", "ou", {kOu, kFull}),
    layout_phrase("f", "sbs", {kSbs, kFull}),
    layout_phrase("f", "tab", {kOu, kFull}),
    layout_phrase("full", "ou", {kOu, kFull}),
    layout_phrase("full", "over", "under", {kOu, kFull}),
    layout_phrase("full", "sbs", {kSbs, kFull}),
    layout_phrase("full", "side", "by", "side", {kSbs, kFull}),
    layout_phrase("full", "tab", {kOu, kFull}),
    layout_phrase("full", "top", "bottom", {kOu, kFull}),
    layout_phrase("h", "ou", {kOu, kHalf}),
    layout_phrase("h", "sbs", {kSbs, kHalf}),
    layout_phrase("h", "tab", {kOu, kHalf}),
    layout_phrase("half", "ou", {kOu, kHalf}),
    layout_phrase("half", "over", "under", {kOu, kHalf}),
    layout_phrase("half", "sbs", {kSbs, kHalf}),
    layout_phrase("half", "side", "by", "side", {kSbs, kHalf}),
    layout_phrase("half", "tab", {kOu, kHalf}),
    layout_phrase("half", "top", "bottom", {kOu, kHalf}),
    layout_phrase("mv", "hevc", {Arrangement::Mv, kAny}),
    layout_phrase("ou", "full", {kOu, kFull}),
    layout_phrase("ou", "half", {kOu, kHalf}),
    layout_phrase("over", "under", {kOu, kAny}),
    layout_phrase("sbs", "full", {kSbs, kFull}),
    layout_phrase("sbs", "half", {kSbs, kHalf}),
    layout_phrase("side", "by", "side", {kSbs, kAny}),
    layout_phrase("tab", "full", {kOu, kFull}),
    layout_phrase("tab", "half", {kOu, kHalf}),
    layout_phrase("top", "bottom", {kOu, kAny}),
}};

// Two element types because the tables hold string_view and the names hold std::string. A list
// sorts before a longer one that it begins.
template <class A, class B>
constexpr bool tokens_less(std::span<const A> a, std::span<const B> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}

// Binary search needs sorted tables; a row added out of order stops the build.
static_assert(std::ranges::is_sorted(kFovTokens, {}, &FovRow::token));
static_assert(std::ranges::is_sorted(kLayoutTokens, {}, &LayoutRow::token));
static_assert(std::ranges::is_sorted(kLayoutPhrases, [](const PhraseRow& a, const PhraseRow& b) {
  return tokens_less(a.tokens(), b.tokens());
}));

// Exact match only. The result points into the table, so it stays valid as long as the table does;
// null means the token is not listed.
template <class Table, class Row = typename Table::value_type>
const Row* find_token(const Table& table, std::string_view token) {
  const auto it = std::ranges::lower_bound(table, token, {}, &Row::token);
  return it != table.end() && it->token == token ? &*it : nullptr;
}

// The same contract as find_token, for a run of tokens.
const LayoutHint* find_phrase(std::span<const std::string> words) {
  const auto it = std::lower_bound(kLayoutPhrases.begin(), kLayoutPhrases.end(), words,
                                   [](const PhraseRow& row, std::span<const std::string> w) {
                                     return tokens_less(row.tokens(), w);
                                   });
  // The row found is not less than `words`; if `words` is not less than the row either, the two
  // are equal.
  if (it == kLayoutPhrases.end() || tokens_less(words, it->tokens())) return nullptr;
  return &it->hint;
}

// Names for projections that are recognised but have no Projection value to use. stereo_classify
// reports them apart and leaves the projection Unknown.
std::optional<UnsupportedProjection> unsupported_token(std::string_view token) {
  if (token == "eac") return UnsupportedProjection::Eac;
  if (token == "vrca220") return UnsupportedProjection::Fisheye220;
  return std::nullopt;
}

// Gives only the arrangement. The eye order in these codes is read elsewhere: "rl" in
// swap_from_words and "bt" in word_layout.
std::optional<Arrangement> code_arrangement(std::string_view token) {
  if (token == "bt" || token == "tb") return Arrangement::Ou;
  if (token == "lr" || token == "rl") return Arrangement::Sbs;
  return std::nullopt;
}

// An empty optional compares unequal to each value, so an undecided projection gives false.
bool is_vr_projection(std::optional<Projection> p) {
  return p == Projection::Equirect180 || p == Projection::Equirect360 || p == Projection::Fisheye;
}

// File and folder names both go through here, so the lower-case tables can be compared with the
// tokens directly.
std::vector<std::string> folded_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& token : tokenize_name(text)) out.push_back(fold_text(token.text));
  return out;
}

// A year such as 2019 after "vr" is a release date, not a resolution like "vr 5760".
bool is_year(std::string_view token) {
  // The arithmetic below relies on exactly four ASCII digits.
  if (token.size() != 4 || !all_digits(token)) return false;
  const int year =
      (token[0] - '0') * 1000 + (token[1] - '0') * 100 + (token[2] - '0') * 10 + (token[3] - '0');
  return year >= 1900 && year <= 2099;
}

// What the words of a name suggest, before anything is decided. Bare numbers and two-letter codes
// are kept apart from the clear words because they may be dropped later.
struct WordEvidence {
  std::vector<FovRow> fov_candidates;
  std::vector<FovRow> number_candidates;
  std::optional<UnsupportedProjection> unsupported;
  std::vector<LayoutHint> hints;
  std::vector<Arrangement> codes;
  bool vr_hint = false;
  bool marker_3d = false;
};

// Reads left to right and consumes each match, so no token serves two hints: "half side by side
// 2d" gives one half-packed Sbs hint and one Flat2d hint.
std::vector<LayoutHint> layout_hints(std::span<const std::string> tokens) {
  std::vector<LayoutHint> hints;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::size_t r = tokens.size() - i;
    const LayoutHint* hint = nullptr;
    std::size_t matched = 0;
    // Does nothing after the first hit. `len` must not exceed the tokens left, which the
    // conditions on r below ensure.
    auto try_phrase = [&](std::size_t len) {
      if (hint != nullptr) return;
      hint = find_phrase(tokens.subspan(i, len));
      if (hint != nullptr) matched = len;
    };
    // Tries four words, or three when only three remain; the next line tries three when four were
    // available.
    if (r >= 3) try_phrase(std::min<std::size_t>(r, 4));
    if (r >= 4) try_phrase(3);
    if (r >= 2) try_phrase(2);
    // Single tokens come after phrases. In "sbs half" the token "sbs" would match by itself with
    // no packing, and "half" would be lost.
    if (hint == nullptr) {
      if (const LayoutRow* row = find_token(kLayoutTokens, tokens[i])) {
        hint = &row->hint;
        matched = 1;
      }
    }
    if (hint != nullptr) {
      hints.push_back(*hint);
      i += matched;
    } else {
      ++i;
    }
  }
  return hints;
}

struct WordProjection {
  Projection projection;
  std::optional<std::uint16_t> fov_deg;
};

// Gives an answer only if the candidates agree. "fisheye" with "mkx200" gives Fisheye at 200,
// since a missing angle contradicts nothing; "vr180" with "vr360" gives nothing, and so does
// "fisheye190" with "mkx200".
std::optional<WordProjection> word_projection(std::span<const FovRow> candidates) {
  if (candidates.empty()) return std::nullopt;
  const Projection common = candidates.front().projection;
  std::vector<std::uint16_t> fovs;
  for (const auto& c : candidates) {
    if (c.projection != common) return std::nullopt;
    if (c.fov_deg) fovs.push_back(*c.fov_deg);
  }
  // std::unique removes only neighbours, so equal angles must be brought together first. More than
  // one left means a contradiction.
  std::ranges::sort(fovs);
  fovs.erase(std::unique(fovs.begin(), fovs.end()), fovs.end());
  if (fovs.size() > 1) return std::nullopt;
  return WordProjection{common, fovs.empty() ? std::nullopt : std::optional(fovs.front())};
}

// A leading "cross" or "swapped" is more likely a title word than a viewing instruction.
bool swap_from_words(std::span<const std::string> tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // These three are unmistakable and count in any position, even as the first token.
    if (t == "rl" || t == "crosseyed" || t == "crossview") return true;
    const bool compound = t == "cross" && i + 1 < tokens.size() &&
                          (tokens[i + 1] == "eyed" || tokens[i + 1] == "view");
    if (t == "swapped" || t == "cross") {
      // From the second token on, "cross" counts even without "eyed" or "view" after it.
      if (i != 0) return true;
      if (compound) ++i;
    }
  }
  return false;
}

// An empty hint means that the words say nothing or contradict each other.
struct WordLayout {
  std::optional<LayoutHint> hint;
  bool swap_from_bt = false;
};

// Clear layout words come first, and the two-letter codes are read only when there are none. Hints
// that contradict each other end the matter without falling back to the codes.
WordLayout word_layout(const WordEvidence& words, bool codes_used,
                       std::span<const std::string> tokens) {
  if (!words.hints.empty()) {
    const Arrangement arrangement = words.hints.front().arrangement;
    bool half = false;
    bool full = false;
    for (const auto& h : words.hints) {
      // "2d" beside "sbs" ends here with no layout.
      if (h.arrangement != arrangement) return {};
      half = half || h.packing == kHalf;
      full = full || h.packing == kFull;
    }
    // Unspecified packing agrees with either: "sbs" with "hsbs" gives Half, but "fsbs" with "hsbs"
    // gives nothing.
    if (half && full) return {};
    return {LayoutHint{arrangement, half ? kHalf : full ? kFull : kAny}};
  }
  if (!codes_used) return {};
  // codes_used is set only when `codes` is not empty, so front() is valid.
  const Arrangement arrangement = words.codes.front();
  for (const Arrangement a : words.codes) {
    if (a != arrangement) return {};
  }
  // "bt" reads bottom then top: the right eye's picture comes first.
  const bool bt = std::ranges::find(tokens, "bt") != tokens.end();
  return {LayoutHint{arrangement, kAny}, bt};
}

// Unknown gives no hint, which lets stereo_classify go on to the container and the words.
std::optional<LayoutHint> override_hint(StereoLayout layout) {
  switch (layout) {
    case StereoLayout::SbsHalf:
      return LayoutHint{kSbs, kHalf};
    case StereoLayout::SbsFull:
      return LayoutHint{kSbs, kFull};
    case StereoLayout::OuHalf:
      return LayoutHint{kOu, kHalf};
    case StereoLayout::OuFull:
      return LayoutHint{kOu, kFull};
    case StereoLayout::MvHevc:
      return LayoutHint{Arrangement::Mv, kAny};
    case StereoLayout::Mono:
      return LayoutHint{Arrangement::Flat2d, kAny};
    case StereoLayout::Unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

// Only the arrangement is taken, with the packing left open. Which eye comes first is read from
// the container again when stereo_classify sets swap_eyes.
std::optional<LayoutHint> container_hint(probe::ContainerStereo stereo) {
  switch (stereo) {
    case probe::ContainerStereo::Mono:
      return LayoutHint{Arrangement::Flat2d, kAny};
    case probe::ContainerStereo::SbsLeftFirst:
    case probe::ContainerStereo::SbsRightFirst:
      return LayoutHint{kSbs, kAny};
    case probe::ContainerStereo::OuLeftFirst:
    case probe::ContainerStereo::OuRightFirst:
      return LayoutHint{kOu, kAny};
    case probe::ContainerStereo::MvHevc:
      return LayoutHint{Arrangement::Mv, kAny};
    case probe::ContainerStereo::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// The projection a VR-shaped frame implies for a layout (no layout counts as its own column).
std::optional<Projection> projection_from_class(AspectClass cls, std::optional<LayoutHint> layout) {
  // Arrangement alone matters here; the packing plays no part.
  const std::optional<Arrangement> a = layout ? std::optional(layout->arrangement) : std::nullopt;
  switch (cls) {
    case AspectClass::Wide2x1:
      // Side by side in a 2:1 frame leaves each eye a square, which fits 180 by 180 degrees. A
      // single 2:1 picture fits 360 by 180.
      if (!a || a == kSbs) return Projection::Equirect180;
      if (a == Arrangement::Flat2d) return Projection::Equirect360;
      return std::nullopt;
    case AspectClass::Square1x1:
      // Stacked in a square frame, each eye is 2:1 and so a full 360.
      if (!a || a == kOu) return Projection::Equirect360;
      return std::nullopt;
    case AspectClass::Tall1x2:
      // Stacked in a 1:2 frame, each eye is a square, as for 180.
      if (!a || a == kOu) return Projection::Equirect180;
      return std::nullopt;
    case AspectClass::Wide4x1:
      // Side by side in a 4:1 frame, each eye is 2:1.
      if (!a || a == kSbs) return Projection::Equirect360;
      return std::nullopt;
    case AspectClass::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// The reverse of projection_from_class: the projection is known and the frame shape tells how the
// eyes are placed. Shapes that do not fit the projection, such as Equirect180 in a square frame,
// give nothing.
std::optional<LayoutHint> layout_from_class(AspectClass cls, Projection p) {
  switch (cls) {
    case AspectClass::Wide2x1:
      // One 360 picture already fills a 2:1 frame, so it is taken as mono; the other VR
      // projections need two squares to fill it.
      return p == Projection::Equirect360 ? LayoutHint{Arrangement::Flat2d, kAny}
                                          : LayoutHint{kSbs, kFull};
    case AspectClass::Square1x1:
      if (p == Projection::Equirect360) return LayoutHint{kOu, kFull};
      return std::nullopt;
    case AspectClass::Tall1x2:
      if (p == Projection::Equirect180 || p == Projection::Fisheye) return LayoutHint{kOu, kFull};
      return std::nullopt;
    case AspectClass::Wide4x1:
      if (p == Projection::Equirect360) return LayoutHint{kSbs, kFull};
      return std::nullopt;
    case AspectClass::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// Only the layouts that stereo_classify accepts from detection are mapped; the rest give no hint.
std::optional<LayoutHint> detection_hint(StereoLayout layout) {
  switch (layout) {
    case StereoLayout::SbsFull:
      return LayoutHint{kSbs, kFull};
    case StereoLayout::OuFull:
      return LayoutHint{kOu, kFull};
    case StereoLayout::Mono:
      return LayoutHint{Arrangement::Flat2d, kAny};
    default:
      return std::nullopt;
  }
}

// Used when no source offers an allowed angle. Fisheye gets 180 as well.
std::uint16_t default_fov(Projection p) {
  return p == Projection::Equirect360 ? 360 : 180;
}

// Turns the hint into the reported layout. A missing hint gives Unknown, and the frame size is
// consulted only when the packing is still open.
StereoLayout final_layout(std::optional<LayoutHint> hint, Projection p, std::uint64_t w,
                          std::uint64_t h) {
  if (!hint) return StereoLayout::Unknown;
  const bool vr = is_vr_projection(p);
  switch (hint->arrangement) {
    case Arrangement::Mv:
      return StereoLayout::MvHevc;
    case Arrangement::Flat2d:
      return StereoLayout::Mono;
    case Arrangement::Sbs:
      // A VR projection overrides even a stated Half: "hsbs" with Equirect180 becomes SbsFull.
      if (vr || hint->packing == kFull) return StereoLayout::SbsFull;
      if (hint->packing == kHalf) return StereoLayout::SbsHalf;
      // A frame at least 3:1 has room for two full pictures: 3840x1080 gives SbsFull, 1920x1080
      // gives SbsHalf. Without the check on h, an unknown size of 0 by 0 would count as Full.
      return h != 0 && w >= 3 * h ? StereoLayout::SbsFull : StereoLayout::SbsHalf;
    case Arrangement::Ou:
      if (vr || hint->packing == kFull) return StereoLayout::OuFull;
      if (hint->packing == kHalf) return StereoLayout::OuHalf;
      // Narrower than 6:5 means two full pictures stacked: for 1920x2160, 9600 is less than 12960,
      // so OuFull. For 1920x1080, 9600 is not less than 6480, so OuHalf.
      return w != 0 && h != 0 && 5 * w < 6 * h ? StereoLayout::OuFull : StereoLayout::OuHalf;
  }
  return StereoLayout::Unknown;
}

struct EyeSize {
  std::uint32_t width;
  std::uint32_t height;
};

// Size of one eye's picture as shown, with 0 by 0 for "not known".
EyeSize eye_size(bool known, std::uint32_t w, std::uint32_t h, Projection p, StereoLayout l) {
  if (!known) return {0, 0};
  // A flat picture with no known layout is treated as one whole frame; for other projections the
  // eye size cannot be told.
  if (l == StereoLayout::Unknown) return p == Projection::Flat ? EyeSize{w, h} : EyeSize{0, 0};
  const bool vr = is_vr_projection(p);
  switch (l) {
    case StereoLayout::SbsFull:
      return {w / 2, h};
    case StereoLayout::OuFull:
      return {w, h / 2};
    case StereoLayout::SbsHalf:
      // A squeezed flat eye is stretched back over the whole frame, so its shown size is that of
      // the frame.
      return vr ? EyeSize{w / 2, h} : EyeSize{w, h};
    case StereoLayout::OuHalf:
      return vr ? EyeSize{w, h / 2} : EyeSize{w, h};
    default:
      return {w, h};
  }
}

}  // namespace

// g++ 12 at -O3 inlines this into stereo_classify and falsely takes the optional the
// projection came from as possibly unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool fov_allowed(Projection p, std::uint16_t fov) {
  switch (p) {
    case Projection::Equirect180:
      return fov == 180;
    case Projection::Equirect360:
      return fov == 360;
    case Projection::Fisheye:
      // 180 must stay in this list, because default_fov returns it for Fisheye.
      return fov == 180 || fov == 190 || fov == 200;
    default:
      return false;
  }
}
#pragma GCC diagnostic pop

AspectClass aspect_class(std::uint32_t width, std::uint32_t height) {
  // With a zero side the products below would say nothing about shape.
  if (width == 0 || height == 0) return AspectClass::None;
  // In 64 bits, factors up to 1000 cannot overflow for any 32-bit size.
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  // Each class allows 5 percent either way, in whole numbers to avoid rounding; here the ratio is
  // 1.9 to 2.1. 5760x2880 passes with 54720 <= 57600 <= 60480, while 3840x2160 fails with 41040 >
  // 38400. The ranges do not overlap, so the order of the tests is free.
  if (19 * h <= 10 * w && 10 * w <= 21 * h) return AspectClass::Wide2x1;
  if (95 * h <= 100 * w && 100 * w <= 105 * h) return AspectClass::Square1x1;
  if (475 * h <= 1000 * w && 1000 * w <= 525 * h) return AspectClass::Tall1x2;
  if (38 * h <= 10 * w && 10 * w <= 42 * h) return AspectClass::Wide4x1;
  return AspectClass::None;
}

StereoOverrides stereo_overrides_of(const Overrides& overrides) {
  // The values are matched by position, so this order must follow that of StereoOverrides.
  return {overrides.layout, overrides.swap_eyes, overrides.projection, overrides.fov_deg};
}

// Looks for a general sign of VR, without saying which projection. It serves as supporting
// evidence for weaker words and for the frame shape.
bool has_vr_hint(std::span<const std::string> tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t == "vr" || t == "er") return true;
    // These tokens are evidence of their own in stereo_classify. Without the skip, "vr180" and
    // "vrca220" would also pass the digit rule below.
    if (find_token(kFovTokens, t) != nullptr || unsupported_token(t)) continue;
    std::size_t n = 0;
    while (n < t.size() && t[n] >= 'a' && t[n] <= 'z') ++n;
    const std::string_view letters = t.substr(0, n);
    const std::string_view rest = t.substr(n);
    const bool letters_only = rest.empty();
    // A plain word of 3 to 12 letters counts if "vr" opens or closes it.
    if (letters_only && n >= 3 && n <= 12 &&
        (letters.starts_with("vr") || letters.ends_with("vr"))) {
      return true;
    }
    // From here "vr" may stand anywhere in a run of 2 to 8 letters, but digits have to support it.
    if (n < 2 || n > 8 || letters.find("vr") == std::string_view::npos) continue;
    // "vr5760" counts, "vr12" has too few digits.
    if (rest.size() > 2 && all_digits(rest)) return true;
    // The digits may also be the next token, provided they are not a year.
    if (letters_only && i + 1 < tokens.size()) {
      const std::string_view next = tokens[i + 1];
      if (next.size() >= 3 && all_digits(next) && !is_year(next)) return true;
    }
  }
  return false;
}

// Gathers evidence from the name, then settles projection and layout separately, each from the
// strongest source that speaks. Frame size fills what is left, detection fills what remains after
// that, and the field of view, eye order and eye size are derived last from the settled values.
// The order matters, as each step acts only on what earlier ones left open.
media::StereoInfo stereo_classify(const StereoInputs& in, bool strip_site_prefix) {
  // A missing side counts as 0, and one missing side makes the whole size unknown.
  const std::uint32_t w = in.width.value_or(0);
  const std::uint32_t h = in.height.value_or(0);
  const bool known = w != 0 && h != 0;

  // Steps 1 and 2: the words of the file and of its folder.
  std::string stem = normalize_file_name(in.file_name);
  // The extension goes first so that it does not become a token of the name.
  if (auto split = split_extension(stem)) stem = std::move(split->stem);
  if (strip_site_prefix) stem = site_prefix_strip(stem, false);
  const std::vector<std::string> tokens = folded_tokens(stem);
  const std::span<const std::string> t(tokens);

  // An unknown size gives None, so the shape then adds no evidence.
  const AspectClass cls = aspect_class(w, h);

  WordEvidence words;
  for (const auto& token : tokens) {
    if (const FovRow* row = find_token(kFovTokens, token)) words.fov_candidates.push_back(*row);
    if (token == "180") words.number_candidates.push_back({{}, Projection::Equirect180, 180});
    if (token == "360") words.number_candidates.push_back({{}, Projection::Equirect360, 360});
    // The first unsupported word in the name is kept; later ones are ignored.
    if (!words.unsupported) words.unsupported = unsupported_token(token);
    if (auto code = code_arrangement(token)) words.codes.push_back(*code);
    if (token == "3dh" || token == "3dv") words.marker_3d = true;
  }
  // Needs the whole list, since a phrase spans several tokens.
  words.hints = layout_hints(t);
  words.vr_hint = has_vr_hint(t);
  // The folder is asked only when the file name has no VR hint, and only for that hint; its layout
  // and projection words are not read.
  if (!words.vr_hint && in.folder_name && !in.folder_name->empty()) {
    std::string folder = to_nfc(*in.folder_name);
    if (strip_site_prefix) folder = site_prefix_strip(folder, true);
    words.vr_hint = has_vr_hint(folded_tokens(folder));
  }

  // Bare numbers and two-letter codes are common in ordinary names; they count only
  // beside other evidence.
  const bool other_evidence = words.marker_3d || cls != AspectClass::None || words.vr_hint ||
                              !words.fov_candidates.empty() || words.unsupported.has_value();
  // A number and a code support each other: "clip 180 lr" uses both even with no other evidence,
  // while "route 180" in a 16:9 frame uses nothing.
  const bool numbers_used =
      !words.number_candidates.empty() && (!words.codes.empty() || other_evidence);
  const bool codes_used =
      !words.codes.empty() && (!words.number_candidates.empty() || other_evidence);

  std::vector<FovRow> candidates = words.fov_candidates;
  // Once accepted, numbers weigh as much as clear words, so "vr180" beside a "360" cancels out in
  // word_projection.
  if (numbers_used) {
    candidates.insert(candidates.end(), words.number_candidates.begin(),
                      words.number_candidates.end());
  }
  const std::optional<WordProjection> word_proj = word_projection(candidates);
  bool word_swap = swap_from_words(t);
  const WordLayout word_lay = word_layout(words, codes_used, t);
  word_swap = word_swap || word_lay.swap_from_bt;

  const StereoOverrides ov = in.overrides.value_or(StereoOverrides{});
  const std::optional<probe::ContainerMetadata>& meta = in.container;

  // Projection: override, then container, then words.
  std::optional<Projection> p;
  std::optional<UnsupportedProjection> u;
  StereoSource p_source = StereoSource::None;
  // An override of Unknown counts as no override.
  if (ov.projection && *ov.projection != Projection::Unknown) {
    p = *ov.projection;
    p_source = StereoSource::Override;
  } else {
    bool container_unsupported = false;
    if (meta && meta->container_projection) {
      switch (*meta->container_projection) {
        case probe::ContainerProjection::Flat:
        case probe::ContainerProjection::Equirect180:
        case probe::ContainerProjection::Equirect360:
        case probe::ContainerProjection::Fisheye:
          // The cast needs these four enumerators to have the same numeric values in both enums.
          p = static_cast<Projection>(*meta->container_projection);
          p_source = StereoSource::Metadata;
          break;
        case probe::ContainerProjection::Eac:
          u = UnsupportedProjection::Eac;
          break;
        case probe::ContainerProjection::Cubemap:
          u = UnsupportedProjection::Cubemap;
          break;
        case probe::ContainerProjection::Mesh:
          u = UnsupportedProjection::Mesh;
          break;
        // Says nothing usable, so the words may still decide.
        case probe::ContainerProjection::Other:
          break;
      }
      if (u) {
        // Keeps the words from deciding: a container that reports Cubemap wins over "vr180" in the
        // name.
        container_unsupported = true;
        p_source = StereoSource::Metadata;
      }
    }
    if (!p && !container_unsupported) {
      // An unsupported word beats the supported ones in the same name.
      if (words.unsupported) {
        u = words.unsupported;
        p_source = StereoSource::Filename;
      } else if (word_proj) {
        p = word_proj->projection;
        p_source = StereoSource::Filename;
      }
    }
  }

  // Layout: override, then container, then words.
  std::optional<LayoutHint> l;
  StereoSource l_source = StereoSource::None;
  // Each condition assigns `l` and moves on when it comes back empty, so an Unknown override or an
  // Other container value does not end the chain.
  if (ov.layout && (l = override_hint(*ov.layout))) {
    l_source = StereoSource::Override;
  } else if (meta && meta->container_stereo && (l = container_hint(*meta->container_stereo))) {
    l_source = StereoSource::Metadata;
  } else if ((l = word_lay.hint)) {
    l_source = StereoSource::Filename;
  }

  // A half-width eye is a squeezed ordinary picture; VR video keeps its full resolution.
  if (!p && !u && l && l->packing == kHalf) {
    // Set before the frame shape is read, so "hsbs" in a 2:1 frame stays Flat even with a VR hint.
    p = Projection::Flat;
    p_source = l_source;
  }

  if (known) {
    if (!p && !u) {
      // A frame without a VR shape, such as 16:9, is taken as an ordinary picture.
      if (cls == AspectClass::None) {
        p = Projection::Flat;
        p_source = StereoSource::Resolution;
      } else if (words.vr_hint ||
                 (l && (l->arrangement == kSbs || l->arrangement == kOu) && l->packing != kHalf)) {
        // The source changes only if the shape and layout fit together: "sbs" at 5760x2880 gives
        // Equirect180.
        if ((p = projection_from_class(cls, l))) p_source = StereoSource::Resolution;
      }
    }
    if (!l) {
      if (is_vr_projection(p)) {
        l = layout_from_class(cls, *p);
      } else if (w >= 3ull * h) {
        l = LayoutHint{kSbs, kFull};
      } else if (88ull * h <= 100ull * w && 100ull * w <= 90ull * h) {
        l = LayoutHint{kOu, kFull};
      }
      if (l) l_source = StereoSource::Resolution;
    }
  }

  std::optional<std::uint16_t> detected_fov;
  // Detection only fills gaps and never replaces a settled value. It is left out entirely for an
  // unsupported projection.
  if (in.detection && !u) {
    const StereoDetection& d = *in.detection;
    const bool ignored = d.projection == Projection::Flat || d.layout == StereoLayout::SbsHalf ||
                         d.layout == StereoLayout::OuHalf || d.layout == StereoLayout::MvHevc;
    const std::optional<Projection> dp =
        is_vr_projection(d.projection) ? std::optional(d.projection) : std::nullopt;
    const std::optional<LayoutHint> dl = detection_hint(d.layout);
    // A clash in either value discards both: if the name says Equirect180 and detection says
    // Equirect360, the detected layout is not used either.
    const bool conflicts = (p && dp && *p != *dp) || (l && dl && l->arrangement != dl->arrangement);
    if (!ignored && !conflicts) {
      if (!p && dp) {
        p = dp;
        p_source = StereoSource::Detected;
        // Kept only together with the detected projection, so it cannot supply an angle for a
        // projection from another source.
        detected_fov = d.fov_deg;
      }
      if (!l && dl) {
        l = dl;
        l_source = StereoSource::Detected;
      }
    }
  }

  StereoInfo out;
  out.projection = p.value_or(Projection::Unknown);
  // For an unsupported projection the value is Unknown, yet the source still tells who reported
  // it.
  out.projection_source = p || u ? p_source : StereoSource::None;
  if (out.projection != Projection::Flat && out.projection != Projection::Unknown) {
    // Strongest source first. An angle that does not fit the projection is passed over: 200 for
    // Equirect180 leads to the next source and finally to the default.
    const std::array<std::optional<std::uint16_t>, 4> fovs{
        ov.fov_deg, meta ? meta->container_fov_deg : std::nullopt,
        word_proj ? word_proj->fov_deg : std::nullopt, detected_fov};
    out.fov_deg = default_fov(out.projection);
    for (const auto& f : fovs) {
      if (f && fov_allowed(out.projection, *f)) {
        out.fov_deg = *f;
        break;
      }
    }
  }

  out.layout = final_layout(l, out.projection, w, h);
  out.source = l ? l_source : StereoSource::None;

  // A container that states left first gives false and so overrules "rl" in the name. Words count
  // only when the container gives no eye order.
  if (ov.swap_eyes) {
    out.swap_eyes = *ov.swap_eyes;
  } else if (meta && (meta->container_stereo == probe::ContainerStereo::SbsRightFirst ||
                      meta->container_stereo == probe::ContainerStereo::OuRightFirst)) {
    out.swap_eyes = true;
  } else if (meta && (meta->container_stereo == probe::ContainerStereo::SbsLeftFirst ||
                      meta->container_stereo == probe::ContainerStereo::OuLeftFirst)) {
    out.swap_eyes = false;
  } else {
    out.swap_eyes = word_swap;
  }
  // Neither layout has two halves to exchange. This comes last, so it clears even an explicit
  // override.
  if (out.layout == StereoLayout::MvHevc || out.layout == StereoLayout::Mono) {
    out.swap_eyes = false;
  }

  const EyeSize eye = eye_size(known, w, h, out.projection, out.layout);
  out.eye_width = eye.width;
  out.eye_height = eye.height;
  // Asks for a decision only when the size is known and the projection is not an unsupported one.
  // A flat picture with no layout needs none, because eye_size treats it as a whole frame.
  out.needs_choice = known && !u &&
                     (out.projection == Projection::Unknown ||
                      (is_vr_projection(out.projection) && out.layout == StereoLayout::Unknown));
  out.unsupported = u;
  return out;
}

}  // namespace ferrun_core::rules
