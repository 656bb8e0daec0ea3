// The library runtime: what keeps the passive library state alive on the asynchronous
// runtime. It owns the watch pipeline (restarted when the folder settings change), the
// settle check beside it, a status task that passes the folders' states on, and two
// writers that keep "library.json" and "user.json" up to date: the first change after a
// quiet spell is written at once, later ones at most once per writer delay. As the
// "library" settings applier it restarts the watcher and hands the library its new policy,
// putting the watcher back when that fails. At shutdown it stops its tasks and writes both
// files one last time within a time limit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/settings/controller.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/sync/wake_flag.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_core/watch/folder_memory.hpp"
#include "ferrun_core/watch/pipeline.hpp"

namespace ferrun_core::runtime {

inline constexpr std::string_view kRuntimeLogTarget = "ferrun_core::library::runtime";

// How long a restart waits for the previous pipeline before it starts the next anyway.
inline constexpr std::chrono::seconds kPipelineStopWait{10};

enum class StateFileKind : std::uint8_t { Library = 0, User = 1 };

// "library.json" or "user.json".
std::string_view state_file_name(StateFileKind kind);

struct LibraryRuntimeStatus {
  std::vector<watch::FolderWatchStatus> folders{};
  // The last failed save: the library.json one when there is one, else the user.json one.
  std::optional<std::string> save_error{};
  bool operator==(const LibraryRuntimeStatus&) const = default;
};

using RuntimeStatusChannel = sync::WatchChannel<LibraryRuntimeStatus>;

struct StateFilePaths {
  std::filesystem::path library{};
  std::filesystem::path user{};
};

struct WriterDelays {
  std::chrono::milliseconds library{5'000};
  std::chrono::milliseconds user{1'000};
};

// The time line of the runtime's delays and time limits (the writers' delays, the wait
// for a stopping pipeline, the shutdown limit): the steady clock in the backend; tests
// drive one by hand, so that what the runtime does never rests on how fast the machine
// runs.
class DelayClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~DelayClock() = default;
  virtual TimePoint now() const = 0;
  // Completes once `at` has come; a wait given up (the losing side of a race) is dropped.
  virtual boost::asio::awaitable<void> wait_until(TimePoint at) = 0;
};

std::shared_ptr<DelayClock> steady_delay_clock();

enum class ShutdownWriteOutcome : std::uint8_t {
  Done,      // both files are up to date
  Failed,    // a write failed
  TimedOut,  // the time limit passed first
};

watch::PipelineConfig pipeline_config_from_settings(const settings::Settings& settings);

// What the pipeline and the settle check need of the library, served by its handle.
std::shared_ptr<watch::PipelineLibrary> pipeline_library_over(
    std::shared_ptr<library::LibraryHandle> handle);

// Outcomes of one state-file write.
struct StateFileWritten {
  std::uint64_t version = 0;
};
struct StateFileUnchanged {};
struct StateFileSaveFailed {
  CoreError error;
};
struct StateFileWritePanicked {
  std::string text;
};
using StateFileWrite =
    std::variant<StateFileWritten, StateFileUnchanged, StateFileSaveFailed, StateFileWritePanicked>;

// What the runtime is started with. Delays and time limits run on `delay_clock`, the
// steady clock when none is given. `after_library_write` runs on the pool after each write
// of "library.json", whatever its outcome, and `after_listing` after each listing of the
// folders: the write and a poll of a large library are the largest passing uses of memory,
// and the backend gives what they freed back there.
struct LibraryRuntimeConfig {
  StateFilePaths paths{};
  std::shared_ptr<library::LibraryHandle> handle{};
  std::shared_ptr<const fs::FileSystem> file_system{};
  std::shared_ptr<const Clock> clock{};
  settings::Settings settings{};  // what the runtime starts from
  boost::asio::any_io_executor runtime{};
  sync::BlockingExecutor pool;
  WriterDelays delays{};
  std::shared_ptr<DelayClock> delay_clock{};
  std::function<void()> after_library_write{};
  std::function<void()> after_listing{};
};

class LibraryRuntime final : public settings::SettingsSubsystem,
                             public std::enable_shared_from_this<LibraryRuntime> {
 public:
  // Its delay clock given (library_runtime_start fills in the steady one).
  explicit LibraryRuntime(LibraryRuntimeConfig config);
  LibraryRuntime(const LibraryRuntime&) = delete;
  LibraryRuntime& operator=(const LibraryRuntime&) = delete;

  const char* name() const override { return "library"; }
  boost::asio::awaitable<std::expected<void, CoreError>> apply(
      settings::SettingsSnapshot old, settings::SettingsSnapshot next) override;

  sync::WatchReceiver<LibraryRuntimeStatus> status_subscribe() { return status_->subscribe(); }
  LibraryRuntimeStatus status() const { return status_->borrow(); }

 private:
  friend std::shared_ptr<LibraryRuntime> library_runtime_start(LibraryRuntimeConfig);
  friend boost::asio::awaitable<ShutdownWriteOutcome> library_write_state_at_shutdown(
      std::shared_ptr<LibraryRuntime>, std::chrono::milliseconds);
  friend void library_runtime_rescan(LibraryRuntime& runtime);

  struct RunningPipeline {
    sync::ShutdownSignal stop;
    sync::ShutdownSignal finished;  // set once the task has ended
  };
  // What the shutdown step takes away from the running runtime.
  struct Closing {
    std::optional<RunningPipeline> pipeline;
    std::shared_ptr<sync::TaskSet> tasks;
  };
  struct ShutdownProgress;

  void start(const watch::PipelineConfig& config, WriterDelays delays);
  RunningPipeline watch_pipeline_spawn(const watch::PipelineConfig& config);
  // The folder watcher is restarted on its own, so it is kept apart from the task set.
  sync::ShutdownSignal spawn_pipeline(boost::asio::awaitable<void> task);

  boost::asio::awaitable<std::expected<void, CoreError>> folder_watcher_restart(
      settings::SettingsSnapshot settings);
  boost::asio::awaitable<std::expected<void, CoreError>> settings_apply(
      settings::SettingsSnapshot old, settings::SettingsSnapshot next);

  static boost::asio::awaitable<void> state_file_writer_task(std::shared_ptr<LibraryRuntime> self,
                                                             StateFileKind kind,
                                                             std::chrono::milliseconds delay);
  static boost::asio::awaitable<void> library_status_task(
      std::shared_ptr<LibraryRuntime> self,
      sync::WatchReceiver<std::vector<watch::FolderWatchStatus>> folders);

  // The blocking write of one file, when its version moved; the outcome is not recorded.
  // Once `give_way_on` is triggered, the write gives up before replacing the file and
  // reports nothing written.
  boost::asio::awaitable<StateFileWrite> state_file_write(
      StateFileKind kind, std::optional<sync::ShutdownSignal> give_way_on = std::nullopt);
  // True when the outcome leaves the file up to date.
  bool state_file_write_record(StateFileKind kind, const StateFileWrite& outcome);
  void state_file_error_set(StateFileKind kind, std::optional<std::string> text);
  std::optional<std::string> save_error_current() const;

  std::optional<Closing> close();
  static boost::asio::awaitable<void> shutdown_steps(std::shared_ptr<LibraryRuntime> self,
                                                     Closing taken,
                                                     std::shared_ptr<ShutdownProgress> progress);
  static boost::asio::awaitable<ShutdownWriteOutcome> shutdown_wait(
      std::shared_ptr<ShutdownProgress> progress, std::shared_ptr<DelayClock> clock,
      DelayClock::TimePoint deadline);

  const std::filesystem::path& path_of(StateFileKind kind) const;
  std::atomic<std::uint64_t>& last_written(StateFileKind kind) {
    return last_written_[static_cast<std::size_t>(kind)];
  }

  const LibraryRuntimeConfig in_;
  const std::shared_ptr<watch::PipelineLibrary> pipeline_library_;
  const std::shared_ptr<watch::FolderMemory> memory_;
  const std::shared_ptr<watch::FolderStatusChannel> folder_statuses_;
  const std::shared_ptr<RuntimeStatusChannel> status_;
  const sync::ShutdownSignal stop_;
  // Shared by every pipeline the runtime starts.
  const std::shared_ptr<sync::WakeFlag> rescan_ = std::make_shared<sync::WakeFlag>();

  std::mutex tasks_mutex_;  // never held across a wait
  std::shared_ptr<sync::TaskSet> tasks_;
  std::optional<RunningPipeline> pipeline_;
  bool closed_ = false;

  mutable std::mutex errors_mutex_;
  std::array<std::optional<std::string>, 2> save_errors_;

  std::array<std::atomic<std::uint64_t>, 2> last_written_{};
};

// Starts every task at once; the first writes wait for the library to change.
std::shared_ptr<LibraryRuntime> library_runtime_start(LibraryRuntimeConfig config);

// Has the running folder watcher list every folder again, without waiting for it. A request
// made while no watcher waits is kept, once, for the next one that does.
void library_runtime_rescan(LibraryRuntime& runtime);

// Closes the runtime at once (a second call finds it closed and is done without waiting
// for anything); the time limit counts from this call. A write still running when the
// limit passes is left to finish on the pool, unrecorded.
boost::asio::awaitable<ShutdownWriteOutcome> library_write_state_at_shutdown(
    std::shared_ptr<LibraryRuntime> runtime, std::chrono::milliseconds limit);

}  // namespace ferrun_core::runtime
