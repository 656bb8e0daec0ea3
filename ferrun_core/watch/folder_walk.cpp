// The folder status check and the walk: one read_dir per folder per call, a heap work
// list instead of recursion, one sort at the end.
#include "ferrun_core/watch/folder_walk.hpp"

#include "ferrun_core/library/part_view.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ferrun_core/rules/candidates.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_core/watch/folder_depth.hpp"

namespace ferrun_core::watch {

std::optional<std::string> path_text_of(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!utf8::is_valid(native)) return std::nullopt;
  return rules::path_text_normalize(native);
}

std::string subfolder_too_deep_text() {
  return fmt::format("{}it lies more than {} folders below the library folder",
                     kSubfolderUnreadable, kMaxFolderDepth);
}

std::string folder_error_text(const IoError& error) {
  switch (error.kind()) {
    case IoKind::NotFound:
      return std::string(kFolderNotFound);
    case IoKind::PermissionDenied:
      return std::string(kFolderAccessDenied);
    default:
      return error.text();
  }
}

std::expected<FolderCheck, std::string> folder_status_check(const fs::FileSystem& fs,
                                                            const std::filesystem::path& folder) {
  // A relative folder would hang on whatever the working folder of the process happens
  // to be; past a NUL the system reads a shorter path than the one the walk extends.
  if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string(kFolderPathNotUsable));
  }
  auto canonical = fs.canonicalize(folder);
  if (!canonical) return std::unexpected(folder_error_text(canonical.error()));
  auto text = path_text_of(*canonical);
  if (!text) return std::unexpected(std::string(kFolderPathNotUsable));
  return FolderCheck{std::move(*canonical), std::move(*text)};
}

FolderListing folder_walk_list(const fs::FileSystem& fs,
                               std::span<const std::filesystem::path> roots,
                               library::ListingOrigin origin, const KnownFileTest& known,
                               const WalkStopTest& stopped) {
  FolderListing out;
  // What one folder's listing gave, kept for the rest of the call so that a nested or
  // repeated root reads nothing twice. A folder met again was reported in full the first
  // time; its candidates only count again under the later root.
  struct Seen {
    std::optional<IoError> error;
    std::vector<std::filesystem::path> subfolders;
    std::vector<library::FileKey> candidates;
  };
  std::unordered_map<std::string, Seen> seen;
  // The files of one folder sit together in out.files; sorting the folders and then each
  // folder's names spares the sort comparing long shared folder texts file by file.
  struct Run {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Run> runs;
  std::string path_text;  // reused from file to file

  auto read = [&](const std::filesystem::path& dir) {
    Seen result;
    auto listing = fs.read_dir(dir);
    if (!listing) {
      result.error = std::move(listing.error());
      return result;
    }
    const auto dir_text = path_text_of(dir);
    rules::NameSet siblings;
    if (dir_text) rules::name_set_extend_from_dir_entries(*listing, siblings);
    const std::size_t run_begin = out.files.size();
    std::vector<std::string> sidecars;
    // The keys share one text of the folder: a poll walks the whole library.
    const SharedText dir_shared = dir_text ? SharedText(*dir_text) : SharedText();
    for (auto& entry : *listing) {
      if (entry.kind == fs::FileKind::Dir) {
        if (!rules::folder_is_skipped(entry.name)) result.subfolders.push_back(dir / entry.name);
        continue;
      }
      if (dir_text && library::sidecar_name_candidate(entry.name)) sidecars.push_back(entry.name);
      if (entry.kind != fs::FileKind::File || !dir_text) continue;
      if (!rules::media_candidate_verdict(entry.name, true, entry.size, siblings, entry.hidden)
               .is_candidate) {
        continue;
      }
      result.candidates.push_back({dir_shared, entry.name});
      const std::int64_t mtime_ms = entry.modified_ms.value_or(0);
      if (known) {
        // The text `dir / name` has, without the path object's list of components.
        path_text.assign(dir.native());
        if (!path_text.ends_with('/')) path_text += '/';
        path_text += entry.name;
        if (known(result.candidates.back(), entry.size, mtime_ms, path_text)) continue;
      }
      out.files.push_back(library::FileRecord{
          .created_ms = entry.created_ms,
          .dir = *dir_text,
          .name = entry.name,
          .path = dir / entry.name,
          .size = entry.size,
          .mtime_ms = mtime_ms,
          .hidden = entry.hidden,
          .origin = origin,
      });
    }
    if (out.files.size() > run_begin) runs.push_back({run_begin, out.files.size()});
    // The library takes its sidecar subtitles from here, so that it need not list again.
    if (dir_text) out.sidecars.emplace_back(*dir_text, std::move(sidecars));
    return result;
  };

  for (const auto& root : roots) {
    if (stopped && stopped()) return out;
    auto check = folder_status_check(fs, root);
    if (!check) {
      out.problems.push_back({root, std::move(check.error())});
      continue;
    }
    std::vector<library::FileKey> keys;
    std::optional<std::string> kept;
    bool root_readable = false;
    // Each folder with its depth below the root.
    std::vector<std::pair<std::filesystem::path, std::size_t>> work{{check->canonical, 0}};
    while (!work.empty()) {
      const auto [dir, depth] = std::move(work.back());
      work.pop_back();
      if (stopped && stopped()) return out;
      const bool is_root = depth == 0;
      if (depth > kMaxFolderDepth) {
        if (!kept) kept = subfolder_too_deep_text();
        continue;
      }
      auto found = seen.find(dir.native());
      if (found == seen.end()) found = seen.emplace(dir.native(), read(dir)).first;
      const Seen& folder = found->second;
      if (folder.error) {
        if (!kept) {
          kept = is_root ? folder_error_text(*folder.error)
                         : std::string(kSubfolderUnreadable) + folder_error_text(*folder.error);
        }
        continue;
      }
      if (is_root) root_readable = true;
      keys.insert(keys.end(), folder.candidates.begin(), folder.candidates.end());
      for (const auto& sub : folder.subfolders) work.emplace_back(sub, depth + 1);
    }
    if (root_readable) out.readable_roots.push_back(root);
    if (kept) {
      out.problems.push_back({root, std::move(*kept)});
    } else {
      std::sort(keys.begin(), keys.end());
      out.listed.push_back({std::move(check->text), std::move(keys)});
    }
  }

  auto by_name = [&](const library::FileRecord& a, const library::FileRecord& b) {
    return a.name < b.name;
  };
  for (const auto& run : runs) {
    std::sort(out.files.begin() + static_cast<std::ptrdiff_t>(run.begin),
              out.files.begin() + static_cast<std::ptrdiff_t>(run.end), by_name);
  }
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) {
    return out.files[a.begin].dir < out.files[b.begin].dir;
  });
  std::vector<library::FileRecord> sorted;
  sorted.reserve(out.files.size());
  for (const auto& run : runs) {
    for (auto i = run.begin; i < run.end; ++i) sorted.push_back(std::move(out.files[i]));
  }
  out.files = std::move(sorted);
  return out;
}

void folder_status_record(const fs::FileSystem& fs, FolderStatusMap& map,
                          const std::filesystem::path& folder) {
  if (auto check = folder_status_check(fs, folder)) map[folder] = std::move(check->text);
}

FolderStatusMap folder_status_map_build(const fs::FileSystem& fs,
                                        std::span<const std::filesystem::path> first,
                                        std::span<const std::filesystem::path> second) {
  FolderStatusMap map;
  for (const auto& folder : first) folder_status_record(fs, map, folder);
  for (const auto& folder : second) folder_status_record(fs, map, folder);
  return map;
}

FolderListingResult folder_listing_task(const fs::FileSystem& fs,
                                        std::span<const std::filesystem::path> new_folders,
                                        std::span<const std::filesystem::path> known_folders,
                                        const KnownFileTest& unchanged,
                                        const WalkStopTest& stopped) {
  FolderListingResult result;
  result.new_listing =
      folder_walk_list(fs, new_folders, library::ListingOrigin::NewFolder, {}, stopped);
  result.known_listing =
      folder_walk_list(fs, known_folders, library::ListingOrigin::KnownFolder, unchanged, stopped);
  if (stopped && stopped()) return result;
  result.roots = folder_status_map_build(fs, new_folders, known_folders);
  return result;
}

}  // namespace ferrun_core::watch
