// The watch pipeline: the one long-running task that keeps the library in step with the
// library folders. It lists every folder at start and on its poll and full-rescan
// intervals, watches each folder for changes where it can, lets changed paths settle in
// the debouncer and observes them, and hands every result to the library as a batch.
// All disk work goes to the blocking pool; the task itself only waits and decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/wake_flag.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_core/watch/debouncer.hpp"
#include "ferrun_core/watch/folder_memory.hpp"
#include "ferrun_core/watch/library_port.hpp"
#include "ferrun_core/watch/path_observe.hpp"
#include "ferrun_core/watch/watcher.hpp"

namespace ferrun_core::watch {

inline constexpr std::string_view kPipelineLogTarget = "ferrun_core::watch::pipeline";

struct PipelineConfig {
  std::vector<std::filesystem::path> folders;  // the enabled library folders, in order
  std::chrono::milliseconds poll_interval{30'000};
  std::chrono::milliseconds full_rescan_interval{3'600'000};
  std::chrono::milliseconds debounce_quiet{750};
  std::chrono::milliseconds debounce_max_wait{5'000};
  std::chrono::milliseconds settle_check_interval{1'000};
  settings::WatchMode watch_mode = settings::WatchMode::Auto;
};

using FolderStatusChannel = sync::WatchChannel<std::vector<FolderWatchStatus>>;

// The pipeline's inputs besides its configuration, shared with the runtime that starts it.
struct PipelineContext {
  std::shared_ptr<PipelineLibrary> library;
  std::shared_ptr<const fs::FileSystem> file_system;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<FolderMemory> memory;
  std::shared_ptr<FolderStatusChannel> statuses;
  sync::ShutdownSignal stop;  // this pipeline's own
  sync::BlockingExecutor pool;
  // How watchers are made; folder_watcher_create when empty.
  FolderWatcherFactory make_watcher;
  // Set from outside to have every folder listed again; outlives the pipeline, so that a
  // request made while a restart is under way reaches the next one.
  std::shared_ptr<sync::WakeFlag> rescan;
  // Runs on the pool after each listing of the folders, when set: a poll walks the whole
  // library, and what it allocated meanwhile is free again.
  std::function<void()> after_listing;
};

// The state the pipeline task owns alone (the memory aside, which it locks).
struct WatchPipelineState {
  PipelineConfig config;
  std::vector<PipelineFolder> folders;
  std::shared_ptr<FolderMemory> memory;
  ChangeDebouncer debouncer;
  bool rescan_flag = false;
};

WatchPipelineState watch_pipeline_state_new(PipelineConfig config,
                                            std::shared_ptr<FolderMemory> memory);

// A Rescan asks for a full listing; every other event is noted in the debouncer.
void watch_event_intake(WatchPipelineState& state, const WatchEvent& event, std::int64_t now_ms);

// Runs until the stop signal is set; never ends with an error.
boost::asio::awaitable<std::expected<void, CoreError>> watch_pipeline_run(PipelineConfig config,
                                                                          PipelineContext context);

// Runs `work` on the blocking pool; when it throws, logs the failure and yields none.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> pipeline_run_blocking(
    sync::BlockingExecutor pool, F work) {
  std::optional<std::invoke_result_t<F&>> out;
  try {
    out.emplace(co_await sync::run_blocking(pool, work));
  } catch (const std::exception& e) {
    log::error(kPipelineLogTarget, "a file-system task of the library failed",
               {{"error", e.what()}});
  } catch (...) {
    log::error(kPipelineLogTarget, "a file-system task of the library failed",
               {{"error", "unknown failure"}});
  }
  co_return out;
}

// Hands a batch to the library on the blocking pool; an empty batch costs nothing. A
// refused batch is logged and dropped.
boost::asio::awaitable<void> pipeline_listing_deliver(
    std::vector<library::LibraryObservation> observations, std::shared_ptr<PipelineLibrary> library,
    sync::BlockingExecutor pool);

}  // namespace ferrun_core::watch
