// The cache: index, reservations and commits, eviction, scans and folder moves. The index
// lock is never held while a file is deleted or renamed, or while the listener runs.
#include "ferrun_jobs/cache.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/safe_path.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_jobs {

namespace {

using ferrun_core::IoKind;
namespace log = ferrun_core::log;

// Keeps an in-memory index of cached files in step with a folder on disk and within a byte limit.
// A caller reserves a name, writes the temporary file and commits it; the commit renames it,
// indexes it and picks older files to drop. Removal has two steps: entries leave the index under
// mutex_, then delete_files removes the files without it and puts back an entry whose file could
// not be deleted. scan rebuilds the index from disk, and set_dir empties the old folder before
// scanning the new one.
constexpr std::string_view kCacheLog = "ferrun_jobs::cache";
constexpr std::string_view kTracksFolder = "tracks";

// Compares before adding, because an unsigned sum would wrap to a small number and make a full
// cache look empty.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t total_of(const CacheIndex& index) {
  std::uint64_t total = 0;
  for (const auto& [path, entry] : index) total = add_saturating(total, entry.size);
  return total;
}

ToolError moved_error() {
  return ToolError::io(
      IoError::make(IoKind::Other, "the cache folder was changed while the file was made"));
}

}  // namespace

// Only chooses; the caller removes the entries. Kinds are used up in kCacheKinds order, oldest
// first within each, so a later kind is touched only when the earlier ones were not enough. With
// sizes 40, 30 and 50 from oldest to newest in one kind and a limit of 60, the total falls from
// 120 to 80 to 50 and the last file stays. The excluded file still counts, so the result can
// remain above the limit.
CacheFiles cache_evict(const CacheIndex& entries, const std::filesystem::path* excluded,
                       std::uint64_t limit) {
  CacheFiles victims;
  std::uint64_t total = total_of(entries);
  for (const CacheKind kind : kCacheKinds) {
    if (total <= limit) break;
    // Pointers into the index avoid copying entries and stay valid because nothing is erased here.
    std::vector<const CacheIndex::value_type*> of_kind;
    for (const auto& item : entries) {
      if (item.second.kind != kind) continue;
      if (excluded != nullptr && item.first == *excluded) continue;
      of_kind.push_back(&item);
    }
    // The map is in path order already, so a stable sort by time keeps ties in path order.
    std::stable_sort(of_kind.begin(), of_kind.end(), [](const auto* a, const auto* b) {
      return a->second.stored_ms < b->second.stored_ms;
    });
    for (const auto* item : of_kind) {
      if (total <= limit) break;
      victims.emplace_back(item->first, item->second);
      // The total may have been capped by saturation, so the sizes can add up to more than it; min
      // keeps the subtraction from wrapping.
      total -= std::min(total, item->second.size);
    }
  }
  return victims;
}

Cache::Cache(std::filesystem::path dir, std::uint64_t limit_bytes,
             std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
             std::shared_ptr<const ferrun_core::Clock> clock)
    : fs_(std::move(fs)),
      clock_(std::move(clock)),
      limit_bytes_(limit_bytes),
      dir_(std::move(dir)) {}

std::shared_ptr<Cache> cache_new(std::filesystem::path dir, std::uint64_t limit_bytes,
                                 std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
                                 std::shared_ptr<const ferrun_core::Clock> clock) {
  return std::make_shared<Cache>(std::move(dir), limit_bytes, std::move(fs), std::move(clock));
}

void Cache::set_listener(CacheListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// Returns a copy: the folder can change as soon as the lock is released, which is why commit
// checks again.
std::filesystem::path Cache::dir_current() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

CacheIndex Cache::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

CacheUsage Cache::usage() const {
  CacheUsage usage;
  usage.limit_bytes = limit_bytes_.load();
  std::lock_guard lock(mutex_);
  for (const auto& [path, entry] : index_) {
    usage.total_bytes = add_saturating(usage.total_bytes, entry.size);
    // The kind's numeric value is the array index, so each kind must have a value below the
    // array's size.
    auto& of_kind = usage.bytes_by_kind[static_cast<std::size_t>(entry.kind)];
    of_kind = add_saturating(of_kind, entry.size);
  }
  usage.entries = index_.size();
  return usage;
}

// The caller must hold mutex_. The predicate runs under that lock and must not call methods that
// take it.
CacheFiles Cache::take_all_locked(const TakePredicate& which) {
  CacheFiles taken;
  for (auto it = index_.begin(); it != index_.end();) {
    if (which(it->first, it->second)) {
      taken.emplace_back(it->first, it->second);
      it = index_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void Cache::take_out_locked(const CacheFiles& files) {
  for (const auto& [path, entry] : files) index_.erase(path);
}

// Call without mutex_ held, since a failed deletion locks it here. Returns the bytes freed
// according to the index.
std::uint64_t Cache::delete_files(const CacheFiles& files, bool tell_listener) {
  CacheListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    // Copied so that the callback runs without listener_mutex_ and may itself replace the
    // listener.
    listener = listener_;
  }
  std::uint64_t freed = 0;
  for (const auto& [path, entry] : files) {
    auto removed = fs_->remove_file(path);
    // A file that is already gone counts as freed: its entry is out of the index and its space is
    // no longer in use.
    if (removed || removed.error().kind() == IoKind::NotFound) {
      freed = add_saturating(freed, entry.size);
      if (tell_listener && listener) listener(path);
      continue;
    }
    log::warn(kCacheLog, "could not delete a cache file; it stays indexed",
              {{"error", removed.error().text()}});
    std::lock_guard lock(mutex_);
    // Putting the entry back keeps its size in the totals and lets a later eviction try again.
    index_.insert_or_assign(path, entry);
  }
  return freed;
}

// Best effort: commit already has an error to return when it calls this, so a failure here is only
// logged.
void Cache::remove_temp(const std::filesystem::path& path) {
  auto removed = fs_->remove_file(path);
  if (!removed && removed.error().kind() != IoKind::NotFound) {
    log::debug(kCacheLog, "could not delete a temporary cache file",
               {{"error", removed.error().text()}});
  }
}

// Creates the folder and names but leaves the index alone; a reservation that is never committed
// takes no space in the totals.
std::expected<CacheReservation, ToolError> Cache::reserve(const CacheKey& key) {
  const auto folder = dir_current() / cache_kind_folder(key.kind);
  if (auto made = fs_->create_dir_all(folder); !made)
    return std::unexpected(ToolError::io(made.error()));
  const std::string name = cache_file_name(key.part_id, key.size, key.mtime_ms, key.tag, key.kind);
  // Gives each reservation its own temporary file, even for equal keys: name N with counter 7
  // becomes N.7.tmp. It sits in the same folder as the final file, so the commit is a plain
  // rename.
  const std::uint64_t counter = temp_counter_.fetch_add(1);
  return CacheReservation{.part_id = key.part_id,
                          .tag = key.tag,
                          .size = key.size,
                          .mtime_ms = key.mtime_ms,
                          .kind = key.kind,
                          .temp_path = folder / fmt::format("{}.{}.tmp", name, counter),
                          .final_path = folder / name};
}

std::expected<CacheAsset, ToolError> Cache::commit(const CacheReservation& reservation) {
  // Catches a folder change since reserve before the file gets its final name.
  if (!ferrun_core::path_within_root(reservation.temp_path, dir_current())) {
    remove_temp(reservation.temp_path);
    return std::unexpected(moved_error());
  }
  if (std::rename(reservation.temp_path.c_str(), reservation.final_path.c_str()) != 0) {
    // errno is read first because the file removal on the next line may overwrite it.
    const auto error = IoError::from_errno(errno);
    remove_temp(reservation.temp_path);
    return std::unexpected(ToolError::io(error));
  }
  // The index needs the size of the finished file; reservation.size belongs to the key and only
  // went into the name.
  auto meta = fs_->file_meta(reservation.final_path);
  if (!meta) {
    remove_temp(reservation.final_path);
    return std::unexpected(ToolError::io(meta.error()));
  }

  CacheFiles siblings;
  CacheFiles victims;
  bool moved = false;
  {
    std::lock_guard lock(mutex_);
    // The folder may have moved since the check above; a file of the old folder must not
    // enter the new folder's index.
    moved = !ferrun_core::path_within_root(reservation.final_path, dir_);
    if (!moved) {
      // Entered before the eviction so that the new file's size counts towards the limit.
      index_.insert_or_assign(reservation.final_path,
                              CacheEntry{.part_id = std::string(reservation.part_id.as_str()),
                                         .size = meta->size,
                                         .stored_ms = clock_->now_unix_ms(),
                                         .kind = reservation.kind});
      const auto& final_path = reservation.final_path;
      // The older outputs of this part and kind: another version or another recipe.
      siblings = take_all_locked([&](const std::filesystem::path& p, const CacheEntry& e) {
        return p != final_path && e.part_id == reservation.part_id.as_str() &&
               e.kind == reservation.kind;
      });
      // Siblings are already out, so their bytes do not force extra evictions. The new file is
      // excluded and survives its own commit even if it alone exceeds the limit.
      victims = cache_evict(index_, &final_path, limit_bytes_.load());
      // Under the same lock as the choice, so two commits at once cannot pick the same victims.
      take_out_locked(victims);
    }
  }
  // Handled after the lock is released because it deletes a file.
  if (moved) {
    remove_temp(reservation.final_path);
    return std::unexpected(moved_error());
  }
  // Replaced outputs go silently; the listener hears only about files evicted to make room.
  delete_files(siblings, false);
  delete_files(victims, true);
  return CacheAsset{.path = reservation.final_path, .bytes = meta->size};
}

// Only an exactly matching indexed path is deleted; for any other it returns 0 and leaves the disk
// alone. The listener is not told.
std::uint64_t Cache::forget_assets(const std::filesystem::path& path) {
  CacheFiles taken;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(path);
    if (it == index_.end()) return 0;
    taken.emplace_back(it->first, it->second);
    index_.erase(it);
  }
  return delete_files(taken, false);
}

// Without a kind everything indexed goes. Files in the folder that are not in the index stay.
std::uint64_t Cache::clear(std::optional<CacheKind> kind) {
  CacheFiles taken;
  {
    std::lock_guard lock(mutex_);
    taken =
        take_all_locked([&](const auto&, const CacheEntry& e) { return !kind || e.kind == *kind; });
  }
  return delete_files(taken, true);
}

std::uint64_t Cache::enforce_limit() {
  CacheFiles victims;
  {
    std::lock_guard lock(mutex_);
    // Nothing is excluded here, unlike in commit, so even the newest file can go.
    victims = cache_evict(index_, nullptr, limit_bytes_.load());
    take_out_locked(victims);
  }
  return delete_files(victims, true);
}

// Builds the new index aside and swaps it in at the end, so file access happens without the lock
// and a folder that cannot be read leaves the old index in place.
std::expected<void, ToolError> Cache::scan() {
  const auto dir = dir_current();
  CacheIndex fresh;
  for (const CacheKind kind : kCacheKinds) {
    const auto folder = dir / cache_kind_folder(kind);
    auto listing = fs_->read_dir(folder);
    if (!listing) {
      // A kind that has not stored anything yet has no folder, which counts as empty.
      if (listing.error().kind() == IoKind::NotFound) continue;
      return std::unexpected(ToolError::io(listing.error()));
    }
    for (const auto& item : *listing) {
      // Folders and names that are not valid UTF-8 are neither indexed nor deleted.
      if (item.kind != ferrun_core::fs::FileKind::File || !ferrun_core::utf8::is_valid(item.name)) {
        continue;
      }
      const auto path = folder / item.name;
      // Leftovers of interrupted work are removed; if that fails they are logged and stay out of
      // the index.
      if (cache_name_is_unfinished(item.name, kind)) {
        if (auto removed = fs_->remove_file(path);
            !removed && removed.error().kind() != IoKind::NotFound) {
          log::warn(kCacheLog, "could not delete an unfinished cache file",
                    {{"error", removed.error().text()}, {"file", path_text(path)}});
        }
        continue;
      }
      // A name that does not parse is left on disk and does not count towards the usage.
      if (auto name = cache_name_parse(item.name, kind)) {
        // The modification time stands in for the stored time, which keeps the eviction order
        // across restarts. A file without one counts as stored now and so is among the last to be
        // evicted.
        fresh.insert_or_assign(
            path, CacheEntry{.part_id = std::string(name->part_id.as_str()),
                             .size = item.size,
                             .stored_ms = item.modified_ms.value_or(clock_->now_unix_ms()),
                             .kind = kind});
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    index_ = std::move(fresh);
  }

  const auto tracks = dir / kTracksFolder;
  // Clean-up only: the index is already in place, so a missing or unreadable folder is ignored and
  // failed deletions do not fail the scan.
  if (auto listing = fs_->read_dir(tracks)) {
    for (const auto& item : *listing) {
      if (item.kind != ferrun_core::fs::FileKind::File || !ferrun_core::utf8::is_valid(item.name) ||
          !cache_name_is_comfort_track(item.name)) {
        continue;
      }
      const auto path = tracks / item.name;
      if (auto removed = fs_->remove_file(path);
          !removed && removed.error().kind() != IoKind::NotFound) {
        log::warn(kCacheLog, "could not delete a retired comfort track",
                  {{"error", removed.error().text()}, {"file", path_text(path)}});
      }
    }
  }
  return {};
}

std::expected<void, ToolError> Cache::set_dir(const std::filesystem::path& new_dir) {
  // Without this, choosing the folder already in use would delete its whole contents below.
  if (ferrun_core::fs::same_path(new_dir, dir_current())) return {};
  if (auto made = fs_->create_dir_all(new_dir); !made)
    return std::unexpected(ToolError::io(made.error()));
  // Creating and listing the new folder first means an unusable choice returns an error while the
  // old files and index are still intact.
  if (auto listed = fs_->read_dir(new_dir); !listed) {
    return std::unexpected(ToolError::io(listed.error()));
  }
  CacheFiles old;
  {
    std::lock_guard lock(mutex_);
    // Emptying the index and switching dir_ under one lock means a commit sees either the old
    // folder or the new one, never a mixture.
    old = take_all_locked([](const auto&, const auto&) { return true; });
    dir_ = new_dir;
  }
  delete_files(old, true);
  // Comes after the deletions because it replaces the whole index: once it succeeds, an old file
  // that could not be deleted is no longer listed with those of the new folder.
  return scan();
}

}  // namespace ferrun_jobs
