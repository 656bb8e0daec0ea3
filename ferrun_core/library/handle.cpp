// The library handle and the ordered road from the runtime to it.
#include "ferrun_core/library/handle.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/sync/oneshot.hpp"

#include "ferrun_core/int128.hpp"
#include "ferrun_core/library/persist.hpp"
#include "ferrun_core/log.hpp"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrun_core::library {

namespace {

constexpr std::string_view kLogTarget = "ferrun_core::library::runtime";

}  // namespace

// Both channels start from values read out of `state` before it is moved into `state_`. This holds
// because members are initialized in declaration order and `state_` is declared after them.
LibraryHandle::LibraryHandle(LibraryState state, std::shared_ptr<const Clock> clock,
                             std::shared_ptr<EventSink> events, FolderNames folder_names)
    : snapshots_(std::make_shared<SnapshotChannel>(state.snapshot)),
      status_(std::make_shared<StatusChannel>(state.status)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      folder_names_(std::move(folder_names)),
      state_(std::move(state)) {}

// Single route for every change: apply and rebuild under the state lock, publish, then announce
// and hand over jobs with no lock held. An empty span applies nothing and only refreshes. Running
// out of memory comes back as an error value; other exceptions pass to the caller.
ObserveResult LibraryHandle::change(std::span<const LibraryObservation> observations) {
  const std::int64_t now_ms = clock_->now_unix_ms();
  const std::int64_t now_mono_ms = clock_->monotonic_ms();
  RefreshOutcome outcome;
  // Released after the lock (freeing a large library takes a while) and before the jobs
  // are handed over: a first listing's settle build replaces every record and asks for two
  // jobs per file, and both generations of records beside the queue's new requests were the
  // intake's highest point.
  SharedSnapshot replaced;
  {
    std::lock_guard lock(state_mutex_);
    try {
      outcome =
          library_apply_batch_and_refresh(state_, observations, now_ms, now_mono_ms, folder_names_);
    } catch (const std::bad_alloc&) {
      state_.dirty = true;  // the next change builds again
      // Returns before anything is published or announced, so readers keep the snapshot they had.
      return std::unexpected(CoreError(IoError::make(IoKind::OutOfMemory, "out of memory")));
    }
    // Publishing while the state lock is held makes snapshots appear in the order their changes
    // were applied. The outcome has no snapshot when nothing was rebuilt, yet the status is still
    // offered to its channel.
    if (outcome.snapshot) replaced = snapshots_->replace(outcome.snapshot);
    status_->send_if_changed(state_.status);
  }
  // Emitted after the channel holds the new snapshot, so a listener that reads the current one on
  // this event finds this revision or a later one.
  if (outcome.snapshot && events_) {
    events_->emit(LibraryEvent::Library{outcome.snapshot->revision});
  }
  replaced.reset();
  std::shared_ptr<JobQueue> queue;
  std::shared_ptr<sync::MemoryBurst> upkeep;
  {
    // The pointers are copied under the lock and used after it, so neither the queue nor the
    // upkeep is called with a mutex of this handle held. The locked weak pointer also keeps the
    // queue alive until the hand-over ends.
    std::lock_guard lock(queue_mutex_);
    queue = job_queue_.lock();
    upkeep = upkeep_;
  }
  // Asked only after this call let go of the replaced snapshot; earlier, its memory would still be
  // in use.
  if (outcome.snapshot && upkeep) upkeep->ask();
  if (queue) {
    // Cancels come before the new requests, so that a job for an outdated file version is
    // withdrawn before its successor is submitted.
    for (const JobCancel& cancel : outcome.cancels) queue->cancel(cancel);
    // One request at a time: a first listing asks for two jobs per file at once.
    for (const WantedJob& job : outcome.jobs) queue->submit(wanted_job_request(job));
    outcome.jobs = WantedJobs();
  }
  return outcome;
}

std::shared_ptr<LibraryHandle> library_handle_new(LibraryState state,
                                                  std::shared_ptr<const Clock> clock,
                                                  std::shared_ptr<EventSink> events,
                                                  FolderNames folder_names) {
  return std::make_shared<LibraryHandle>(std::move(state), std::move(clock), std::move(events),
                                         std::move(folder_names));
}

void library_set_job_queue(LibraryHandle& handle, const std::shared_ptr<JobQueue>& queue) {
  std::lock_guard lock(handle.queue_mutex_);
  handle.job_queue_ = queue;
}

void library_set_memory_upkeep(LibraryHandle& handle, std::shared_ptr<sync::MemoryBurst> upkeep) {
  std::lock_guard lock(handle.queue_mutex_);
  handle.upkeep_ = std::move(upkeep);
}

ObserveResult library_observe(LibraryHandle& handle,
                              std::optional<LibraryObservation> observation) {
  if (!observation) return handle.change({});
  // The span points into the parameter itself, which outlives the call, so no vector is needed for
  // a single observation.
  return handle.change(std::span<const LibraryObservation>(&*observation, 1));
}

ObserveResult library_observe_batch(LibraryHandle& handle,
                                    std::vector<LibraryObservation> observations) {
  return handle.change(observations);
}

SharedSnapshot library_snapshot_current(const LibraryHandle& handle) {
  return handle.snapshots_->borrow();
}

sync::WatchReceiver<SharedSnapshot> library_snapshot_subscribe(LibraryHandle& handle) {
  return handle.snapshots_->subscribe();
}

sync::WatchReceiver<LibraryStatus> library_status_subscribe(LibraryHandle& handle) {
  return handle.status_->subscribe();
}

ProgressMap library_progress_map(const LibraryHandle& handle) {
  std::lock_guard lock(handle.state_mutex_);
  return ProgressMap{handle.state_.progress};
}

std::vector<FileKey> library_known_file_keys(const LibraryHandle& handle) {
  std::vector<FileKey> keys;
  {
    std::lock_guard lock(handle.state_mutex_);
    keys.reserve(handle.state_.files.size());
    for (const auto& [key, file] : handle.state_.files) keys.push_back(key);
  }
  // Sorted on the copy after the lock is released, which keeps changes from waiting for the sort.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Walks the settling files and notes the earliest time one can become due, so that later due-only
// looks can return at once. With a settle time of 5000, a file quiet since 10000 and a look at
// 12000, the floor is 15000: a due-only look at 14000 skips the walk, one at 15000 does it.
std::vector<SettlingRow> library_settling_rows(const LibraryHandle& handle, bool due_only) {
  const std::int64_t mono = handle.clock_->monotonic_ms();
  std::lock_guard lock(handle.state_mutex_);
  const LibraryState& state = handle.state_;
  const std::uint64_t settle_ms = state.policy.settle_ms;
  LibraryHandle::SettleFloor& floor = handle.settle_floor_;
  // The floor counts only for the settle time it was worked out with, so a policy change voids it.
  // The clock is read before the lock, so another thread may have stored a floor with a later
  // `at_ms`; such a reading takes the full walk.
  if (due_only && floor.known && floor.settle_ms == settle_ms && mono >= floor.at_ms &&
      mono < floor.due_ms) {
    return {};
  }
  // When a file becomes due: its quiet start plus the settle time, saturating.
  const auto due_at = [settle_ms](std::int64_t quiet_since) {
    // A signed 64-bit start plus an unsigned 64-bit settle time can exceed either type, so the sum
    // is made in 128 bits and capped at the largest signed value.
    const Int128 due = Int128{quiet_since} + Int128{settle_ms};
    return static_cast<std::int64_t>(
        std::min<Int128>(due, std::numeric_limits<std::int64_t>::max()));
  };
  // Starts at the due time of a file that would begin settling right now, which bounds the floor
  // even when no file is settling.
  std::int64_t earliest = due_at(mono);
  std::vector<SettlingRow> rows;
  if (!due_only) rows.reserve(state.settling.size());
  for (const FileKey& key : state.settling) {
    const FileEntry* file = file_entry_by_key(state.files, key);
    // A settling key without a file entry gives no row and does not affect the floor.
    if (file == nullptr) continue;
    // Counted before the due-only filter, since the files left out are the ones the floor is
    // about. A file already due pulls the floor down to `mono` or below, so the next look walks
    // again.
    earliest = std::min(earliest, due_at(file->quiet_since_ms));
    // A start at or after `mono` counts as no quiet time instead of wrapping to a huge value. The
    // unsigned subtraction also holds for a negative start: from -5 to 10 it gives 15.
    const std::uint64_t quiet =
        mono <= file->quiet_since_ms
            ? 0
            : static_cast<std::uint64_t>(mono) - static_cast<std::uint64_t>(file->quiet_since_ms);
    const bool due = quiet >= settle_ms;
    if (due_only && !due) continue;
    rows.push_back(SettlingRow{key.dir, key.name, file->path.str(), due});
  }
  // Both kinds of look store the floor, because both visit every settling key.
  floor = LibraryHandle::SettleFloor{
      .at_ms = mono, .due_ms = earliest, .settle_ms = settle_ms, .known = true};
  return rows;
}

std::optional<std::vector<TitleFile>> library_title_files(const LibraryHandle& handle,
                                                          const ItemId& item_id) {
  // Held to the end, so the item's parts and the file entries come from one state with no change
  // in between.
  std::lock_guard lock(handle.state_mutex_);
  const LibraryState& state = handle.state_;
  const LibraryItem* item = snapshot_item_by_id(*state.snapshot, item_id);
  if (item == nullptr) return std::nullopt;
  std::vector<TitleFile> out;
  for (const auto& [key, file] : state.files) {
    // A file without a part belongs to no item yet, and the id must be present before it is
    // compared below.
    if (!file.part_id) continue;
    const bool of_item = std::ranges::any_of(
        item->parts, [&](const LibraryPart& part) { return part.id == *file.part_id; });
    if (!of_item) continue;
    TitleFile title_file{key, file.path.str(), {}};
    if (file.thumb) title_file.outputs.push_back(file.thumb->asset);
    if (file.remux) title_file.outputs.push_back(file.remux->asset);
    if (file.audio) title_file.outputs.push_back(file.audio->asset);
    out.push_back(std::move(title_file));
  }
  std::sort(out.begin(), out.end(),
            [](const TitleFile& a, const TitleFile& b) { return a.key < b.key; });
  return out;
}

LibraryPolicy library_policy_current(const LibraryHandle& handle) {
  std::lock_guard lock(handle.state_mutex_);
  return handle.state_.policy;
}

// Needs no lock: the clock pointer is not replaced after construction. The two clocks are read one
// after the other, not at one instant.
ClockReading library_clock_now(const LibraryHandle& handle) {
  return ClockReading{handle.clock_->now_unix_ms(), handle.clock_->monotonic_ms()};
}

std::optional<VersionedRecord<PersistedStateSource>> library_state_if_changed(
    const LibraryHandle& handle, std::uint64_t known_version) {
  std::lock_guard lock(handle.state_mutex_);
  const LibraryState& state = handle.state_;
  // Tests for a difference, not for a newer number: with 7 known and 3 current, a record is
  // returned too. Version and record are taken under the same lock, so they match.
  if (state.status.library_version == known_version) return std::nullopt;
  return VersionedRecord<PersistedStateSource>{state.status.library_version,
                                               persisted_state_source_from_library(state)};
}

std::optional<VersionedRecord<UserState>> library_user_state_if_changed(
    const LibraryHandle& handle, std::uint64_t known_version) {
  std::lock_guard lock(handle.state_mutex_);
  const LibraryState& state = handle.state_;
  // Compares the user version, which is separate from the library version, so a caller has to
  // remember the two apart.
  if (state.status.user_version == known_version) return std::nullopt;
  return VersionedRecord<UserState>{state.status.user_version, library_user_state(state)};
}

std::shared_ptr<EventSink> library_event_sink(const LibraryHandle& handle) {
  // May be null, as `change` allows for a handle without a sink.
  return handle.events_;
}

// The observations waiting for the next batch, in the order they were handed over, each
// with its caller's completion.
struct LibraryObserver::Gathered {
  Gathered(std::shared_ptr<LibraryHandle> h, boost::asio::strand<sync::BlockingExecutor> s,
           std::chrono::milliseconds t)
      : handle(std::move(h)), strand(std::move(s)), time(t) {}

  std::shared_ptr<LibraryHandle> handle;
  // A copy of the observer's strand, which shares its ordering: batches and the observer's direct
  // calls never run at the same time.
  boost::asio::strand<sync::BlockingExecutor> strand;
  std::chrono::milliseconds time{};
  std::mutex mutex;
  std::vector<LibraryObservation> observations;                  // guarded by mutex
  std::vector<std::function<void(const ObserveResult&)>> dones;  // one per observation
  bool scheduled = false;  // a batch is due: the next ones join it

  // Takes everything waiting, applies it as one change and gives each caller the same result. It
  // runs on the strand, so batches are applied in the order they were taken.
  static void apply(const std::shared_ptr<Gathered>& self) {
    std::vector<LibraryObservation> batch;
    std::vector<std::function<void(const ObserveResult&)>> dones;
    {
      std::lock_guard lock(self->mutex);
      batch = std::exchange(self->observations, {});
      dones = std::exchange(self->dones, {});
      // Reset under the same lock that empties the lists. An observation arriving from here on
      // starts its own timer instead of relying on a batch that has already been taken.
      self->scheduled = false;
    }
    ObserveResult result = ObserveResult(std::unexpected(CoreError::state("not applied")));
    try {
      result = library_observe_batch(*self->handle, std::move(batch));
    } catch (const std::exception& e) {
      // Turned into an error result so that the callers below still hear back instead of waiting
      // for a reply.
      result = std::unexpected(CoreError::state(e.what()));
    }
    if (!result) {
      log::warn(kLogTarget, "library did not take a batch of observations",
                {{"error", result.error().message()}});
    }
    // The job changes went to the queue already; what each caller learns is whether the
    // batch went through and what it made, without a copy of them per caller.
    if (result) {
      result->jobs.clear();
      result->cancels.clear();
    }
    // Called without the mutex, so a completion may itself hand over another observation. Empty
    // entries come from callers that wanted no result.
    for (const auto& done : dones) {
      if (done) done(result);
    }
  }
};

LibraryObserver::LibraryObserver(std::shared_ptr<LibraryHandle> handle, sync::BlockingExecutor pool,
                                 std::chrono::milliseconds gather)
    : handle_(std::move(handle)), strand_(boost::asio::make_strand(pool)) {
  // With a zero or negative time `gathered_` stays null, and each hand-over runs on the strand by
  // itself.
  if (gather > std::chrono::milliseconds::zero()) {
    gathered_ = std::make_shared<Gathered>(handle_, strand_, gather);
  }
}

void LibraryObserver::gather(LibraryObservation observation,
                             std::function<void(const ObserveResult&)> done) {
  Gathered& g = *gathered_;
  {
    std::lock_guard lock(g.mutex);
    g.observations.push_back(std::move(observation));
    g.dones.push_back(std::move(done));
    // Only the first observation waiting starts the timer, and later ones do not extend it. With
    // 200 ms, arrivals at 0, 50 and 190 are taken together at about 200.
    if (std::exchange(g.scheduled, true)) return;
  }
  // The timer runs on the strand, so a batch due while the last one is applied waits for it.
  auto timer = std::make_shared<boost::asio::steady_timer>(g.strand, g.time);
  // The handler owns the timer, which would otherwise be destroyed on return and cancel its wait.
  // It also owns the gathered state, so a waiting batch is still applied after the observer is
  // gone.
  timer->async_wait(
      [self = gathered_, timer](const boost::system::error_code&) { Gathered::apply(self); });
}

namespace {

// Named function objects built outside any coroutine frame: g++ 12 mishandles closures
// with owning captures made inside one.
struct ObserveOne {
  std::shared_ptr<LibraryHandle> handle;
  std::optional<LibraryObservation> observation;
  // Moves the observation out, so an object of this type is good for one call.
  ObserveResult operator()() { return library_observe(*handle, std::move(observation)); }
};

struct ObserveMany {
  std::shared_ptr<LibraryHandle> handle;
  std::vector<LibraryObservation> observations;
  ObserveResult operator()() { return library_observe_batch(*handle, std::move(observations)); }
};

boost::asio::awaitable<ObserveResult> gathered_wait(sync::OneshotReceiver<ObserveResult> receiver) {
  auto reply = co_await receiver.receive();
  // An empty reply means that the sender went away without sending; the waiting caller gets an
  // error for it.
  if (!reply) co_return std::unexpected(CoreError::state("the library's observer went away"));
  co_return std::move(*reply);
}

template <class Work>
boost::asio::awaitable<ObserveResult> run_in_order(
    boost::asio::strand<sync::BlockingExecutor> strand, Work work) {
  ObserveResult result = co_await sync::run_blocking(strand, work);
  co_return result;
}

}  // namespace

boost::asio::awaitable<ObserveResult> LibraryObserver::observe(
    std::optional<LibraryObservation> observation) {
  // A bare refresh has no observation to gather, so it goes straight to the strand and may run
  // before a batch still waiting for its timer.
  if (!gathered_ || !observation) {
    return run_in_order(strand_, ObserveOne{handle_, std::move(observation)});
  }
  auto [sender, receiver] = sync::make_oneshot<ObserveResult>();
  auto reply = std::make_shared<sync::OneshotSender<ObserveResult>>(std::move(sender));
  // This function is not a coroutine, so the observation takes its place in the order at the call,
  // not when the result is awaited. The sender is shared because `std::function` needs a copyable
  // target.
  gather(std::move(*observation), [reply](const ObserveResult& result) { reply->send(result); });
  return gathered_wait(std::move(receiver));
}

boost::asio::awaitable<ObserveResult> LibraryObserver::observe_batch(
    std::vector<LibraryObservation> observations) {
  if (gathered_ && !observations.empty()) {
    // Each joins the gathered ones in turn, so that none overtakes one handed over before.
    auto [sender, receiver] = sync::make_oneshot<ObserveResult>();
    auto reply = std::make_shared<sync::OneshotSender<ObserveResult>>(std::move(sender));
    // The check for an empty vector above keeps this from wrapping around.
    const std::size_t last = observations.size() - 1;
    for (std::size_t i = 0; i < last; ++i) gather(std::move(observations[i]), {});
    // Only the last one carries the reply. Order is kept, so once it has been applied all those
    // before it have been too.
    gather(std::move(observations[last]),
           [reply](const ObserveResult& result) { reply->send(result); });
    return gathered_wait(std::move(receiver));
  }
  return run_in_order(strand_, ObserveMany{handle_, std::move(observations)});
}

void LibraryObserver::post(LibraryObservation observation,
                           std::function<void(const ObserveResult&)> done) {
  if (gathered_) {
    gather(std::move(observation), std::move(done));
    return;
  }
  // `post` never runs the work inside this call, so the caller does not wait for a rebuild. The
  // closure holds its own reference to the handle and does not need the observer to outlive it.
  boost::asio::post(strand_, [handle = handle_, observation = std::move(observation),
                              done = std::move(done)]() mutable {
    const ObserveResult result = library_observe(*handle, std::move(observation));
    if (!result) {
      log::warn(kLogTarget, "library did not take an observation",
                {{"error", result.error().message()}});
    }
    if (done) done(result);
  });
}

}  // namespace ferrun_core::library
