// Media candidate verdicts, skipped folders, and name and path normal forms.
#include "ferrun_core/rules/candidates.hpp"

#include <algorithm>
#include <array>

#include "ferrun_core/rules/unicode.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::rules {
namespace {

// Judges single folder entries by name, size and neighbours, and brings names and paths to the
// form in which they are compared. media_candidate_verdict runs a fixed chain of tests and returns
// at the first that applies, so their order decides which reason a name with several faults gets.
// File names are normalised first and folded second, there and in name_set_insert, so a set filled
// through that function can be probed with a folded name plus a suffix. The tables are matched
// exactly against folded text, so their entries must be written in folded form.
constexpr std::array<std::string_view, 19> kMediaExtensions{
    "mp4", "m4v", "mov", "mkv",  "mk3d", "ts",   "m2ts", "mts", "avi", "wmv",
    "asf", "flv", "3gp", "webm", "ogv",  "divx", "rmvb", "mpg", "mpeg"};

// Table order is the order of the sibling probes.
constexpr std::array<std::string_view, 12> kPartialSuffixes{
    ".part", ".crdownload", ".tmp",      ".temp",     ".!qb",     ".!ut",
    ".bc!",  ".aria2",      ".download", ".filepart", ".partial", ".opdownload"};

constexpr std::array<std::string_view, 4> kSystemFiles{"thumbs.db", "ehthumbs.db",
                                                       "ehthumbs_vista.db", "desktop.ini"};

constexpr std::array<std::string_view, 13> kSkippedFolders{"@eadir",
                                                           "#recycle",
                                                           "$recycle.bin",
                                                           "system volume information",
                                                           "lost+found",
                                                           "__macosx",
                                                           "@recycle",
                                                           "#snapshot",
                                                           "@recently-snapshot",
                                                           "@tmp",
                                                           "recycler",
                                                           "network trash folder",
                                                           "temporary items"};

// Taken from the table at compile time, so a longer suffix added there enlarges the reserve of the
// sibling probe by itself. With the present entries it is 11, from ".crdownload" and
// ".opdownload".
constexpr std::size_t kLongestSuffix = [] {
  std::size_t longest = 0;
  for (const std::string_view s : kPartialSuffixes) longest = std::max(longest, s.size());
  return longest;
}();

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  return std::ranges::find(table, text) != table.end();
}

}  // namespace

std::string normalize_file_name(std::string_view name) {
  std::string n = to_nfc(name);
  const std::size_t keep = n.find_last_not_of(". ");
  // For "clip.mp4. ." the last kept character is at index 7, so the size becomes 8. Without the
  // npos test, npos + 1 would wrap to 0 and a name made only of dots and spaces would come back
  // empty.
  if (keep != std::string::npos) n.resize(keep + 1);
  return n;
}

std::optional<SplitName> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The last dot counts: "a.b.MKV" gives the stem "a.b" and the extension "mkv". A dot at the end
  // is not refused here; "clip." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return SplitName{std::string(name.substr(0, dot)), fold_text(name.substr(dot + 1))};
}

CandidateResult media_candidate_verdict(std::string_view name, bool skip_empty, std::uint64_t size,
                                        const NameSet& siblings, bool hidden) {
  const auto verdict = [](CandidateVerdict v) {
    return CandidateResult{v, v == CandidateVerdict::Candidate};
  };
  if (!utf8::is_valid(name)) return verdict(CandidateVerdict::InvalidName);
  const std::string normal = normalize_file_name(name);
  const std::string folded = fold_text(normal);
  if (hidden) return verdict(CandidateVerdict::Hidden);
  if (normal.starts_with('~')) return verdict(CandidateVerdict::Temporary);
  if (normal.starts_with('.') && !normal.starts_with(".."))
    return verdict(CandidateVerdict::Hidden);
  if (is_one_of(folded, kSystemFiles)) return verdict(CandidateVerdict::SystemFile);
  // Tested before the extension, so "film.mkv.part" is reported as a partial download and not as a
  // file of another kind.
  for (const std::string_view suffix : kPartialSuffixes) {
    if (folded.ends_with(suffix)) return verdict(CandidateVerdict::PartialDownload);
  }
  const auto split = split_extension(normal);
  if (!split) return verdict(CandidateVerdict::NoExtension);
  if (!is_one_of(split->extension, kMediaExtensions)) return verdict(CandidateVerdict::NotMedia);
  if (skip_empty && size == 0) return verdict(CandidateVerdict::Empty);
  // The suffix goes after the whole name: "film.mkv" is held back by "film.mkv.part" in the same
  // folder, not by "film.part".
  if (!siblings.empty()) {
    std::string probe;
    probe.reserve(folded.size() + kLongestSuffix);
    for (const std::string_view suffix : kPartialSuffixes) {
      probe.assign(folded);
      probe.append(suffix);
      if (siblings.contains(probe)) return verdict(CandidateVerdict::PartialSibling);
    }
  }
  return verdict(CandidateVerdict::Candidate);
}

// Unlike a file name, a folder name is folded without normalize_file_name, so trailing dots and
// spaces still count in the comparison.
bool folder_is_skipped(std::string_view name) {
  if (!utf8::is_valid(name)) return true;
  const std::string folded = fold_text(name);
  if (folded.empty()) return false;
  if (is_one_of(folded, kSkippedFolders)) return true;
  if (folded.starts_with('.') || folded.starts_with('~')) return true;
  return folded.size() >= 8 && (folded.starts_with("_unpack_") || folded.starts_with("_failed_"));
}

std::optional<std::string> path_text_normalize(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string out = "/";
  out.reserve(path.size());
  std::size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop; a trailing slash gives one more
  // empty piece, which is dropped. "/a//./b/" becomes "/a/b", and "/" stays "/".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    if (out.size() > 1) out.push_back('/');
    out.append(piece);
  }
  return out;
}

void name_set_insert(std::string_view name, NameSet& set) {
  if (!utf8::is_valid(name)) return;
  set.insert(fold_text(normalize_file_name(name)));
}

void name_set_extend_from_dir_entries(std::span<const fs::DirEntry> entries, NameSet& set) {
  for (const auto& entry : entries) name_set_insert(entry.name, set);
}

}  // namespace ferrun_core::rules
