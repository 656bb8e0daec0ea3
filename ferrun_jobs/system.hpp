// The job system as one unit: the cache brought to its limit and read, its evictions told
// to the library, the six executors with their shared context, the queue with its
// dispatcher, and the "jobs" settings applier that moves the cache, enforces a new limit,
// searches the tools again when their paths change and installs new job limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/settings/controller.hpp"
#include "ferrun_jobs/cache.hpp"
#include "ferrun_jobs/executor.hpp"
#include "ferrun_jobs/queue.hpp"
#include "ferrun_jobs/tools.hpp"

namespace ferrun_jobs {

inline constexpr std::string_view kSystemTarget = "ferrun_jobs::system";

// Job results and progress that arrive within this time of each other reach the library as
// one batch with one refresh: short enough that nobody sees the wait.
inline constexpr std::chrono::milliseconds kJobResultGather{20};

struct JobSystemDeps {
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs;
  std::shared_ptr<const ferrun_core::Clock> clock;
  std::shared_ptr<ferrun_core::EventSink> events;
  std::shared_ptr<FfprobeRunner> ffprobe;
  std::shared_ptr<FfmpegRunner> ffmpeg;
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache;
  std::shared_ptr<Cache> cache;
  StreamingCheck streaming;
  ferrun_core::sync::BlockingExecutor pool;
  // Where the tools are searched again and the app folders come from; the process's
  // own environment when absent.
  std::optional<EnvironmentReader> environment{};
  std::optional<ToolEnvironment> tool_environment{};
  // The version check's limit of a tool search.
  std::chrono::milliseconds version_limit = kVersionLimit;
  QueueTimings queue_timings{};
};

// "The cache folder could not be read (…); converted videos and thumbnails will be made
// again."
std::string cache_unreadable_notice(std::string_view error);

// Made by job_system_start.
class JobSystem final : public ferrun_core::settings::SettingsSubsystem {
 public:
  const char* name() const override { return "jobs"; }
  asio::awaitable<std::expected<void, ferrun_core::CoreError>> apply(
      ferrun_core::settings::SettingsSnapshot old,
      ferrun_core::settings::SettingsSnapshot next) override;

  const std::shared_ptr<Cache>& cache() const { return cache_; }
  const std::shared_ptr<JobQueueShared>& queue() const { return queue_; }
  const std::shared_ptr<SwappableFfmpeg>& ffmpeg() const { return ffmpeg_; }
  const std::shared_ptr<SwappableFfprobe>& ffprobe() const { return ffprobe_; }
  const std::optional<std::filesystem::path>& default_cache_dir() const {
    return default_cache_dir_;
  }
  // Completes once the dispatcher has ended (after the queue's shutdown).
  asio::awaitable<void> dispatcher_ended() const { return dispatcher_done_.wait(); }

 private:
  friend std::shared_ptr<JobSystem> job_system_start(
      JobSystemDeps deps, const ferrun_core::settings::Settings& settings,
      asio::any_io_executor runtime);

  ToolEnvironment tool_environment_;
  std::optional<std::filesystem::path> default_cache_dir_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<SwappableFfmpeg> ffmpeg_;
  std::shared_ptr<SwappableFfprobe> ffprobe_;
  std::mutex tools_mutex_;
  ferrun_core::settings::ToolSettings configured_tools_;
  std::shared_ptr<JobQueueShared> queue_;
  ShutdownSignal dispatcher_done_;
  std::optional<ferrun_core::sync::BlockingExecutor> pool_;
  std::chrono::milliseconds version_limit_ = kVersionLimit;
};

// Never fails: a cache folder that cannot be read is reported and the cache starts empty.
// The cache's folder scan runs here, on the caller's thread.
std::shared_ptr<JobSystem> job_system_start(JobSystemDeps deps,
                                            const ferrun_core::settings::Settings& settings,
                                            asio::any_io_executor runtime);

}  // namespace ferrun_jobs
