// Missing cache files at start.
#include "ferrun_gui/compose/missing_cache.hpp"

#include <algorithm>

#include "ferrun_core/log.hpp"

namespace ferrun_gui::compose {

namespace library = ferrun_core::library;

// Looks up the cache files that the library snapshot names and reports those gone from the disk
// back to the library. The search only reads and returns a list of paths; the requeue step then
// takes such a list and changes the library through its handle, one observation per path.
bool cache_file_is_missing(const ferrun_core::fs::FileSystem& fs,
                           const std::filesystem::path& path) {
  auto meta = fs.file_meta(path);
  return !meta && meta.error().kind() == ferrun_core::IoKind::NotFound;
}

std::vector<std::filesystem::path> missing_cache_files(const ferrun_core::fs::FileSystem& fs,
                                                       const library::LibrarySnapshot& snapshot) {
  std::vector<std::filesystem::path> missing;
  auto check = [&](const std::filesystem::path& path) {
    if (cache_file_is_missing(fs, path)) missing.push_back(path);
  };
  for (const library::SharedItem& record : snapshot.items.records()) {
    for (const auto& serving : record->serving) {
      if (!serving) continue;
      // The audio source is optional and may be null; the video source is a member, so its address
      // never is.
      for (const auto* source : {&serving->video, serving->audio.get()}) {
        // Sources of another kind are not looked up here, so their absence on disk goes unnoticed
        // by this check.
        if (source != nullptr && source->kind == library::MediaSourceKind::CacheAsset &&
            !source->path.empty()) {
          check(source->path.str());
        }
      }
    }
    if (record->thumb && !record->thumb->path.empty()) check(record->thumb->path);
  }
  // Several records can name the same file, and std::unique removes only neighbouring duplicates,
  // so the sort has to come first.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return missing;
}

void requeue_missing_cache_files(library::LibraryHandle& handle,
                                 const std::vector<std::filesystem::path>& paths,
                                 std::string_view log_target) {
  namespace log = ferrun_core::log;
  for (const auto& path : paths) {
    log::warn(log_target, "cache file missing on disk; re-queueing", {{"path", path.string()}});
    auto taken =
        library::library_observe(handle, library::LibraryObservation::CacheAssetsGone{path});
    // A refusal does not end the loop; the remaining paths are still reported.
    if (!taken) {
      log::warn(log_target, "could not drop the missing cache file",
                {{"error", taken.error().message()}});
    }
  }
}

}  // namespace ferrun_gui::compose
