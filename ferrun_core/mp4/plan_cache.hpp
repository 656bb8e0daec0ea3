// The MP4 plan cache: one plan per state of a file (canonical path, size, modification
// time), shared by reference counting, with at most one planning of a file state running
// at a time; callers that ask meanwhile wait for it and take its result.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/patch_plan.hpp"

namespace ferrun_core::mp4 {

struct PlanKey {
  std::filesystem::path path;  // canonical
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  // Paths compare element by element, so "a//b" and "a/b" are one key.
  bool operator==(const PlanKey& other) const {
    return size == other.size && modified_ms == other.modified_ms && path == other.path;
  }
};

// A keyed hash that agrees with the key's equality; each map draws its own random keys,
// so file names chosen by a stranger cannot pile up in one bucket.
class PlanKeyHash {
 public:
  static PlanKeyHash random();
  PlanKeyHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  std::size_t operator()(const PlanKey& key) const;
  // The same keyed hash over a plain text.
  std::size_t text(std::string_view text) const;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

using SharedPlan = std::shared_ptr<const PatchPlan>;
// What plans an opened file; the cache runs mp4_plan_file unless a test stands in.
using Mp4Planner =
    std::function<fs::IoResult<PatchPlan>(const fs::RandomAccessFile&, const Mp4Limits&)>;

class Mp4PlanCache {
 public:
  explicit Mp4PlanCache(Mp4Planner planner = mp4_plan_file);
  Mp4PlanCache(const Mp4PlanCache&) = delete;
  Mp4PlanCache& operator=(const Mp4PlanCache&) = delete;

  // Blocks while it reads the file or waits for another caller's planning.
  fs::IoResult<SharedPlan> get_or_plan(const fs::FileSystem& fs, const std::filesystem::path& path);
  // Drops every plan of that (canonical) path, whatever its size and time.
  void forget(const std::filesystem::path& path);

  SharedPlan lookup(const PlanKey& key) const;  // null when absent
  void store(const PlanKey& key, SharedPlan plan);

 private:
  struct InFlight {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  class InFlightRelease;
  // A file's one plan with the state it was made for, under the path's text with its
  // separators collapsed (which compares as the path does, element by element): one copy
  // of the text per file, where a path object holds a heap list of its components.
  struct Stored {
    std::uint64_t size = 0;
    std::int64_t modified_ms = 0;
    SharedPlan plan;
  };
  class TextHash {
   public:
    explicit TextHash(PlanKeyHash keys) : keys_(keys) {}
    std::size_t operator()(const std::string& text) const { return keys_.text(text); }

   private:
    PlanKeyHash keys_;
  };
  using PlanMap = std::unordered_map<std::string, Stored, TextHash>;
  using InFlightMap = std::unordered_map<PlanKey, std::shared_ptr<InFlight>, PlanKeyHash>;

  fs::IoResult<SharedPlan> plan_now(const fs::FileSystem& fs, const PlanKey& key,
                                    const fs::RandomAccessFile& file);
  Mp4Planner planner_;
  mutable std::mutex plans_mutex_;
  PlanMap plans_;               // guarded by plans_mutex_
  std::mutex in_flight_mutex_;  // taken before plans_mutex_ when both are held
  InFlightMap in_flight_;
};

std::shared_ptr<Mp4PlanCache> mp4_plan_cache_new();
inline fs::IoResult<SharedPlan> mp4_plan_cache_get_or_plan(Mp4PlanCache& cache,
                                                           const fs::FileSystem& fs,
                                                           const std::filesystem::path& path) {
  return cache.get_or_plan(fs, path);
}
inline void mp4_plan_cache_forget(Mp4PlanCache& cache, const std::filesystem::path& path) {
  cache.forget(path);
}

}  // namespace ferrun_core::mp4
