// Every change of the library arrives as one observation: a file seen, gone or checked, a
// folder listed, a plan, a job's progress or result, the user's overrides or playback
// progress, a retry, cache files deleted, or a new policy. Applying one marks what the next
// build must redo and moves the version counters; it never fails and never blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ferrun_core/library/records.hpp"

namespace ferrun_core::library {

inline constexpr std::string_view kWrongResultKind = "the job returned a result of the wrong kind";

struct LibraryObservation {
  struct FileSeen {
    FileRecord record;
  };
  struct FileGone {
    FileKey key;
  };
  // Every known file at or below `folder` that `keys` lacks is gone.
  struct FolderListed {
    std::string folder;
    std::unordered_set<FileKey> keys;
  };
  struct FileChecked {
    bool present = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    FileKey key;
    bool readable = false;  // opened for reading as a regular file
  };
  struct PlanMade {
    FileKey key;
    SharedPatchPlan plan;
    std::uint64_t size = 0;  // the file version the plan was made from
    std::int64_t mtime_ms = 0;
  };
  struct JobProgressed {
    PartId part_id;
    PipelineStage stage = PipelineStage::Plan;
    float progress = 0.0F;
  };
  struct JobFinished {
    PartId part_id;
    PipelineStage stage = PipelineStage::Plan;
    JobResult result;
    std::uint64_t size = 0;  // the file version the request named
    std::int64_t mtime_ms = 0;
    std::optional<StereoGeometry> geometry{};  // the request's, handed back unchanged
  };
  struct OverridesSet {
    ItemId item_id;
    Overrides overrides;
  };
  struct ProgressSet {
    ProgressRecord record;
    ItemId item_id;
  };
  struct RetryFailed {};
  struct CacheAssetsGone {
    std::filesystem::path path;
  };
  struct PolicyChanged {
    LibraryPolicy policy;
  };
  // Folders a walk listed, each with every name in it that can be a sidecar subtitle.
  struct SidecarsListed {
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;
  };
  // A name that can be a sidecar subtitle came, changed or went in the folder.
  struct SidecarsChanged {
    std::string folder;
  };
  using Variant = std::variant<FileSeen, FileGone, FolderListed, FileChecked, PlanMade,
                               JobProgressed, JobFinished, OverridesSet, ProgressSet, RetryFailed,
                               CacheAssetsGone, PolicyChanged, SidecarsListed, SidecarsChanged>;

  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> LibraryObservation(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
};

// Called with the state lock held; the readings are those the caller took before the lock.
// Several FolderListed at once, as applying each in turn would.
void library_apply_folders_listed(LibraryState& state,
                                  std::span<const LibraryObservation::FolderListed* const> listed);
void library_apply_observation(LibraryState& state, const LibraryObservation& observation,
                               std::int64_t now_ms, std::int64_t now_mono_ms);

// One part of an item as progress records are checked against it.
struct PartDuration {
  PartId id;
  std::optional<double> duration_sec{};
};

std::vector<PartDuration> part_durations(const LibraryItem& item);

// Whether a record still fits the item: its part ids must be the item's first parts, in
// order, as far as the playback position reaches into them.
bool progress_record_matches_item(const ProgressRecord& record,
                                  std::span<const PartDuration> parts);

// Validates and stores one record with updated_ms = now_ms; true when it was refused.
bool progress_store(std::map<ItemId, ProgressRecord>& progress, const ItemId& item_id,
                    ProgressRecord record, std::span<const PartDuration> parts,
                    std::int64_t now_ms);

// True when there was an entry.
template <class V>
bool progress_remove(std::map<ItemId, V>& map, const ItemId& item_id) {
  return map.erase(item_id) > 0;
}

}  // namespace ferrun_core::library
