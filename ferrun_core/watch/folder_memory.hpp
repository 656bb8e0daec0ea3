// FolderMemory: what the pipeline last told the library about each folder and file, so
// that a listing sends only what changed; the per-folder status the pipeline publishes;
// and the operations that compare fresh listings and observed paths with the memory.
// The memory outlives each pipeline, so a restarted pipeline resends nothing unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/watch/folder_status.hpp"
#include "ferrun_core/watch/folder_walk.hpp"
#include "ferrun_core/watch/path_observe.hpp"

namespace ferrun_core::watch {

struct FolderPartition {
  std::vector<std::filesystem::path> new_folders;    // never listed
  std::vector<std::filesystem::path> known_folders;  // listed before
  bool full = false;
};

using Observations = std::vector<library::LibraryObservation>;

struct ObservationsAndStatuses {
  Observations observations;
  std::vector<FolderWatchStatus> statuses;
};

struct RememberedFile {
  // As its listing wrote it; a text, since a path object holds a heap list of its
  // components and the memory keeps one of these for every file watched.
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool operator==(const RememberedFile&) const = default;
};

class FolderMemory {
 public:
  // The four tables; reached only through lock().
  struct Tables {
    std::map<std::filesystem::path, std::string> listed_folders;  // folder → root text
    std::unordered_map<library::FileKey, RememberedFile> files;
    std::unordered_map<std::string, library::FileKey> paths;  // path_key(path) → key
    std::map<std::filesystem::path, FolderWatchStatus> statuses;

    void remember(const library::FileRecord& record);
    void forget(const library::FileKey& key);
    // For each root text, the remembered files at or below it (saturating), in one pass.
    std::unordered_map<std::string, std::uint32_t> counts_at_or_below(
        std::span<const std::string> root_texts) const;
  };

  class Locked {
   public:
    Tables& operator*() { return *tables_; }
    Tables* operator->() { return tables_; }

   private:
    friend class FolderMemory;
    Locked(std::mutex& m, Tables& t) : lock_(m), tables_(&t) {}
    std::unique_lock<std::mutex> lock_;
    Tables* tables_;
  };

  Locked lock() { return Locked(mutex_, tables_); }

 private:
  std::mutex mutex_;
  Tables tables_;
};

ObservationsAndStatuses folder_memory_start_pass(FolderMemory& memory,
                                                 std::span<const std::filesystem::path> folders);

FolderPartition folder_memory_partition(FolderMemory& memory,
                                        std::span<const std::filesystem::path> folders, bool full);

// Whether the memory holds `key` with this size, modification time and path text: a known
// folder's listing would send nothing for it (a walk's KnownFileTest; it locks the memory).
bool folder_memory_holds(FolderMemory& memory, const library::FileKey& key, std::uint64_t size,
                         std::int64_t mtime_ms, std::string_view path);

ObservationsAndStatuses listing_diff(FolderMemory& memory,
                                     std::span<const std::filesystem::path> folders,
                                     const FolderListingResult& result,
                                     const FolderPartition& partition, std::int64_t now_ms);

Observations path_observations_merge(FolderMemory& memory,
                                     std::span<const PathObservation> observed);

}  // namespace ferrun_core::watch
