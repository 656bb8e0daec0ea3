// The snapshot build: dirty folders grouped into titles again (with the user's splits),
// item ids carried across a change of the title view, stereo decisions, thumbnails for
// another geometry forgotten, parts with their playability, the item order, the revision
// and whether anything visible changed; plus the jobs the files still need.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/library/part_view.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/library/wanted_jobs.hpp"
#include "ferrun_core/rules/group.hpp"

namespace ferrun_core::library {

struct RefreshOutcome {
  WantedJobs jobs{};  // committed; each made a request as the queue takes it
  std::vector<JobCancel> cancels{};
  SharedSnapshot snapshot{};  // absent when nothing visible changed
  bool changed = false;
  std::size_t folders_looked_at = 0;  // folders whose view the build looked at
};

struct BuildResult {
  WantedJobs requests{};
  bool changed = false;
  std::size_t folders_looked_at = 0;
};

// Only when dirty or replan is set; the pending cancels move into the outcome in any case.
// `folder_names` lists the folders whose videos may have sidecar subtitles.
RefreshOutcome library_refresh(LibraryState& state, std::int64_t now_ms,
                               const FolderNames& folder_names = folder_entry_names);

// `first_build`: the build made while the state is loaded, which keeps the revision and
// asks for no job.
BuildResult library_snapshot_build(LibraryState& state, std::int64_t now_ms, bool first_build,
                                   const FolderNames& folder_names = folder_entry_names);

// The locked part of a batch: both readings stored, every observation applied in order,
// one refresh.
RefreshOutcome library_apply_batch_and_refresh(
    LibraryState& state, std::span<const LibraryObservation> observations, std::int64_t now_ms,
    std::int64_t now_mono_ms, const FolderNames& folder_names = folder_entry_names);

const FileEntry* file_entry_for_part(const LibraryState& state, const rules::GroupedPart& part);

std::vector<PartId> part_ids_sorted(std::span<const rules::GroupedPart> parts);

struct IdRemap {
  std::map<ItemId, ItemId> remapped{};  // old id -> the new id of the same parts
  std::set<ItemId> lost{};
};

// Old titles whose id is gone map to the new title with the same parts, or are lost.
IdRemap item_id_remap(std::span<const PreviousTitle> previous,
                      const std::unordered_map<std::string, FolderGroup>& folder_groups);

}  // namespace ferrun_core::library
