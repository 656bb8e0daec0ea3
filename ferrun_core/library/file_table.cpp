// Upkeep of the file table.
#include "ferrun_core/library/file_table.hpp"

#include <algorithm>

#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::library {

namespace {

// The caller passes the size and time because a changed entry may already hold its new ones, while
// each cancel must name the values the part had before. It queues one cancel per stage in flight,
// and none when the map is empty.
void queue_cancels(LibraryState& state, const std::optional<PartId>& part_id,
                   const std::map<PipelineStage, InFlightJob>& in_flight, std::uint64_t size,
                   std::int64_t mtime_ms) {
  if (!part_id) return;  // a file never built into a part had no job asked for it
  for (const auto& [stage, job] : in_flight) {
    state.pending_cancels.push_back(JobCancel{*part_id, stage, size, mtime_ms});
  }
}

}  // namespace

// Sets neither `dirty` nor a version counter, so the caller must do that itself.
void library_folder_touch(LibraryState& state, const std::string& folder_key) {
  if (const auto it = state.folder_groups.find(folder_key); it != state.folder_groups.end()) {
    ++it->second.generation;
    state.touched_folders.insert(folder_key);
  }
}

void library_insert_file(LibraryState& state, FileEntry entry) {
  // The first file of a folder creates its group here; removing the last one leaves the group in
  // place, empty.
  FolderGroup& group = state.folder_groups[entry.folder_key];
  // The folder's files hold one text of the folder (and one of its key) between them.
  if (!group.files.empty()) {
    const FileKey& other = *group.files.begin();
    if (other.dir == entry.key.dir) entry.key.dir = other.dir;
    if (const FileEntry* file = file_entry_by_key(state.files, other)) {
      entry.folder_key = file->folder_key;
    }
  }
  // Copied after `dir` is settled, because the key is still needed once `entry` has been moved
  // from.
  const FileKey key = entry.key;
  // A replaced entry that was settling must not stay in the set once the new one is ready.
  if (entry.file_state == FileState::Settling) {
    state.settling.insert(key);
  } else {
    state.settling.erase(key);
  }
  group.files.insert(key);
  state.dirty_folders.insert(entry.folder_key);
  // The move comes after the last read of `entry`, so the folder mark above must stay before it.
  state.files.insert_or_assign(key, std::move(entry));
  ++state.status.library_version;
  state.dirty = true;
}

void library_remove_file(LibraryState& state, const FileKey& key) {
  // Extracting instead of erasing keeps the entry alive in `node`, so its folder, part and jobs
  // can still be read below.
  auto node = state.files.extract(key);
  if (node.empty()) return;
  const FileEntry& entry = node.mapped();
  state.settling.erase(key);
  if (auto group = state.folder_groups.find(entry.folder_key); group != state.folder_groups.end()) {
    group->second.files.erase(key);
  }
  // The build forgets the folder's sidecars once no video is left there.
  state.sidecars_changed.insert(entry.key.dir);
  state.dirty_folders.insert(entry.folder_key);
  queue_cancels(state, entry.part_id, entry.in_flight, entry.size, entry.mtime_ms);
  clear_force_remux_for_part(state, entry.part_id);
  ++state.status.library_version;
  state.dirty = true;
}

void library_file_changed(LibraryState& state, const FileKey& key, std::uint64_t size,
                          std::int64_t mtime_ms, const FileRecord* listing,
                          std::int64_t now_mono_ms) {
  FileEntry* entry = file_entry_by_key(state.files, key);
  if (entry == nullptr) return;
  // Must be read before the resets below, as it decides whether the library version moves.
  const bool had_result = entry->probe || entry->thumb || entry->remux || entry->audio;
  const bool was_ready = entry->file_state == FileState::Ready;
  const std::optional<PartId> part_id = entry->part_id;
  const std::uint64_t old_size = entry->size;
  const std::int64_t old_mtime = entry->mtime_ms;
  std::map<PipelineStage, InFlightJob> in_flight = std::move(entry->in_flight);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  entry->in_flight.clear();

  // A probed file marks its folder dirty as well as touched; one without a probe only has it
  // touched.
  if (entry->probe) state.dirty_folders.insert(entry->folder_key);
  library_folder_touch(state, entry->folder_key);
  entry->probe.reset();
  entry->detect.reset();
  entry->plan.reset();
  entry->thumb.reset();
  entry->remux.reset();
  entry->audio.reset();
  entry->failures.clear();

  entry->size = size;
  entry->mtime_ms = mtime_ms;
  if (listing != nullptr) {
    entry->birth_ms = listing->created_ms;
    entry->path = listing->path.native();
    entry->hidden = listing->hidden;
    entry->settle_blocked = false;
  }

  // The comparison is with the last values settling was timed for. With 100 bytes stored and 120
  // seen, the quiet period restarts and 120 becomes the new reference; seeing 120 again at the
  // same time leaves the running period alone.
  if (size != entry->stable_size || mtime_ms != entry->stable_mtime_ms) {
    entry->quiet_since_ms = now_mono_ms;
    entry->file_state = FileState::Settling;
    entry->stable_size = size;
    entry->stable_mtime_ms = mtime_ms;
  }
  // Only a settling file is checked again; a ready one in the set would be re-read forever.
  if (entry->file_state == FileState::Settling) state.settling.insert(key);

  queue_cancels(state, part_id, in_flight, old_size, old_mtime);
  // A file still settling with no results can keep growing without moving the version.
  if (had_result || was_ready) ++state.status.library_version;
  clear_force_remux_for_part(state, part_id);
  state.dirty = true;
}

// The request belongs to the item, so a change to one part's file withdraws it for all the item's
// parts. Does nothing unless the part maps to an item with the request set.
void clear_force_remux_for_part(LibraryState& state, const std::optional<PartId>& part_id) {
  if (!part_id) return;
  const auto item = state.part_items.find(*part_id);
  if (item == state.part_items.end()) return;
  const auto entry = state.overrides.find(item->second);
  if (entry == state.overrides.end() || !entry->second.force_remux) return;
  if (const auto key = state.part_files.find(*part_id); key != state.part_files.end()) {
    library_folder_touch(state, rules::fold_text(key->second.dir));
  }
  entry->second.force_remux.reset();
  // `entry` is not used after this point, since the erase invalidates it.
  if (overrides_is_empty(entry->second)) state.overrides.erase(entry);
  ++state.status.user_version;
  state.dirty = true;
}

bool file_added_time_update(FileEntry& entry, std::int64_t now_ms) {
  const bool birth_usable = entry.birth_ms && *entry.birth_ms <= now_ms;
  // Pins a time for a file whose only dates lie in the future. With no birth time, a modification
  // time of 1500 and now 1000, first seen becomes 1000, and a call at 1200 still gives 1000
  // instead of drifting with the clock.
  if (!entry.first_seen_ms && !birth_usable && entry.mtime_ms > now_ms) {
    entry.first_seen_ms = now_ms;
  }
  std::optional<std::int64_t> added;
  const auto consider = [&](std::int64_t t) {
    if (t <= now_ms) added = added ? std::max(*added, t) : t;
  };
  if (entry.birth_ms) consider(*entry.birth_ms);
  consider(entry.mtime_ms);
  if (entry.first_seen_ms) consider(*entry.first_seen_ms);
  // The fallback to now applies when every known time is in the future, as when the clock was set
  // back after first seen was stored. Times before the epoch are raised to 0.
  const std::int64_t value = std::max<std::int64_t>(added.value_or(now_ms), 0);
  const bool changed = entry.added_size != entry.size || entry.added_ms != value;
  entry.added_size = entry.size;
  entry.added_ms = value;
  return changed;
}

}  // namespace ferrun_core::library
