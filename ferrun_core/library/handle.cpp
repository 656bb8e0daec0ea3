// The library handle and the ordered road from the runtime to it.
#include "ferrun_core/library/handle.hpp"

#include <algorithm>
#include <new>

#include <boost/asio/post.hpp>

#include "ferrun_core/log.hpp"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrun_core::library {

namespace {

constexpr std::string_view kLogTarget = "ferrun_core::library::runtime";

}  // namespace

LibraryHandle::LibraryHandle(LibraryState state, std::shared_ptr<const Clock> clock,
                             std::shared_ptr<EventSink> events, FolderNames folder_names)
    : snapshots_(std::make_shared<SnapshotChannel>(state.snapshot)),
      status_(std::make_shared<StatusChannel>(state.status)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      folder_names_(std::move(folder_names)),
      state_(std::move(state)) {}

ObserveResult LibraryHandle::change(std::span<const LibraryObservation> observations) {
  const std::int64_t now_ms = clock_->now_unix_ms();
  const std::int64_t now_mono_ms = clock_->monotonic_ms();
  RefreshOutcome outcome;
  SharedSnapshot replaced;  // released after the lock: freeing a large library takes a while
  {
    std::lock_guard lock(state_mutex_);
    try {
      outcome =
          library_apply_batch_and_refresh(state_, observations, now_ms, now_mono_ms, folder_names_);
    } catch (const std::bad_alloc&) {
      state_.dirty = true;  // the next change builds again
      return std::unexpected(CoreError(IoError::make(IoKind::OutOfMemory, "out of memory")));
    }
    if (outcome.snapshot) replaced = snapshots_->replace(outcome.snapshot);
    status_->send_if_changed(state_.status);
  }
  if (outcome.snapshot && events_) {
    events_->emit(LibraryEvent::Library{outcome.snapshot->revision});
  }
  std::shared_ptr<JobQueue> queue;
  {
    std::lock_guard lock(queue_mutex_);
    queue = job_queue_.lock();
  }
  if (queue) {
    for (const JobCancel& cancel : outcome.cancels) queue->cancel(cancel);
    for (const JobRequest& request : outcome.jobs) queue->submit(request);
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

ObserveResult library_observe(LibraryHandle& handle,
                              std::optional<LibraryObservation> observation) {
  if (!observation) return handle.change({});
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
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<SettlingRow> library_settling_rows(const LibraryHandle& handle) {
  const std::int64_t mono = handle.clock_->monotonic_ms();
  std::lock_guard lock(handle.state_mutex_);
  const LibraryState& state = handle.state_;
  std::vector<SettlingRow> rows;
  rows.reserve(state.settling.size());
  for (const FileKey& key : state.settling) {
    const FileEntry* file = file_entry_by_key(state.files, key);
    if (file == nullptr) continue;
    const std::uint64_t quiet =
        mono <= file->quiet_since_ms
            ? 0
            : static_cast<std::uint64_t>(mono) - static_cast<std::uint64_t>(file->quiet_since_ms);
    rows.push_back(SettlingRow{key.dir, key.name, file->path, quiet >= state.policy.settle_ms});
  }
  return rows;
}

std::optional<std::vector<ForgottenFile>> library_forget_deleted_files(const LibraryHandle& handle,
                                                                       const ItemId& item_id) {
  std::lock_guard lock(handle.state_mutex_);
  const LibraryState& state = handle.state_;
  const LibraryItem* item = snapshot_item_by_id(*state.snapshot, item_id);
  if (item == nullptr) return std::nullopt;
  std::vector<ForgottenFile> out;
  for (const auto& [key, file] : state.files) {
    if (!file.part_id) continue;
    const bool of_item = std::ranges::any_of(
        item->parts, [&](const LibraryPart& part) { return part.id == *file.part_id; });
    if (!of_item) continue;
    ForgottenFile forgotten{key, file.path, {}};
    if (file.thumb) forgotten.outputs.push_back(file.thumb->asset);
    if (file.remux) forgotten.outputs.push_back(file.remux->asset);
    if (file.audio) forgotten.outputs.push_back(file.audio->asset);
    out.push_back(std::move(forgotten));
  }
  std::sort(out.begin(), out.end(),
            [](const ForgottenFile& a, const ForgottenFile& b) { return a.key < b.key; });
  return out;
}

LibraryPolicy library_policy_current(const LibraryHandle& handle) {
  std::lock_guard lock(handle.state_mutex_);
  return handle.state_.policy;
}

ClockReading library_clock_now(const LibraryHandle& handle) {
  return ClockReading{handle.clock_->now_unix_ms(), handle.clock_->monotonic_ms()};
}

LibraryObserver::LibraryObserver(std::shared_ptr<LibraryHandle> handle, sync::BlockingExecutor pool)
    : handle_(std::move(handle)), strand_(boost::asio::make_strand(pool)) {}

namespace {

// Named function objects built outside any coroutine frame: g++ 12 mishandles closures
// with owning captures made inside one.
struct ObserveOne {
  std::shared_ptr<LibraryHandle> handle;
  std::optional<LibraryObservation> observation;
  ObserveResult operator()() { return library_observe(*handle, std::move(observation)); }
};

struct ObserveMany {
  std::shared_ptr<LibraryHandle> handle;
  std::vector<LibraryObservation> observations;
  ObserveResult operator()() { return library_observe_batch(*handle, std::move(observations)); }
};

template <class Work>
boost::asio::awaitable<ObserveResult> run_in_order(
    boost::asio::strand<sync::BlockingExecutor> strand, Work work) {
  ObserveResult result = co_await sync::run_blocking(strand, work);
  co_return result;
}

}  // namespace

boost::asio::awaitable<ObserveResult> LibraryObserver::observe(
    std::optional<LibraryObservation> observation) {
  return run_in_order(strand_, ObserveOne{handle_, std::move(observation)});
}

boost::asio::awaitable<ObserveResult> LibraryObserver::observe_batch(
    std::vector<LibraryObservation> observations) {
  return run_in_order(strand_, ObserveMany{handle_, std::move(observations)});
}

void LibraryObserver::post(LibraryObservation observation,
                           std::function<void(const ObserveResult&)> done) {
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
