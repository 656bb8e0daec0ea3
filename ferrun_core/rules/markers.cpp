// Release-marker tables and the part and sequence marker rules.
#include "ferrun_core/rules/markers.hpp"

#include <algorithm>
#include <array>

#include "ferrun_core/ascii.hpp"

namespace ferrun_core::rules {
namespace {

// Sorted by bytes: looked up by bisection.
constexpr std::array<std::string_view, 125> kMarkerTokens{
    "180",          "180x180",    "2d",      "2k",      "360",       "360x180",     "3d",
    "3dfou",        "3dfsbs",     "3dftab",  "3dh",     "3dhou",     "3dhsbs",      "3dhtab",
    "3dou",         "3dsbs",      "3dtab",   "3dv",     "4k",        "5k",          "6k",
    "8k",           "aac",        "ac3",     "amzn",    "atmos",     "atvp",        "av1",
    "avc",          "bdremux",    "bdrip",   "bluray",  "brrip",     "bt",          "cross",
    "crosseyed",    "crossview",  "dd",      "ddp",     "divx",      "dolbyvision", "dovi",
    "dsnp",         "dts",        "dtshd",   "dtshdma", "dtsx",      "dv",          "dvdrip",
    "dvdscr",       "eac",        "eac3",    "er",      "fhd",       "fisheye",     "fisheye190",
    "flac",         "fou",        "fsbs",    "ftab",    "fullou",    "fullsbs",     "fulltab",
    "h264",         "h265",       "halfou",  "halfsbs", "halftab",   "hd",          "hddvd",
    "hdma",         "hdr",        "hdr10",   "hdr10+",  "hdr10plus", "hdrip",       "hdtv",
    "hevc",         "hi10",       "hi10p",   "hlg",     "hmax",      "hou",         "hsbs",
    "htab",         "internal",   "lpcm",    "lr",      "mkx200",    "mp3",         "mpeg2",
    "mpeg4",        "mvhevc",     "nf",      "opus",    "ou",        "overunder",   "parallel",
    "parallelview", "pcm",        "proper",  "remux",   "repack",    "rl",          "sbs",
    "sdr",          "sidebyside", "swapped", "tb",      "topbottom", "truehd",      "uhd",
    "uhdrip",       "vc1",        "vp9",     "vr",      "vr180",     "vr360",       "vrca220",
    "web",          "webdl",      "webrip",  "x264",    "x265",      "xvid"};
// is_marker_token bisects this table, so a token out of place stops the build. The order is by
// byte value: "hdr10+" stands before "hdr10plus" because '+' is less than 'p'.
static_assert(std::ranges::is_sorted(kMarkerTokens));

// Only the first `count` words are real; the rest are empty padding that a comparison must not
// reach.
struct Phrase {
  std::array<std::string_view, 4> words;
  std::size_t count;
};

constexpr Phrase phrase(std::string_view a, std::string_view b) {
  return {{a, b, {}, {}}, 2};
}
constexpr Phrase phrase(std::string_view a, std::string_view b, std::string_view c) {
  return {{a, b, c, {}}, 3};
}
constexpr Phrase phrase(std::string_view a, std::string_view b, std::string_view c,
                        std::string_view d) {
  return {{a, b, c, d}, 4};
}

// Lexicographic over the words, a shorter row before one it begins.
template <class Words>
constexpr int compare_words(const Words& a, std::size_t na, const Phrase& b) {
  // The loop stops at the shorter length, so the empty padding of a row is never compared.
  for (std::size_t i = 0; i < std::min(na, b.count); ++i) {
    const int c = std::string_view(a[i]).compare(b.words[i]);
    if (c != 0) return c;
  }
  // All shared words are equal here, so length decides: "dts hd" sorts before "dts hd ma".
  if (na == b.count) return 0;
  return na < b.count ? -1 : 1;
}

// Sorted by their word lists: looked up by bisection.
constexpr std::array<Phrase, 46> kMarkerPhrases{
    phrase("10", "bit"),
    phrase("8", "bit"),
    phrase("blu", "ray"),
    phrase("cross", "eyed"),
    phrase("cross", "view"),
    phrase("dolby", "digital"),
    phrase("dolby", "vision"),
    phrase("dts", "hd"),
    phrase("dts", "hd", "ma"),
    phrase("dts", "x"),
    phrase("f", "ou"),
    phrase("f", "sbs"),
    phrase("f", "tab"),
    phrase("full", "ou"),
    phrase("full", "over", "under"),
    phrase("full", "sbs"),
    phrase("full", "side", "by", "side"),
    phrase("full", "tab"),
    phrase("full", "top", "bottom"),
    phrase("h", "264"),
    phrase("h", "265"),
    phrase("h", "ou"),
    phrase("h", "sbs"),
    phrase("h", "tab"),
    phrase("half", "ou"),
    phrase("half", "over", "under"),
    phrase("half", "sbs"),
    phrase("half", "side", "by", "side"),
    phrase("half", "tab"),
    phrase("half", "top", "bottom"),
    phrase("hd", "dvd"),
    phrase("hdr10", "plus"),
    phrase("mv", "hevc"),
    phrase("ou", "full"),
    phrase("ou", "half"),
    phrase("over", "under"),
    phrase("sbs", "full"),
    phrase("sbs", "half"),
    phrase("side", "by", "side"),
    phrase("tab", "full"),
    phrase("tab", "half"),
    phrase("top", "bottom"),
    phrase("web", "dl"),
    phrase("web", "rip"),
    phrase("x", "264"),
    phrase("x", "265"),
};
// release_marker_index asks for phrases of two to four words, so a one-word row could never match;
// single words belong in kMarkerTokens.
static_assert(std::ranges::all_of(kMarkerPhrases, [](const Phrase& p) { return p.count >= 2; }));
// Same order as the search in is_marker_phrase uses, checked at build time.
static_assert(std::ranges::is_sorted(kMarkerPhrases, [](const Phrase& a, const Phrase& b) {
  return compare_words(a.words, a.count, b) < 0;
}));

// Sound names that may stand directly before a channel layout, as in "ddp5.1". The search is
// linear, so the order is free.
constexpr std::array<std::string_view, 11> kAudioPrefixes{
    "dd", "ddp", "aac", "ac3", "eac3", "dts", "dtshd", "flac", "truehd", "opus", "atmos"};

// No word here begins another, so part_marker_parse can match a token against one row at most.
constexpr std::array<std::string_view, 6> kPartWords{"part", "pt", "cd", "disc", "disk", "dvd"};

std::size_t leading_digits(std::string_view s) {
  std::size_t d = 0;
  while (d < s.size() && is_ascii_digit(s[d])) ++d;
  return d;
}

bool is_marker_token(std::string_view t) {
  return std::ranges::binary_search(kMarkerTokens, t);
}

// The bisection finds the first row not less than `words`; the second comparison then tells a real
// match from a mere insertion point.
bool is_marker_phrase(std::span<const std::string> words) {
  const auto it = std::lower_bound(kMarkerPhrases.begin(), kMarkerPhrases.end(), words,
                                   [](const Phrase& p, std::span<const std::string> w) {
                                     // compare_words takes the table row second, so "row before
                                     // words" is written as "words after row".
                                     return compare_words(w, w.size(), p) > 0;
                                   });
  return it != kMarkerPhrases.end() && compare_words(words, words.size(), *it) == 0;
}

// One digit 1 to 9, a dot and 0 to 2, such as "5.1" or "2.0"; "5.3" is refused.
bool is_channel_layout(std::string_view t) {
  return t.size() == 3 && t[0] >= '1' && t[0] <= '9' && t[1] == '.' && t[2] >= '0' && t[2] <= '2';
}

// Markers with too many spellings for the table. The token is split after its leading digits, and
// the length of that run picks the rules that can apply.
bool is_numeric_marker(std::string_view t) {
  const std::size_t d = leading_digits(t);
  const std::string_view rest = t.substr(d);
  // The text after 'i' or 'p' is a frame rate of up to three digits; it may be missing, since
  // all_digits accepts empty text.
  if ((d == 3 || d == 4) && rest.size() >= 1 && rest.size() <= 4 &&
      (rest[0] == 'i' || rest[0] == 'p') && all_digits(rest.substr(1))) {
    return true;  // 720p, 1080i, 1080p60
  }
  if ((d == 3 || d == 4) && (rest.size() == 4 || rest.size() == 5) && rest[0] == 'x' &&
      all_digits(rest.substr(1))) {
    return true;  // 1920x1080
  }
  // Covers "8bit" and "10bit", then "24fps" and "120fps".
  if ((d == 1 || d == 2) && rest == "bit") return true;
  if ((d == 2 || d == 3) && rest == "fps") return true;
  // Without this check the subtraction below would wrap around on a shorter token.
  if (t.size() < 3) return false;
  const std::string_view prefix = t.substr(0, t.size() - 3);
  if (!is_channel_layout(t.substr(t.size() - 3))) return false;
  // "ddp5.1" splits into "ddp" and "5.1", and "5.1" leaves an empty prefix. An unknown prefix
  // makes the token part of the title.
  return prefix.empty() || std::ranges::find(kAudioPrefixes, prefix) != kAudioPrefixes.end();
}

// 1 to 3 ASCII digits with a value in 1..99.
std::optional<std::uint32_t> small_number(std::string_view t) {
  // The length limit comes before the sum, so the value cannot overflow. Leading zeros pass: "007"
  // gives 7, while "000" and "100" fail the range check.
  if (t.empty() || t.size() > 3 || !all_digits(t)) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : t) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  if (v < 1 || v > 99) return std::nullopt;
  return v;
}

// A part count: 1 to 3 digits with a value in 2..99.
std::optional<std::uint32_t> total_number(std::string_view t) {
  const auto v = small_number(t);
  // A total of 1 is refused, so "1 of 1" is not read as a part marker.
  if (!v || *v < 2) return std::nullopt;
  return v;
}

// Only "dvd" has these exceptions: "cd5" is still part 5, and "dvd2" is still part 2.
bool is_dvd_format(std::string_view word, std::uint32_t n) {
  return word == "dvd" && (n == 5 || n == 9);
}

}  // namespace

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, is_ascii_digit);
}

// Eats markers from the end, one phrase or token per round, until a token is neither. For "trip
// 1080p web dl" it cuts "web dl", then "1080p", and stops at "trip" with 1. The result is 0 when
// every token is a marker or there are none.
std::size_t release_marker_index(std::span<const std::string> t) {
  std::size_t r = t.size();
  while (r > 0) {
    bool cut = false;
    // Longest first: if "side by side" were cut before "full side by side" was tried, "full" would
    // stay behind in the title. The loop does not run when only one token is left.
    for (std::size_t w = std::min<std::size_t>(4, r); w >= 2; --w) {
      if (is_marker_phrase(t.subspan(r - w, w))) {
        r -= w;
        cut = true;
        break;
      }
    }
    if (cut) continue;
    const std::string_view last = t[r - 1];
    if (is_marker_token(last)) {
      --r;
      continue;
    }
    // A byte of 0x80 or more means title text and ends the run. The cast matters because a signed
    // char would make such bytes negative and let them pass.
    if (!std::ranges::all_of(last, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      break;
    }
    if (!is_numeric_marker(last)) break;
    --r;
  }
  return r;
}

bool is_part_word(std::string_view folded) {
  return std::ranges::find(kPartWords, folded) != kPartWords.end();
}

// The rest of the token must be a number: "part2" gives 2, while "party" and a bare "cd" give
// nothing.
std::optional<std::uint32_t> part_marker_parse(std::string_view token) {
  for (const std::string_view word : kPartWords) {
    if (!token.starts_with(word)) continue;
    const auto n = small_number(token.substr(word.size()));
    if (n && !is_dvd_format(word, *n)) return n;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> part_number_after_word(std::string_view word, std::string_view token) {
  if (const auto n = small_number(token)) {
    // "dvd 9" in two tokens is refused just like "dvd9" in one.
    if (is_dvd_format(word, *n)) return std::nullopt;
    return n;
  }
  if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'd') {
    return static_cast<std::uint32_t>(token[0] - 'a' + 1);
  }
  return std::nullopt;
}

// Tries the patterns from the most specific to the least, so that "part 1 of 3" is taken whole and
// does not leave "part" in the title. `r` must not exceed the number of tokens.
std::optional<PartMatch> find_part_marker(std::span<const std::string> f, std::size_t r) {
  // Callers return this result directly, so a marker that starts at token 0 ends the search; "part
  // 1 of 3" alone is not retried as "1 of 3" with the title "part".
  const auto found = [](std::size_t y, std::uint32_t k, PartPattern p) -> std::optional<PartMatch> {
    if (y == 0) return std::nullopt;  // the marker would be the whole title
    return PartMatch{y, k, p};
  };
  if (r >= 4 && is_part_word(f[r - 4]) && f[r - 2] == "of") {
    const auto k = part_number_after_word(f[r - 4], f[r - 3]);
    const auto total = total_number(f[r - 1]);
    // A number above its total does not match: "part 4 of 3" falls through every later pattern and
    // yields nothing.
    if (k && total && *k <= *total) return found(r - 4, *k, PartPattern::WordNumberOfTotal);
  }
  if (r >= 3 && f[r - 2] == "of") {
    if (const auto total = total_number(f[r - 1])) {
      // A token such as "cd1" is tried first; a bare number is considered only when that fails to
      // parse.
      if (const auto k = part_marker_parse(f[r - 3])) {
        if (*k <= *total) return found(r - 3, *k, PartPattern::TokenOfTotal);
      } else if (const auto n = small_number(f[r - 3]); n && *n <= *total) {
        return found(r - 3, *n, PartPattern::NumberOfTotal);
      }
    }
  }
  if (r >= 1) {
    const std::string_view t = f[r - 1];
    const std::size_t d = leading_digits(t);
    // For "1of3" the digit run is 1 long, so the total is read from offset 3, past the "of".
    if (d >= 1 && t.substr(d).starts_with("of")) {
      const auto k = small_number(t.substr(0, d));
      const auto total = total_number(t.substr(d + 2));
      if (k && total && *k <= *total) return found(r - 1, *k, PartPattern::CompactOf);
    }
  }
  // The number may also be a letter here: "part b" is part 2.
  if (r >= 2 && is_part_word(f[r - 2])) {
    if (const auto k = part_number_after_word(f[r - 2], f[r - 1])) {
      return found(r - 2, *k, PartPattern::WordNumber);
    }
  }
  if (r >= 1) {
    if (const auto k = part_marker_parse(f[r - 1])) return found(r - 1, *k, PartPattern::Token);
  }
  return std::nullopt;
}

// Accepts a short number or letter only if the token before it looks like a camera or clip name.
// "gopr0001" and "2" joined by '-' give number 2.
std::optional<SequenceMatch> find_sequence_suffix(std::span<const std::string> f, std::size_t r,
                                                  char32_t separator_before) {
  // The rule needs a token before the suffix, so a lone token never matches.
  if (r < 2) return std::nullopt;
  const std::size_t y = r - 1;
  const std::string_view s = f[y];
  SequenceMatch match;
  // The first digit cannot be 0: "12" is taken, "02" is not.
  if (s.size() == 2 && s[0] >= '1' && s[0] <= '9' && is_ascii_digit(s[1])) {
    match.number = static_cast<std::uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  } else if (s.size() == 1 && s[0] >= '1' && s[0] <= '9') {
    match.number = static_cast<std::uint32_t>(s[0] - '0');
  } else if (s.size() == 1 && s[0] >= 'a' && s[0] <= 'd') {
    match.number = static_cast<std::uint32_t>(s[0] - 'a' + 1);
    match.is_letter = true;
  } else {
    return std::nullopt;
  }
  // A space, or 0 for the start of the stem, does not bind the number to the name before it.
  if (separator_before != '-' && separator_before != '.' && separator_before != '_') {
    return std::nullopt;
  }
  const std::string_view v = f[y - 1];
  if (v.empty() ||
      !std::ranges::all_of(v, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // Length of the leading letter run. "gopr0001" has 4 letters and 4 digits and qualifies as a
  // camera name; "a0001" has too few letters.
  std::size_t letters = 0;
  while (letters < v.size() && is_lower(v[letters])) ++letters;
  // A camera file name: gopr0001, abc123.
  const bool camera = letters >= 2 && v.size() - letters >= 3 && all_digits(v.substr(letters));
  // A numbered clip after a word: trip 0042; a year is not a clip number.
  bool numbered = false;
  // r > 2 guarantees that f[y - 2] exists below.
  if (!camera && r > 2 && v.size() >= 3 && all_digits(v)) {
    // Both sides are four digits, so comparing text gives the numeric order: "2019" is a year,
    // "0042" is not.
    const bool year = v.size() == 4 && v >= "1900" && v <= "2099";
    const std::string_view word = f[y - 2];
    numbered = !year && word.size() >= 2 && std::ranges::all_of(word, is_lower);
  }
  if (!camera && !numbered) return std::nullopt;
  return match;
}

}  // namespace ferrun_core::rules
