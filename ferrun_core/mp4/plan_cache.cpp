// The plan cache. The in-flight entry of a planning is released by a guard, so its
// waiters wake however the planning ends (a plan, an error, an exception); a waiter that
// then finds no plan becomes the next planner.
#include "ferrun_core/mp4/plan_cache.hpp"

#include <random>
#include <string>

#include "ferrun_core/siphash.hpp"

namespace ferrun_core::mp4 {

PlanKeyHash PlanKeyHash::random() {
  std::random_device device;
  // Each draw joins two 32-bit values of the device into one 64-bit half of the key.
  auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
  const std::uint64_t k0 = draw();
  return PlanKeyHash(k0, draw());
}

std::size_t PlanKeyHash::operator()(const PlanKey& key) const {
  SipHasher h(k0_, k1_);
  // Element by element with a length before each, as path equality compares them.
  for (const auto& element : key.path) {
    // The lengths keep element borders in the hash: without them "ab", "c" and "a", "bc" would
    // feed the same bytes.
    const std::string& text = element.native();
    h.write_u64(text.size());
    h.write(text.data(), text.size());
  }
  h.write_u64(key.size);
  h.write_u64(static_cast<std::uint64_t>(key.modified_ms));
  return static_cast<std::size_t>(h.finish());
}

std::size_t PlanKeyHash::text(std::string_view text) const {
  SipHasher h(k0_, k1_);
  h.write(text.data(), text.size());
  return static_cast<std::size_t>(h.finish());
}

namespace {

// Runs of "/" made one: two texts are then equal exactly when their paths compare equal.
std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string out;
  out.reserve(native.size());
  for (const char c : native) {
    // The empty test must come before back(). "//a//b/" becomes "/a/b/": a single trailing slash
    // stays, so it remains distinct from "/a/b".
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  }
  return out;
}

}  // namespace

// Removes the in-flight entry and wakes its waiters on every way out of a planning.
class Mp4PlanCache::InFlightRelease {
 public:
  // The key is held by reference and must outlive the guard; the entry is shared, so it stays
  // alive for waiters after it leaves the table.
  InFlightRelease(Mp4PlanCache& cache, const PlanKey& key, std::shared_ptr<InFlight> entry)
      : cache_(cache), key_(key), entry_(std::move(entry)) {}
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  ~InFlightRelease() {
    {
      // The entry leaves the table before it is marked done. In the other order a woken waiter
      // could find it again, see it done and loop without progress. The two mutexes are taken in
      // turn, never together.
      std::lock_guard lock(cache_.in_flight_mutex_);
      auto it = cache_.in_flight_.find(key_);
      if (it != cache_.in_flight_.end() && it->second == entry_) cache_.in_flight_.erase(it);
    }
    {
      std::lock_guard lock(entry_->mutex);
      // Set under the entry's mutex, so a waiter cannot test the flag, miss the notification and
      // then sleep on.
      entry_->done = true;
    }
    entry_->cv.notify_all();
  }

 private:
  Mp4PlanCache& cache_;
  const PlanKey& key_;
  std::shared_ptr<InFlight> entry_;
};

Mp4PlanCache::Mp4PlanCache(Mp4Planner planner)
    : planner_(std::move(planner)),
      plans_(16, TextHash(PlanKeyHash::random())),
      in_flight_(16, PlanKeyHash::random()) {}

std::shared_ptr<Mp4PlanCache> mp4_plan_cache_new() {
  return std::make_shared<Mp4PlanCache>();
}

fs::IoResult<SharedPlan> Mp4PlanCache::get_or_plan(const fs::FileSystem& fs,
                                                   const std::filesystem::path& path) {
  // Different spellings of one file, links included, thus lead to one key and share one planning.
  auto canonical = fs.canonicalize(path);
  if (!canonical) return std::unexpected(canonical.error());
  auto file = fs.open_random_access(*canonical);
  if (!file) return std::unexpected(file.error());
  auto meta = fs.file_meta(*canonical);
  if (!meta) return std::unexpected(meta.error());
  // The file was opened before its metadata was read by path, so differing sizes show that the two
  // do not describe the same state.
  if ((*file)->len() != meta->size) return std::unexpected(file_changed_error());

  const PlanKey key{std::move(*canonical), meta->size, meta->modified_ms};
  for (;;) {
    if (auto plan = lookup(key)) return plan;
    std::shared_ptr<InFlight> entry;
    bool planner = false;
    {
      auto fresh = std::make_shared<InFlight>();
      std::lock_guard lock(in_flight_mutex_);
      // A second look is needed under this lock: a planner may have stored its plan and released
      // its entry since the first one, and the file would then be planned again.
      if (auto plan = lookup(key)) return plan;
      auto [it, inserted] = in_flight_.try_emplace(key, std::move(fresh));
      // try_emplace keeps an existing entry, so exactly one thread inserts and plans, while the
      // others share its entry and wait.
      entry = it->second;
      planner = inserted;
    }
    if (planner) {
      // Must live until plan_now has returned, so that the plan is stored before the entry is
      // released and the waiters look for it.
      InFlightRelease release(*this, key, entry);
      return plan_now(fs, key, **file);
    }
    std::unique_lock lock(entry->mutex);
    // An error is not passed on to waiters: they loop, find no plan, and one of them plans with
    // its own open file.
    entry->cv.wait(lock, [&] { return entry->done; });
  }
}

fs::IoResult<SharedPlan> Mp4PlanCache::plan_now(const fs::FileSystem& fs, const PlanKey& key,
                                                const fs::RandomAccessFile& file) {
  auto plan = planner_(file, kMp4Limits);
  if (!plan) return std::unexpected(plan.error());
  // The metadata is read again after planning, so a plan made while size or modification time
  // changed is reported as an error and never stored.
  auto meta = fs.file_meta(key.path);
  if (!meta) return std::unexpected(meta.error());
  if (meta->size != key.size || meta->modified_ms != key.modified_ms) {
    return std::unexpected(file_changed_error());
  }
  auto shared = std::make_shared<const PatchPlan>(std::move(*plan));
  store(key, shared);
  return shared;
}

SharedPlan Mp4PlanCache::lookup(const PlanKey& key) const {
  const std::string text = path_text(key.path);
  std::lock_guard lock(plans_mutex_);
  const auto it = plans_.find(text);
  if (it == plans_.end()) return nullptr;
  const Stored& stored = it->second;
  // The table is keyed by path alone, so a plan for an older size or time is found but treated as
  // a miss; store() later replaces it, leaving one plan per path.
  return stored.size == key.size && stored.modified_ms == key.modified_ms ? stored.plan : nullptr;
}

void Mp4PlanCache::store(const PlanKey& key, SharedPlan plan) {
  std::string text = path_text(key.path);
  std::lock_guard lock(plans_mutex_);
  plans_.insert_or_assign(std::move(text), Stored{key.size, key.modified_ms, std::move(plan)});
}

void Mp4PlanCache::forget(const std::filesystem::path& path) {
  // The path is not canonicalized here, so it must already be in the canonical form under which
  // get_or_plan stored the plan.
  const std::string text = path_text(path);
  std::lock_guard lock(plans_mutex_);
  plans_.erase(text);
}

}  // namespace ferrun_core::mp4
