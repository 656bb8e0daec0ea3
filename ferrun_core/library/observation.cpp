// Applying observations to the library state.
#include "ferrun_core/library/observation.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/library/file_table.hpp"
#include "ferrun_core/library/folder_texts.hpp"
#include "ferrun_core/library/part_view.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::library {

namespace {

using Obs = LibraryObservation;

// Measured between the now_mono_ms readings of accepted reports; the first report of a job does
// not wait for it.
constexpr std::int64_t kProgressIntervalMs = 2000;

// a - b, saturating; never negative.
std::uint64_t elapsed_since(std::int64_t now, std::int64_t since) {
  // A reading at or before the start gives 0, where the unsigned subtraction below would give a
  // huge number.
  if (now <= since) return 0;
  // Both values are converted first: unsigned arithmetic wraps, so the result is right even where
  // the signed difference would overflow. For example, now = 5 and since = -3 give 8.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since);
}

// Compares whole path components and not text, so /cache2/a is not below /cache. A folder is not
// below itself.
bool path_lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto inner = fs::path_components(path);
  const auto outer = fs::path_components(folder);
  // This also keeps std::equal in range, as it reads as many inner components as there are outer
  // ones.
  if (outer.size() >= inner.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

// Goes from the part id to the file key and from there to the entry. Either step can find nothing,
// so callers must test for null.
FileEntry* entry_for_part(LibraryState& state, const PartId& part_id) {
  const auto it = state.part_files.find(part_id);
  return it == state.part_files.end() ? nullptr : file_entry_by_key(state.files, it->second);
}

// A new file starts out settling. The size, time and quiet start stored here are what settle_check
// later measures the file against.
void add_file(LibraryState& state, const FileRecord& record, std::int64_t now_ms,
              std::int64_t now_mono_ms) {
  FileEntry entry;
  entry.birth_ms = record.created_ms;
  // A file from a NewFolder listing gets no first-seen time here; every other origin is stamped
  // with now_ms.
  if (record.origin != ListingOrigin::NewFolder) entry.first_seen_ms = now_ms;
  entry.key = record.key();
  entry.folder_key = rules::fold_text(record.dir);
  entry.extension = file_extension_of(record.name);
  entry.path = record.path.native();
  entry.hidden = record.hidden;
  entry.size = record.size;
  entry.mtime_ms = record.mtime_ms;
  entry.stable_size = record.size;
  entry.stable_mtime_ms = record.mtime_ms;
  entry.quiet_since_ms = now_mono_ms;
  entry.file_state = FileState::Settling;
  file_added_time_update(entry, now_ms);
  library_insert_file(state, std::move(entry));
}

// An unknown key adds a file, and a new size or time is left to library_file_changed. What remains
// is a known file in the same version, for which the path, birth time, hidden flag and added time
// are brought up to date.
void apply(LibraryState& state, const Obs::FileSeen& seen, std::int64_t now_ms,
           std::int64_t now_mono_ms) {
  const FileRecord& record = seen.record;
  FileEntry* entry = file_entry_by_key(state.files, record.key());
  if (entry == nullptr) {
    add_file(state, record, now_ms, now_mono_ms);
    return;
  }
  if (record.size != entry->size || record.mtime_ms != entry->mtime_ms) {
    library_file_changed(state, entry->key, record.size, record.mtime_ms, &record, now_mono_ms);
    return;
  }
  bool identity_changed = false;
  if (!fs::same_path(record.path, entry->path.str())) {
    entry->path = record.path.native();
    identity_changed = true;
  }
  if (record.created_ms != entry->birth_ms) {
    entry->birth_ms = record.created_ms;
    identity_changed = true;
  }
  const bool hidden_changed = record.hidden != entry->hidden;
  entry->hidden = record.hidden;
  // The order matters: for a file that is not ready, && stops before file_added_time_update is
  // called.
  const bool added_changed =
      entry->file_state == FileState::Ready && file_added_time_update(*entry, now_ms);
  if (identity_changed) {
    library_folder_touch(state, entry->folder_key);
    ++state.status.library_version;
  }
  if (added_changed || hidden_changed) {
    state.dirty_folders.insert(entry->folder_key);
    state.dirty = true;
  }
}

// Wraps the one listing in an array, so that it takes the same path as several listings applied
// together.
void apply(LibraryState& state, const Obs::FolderListed& listed) {
  const Obs::FolderListed* one[] = {&listed};
  library_apply_folders_listed(state, one);
}

// A size or time unlike the last check restarts the quiet time at now; an equal one keeps the old
// start. Ready needs that span to reach settle_ms and the file to be readable. With settle_ms =
// 5000 and a start at 1000, a check at 5999 leaves the file settling and one at 6000 makes it
// ready.
void settle_check(LibraryState& state, FileEntry& entry, const Obs::FileChecked& checked,
                  std::int64_t now_ms, std::int64_t now_mono_ms) {
  const bool unchanged =
      checked.size == entry.stable_size && checked.mtime_ms == entry.stable_mtime_ms;
  // Leaving here keeps repeated checks of a ready file from raising the version and marking its
  // folder again.
  if (entry.file_state == FileState::Ready && unchanged) return;
  const std::int64_t quiet_start = unchanged ? entry.quiet_since_ms : now_mono_ms;
  const bool quiet_enough = elapsed_since(now_mono_ms, quiet_start) >= state.policy.settle_ms;
  const bool ready = quiet_enough && checked.readable;
  entry.stable_size = checked.size;
  entry.stable_mtime_ms = checked.mtime_ms;
  entry.quiet_since_ms = quiet_start;
  entry.file_state = ready ? FileState::Ready : FileState::Settling;
  if (ready) {
    entry.settle_blocked = false;
    file_added_time_update(entry, now_ms);
    state.settling.erase(entry.key);
    state.dirty_folders.insert(entry.folder_key);
    ++state.status.library_version;
    state.dirty = true;
  } else if (quiet_enough && !entry.settle_blocked) {
    entry.settle_blocked = true;  // once, so that the part can say why it waits
    library_folder_touch(state, entry.folder_key);
    state.dirty = true;
  }
}

void apply(LibraryState& state, const Obs::FileChecked& checked, std::int64_t now_ms,
           std::int64_t now_mono_ms) {
  // An absent file is removed by its key alone; the other fields of the check are not read.
  if (!checked.present) {
    library_remove_file(state, checked.key);
    return;
  }
  FileEntry* entry = file_entry_by_key(state.files, checked.key);
  if (entry != nullptr) settle_check(state, *entry, checked, now_ms, now_mono_ms);
}

// Takes a plan for just the file version it was made from: if the size or time has moved on, it is
// dropped, as is a null plan. No plan job needs to be in flight.
void apply(LibraryState& state, const Obs::PlanMade& made) {
  FileEntry* entry = file_entry_by_key(state.files, made.key);
  if (entry == nullptr || entry->size != made.size || entry->mtime_ms != made.mtime_ms) return;
  if (made.plan == nullptr) return;
  // With the record gone, a late answer from that job is ignored. The old failure must go too, as
  // state_of reports a plan failure before it looks at the plan.
  entry->in_flight.erase(PipelineStage::Plan);
  entry->failures.erase(PipelineStage::Plan);
  entry->plan = made.plan;
  library_folder_touch(state, entry->folder_key);
  ++state.status.library_version;
  state.dirty = true;
}

// Thins out the reports so that few of them cause a rebuild. After the first, a report needs a new
// 5% step and, once a time is stored, kProgressIntervalMs since the last accepted one.
void apply(LibraryState& state, const Obs::JobProgressed& report, std::int64_t now_mono_ms) {
  FileEntry* entry = entry_for_part(state, report.part_id);
  if (entry == nullptr || !std::isfinite(report.progress)) return;
  const auto job = entry->in_flight.find(report.stage);
  if (job == entry->in_flight.end() || report.stage != PipelineStage::Remux) return;
  InFlightJob& record = job->second;
  // Clamping before the scaling keeps the step within 0 to 20. For example, 0.43 gives 8.6 and
  // 0.44 gives 8.8, both step 8, while 0.46 gives step 9.
  const float clamped = std::clamp(report.progress, 0.0F, 1.0F);
  const auto step = static_cast<std::uint32_t>(std::floor(clamped * 20.0F));
  const bool first = !record.reported;
  // From here on pending_state_detail may show a percentage, even one of 0.
  record.reported = true;
  if (!first) {
    if (step == record.progress_step) return;
    if (record.progress_at_ms && elapsed_since(now_mono_ms, *record.progress_at_ms) <
                                     static_cast<std::uint64_t>(kProgressIntervalMs)) {
      return;
    }
  }
  // Written for accepted reports alone, so the interval runs from the last one taken and not from
  // the last one received.
  record.progress = clamped;
  record.progress_step = step;
  record.progress_at_ms = now_mono_ms;
  library_folder_touch(state, entry->folder_key);
  state.dirty = true;
}

// Stores a job's answer on its file, provided the file still has the size and time that the
// request named; an answer for another version changes nothing.
void apply(LibraryState& state, const Obs::JobFinished& finished) {
  FileEntry* entry = entry_for_part(state, finished.part_id);
  if (entry == nullptr) return;
  if (finished.size != entry->size || finished.mtime_ms != entry->mtime_ms) return;
  // Extracting instead of erasing keeps the record alive in its node, because the thumb branch
  // below may need its geometry.
  auto job = entry->in_flight.extract(finished.stage);
  if (job.empty()) return;  // nothing asked for, or already answered
  library_folder_touch(state, entry->folder_key);
  const std::optional<PipelineStage> success = finished.result.success_stage();
  const auto* plan = finished.result.get_if<JobResult::Plan>();
  const auto* probed = finished.result.get_if<JobResult::Probe>();
  // A success of another stage, a null plan and an empty probe all become a failure of the stage
  // that was asked, so the branches below can store their values untested.
  if ((success && *success != finished.stage) || (plan != nullptr && plan->plan == nullptr) ||
      (probed != nullptr && !probed->probe)) {
    entry->failures[finished.stage] = std::string(kWrongResultKind);
    ++state.status.library_version;
    state.dirty = true;
    return;
  }
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, JobResult::Plan>) {
          entry->plan = r.plan;
        } else if constexpr (std::is_same_v<R, JobResult::Probe>) {
          entry->probe = r.probe;
          state.dirty_folders.insert(entry->folder_key);  // durations feed the grouping
        } else if constexpr (std::is_same_v<R, JobResult::Detect>) {
          entry->detect = r.detection;
        } else if constexpr (std::is_same_v<R, JobResult::Thumb>) {
          // The geometry the picture was cut for travels with the result; the in-flight
          // record may already belong to a newer request for another geometry.
          entry->thumb =
              ThumbOutput{r.asset, finished.geometry ? finished.geometry : job.mapped().geometry};
        } else if constexpr (std::is_same_v<R, JobResult::Remux>) {
          entry->remux = r.output;
        } else if constexpr (std::is_same_v<R, JobResult::Audio>) {
          entry->audio = r.output;
        } else if constexpr (std::is_same_v<R, JobResult::Failed>) {
          entry->failures[finished.stage] = r.message;
        }
      },
      finished.result.value);
  ++state.status.library_version;
  state.dirty = true;
}

// The parts an overrides change is about: the origin list of a title a split made, else
// the item's part ids sorted.
std::vector<PartId> item_part_list(const LibraryState& state, const LibraryItem& item) {
  // For a title made by a split, this list and not the title's own parts is the key that finds the
  // split in split_sets.
  for (const auto& [folder, group] : state.folder_groups) {
    if (const auto it = group.split_origins.find(item.id); it != group.split_origins.end()) {
      return it->second;
    }
  }
  std::vector<PartId> ids;
  ids.reserve(item.parts.size());
  for (const auto& part : item.parts) ids.push_back(part.id);
  // Sorting gives one key for one set of parts, whatever order the item lists them in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The folders of an item's parts, whose built items read its overrides.
void touch_item_folders(LibraryState& state, const LibraryItem& item) {
  for (const LibraryPart& part : item.parts) {
    if (const FileEntry* entry = entry_for_part(state, part.id)) {
      library_folder_touch(state, entry->folder_key);
    }
  }
}

// The request is stored in two places: the split flag in split_sets under the part list, the rest
// in state.overrides under the item id. A missing split counts as false, so a request without it
// joins a split title again.
void apply(LibraryState& state, const Obs::OverridesSet& set) {
  const LibraryItem* item = snapshot_item_by_id(*state.snapshot, set.item_id);
  if (item == nullptr) return;
  touch_item_folders(state, *item);
  Overrides wanted = set.overrides;
  const bool want_split = wanted.split.value_or(false);
  wanted.split.reset();
  const std::vector<PartId> parts = item_part_list(state, *item);
  const bool split_now = state.split_sets.contains(parts);

  bool changed = false;
  // Overrides with nothing set are erased instead of stored, so clearing an item that has none
  // counts as no change.
  if (overrides_is_empty(wanted)) {
    changed = state.overrides.erase(set.item_id) > 0;
  } else if (const auto it = state.overrides.find(set.item_id);
             it == state.overrides.end() || !(it->second == wanted)) {
    state.overrides.insert_or_assign(set.item_id, std::move(wanted));
    changed = true;
  }

  // Splitting drops the progress of the title being split. Joining drops the progress and
  // overrides of every title with the same origin list, which may lie in several folder groups.
  if (want_split != split_now) {
    std::vector<ItemId> affected;
    if (!split_now) {
      affected.push_back(set.item_id);
    } else {
      for (const auto& [folder, group] : state.folder_groups) {
        for (const auto& [id, origin] : group.split_origins) {
          if (origin == parts) affected.push_back(id);
        }
      }
    }
    for (const ItemId& id : affected) progress_remove(state.progress, id);
    if (want_split) {
      state.split_sets.insert(parts);
    } else {
      state.split_sets.erase(parts);
      for (const ItemId& id : affected) state.overrides.erase(id);
    }
    // A split changes which parts form a title, so each folder that holds one of them is grouped
    // again.
    for (const PartId& part : parts) {
      if (const FileEntry* entry = entry_for_part(state, part)) {
        state.dirty_folders.insert(entry->folder_key);
      }
    }
    changed = true;
  }
  // The version moves once however much changed, and stays when the request matches what is
  // stored.
  if (changed) ++state.status.user_version;
  state.dirty = true;
}

// The record is checked against the item as the current snapshot has it. progress_store returns
// true for a refusal, hence the negation: the version moves when the record was stored.
void apply(LibraryState& state, const Obs::ProgressSet& set, std::int64_t now_ms) {
  const LibraryItem* item = snapshot_item_by_id(*state.snapshot, set.item_id);
  if (item == nullptr) return;
  const auto parts = part_durations(*item);
  if (!progress_store(state.progress, set.item_id, set.record, parts, now_ms)) {
    ++state.status.user_version;
  }
}

// The rebuild and the replan are asked for even when no failure was found; the version moves only
// if one was cleared.
void apply(LibraryState& state, const Obs::RetryFailed&) {
  bool any = false;
  for (auto& [key, entry] : state.files) {
    if (entry.failures.empty()) continue;
    any = true;
    entry.failures.clear();
    library_folder_touch(state, entry.folder_key);
  }
  if (any) ++state.status.library_version;
  state.dirty = true;
  state.replan = true;
}

// Every output of every file is compared, without stopping at the first match, so no entry keeps
// pointing at the deleted path.
void apply(LibraryState& state, const Obs::CacheAssetsGone& gone) {
  bool any = false;
  for (auto& [key, entry] : state.files) {
    bool here = false;
    if (entry.remux && fs::same_path(entry.remux->asset.path, gone.path)) {
      entry.remux.reset();
      here = true;
    }
    if (entry.audio && fs::same_path(entry.audio->asset.path, gone.path)) {
      entry.audio.reset();
      here = true;
    }
    if (entry.thumb && fs::same_path(entry.thumb->asset.path, gone.path)) {
      entry.thumb.reset();
      here = true;
    }
    if (here) library_folder_touch(state, entry.folder_key);
    any = any || here;
  }
  if (!any) return;
  ++state.status.library_version;
  state.dirty = true;
}

// The comparisons need the old policy, so they come before it is replaced.
void apply(LibraryState& state, const Obs::PolicyChanged& changed) {
  const LibraryPolicy& next = changed.policy;
  if (next == state.policy) return;
  const bool title_view_changed =
      next.strip_site_prefix != state.policy.strip_site_prefix ||
      next.hide_short_clips_under_sec != state.policy.hide_short_clips_under_sec;
  // Keeps the titles as they stood before the change. A list still held from an earlier change is
  // not overwritten, so it goes on describing the older state.
  if (title_view_changed && !state.previous_titles) {
    std::vector<PreviousTitle> titles;
    titles.reserve(state.snapshot->items.size());
    for (const auto& item : state.snapshot->items) {
      std::vector<PartId> ids;
      ids.reserve(item.parts.size());
      for (const auto& part : item.parts) ids.push_back(part.id);
      std::sort(ids.begin(), ids.end());
      // std::unique drops equal neighbours, so the sort has to come first.
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      titles.emplace_back(item.id, std::move(ids));
    }
    state.previous_titles = std::move(titles);
  }
  const bool cache_moved = !fs::same_path(next.cache_dir, state.policy.cache_dir);
  state.policy = next;
  if (title_view_changed) {
    for (const auto& [folder, group] : state.folder_groups) state.dirty_folders.insert(folder);
    // Every folder is grouped again: their subtitles are read again with them, so that what
    // the library was told does not outlive a change it may have missed.
    state.sidecars.clear();
  }
  if (cache_moved) {
    // This is already the new folder. Going from /a/b to /a keeps the outputs in /a/b, as they
    // still lie below it; going from /a to /c drops them.
    const auto& dir = state.policy.cache_dir;
    for (auto& [key, entry] : state.files) {
      if (entry.thumb && !path_lies_below(entry.thumb->asset.path, dir)) entry.thumb.reset();
      if (entry.remux && !path_lies_below(entry.remux->asset.path, dir)) entry.remux.reset();
      if (entry.audio && !path_lies_below(entry.audio->asset.path, dir)) entry.audio.reset();
    }
    ++state.status.library_version;
  }
  state.dirty = true;
}

// A listing whose digest equals the stored one is skipped, so a walk that finds the same names
// causes no rebuild.
void apply(LibraryState& state, const Obs::SidecarsListed& listed) {
  for (const auto& [folder, names] : listed.folders) {
    SidecarFolder seen = sidecar_folder_from_names(names);
    const auto [it, added] = state.sidecars.try_emplace(folder);
    if (!added && it->second.digest == seen.digest) continue;
    it->second = std::move(seen);
    state.sidecars_changed.insert(folder);
    // Only a folder a build has read can hold parts built from another listing.
    if (!added) state.dirty = true;
  }
}

// The observation names the folder but not what changed in it, so the stored listing is dropped
// whole.
void apply(LibraryState& state, const Obs::SidecarsChanged& changed) {
  state.sidecars.erase(changed.folder);
  state.sidecars_changed.insert(changed.folder);
  state.dirty = true;
}

}  // namespace

// A file is gone as soon as one listing that covers its folder lacks its key, even if another
// listing has it, just as when they are applied one after another.
void library_apply_folders_listed(LibraryState& state,
                                  std::span<const Obs::FolderListed* const> listed) {
  // One pass over the files for all the folders: a first listing of many folders would
  // otherwise compare every file with every folder.
  std::unordered_map<std::string_view, std::vector<const Obs::FolderListed*>> by_folder;
  // The map keys are views into the listings, which must therefore stay unchanged during the pass.
  for (const Obs::FolderListed* folder : listed) by_folder[folder->folder].push_back(folder);
  std::vector<FileKey> gone;
  for (const auto& [key, entry] : state.files) {
    bool is_gone = false;
    folder_texts_holding(key.dir, [&](std::string_view text) {
      const auto found = by_folder.find(text);
      if (found == by_folder.end()) return;
      for (const Obs::FolderListed* folder : found->second) {
        is_gone = is_gone || !folder->keys.contains(key);
      }
    });
    // Keys are copied and the files removed after the loop, because removing changes the map being
    // walked.
    if (is_gone) gone.push_back(key);
  }
  for (const FileKey& key : gone) library_remove_file(state, key);
}

// Passes each kind of observation on with the clock readings it needs. The last branch takes all
// kinds not named before it, so a new kind without an apply overload does not compile.
void library_apply_observation(LibraryState& state, const LibraryObservation& observation,
                               std::int64_t now_ms, std::int64_t now_mono_ms) {
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Obs::FileSeen> || std::is_same_v<O, Obs::FileChecked>) {
          apply(state, o, now_ms, now_mono_ms);
        } else if constexpr (std::is_same_v<O, Obs::FileGone>) {
          library_remove_file(state, o.key);
        } else if constexpr (std::is_same_v<O, Obs::JobProgressed>) {
          apply(state, o, now_mono_ms);
        } else if constexpr (std::is_same_v<O, Obs::ProgressSet>) {
          apply(state, o, now_ms);
        } else {
          apply(state, o);
        }
      },
      observation.value);
}

// Keeps the item's order, which progress_record_matches_item depends on, and leaves an unknown
// duration empty.
std::vector<PartDuration> part_durations(const LibraryItem& item) {
  std::vector<PartDuration> parts;
  parts.reserve(item.parts.size());
  for (const auto& part : item.parts) parts.push_back(PartDuration{part.id, part.duration_sec});
  return parts;
}

// Adds up durations until they pass the position, then compares the ids up to that part. With ids
// A, B, C, a position of 700 and 600 seconds each, the sum passes 700 at B, so the item must begin
// with A, B, while C may have changed. An empty id list never matches.
bool progress_record_matches_item(const ProgressRecord& record,
                                  std::span<const PartDuration> parts) {
  if (record.part_ids.empty()) return false;
  const auto leading_ids_match = [&](std::size_t n) {
    if (parts.size() < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!(record.part_ids[k] == parts[k].id)) return false;
    }
    return true;
  };
  double sum = 0.0;
  for (std::size_t i = 0; i < record.part_ids.size(); ++i) {
    const auto part = std::find_if(parts.begin(), parts.end(), [&](const PartDuration& p) {
      return p.id == record.part_ids[i];
    });
    // Without a usable duration the position cannot be placed, so the whole id list has to match.
    // The same holds when the position lies at or past the end of the listed parts.
    if (part == parts.end() || !part->duration_sec || !std::isfinite(*part->duration_sec) ||
        *part->duration_sec < 0) {
      break;
    }
    sum += *part->duration_sec;
    // The comparison is strict: a position of exactly 600 after a part of 600 seconds belongs to
    // the next part, which then has to match too.
    if (sum > record.position_sec) return i < parts.size() && leading_ids_match(i + 1);
  }
  return leading_ids_match(record.part_ids.size());
}

// A refused record leaves the one already stored untouched.
bool progress_store(std::map<ItemId, ProgressRecord>& progress, const ItemId& item_id,
                    ProgressRecord record, std::span<const PartDuration> parts,
                    std::int64_t now_ms) {
  if (!progress_record_matches_item(record, parts)) return true;
  record.updated_ms = now_ms;
  progress.insert_or_assign(item_id, std::move(record));
  return false;
}

}  // namespace ferrun_core::library
