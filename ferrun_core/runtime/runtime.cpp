// The library runtime's start, its tasks, the settings applier and the shutdown step.
#include "ferrun_core/runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/library/persist.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/change.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/until_stopped.hpp"
#include "ferrun_core/watch/settle_check.hpp"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrun_core::runtime {

namespace asio = boost::asio;
using Applied = std::expected<void, CoreError>;

namespace {

// Keeps a library running: one writer task per state file, a settle check, a task forwarding
// folder statuses, and a folder watcher pipeline that can be replaced. Changes in the library
// handle's status wake the writers, which save on the blocking pool whatever is newer than the
// last written version. A settings change restarts the pipeline when the folders differ and then
// hands over the new policy. Shutdown takes the pipeline and tasks out once, waits for them to end
// and writes both files, within a deadline. The lock tasks_mutex_ guards the pipeline, the tasks
// and the closed flag, which is how restart and shutdown agree.
constexpr std::string_view kShutDownReason = "the library has been shut down";
// Begins with the full stop that ends the failure text it is appended to. Only the warning event
// carries it, not the log line or the published status.
constexpr std::string_view kNoticeTail =
    ". Until it can be saved again, what the app learned since the last save is lost if it "
    "stops.";

using sync::exception_text;

// Lets the watcher and the settle check reach the library through an interface, while sharing
// ownership of the handle.
class HandlePipelineLibrary final : public watch::PipelineLibrary {
 public:
  explicit HandlePipelineLibrary(std::shared_ptr<library::LibraryHandle> handle)
      : handle_(std::move(handle)) {}

  std::vector<library::FileKey> known_file_keys() override {
    return library::library_known_file_keys(*handle_);
  }
  // Only failure is passed on; whatever else the library returns for the batch is dropped here.
  std::expected<void, CoreError> observe_batch(
      std::vector<library::LibraryObservation> observations) override {
    auto outcome = library::library_observe_batch(*handle_, std::move(observations));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
  }
  std::vector<library::SettlingRow> settling_rows() override {
    return library::library_settling_rows(*handle_, true);
  }

 private:
  std::shared_ptr<library::LibraryHandle> handle_;
};

// The two files have separate versions within one status, so a change to user data wakes both
// writers but only the user.json writer finds a difference.
std::uint64_t version_of(const library::LibraryStatus& status, StateFileKind kind) {
  return kind == StateFileKind::Library ? status.library_version : status.user_version;
}

// The blocking part of one write; a named type because g++ 12 mishandles closures with
// owning captures inside a co_await.
struct StateFileWriteWork {
  std::shared_ptr<library::LibraryHandle> handle;
  std::shared_ptr<const fs::FileSystem> file_system;
  std::filesystem::path path;
  StateFileKind kind = StateFileKind::Library;
  // The version last written; the library hands out a record only if it has changed since.
  std::uint64_t known_version = 0;
  std::function<void()> after_library_write;
  // A writer task's write gives way to the shutdown's, which writes the newer state once
  // instead of after this one; absent for the shutdown's own write.
  std::optional<sync::ShutdownSignal> give_way_on;

  // Asked on the pool thread, while the signal may be triggered from elsewhere.
  bool given_way() const { return give_way_on && give_way_on->is_triggered(); }

  // Saves a record, if there is one, and reports the version of that record rather than the
  // library's current one. If version 7 is being written while the library moves on to 9, 7 is
  // reported, so the writer sees a difference and writes again.
  template <class Record>
  StateFileWrite save(const std::optional<library::VersionedRecord<Record>>& changed) const {
    if (!changed) return StateFileUnchanged{};
    std::expected<void, CoreError> saved;
    // Only the library save gets a chunk size and a callback that turns false on the stop signal,
    // so it can be cut short; a user save runs to its end once begun.
    if constexpr (std::is_same_v<Record, library::PersistedStateSource>) {
      saved =
          library::persisted_state_save(*file_system, path, changed->record,
                                        library::kStateWriteChunk, [this] { return !given_way(); });
    } else {
      saved = library::user_state_save(*file_system, path, changed->record);
    }
    // Nothing was replaced: the shutdown's write still has this version to write.
    if (!saved && given_way()) return StateFileUnchanged{};
    if (!saved) return StateFileSaveFailed{std::move(saved.error())};
    return StateFileWritten{changed->version};
  }

  StateFileWrite operator()() const {
    // Checked before the state is taken, because work queued on the pool may only start after the
    // stop signal.
    if (given_way()) return StateFileUnchanged{};
    if (kind == StateFileKind::Library) {
      // The state taken for the write is gone once the save returns.
      StateFileWrite outcome = save(library::library_state_if_changed(*handle, known_version));
      // The hook runs on the pool thread after a failed save as well as a good one, but not when
      // nothing was saved.
      if (after_library_write && !std::holds_alternative<StateFileUnchanged>(outcome)) {
        after_library_write();
      }
      return outcome;
    }
    return save(library::library_user_state_if_changed(*handle, known_version));
  }
};

// Owns its handle and policy, so the pool thread needs nothing from the coroutine that started it.
struct PolicyObserve {
  std::shared_ptr<library::LibraryHandle> handle;
  library::LibraryPolicy policy;
  library::ObserveResult operator()() const {
    return library::library_observe(
        *handle, library::LibraryObservation{library::LibraryObservation::PolicyChanged{policy}});
  }
};

// Brings an error result and a standard exception down to one log line; other exceptions reach the
// completion handler in spawn_pipeline. A pipeline that ended this way is replaced only by
// folder_watcher_restart.
asio::awaitable<void> watch_pipeline_task(watch::PipelineConfig config,
                                          watch::PipelineContext context) {
  std::expected<void, CoreError> result;
  try {
    auto run = watch::watch_pipeline_run(std::move(config), std::move(context));
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    result = std::unexpected(CoreError::state(e.what()));
  }
  if (!result) {
    log::error(kRuntimeLogTarget, "the folder watcher stopped",
               {{"error", result.error().message()}});
  }
}

// True when `finished` was set before `limit` passed.
asio::awaitable<bool> finished_within_body(std::shared_ptr<DelayClock> clock,
                                           sync::ShutdownSignal finished,
                                           std::chrono::milliseconds limit) {
  const DelayClock::TimePoint at = clock->now() + limit;
  // The finished signal takes the role of the stop signal here: until_stopped gives an empty
  // result when the signal came first, hence the negation.
  co_return !co_await sync::until_stopped(finished, clock->wait_until(at));
}

// Signal and timer race on a strand of their own, so the two sides do not run at the same time on
// an executor with several threads.
asio::awaitable<bool> finished_within(std::shared_ptr<DelayClock> clock,
                                      sync::ShutdownSignal finished,
                                      std::chrono::milliseconds limit) {
  return sync::run_on_own_strand(
      finished_within_body(std::move(clock), std::move(finished), limit));
}

class SteadyDelayClock final : public DelayClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  // A point already in the past completes without waiting. The steady clock keeps delays
  // unaffected when the system time is changed.
  asio::awaitable<void> wait_until(TimePoint at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::string_view state_file_name(StateFileKind kind) {
  return kind == StateFileKind::Library ? "library.json" : "user.json";
}

watch::PipelineConfig pipeline_config_from_settings(const settings::Settings& settings) {
  using std::chrono::milliseconds;
  // The settings are widened to 64 bits before multiplying: 100,000 minutes are 6,000,000,000
  // milliseconds, more than 32 bits can hold.
  return watch::PipelineConfig{
      .folders = library::enabled_folders_collect(settings.folders),
      .poll_interval = milliseconds(std::uint64_t{settings.library.poll_interval_seconds} * 1000),
      .full_rescan_interval =
          milliseconds(std::uint64_t{settings.library.full_rescan_minutes} * 60'000),
      .debounce_quiet = milliseconds(750),
      .debounce_max_wait = milliseconds(5'000),
      .settle_check_interval = milliseconds(1'000),
      .watch_mode = settings.library.watch_mode,
  };
}

std::shared_ptr<DelayClock> steady_delay_clock() {
  return std::make_shared<SteadyDelayClock>();
}

std::shared_ptr<watch::PipelineLibrary> pipeline_library_over(
    std::shared_ptr<library::LibraryHandle> handle) {
  return std::make_shared<HandlePipelineLibrary>(std::move(handle));
}

// ---- start --------------------------------------------------------------------------

LibraryRuntime::LibraryRuntime(LibraryRuntimeConfig config)
    : in_(std::move(config)),
      pipeline_library_(pipeline_library_over(in_.handle)),
      memory_(std::make_shared<watch::FolderMemory>()),
      folder_statuses_(
          std::make_shared<watch::FolderStatusChannel>(std::vector<watch::FolderWatchStatus>{})),
      status_([&] {
        // Until the pipeline has listed them, every enabled folder is being scanned.
        LibraryRuntimeStatus initial;
        // Reads in_ while status_ is being initialised. Members are initialised in declaration
        // order, so in_ must stay declared ahead of the members built from it.
        for (const auto& folder : library::enabled_folders_collect(in_.settings.folders)) {
          initial.folders.push_back(watch::FolderWatchStatus{
              .scanned_ms = std::nullopt,
              .path = folder,
              .state = watch::FolderWatchStatus::Scanning{},
              .files = 0,
          });
        }
        return std::make_shared<RuntimeStatusChannel>(std::move(initial));
      }()) {
  // What the library holds now is what its files hold (or what need not be written yet).
  const library::LibraryStatus current = library::library_status_subscribe(*in_.handle).borrow();
  // With the versions equal, each writer begins by waiting for a change instead of rewriting its
  // file.
  last_written(StateFileKind::Library).store(current.library_version);
  last_written(StateFileKind::User).store(current.user_version);
}

std::shared_ptr<LibraryRuntime> library_runtime_start(LibraryRuntimeConfig config) {
  if (!config.delay_clock) config.delay_clock = steady_delay_clock();
  // The pipeline settings and the delays are copied out before the configuration is moved into the
  // runtime.
  auto pipeline = pipeline_config_from_settings(config.settings);
  const WriterDelays delays = config.delays;
  auto self = std::make_shared<LibraryRuntime>(std::move(config));
  // Separate from the constructor because start calls shared_from_this, which works only once a
  // shared pointer owns the object.
  self->start(std::move(pipeline), delays);
  return self;
}

void library_runtime_rescan(LibraryRuntime& runtime) {
  // The flag belongs to the runtime and is handed to every pipeline it spawns, so a caller need
  // not know which one is running.
  runtime.rescan_->set();
}

// To be called once, before the runtime is handed out. The writer and status tasks hold a shared
// pointer to the runtime, so dropping the outside pointers does not end them; the stop signal from
// close does.
void LibraryRuntime::start(const watch::PipelineConfig& config, WriterDelays delays) {
  auto self = shared_from_this();
  auto tasks = std::make_shared<sync::TaskSet>(in_.runtime);
  tasks->spawn(state_file_writer_task(self, StateFileKind::Library, delays.library),
               "library.json writer");
  tasks->spawn(state_file_writer_task(self, StateFileKind::User, delays.user), "user.json writer");
  tasks->spawn(watch::settle_check_run(config.settle_check_interval, pipeline_library_,
                                       in_.file_system, in_.pool, stop_),
               "settle check");
  // Subscribed before the pipeline starts, so that its first list counts as new.
  tasks->spawn(library_status_task(self, folder_statuses_->subscribe()), "library status");
  RunningPipeline pipeline = watch_pipeline_spawn(config);
  // The fields are set under the lock that close and folder_watcher_restart use to take them out.
  std::lock_guard lock(tasks_mutex_);
  tasks_ = std::move(tasks);
  pipeline_ = std::move(pipeline);
}

// Returns a signal that fires when the task has ended. The completion handler holds a copy sharing
// the same state, so triggering that copy wakes whoever waits on the returned one.
sync::ShutdownSignal LibraryRuntime::spawn_pipeline(asio::awaitable<void> task) {
  sync::ShutdownSignal finished;
  // A strand of its own: the pipeline races its waits against the stop signal.
  asio::co_spawn(asio::make_strand(in_.runtime), std::move(task),
                 [finished](const std::exception_ptr& error) {
                   if (error) {
                     log::error(kRuntimeLogTarget, "the folder watcher failed",
                                {{"error", exception_text(error)}});
                   }
                   // Fired after a normal return and after an exception alike; without it a
                   // restart would wait out its full limit, and the shutdown steps would not get
                   // past the pipeline.
                   finished.trigger();
                 });
  return finished;
}

LibraryRuntime::RunningPipeline LibraryRuntime::watch_pipeline_spawn(
    const watch::PipelineConfig& config) {
  // Each pipeline gets a stop signal of its own, apart from stop_, so a restart ends the watcher
  // without ending the writers. The folder memory, the status channel and the rescan flag are
  // shared by successive pipelines and carry over.
  RunningPipeline pipeline;
  watch::PipelineContext context{
      .library = pipeline_library_,
      .file_system = in_.file_system,
      .clock = in_.clock,
      .memory = memory_,
      .statuses = folder_statuses_,
      .stop = pipeline.stop,
      .pool = in_.pool,
      .make_watcher = {},
      .rescan = rescan_,
      .after_listing = in_.after_listing,
  };
  pipeline.finished = spawn_pipeline(watch_pipeline_task(config, std::move(context)));
  return pipeline;
}

// ---- tasks --------------------------------------------------------------------------

asio::awaitable<void> LibraryRuntime::state_file_writer_task(std::shared_ptr<LibraryRuntime> self,
                                                             StateFileKind kind,
                                                             std::chrono::milliseconds delay) {
  auto changes = library::library_status_subscribe(*self->in_.handle);
  DelayClock& clock = *self->in_.delay_clock;
  // Empty until the first write, so the first change is saved without delay. After that the delay
  // counts from the end of the last write: with 5 seconds and a write ending at 10, a change at 12
  // is written at 15, one at 20 immediately.
  std::optional<DelayClock::TimePoint> last_write_end;
  for (;;) {
    if (self->stop_.is_triggered()) co_return;
    const library::LibraryStatus status = changes.borrow_and_update();
    // The status is compared before waiting, so a change that arrived during the last write is
    // found here and not missed.
    if (version_of(status, kind) == self->last_written(kind).load()) {
      auto changed = co_await sync::until_stopped(self->stop_, changes.changed());
      // The outer value is empty when the stop signal came first, the inner one when the channel
      // gave no further change.
      if (!changed || !*changed) co_return;
      continue;
    }
    // Changes arriving while the delay runs join the write at its end.
    if (last_write_end && clock.now() < *last_write_end + delay) {
      // A change still waiting when the stop comes is not written here; shutdown_steps writes it
      // after joining this task.
      if (!co_await sync::until_stopped(self->stop_, clock.wait_until(*last_write_end + delay)))
        co_return;
    }
    const StateFileWrite outcome = co_await self->state_file_write(kind, self->stop_);
    // A failed write leaves last_written as it was, so the versions still differ and the next
    // round tries again after the delay, even without a new change.
    self->state_file_write_record(kind, outcome);
    last_write_end = clock.now();
  }
}

asio::awaitable<void> LibraryRuntime::library_status_task(
    std::shared_ptr<LibraryRuntime> self,
    sync::WatchReceiver<std::vector<watch::FolderWatchStatus>> folders) {
  for (;;) {
    auto changed = co_await sync::until_stopped(self->stop_, folders.changed());
    if (!changed || !*changed) co_return;
    auto list = std::move(**changed);
    // Replaces only the folder list inside the channel's current value, so a save error published
    // by state_file_error_set is kept.
    self->status_->send_if_modified([&](LibraryRuntimeStatus& status) {
      status.folders = std::move(list);
      return true;
    });
  }
}

// ---- state-file writes ----------------------------------------------------------------

const std::filesystem::path& LibraryRuntime::path_of(StateFileKind kind) const {
  return kind == StateFileKind::Library ? in_.paths.library : in_.paths.user;
}

// Runs one write on the pool and turns an exception into an outcome, so that it does not end the
// writer's loop. It leaves last_written alone; the caller passes the outcome to
// state_file_write_record. Writes of one kind must not overlap: each kind has one writer task, and
// shutdown joins both before writing itself.
asio::awaitable<StateFileWrite> LibraryRuntime::state_file_write(
    StateFileKind kind, std::optional<sync::ShutdownSignal> give_way_on) {
  StateFileWriteWork work{in_.handle,
                          in_.file_system,
                          path_of(kind),
                          kind,
                          last_written(kind).load(),
                          in_.after_library_write,
                          std::move(give_way_on)};
  try {
    co_return co_await sync::run_blocking(in_.pool, work);
  } catch (const std::exception& e) {
    co_return StateFileWritePanicked{e.what()};
  } catch (...) {
    co_return StateFileWritePanicked{"unknown failure"};
  }
}

// Applies an outcome to the shared bookkeeping and tells whether the file can be taken as up to
// date, which shutdown uses for its final result.
bool LibraryRuntime::state_file_write_record(StateFileKind kind, const StateFileWrite& outcome) {
  const std::string_view file = state_file_name(kind);
  if (const auto* panicked = std::get_if<StateFileWritePanicked>(&outcome)) {
    // A panic is logged each time and leaves the published save error untouched.
    log::error(kRuntimeLogTarget, fmt::format("writing {} panicked", file),
               {{"error", panicked->text}});
    return false;
  }
  if (const auto* written = std::get_if<StateFileWritten>(&outcome)) {
    last_written(kind).store(written->version);
    state_file_error_set(kind, std::nullopt);
    return true;
  }
  if (const auto* failed = std::get_if<StateFileSaveFailed>(&outcome)) {
    state_file_error_set(kind,
                         fmt::format("{} could not be written: {}", file, failed->error.message()));
    return false;
  }
  // Unchanged counts as success but does not clear an earlier save error, since nothing was
  // written that would disprove it.
  return true;
}

// The status has room for one text, so the first filled slot in kind order wins. When that error
// clears, the other file's error, if there is one, takes its place.
std::optional<std::string> LibraryRuntime::save_error_current() const {
  std::lock_guard lock(errors_mutex_);
  for (const auto& slot : save_errors_) {
    if (slot) return slot;
  }
  return std::nullopt;
}

void LibraryRuntime::state_file_error_set(StateFileKind kind, std::optional<std::string> text) {
  {
    // The lock must be released before the status is published: that callback runs under the
    // channel's lock and takes this one again through save_error_current.
    std::lock_guard lock(errors_mutex_);
    auto& slot = save_errors_[static_cast<std::size_t>(kind)];
    // A failure that repeats with the same text is reported once.
    if (slot == text) return;
    slot = text;
  }
  // Clearing an error changes the status but is neither logged nor sent as an event.
  if (text) {
    log::warn(kRuntimeLogTarget, *text);
    if (auto events = library::library_event_sink(*in_.handle)) {
      events->emit(LibraryEvent::Warning{*text + std::string(kNoticeTail)});
    }
  }
  // The slots are read again under the channel's lock, so that of two setters racing here
  // the later publication is never the older picture.
  status_->send_if_modified([this](LibraryRuntimeStatus& status) {
    auto current = save_error_current();
    // Reached when the slot that changed is hidden behind another file's error; returning false
    // leaves the published status unmodified.
    if (status.save_error == current) return false;
    status.save_error = std::move(current);
    return true;
  });
}

// ---- settings -------------------------------------------------------------------------

asio::awaitable<Applied> LibraryRuntime::apply(settings::SettingsSnapshot old,
                                               settings::SettingsSnapshot next) {
  return settings_apply(std::move(old), std::move(next));
}

// Takes the old pipeline out, stops it and waits for it before starting a new one from the given
// settings. The lock cannot be held across the waits, so closed_ is checked both before and after
// them.
asio::awaitable<Applied> LibraryRuntime::folder_watcher_restart(
    settings::SettingsSnapshot settings) {
  std::optional<RunningPipeline> previous;
  bool closed = false;
  {
    std::lock_guard lock(tasks_mutex_);
    closed = closed_;
    // Taken out under the lock, so a close during the wait finds no pipeline and leaves stopping
    // this one to the restart.
    if (!closed) previous = std::exchange(pipeline_, std::nullopt);
  }
  if (closed)
    co_return std::unexpected(CoreError::settings_apply("library", std::string(kShutDownReason)));
  if (previous) {
    previous->stop.trigger();
    const std::chrono::milliseconds wait = kPipelineStopWait;
    // The wait is bounded: past the limit the new pipeline starts although the old one, already
    // told to stop, may still be ending.
    if (!co_await finished_within(in_.delay_clock, previous->finished, wait)) {
      log::warn(kRuntimeLogTarget, "the previous folder watcher did not stop in time");
    }
  }
  RunningPipeline fresh = watch_pipeline_spawn(pipeline_config_from_settings(*settings));
  {
    std::lock_guard lock(tasks_mutex_);
    closed = closed_;
    // Stored as a copy, because the local one is still needed below if the runtime was closed.
    if (!closed) pipeline_ = fresh;
  }
  if (closed) {
    // The runtime was closed during the wait and close could not see this pipeline, so it has to
    // be stopped here.
    fresh.stop.trigger();
    co_return std::unexpected(CoreError::settings_apply("library", std::string(kShutDownReason)));
  }
  co_return Applied{};
}

// Restarts the watcher first and changes the policy second. If the policy is refused, the watcher
// goes back to the old folders, so a failed apply does not leave half of the new settings in
// force.
asio::awaitable<Applied> LibraryRuntime::settings_apply(settings::SettingsSnapshot old,
                                                        settings::SettingsSnapshot next) {
  const settings::SettingsChange change = settings::diff_settings(*old, *next);
  bool restarted = false;
  if (change.folders_changed) {
    Applied restart = co_await folder_watcher_restart(next);
    // Nothing has been handed to the library yet, so there is no policy to undo.
    if (!restart) co_return restart;
    restarted = true;
  }
  // The default cache folder is not derived from the settings, so it is carried over from the
  // policy in force.
  const library::LibraryPolicy current = library::library_policy_current(*in_.handle);
  library::LibraryPolicy policy =
      library::library_policy_from_settings(*next, current.default_cache_dir);
  if (policy == current) co_return Applied{};

  // A catch block cannot contain co_await, so the reason is kept here and the watcher is restored
  // after the try.
  std::string reason;
  PolicyObserve observe{in_.handle, std::move(policy)};
  try {
    library::ObserveResult observed = co_await sync::run_blocking(in_.pool, observe);
    if (observed) co_return Applied{};
    reason = observed.error().message();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown failure";
  }
  if (restarted) {
    Applied back = co_await folder_watcher_restart(old);
    // A failure to restore is only logged; the caller gets the reason the policy was refused.
    if (!back) {
      log::error(kRuntimeLogTarget, "could not restore the folder watcher",
                 {{"error", back.error().message()}});
    }
  }
  co_return std::unexpected(CoreError::settings_apply("library", std::move(reason)));
}

// ---- shutdown -------------------------------------------------------------------------

struct LibraryRuntime::ShutdownProgress {
  // Guards the flags and the outcome, which the shutdown steps, the waiting side and the
  // completion handler share.
  std::mutex mutex;
  bool abandoned = false;  // the time limit passed: record nothing more, begin nothing more
  // The steps set this only while abandoned is false, and the waiting side sets abandoned only
  // while this is false, so a timeout is not reported for steps that had completed.
  bool done = false;
  ShutdownWriteOutcome outcome = ShutdownWriteOutcome::Done;
  sync::ShutdownSignal finished;
};

// Only the first call gets the pipeline and the tasks; later ones get nothing. The pipeline has
// its own stop signal, which is left for shutdown_steps to trigger.
std::optional<LibraryRuntime::Closing> LibraryRuntime::close() {
  Closing taken;
  {
    std::lock_guard lock(tasks_mutex_);
    if (closed_) return std::nullopt;
    closed_ = true;
    taken.pipeline = std::exchange(pipeline_, std::nullopt);
    taken.tasks = std::exchange(tasks_, {});
  }
  stop_.trigger();
  return taken;
}

// Ends the pipeline before anything is written, so that its last observations are in the library
// by then, and joins the writers so that none is still writing the same files. Holding self keeps
// the runtime alive until the steps end, even after the caller has given up.
asio::awaitable<void> LibraryRuntime::shutdown_steps(std::shared_ptr<LibraryRuntime> self,
                                                     Closing taken,
                                                     std::shared_ptr<ShutdownProgress> progress) {
  const auto abandoned = [&] {
    std::lock_guard lock(progress->mutex);
    return progress->abandoned;
  };
  if (taken.pipeline) {
    taken.pipeline->stop.trigger();
    co_await sync::shutdown_signal_wait(taken.pipeline->finished);
  }
  // A writer in the middle of a library save sees the stop signal and can break off early, which
  // shortens this wait.
  if (taken.tasks) co_await taken.tasks->join();
  // "library.json" first; "user.json" is written even when the first one failed.
  bool up_to_date = true;
  for (StateFileKind kind : {StateFileKind::Library, StateFileKind::User}) {
    // Asked before each file, so that no new write begins after the timeout was reported.
    if (abandoned()) co_return;
    const StateFileWrite outcome = co_await self->state_file_write(kind);
    std::lock_guard lock(progress->mutex);
    // Asked again because the limit may have passed during the write. The lock is then held while
    // the outcome is recorded, so the waiting side cannot report a timeout halfway through.
    if (progress->abandoned) co_return;
    if (!self->state_file_write_record(kind, outcome)) up_to_date = false;
  }
  {
    std::lock_guard lock(progress->mutex);
    if (progress->abandoned) co_return;
    progress->done = true;
    progress->outcome = up_to_date ? ShutdownWriteOutcome::Done : ShutdownWriteOutcome::Failed;
  }
  // Fired after the lock is released, since the waiting side takes the same lock as soon as it
  // wakes.
  progress->finished.trigger();
}

asio::awaitable<ShutdownWriteOutcome> LibraryRuntime::shutdown_wait(
    std::shared_ptr<ShutdownProgress> progress, std::shared_ptr<DelayClock> clock,
    DelayClock::TimePoint deadline) {
  // Which side won the race is ignored: the flag read under the lock decides, so steps that
  // complete right at the deadline still count as done.
  co_await sync::until_stopped(progress->finished, clock->wait_until(deadline));
  std::lock_guard lock(progress->mutex);
  if (progress->done) co_return progress->outcome;
  progress->abandoned = true;
  co_return ShutdownWriteOutcome::TimedOut;
}

// Not a coroutine: closing the runtime and starting the final steps happen during the call itself,
// and only the waiting is left to the returned awaitable. The deadline likewise counts from the
// call.
asio::awaitable<ShutdownWriteOutcome> library_write_state_at_shutdown(
    std::shared_ptr<LibraryRuntime> runtime, std::chrono::milliseconds limit) {
  using Progress = LibraryRuntime::ShutdownProgress;
  // Capped: a limit of "forever" must not overflow the clock's range.
  const auto deadline = runtime->in_.delay_clock->now() +
                        std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
  std::optional<LibraryRuntime::Closing> taken = runtime->close();
  auto progress = std::make_shared<Progress>();
  // An earlier call has taken everything, so this one reports Done without waiting for that call's
  // writes.
  if (!taken) {
    progress->done = true;
    progress->finished.trigger();
  } else {
    // Run apart from the caller, so that giving up on a write still running on the pool
    // does not wait for it.
    asio::co_spawn(runtime->in_.runtime,
                   LibraryRuntime::shutdown_steps(runtime, std::move(*taken), progress),
                   [progress](const std::exception_ptr& error) {
                     // Without an error the steps have already set the outcome themselves, or
                     // stopped because they were abandoned.
                     if (!error) return;
                     log::error(kRuntimeLogTarget, "the final state write failed",
                                {{"error", exception_text(error)}});
                     {
                       std::lock_guard lock(progress->mutex);
                       // Marks the steps as ended, so that the waiting side returns Failed
                       // promptly instead of running into the deadline.
                       progress->done = true;
                       progress->outcome = ShutdownWriteOutcome::Failed;
                     }
                     progress->finished.trigger();
                   });
  }
  return sync::run_on_own_strand(
      LibraryRuntime::shutdown_wait(std::move(progress), runtime->in_.delay_clock, deadline));
}

}  // namespace ferrun_core::runtime
