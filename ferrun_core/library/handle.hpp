// The library handle: the one owner of the library state. A change enters as an
// observation, is applied under the state lock, rebuilt, published on the snapshot
// channel with its status, announced as one library event, and its job changes go to the
// queue (cancels first) after the lock is released. Readers clone the current snapshot
// without the lock or take short locked copies. A LibraryObserver carries the observations
// of one asynchronous source to the blocking pool, one after another in their order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/error.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/library/build.hpp"
#include "ferrun_core/library/persist.hpp"
#include "ferrun_core/library/settling_row.hpp"
#include "ferrun_core/library/state_records.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/memory_upkeep.hpp"
#include "ferrun_core/sync/watch_channel.hpp"

namespace ferrun_core::library {

using SnapshotChannel = sync::WatchChannel<SharedSnapshot>;
using StatusChannel = sync::WatchChannel<LibraryStatus>;
// The jobs of a change that reached a queue are handed to it: the outcome lists them only
// where no queue took them.
using ObserveResult = std::expected<RefreshOutcome, CoreError>;

// A file of a title, with the cache files made from it.
struct TitleFile {
  FileKey key{};
  std::filesystem::path path{};
  std::vector<CacheAsset> outputs{};  // thumbnail, remux, audio as far as present
  bool operator==(const TitleFile&) const = default;
};

// A state file's record with the version of the library it pictures.
template <class Record>
struct VersionedRecord {
  std::uint64_t version = 0;
  Record record{};
};

struct ClockReading {
  std::int64_t now_unix_ms = 0;
  std::int64_t monotonic_ms = 0;
};

class LibraryHandle {
 public:
  LibraryHandle(LibraryState state, std::shared_ptr<const Clock> clock,
                std::shared_ptr<EventSink> events, FolderNames folder_names);
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

 private:
  friend void library_set_job_queue(LibraryHandle&, const std::shared_ptr<JobQueue>&);
  friend void library_set_memory_upkeep(LibraryHandle&, std::shared_ptr<sync::MemoryBurst>);
  friend ObserveResult library_observe(LibraryHandle&, std::optional<LibraryObservation>);
  friend ObserveResult library_observe_batch(LibraryHandle&, std::vector<LibraryObservation>);
  friend SharedSnapshot library_snapshot_current(const LibraryHandle&);
  friend sync::WatchReceiver<SharedSnapshot> library_snapshot_subscribe(LibraryHandle&);
  friend sync::WatchReceiver<LibraryStatus> library_status_subscribe(LibraryHandle&);
  friend ProgressMap library_progress_map(const LibraryHandle&);
  friend std::vector<FileKey> library_known_file_keys(const LibraryHandle&);
  friend std::vector<SettlingRow> library_settling_rows(const LibraryHandle&, bool);
  friend std::optional<std::vector<TitleFile>> library_title_files(const LibraryHandle&,
                                                                   const ItemId&);
  friend LibraryPolicy library_policy_current(const LibraryHandle&);
  friend ClockReading library_clock_now(const LibraryHandle&);
  friend std::optional<VersionedRecord<PersistedStateSource>> library_state_if_changed(
      const LibraryHandle&, std::uint64_t);
  friend std::optional<VersionedRecord<UserState>> library_user_state_if_changed(
      const LibraryHandle&, std::uint64_t);
  friend std::shared_ptr<EventSink> library_event_sink(const LibraryHandle&);

  ObserveResult change(std::span<const LibraryObservation> observations);

  std::shared_ptr<SnapshotChannel> snapshots_;
  std::shared_ptr<StatusChannel> status_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<const Clock> clock_;
  FolderNames folder_names_;  // sidecar subtitle listings
  mutable std::mutex state_mutex_;
  LibraryState state_;  // guarded by state_mutex_
  // What the last full look at the settling files found, guarded by state_mutex_: none of
  // them is due before `due_ms` (monotonic) with the settle time `settle_ms`. A file that
  // starts settling, or starts its quiet time again, after `at_ms` is due later still, so
  // until then a look for due files finds none without looking at each.
  struct SettleFloor {
    std::int64_t at_ms = 0;
    std::int64_t due_ms = 0;
    std::uint64_t settle_ms = 0;
    bool known = false;
  };
  mutable SettleFloor settle_floor_;
  mutable std::mutex queue_mutex_;
  std::weak_ptr<JobQueue> job_queue_;          // guarded by queue_mutex_
  std::shared_ptr<sync::MemoryBurst> upkeep_;  // guarded by queue_mutex_
};

// `folder_names` lists the folders of videos for their sidecar subtitles.
std::shared_ptr<LibraryHandle> library_handle_new(LibraryState state,
                                                  std::shared_ptr<const Clock> clock,
                                                  std::shared_ptr<EventSink> events,
                                                  FolderNames folder_names = folder_entry_names);

// Keeps only a weak reference; until then, and once the queue is gone, the job changes of
// a refresh are dropped.
void library_set_job_queue(LibraryHandle& handle, const std::shared_ptr<JobQueue>& queue);

// Each rebuild frees about what it allocates: from then on every change that publishes a
// new snapshot asks `upkeep` to give the freed memory back.
void library_set_memory_upkeep(LibraryHandle& handle, std::shared_ptr<sync::MemoryBurst> upkeep);

// Blocking: may run a whole rebuild. Callers on the runtime go through a LibraryObserver.
// Without an observation the call is a refresh only.
ObserveResult library_observe(LibraryHandle& handle, std::optional<LibraryObservation> observation);
ObserveResult library_observe_batch(LibraryHandle& handle,
                                    std::vector<LibraryObservation> observations);

SharedSnapshot library_snapshot_current(const LibraryHandle& handle);
sync::WatchReceiver<SharedSnapshot> library_snapshot_subscribe(LibraryHandle& handle);
sync::WatchReceiver<LibraryStatus> library_status_subscribe(LibraryHandle& handle);

ProgressMap library_progress_map(const LibraryHandle& handle);
// Sorted by folder, then name.
std::vector<FileKey> library_known_file_keys(const LibraryHandle& handle);
// One row per settling file, in key order; with `due_only`, only the files quiet for the
// settle time. A file not due yet needs no look: a change the watcher or a listing reports
// starts its quiet time again, and the look once it is due finds any other.
std::vector<SettlingRow> library_settling_rows(const LibraryHandle& handle, bool due_only = false);
// The item's files in key order, read under the state lock from the state's own snapshot;
// absent when that snapshot has no such item. The state is not changed.
std::optional<std::vector<TitleFile>> library_title_files(const LibraryHandle& handle,
                                                          const ItemId& item_id);
LibraryPolicy library_policy_current(const LibraryHandle& handle);
ClockReading library_clock_now(const LibraryHandle& handle);

// Absent while the version still equals `known_version`; otherwise the record to save,
// taken under the state lock.
std::optional<VersionedRecord<PersistedStateSource>> library_state_if_changed(
    const LibraryHandle& handle, std::uint64_t known_version);
std::optional<VersionedRecord<UserState>> library_user_state_if_changed(
    const LibraryHandle& handle, std::uint64_t known_version);

// Where the library's events and notices go.
std::shared_ptr<EventSink> library_event_sink(const LibraryHandle& handle);

// The observations of one asynchronous source (the job sink, the watch pipeline, an API
// route): each runs on the blocking pool, never on a runtime worker, and they are applied
// one after another in the order they were handed over. Name an observation before handing
// it to a co_await: g++ 12 destroys an aggregate temporary inside one twice.
//
// With a gathering time, what is handed over within that time of the first observation
// waiting is applied as one batch with one refresh, so that a stream of job results costs
// one rebuild per batch instead of one per result; each caller gets the batch's result
// without its job changes, which went to the queue already.
class LibraryObserver {
 public:
  LibraryObserver(std::shared_ptr<LibraryHandle> handle, sync::BlockingExecutor pool,
                  std::chrono::milliseconds gather = {});

  // Resumes on the caller's executor once the observation went through.
  boost::asio::awaitable<ObserveResult> observe(std::optional<LibraryObservation> observation);
  boost::asio::awaitable<ObserveResult> observe_batch(std::vector<LibraryObservation> observations);

  // From any thread and without waiting; `done`, when given, gets the result on the pool.
  void post(LibraryObservation observation, std::function<void(const ObserveResult&)> done = {});

 private:
  struct Gathered;
  void gather(LibraryObservation observation, std::function<void(const ObserveResult&)> done);

  std::shared_ptr<LibraryHandle> handle_;
  boost::asio::strand<sync::BlockingExecutor> strand_;
  std::shared_ptr<Gathered> gathered_;  // none without a gathering time
};

}  // namespace ferrun_core::library
