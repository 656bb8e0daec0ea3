// The cache folder of converted videos ("remux"), converted sound ("audio") and thumbnails
// ("thumbs"): an in-memory index of its files, files made under temporary names and
// admitted by a commit, older outputs of a part replaced, the oldest files evicted (videos
// first) above the size limit, the folder read at start and movable to another place.
// Every file it deletes by itself is reported to a listener (the library).
//
// All operations touch the disk and block: callers run them on the blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/persisted.hpp"
#include "ferrun_jobs/cache_names.hpp"
#include "ferrun_jobs/cache_usage.hpp"
#include "ferrun_jobs/tool_error.hpp"

namespace ferrun_jobs {

using ferrun_core::library::CacheAsset;

struct CacheKey {
  PartId part_id;
  std::string tag;         // the recipe, such as "rmx-v1", "aud-v1" or "w640"
  std::uint64_t size = 0;  // of the source file
  std::int64_t mtime_ms = 0;
  CacheKind kind = CacheKind::Remux;
};

struct CacheEntry {
  std::string part_id;
  std::uint64_t size = 0;  // of the cache file
  std::int64_t stored_ms = 0;
  CacheKind kind = CacheKind::Remux;
  bool operator==(const CacheEntry&) const = default;
};

struct CacheReservation {
  PartId part_id;
  std::string tag;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  CacheKind kind = CacheKind::Remux;
  std::filesystem::path temp_path;
  std::filesystem::path final_path;
};

// Ordered by path, component by component.
using CacheIndex = std::map<std::filesystem::path, CacheEntry>;
using CacheFiles = std::vector<std::pair<std::filesystem::path, CacheEntry>>;
// Told the path of each file the cache deleted by itself.
using CacheListener = std::function<void(const std::filesystem::path&)>;

// What to evict so that the total (the excluded entry counted too) fits the limit: videos,
// then sound, then thumbnails, each oldest first (ties by path). A total equal to the limit
// evicts nothing.
CacheFiles cache_evict(const CacheIndex& entries, const std::filesystem::path* excluded,
                       std::uint64_t limit);

class Cache {
 public:
  Cache(std::filesystem::path dir, std::uint64_t limit_bytes,
        std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
        std::shared_ptr<const ferrun_core::Clock> clock);

  void set_limit(std::uint64_t bytes) { limit_bytes_.store(bytes); }
  std::uint64_t limit_bytes() const { return limit_bytes_.load(); }
  // An empty function removes the listener.
  void set_listener(CacheListener listener);
  std::filesystem::path dir_current() const;
  CacheUsage usage() const;

  // Reads the folder into a new index: unfinished files and retired comfort tracks are
  // deleted, other foreign files left alone. A folder that cannot be listed leaves the
  // index as it was.
  std::expected<void, ToolError> scan();
  // Deletes the files of the old folder (telling the listener) and reads the new one.
  std::expected<void, ToolError> set_dir(const std::filesystem::path& new_dir);

  std::expected<CacheReservation, ToolError> reserve(const CacheKey& key);
  // A missing file is fine; other failures are only logged.
  void remove_temp(const std::filesystem::path& path);
  // Admits the temporary file under its final name, replacing older outputs of the part
  // and kind, then evicts what no longer fits.
  std::expected<CacheAsset, ToolError> commit(const CacheReservation& reservation);

  // Each returns the bytes freed.
  std::uint64_t forget_assets(const std::filesystem::path& path);
  std::uint64_t clear(std::optional<CacheKind> kind);
  std::uint64_t enforce_limit();
  std::uint64_t delete_files(const CacheFiles& files, bool tell_listener);

  // A copy of the index.
  CacheIndex index() const;

 private:
  using TakePredicate = std::function<bool(const std::filesystem::path&, const CacheEntry&)>;
  CacheFiles take_all_locked(const TakePredicate& which);
  void take_out_locked(const CacheFiles& files);

  std::shared_ptr<const ferrun_core::fs::FileSystem> fs_;
  std::shared_ptr<const ferrun_core::Clock> clock_;
  std::atomic<std::uint64_t> limit_bytes_;
  mutable std::mutex mutex_;  // dir_ and index_
  std::filesystem::path dir_;
  CacheIndex index_;
  std::atomic<std::uint64_t> temp_counter_{0};
  mutable std::mutex listener_mutex_;
  CacheListener listener_;
};

std::shared_ptr<Cache> cache_new(std::filesystem::path dir, std::uint64_t limit_bytes,
                                 std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
                                 std::shared_ptr<const ferrun_core::Clock> clock);

}  // namespace ferrun_jobs
