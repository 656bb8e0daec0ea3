// The start of the job system and its "jobs" settings applier.
#include "ferrun_jobs/system.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_jobs/job_sink.hpp"
#include "ferrun_jobs/jobs/audio_job.hpp"
#include "ferrun_jobs/jobs/detect_job.hpp"
#include "ferrun_jobs/jobs/probe_job.hpp"
#include "ferrun_jobs/jobs/remux_job.hpp"
#include "ferrun_jobs/jobs/thumb_job.hpp"

namespace ferrun_jobs {

namespace {

namespace log = ferrun_core::log;
namespace library = ferrun_core::library;
using ferrun_core::CoreError;
using ferrun_core::settings::ToolSettings;

// The value is widened to 64 bits before the shift, because 4 GiB already needs 33 bits: 4 << 30
// is 4,294,967,296.
std::uint64_t limit_bytes_of(const ferrun_core::settings::Settings& settings) {
  return std::uint64_t{settings.cache.limit_gib} << 30;
}

// Two absent paths are equal and an absent one differs from any set one; only two set paths go to
// `same_path`, so neither optional is read while empty.
bool same_optional_path(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return ferrun_core::fs::same_path(*a, *b);
}

}  // namespace

std::string cache_unreadable_notice(std::string_view error) {
  return fmt::format(
      "The cache folder could not be read ({}); converted videos and thumbnails will be made "
      "again.",
      error);
}

std::shared_ptr<JobSystem> job_system_start(JobSystemDeps deps,
                                            const ferrun_core::settings::Settings& settings,
                                            asio::any_io_executor runtime) {
  auto system = std::make_shared<JobSystem>();
  const EnvironmentReader reader = deps.environment.value_or(process_environment_reader());
  system->tool_environment_ = deps.tool_environment.value_or(tool_environment_read(reader));
  system->version_limit_ = deps.version_limit;
  system->pool_ = deps.pool;

  system->cache_ = deps.cache;
  system->cache_->set_limit(limit_bytes_of(settings));
  // A failed scan does not stop the start: the log gets the bare error, the event carries the full
  // notice, and the steps below run as usual.
  if (auto scanned = system->cache_->scan(); !scanned) {
    const std::string error = scanned.error().message();
    log::warn(kSystemTarget, "could not read the cache directory", {{"error", error}});
    deps.events->emit(ferrun_core::LibraryEvent::Warning{cache_unreadable_notice(error)});
  }

  // The cache keeps this listener, so the library is held weakly: the listener does not prolong
  // its life, and an eviction told after its end is dropped.
  std::weak_ptr<library::LibraryHandle> weak_library = deps.library;
  system->cache_->set_listener([weak_library](const std::filesystem::path& path) {
    auto handle = weak_library.lock();
    if (!handle) return;
    auto taken =
        library::library_observe(*handle, library::LibraryObservation::CacheAssetsGone{path});
    if (!taken) {
      log::warn(kSystemTarget, "library did not take the cache eviction",
                {{"error", taken.error().message()}});
    }
  });

  // `apply` goes back to this folder when the cache setting is cleared. Without a configured
  // folder it is the one in use; otherwise it comes from the environment, and if that fails it
  // stays empty and a later clearing moves nothing.
  if (!settings.cache.dir) {
    system->default_cache_dir_ = system->cache_->dir_current();
  } else if (auto dirs = ferrun_core::settings::app_dirs_from_env(reader.variable)) {
    system->default_cache_dir_ = dirs->cache_dir;
  }

  // The executors receive these wrappers instead of the runners themselves, so `apply` can
  // exchange a tool while the executors and the queue stay as they are.
  system->ffmpeg_ = std::make_shared<SwappableFfmpeg>(std::move(deps.ffmpeg));
  system->ffprobe_ = std::make_shared<SwappableFfprobe>(std::move(deps.ffprobe));
  const JobContext context{.fs = deps.fs,
                           .clock = deps.clock,
                           .ffprobe = system->ffprobe_,
                           .ffmpeg = system->ffmpeg_,
                           .plan_cache = deps.plan_cache,
                           .cache = deps.cache,
                           .pool = deps.pool};
  StageExecutors executors{{PipelineStage::Plan, std::make_shared<jobs::PlanExecutor>(context)},
                           {PipelineStage::Probe, std::make_shared<jobs::ProbeExecutor>(context)},
                           {PipelineStage::Detect, std::make_shared<jobs::DetectExecutor>(context)},
                           {PipelineStage::Thumb, std::make_shared<jobs::ThumbExecutor>(context)},
                           {PipelineStage::Remux, std::make_shared<jobs::RemuxExecutor>(context)},
                           {PipelineStage::Audio, std::make_shared<jobs::AudioExecutor>(context)}};

  auto observer =
      std::make_shared<library::LibraryObserver>(deps.library, deps.pool, kJobResultGather);
  auto sink = std::make_shared<LibraryJobSink>(library_intake(std::move(observer)), deps.events);
  system->queue_ = job_queue_new(job_limits_from_settings(settings.jobs), std::move(executors),
                                 sink, deps.clock, std::move(deps.streaming), deps.queue_timings);

  // The handler holds its own copy of the signal, not the JobSystem, and triggers it after an
  // exception too, so that `dispatcher_ended` completes either way.
  asio::co_spawn(runtime, system->queue_->run_dispatcher(),
                 [done = system->dispatcher_done_](const std::exception_ptr& error) {
                   if (error) log::error(kSystemTarget, "the job dispatcher failed");
                   done.trigger();
                 });

  // The runners handed in count as matching these paths, so the first `apply` searches for tools
  // only if a path differs from them.
  system->configured_tools_ = settings.tools;
  // The library gets the queue last, when its executors, sink and dispatcher are already set up.
  library::library_set_job_queue(*deps.library, system->queue_);
  return system;
}

// Compares the new settings with what is in use, not with the old snapshot. The order matters on
// failure: a cache move that fails returns at once, leaving the cache limit, the tools and the job
// limits untouched.
asio::awaitable<std::expected<void, CoreError>> JobSystem::apply(
    ferrun_core::settings::SettingsSnapshot /*old*/, ferrun_core::settings::SettingsSnapshot next) {
  const auto& settings = *next;
  const auto pool = *pool_;

  const auto target = settings.cache.dir ? settings.cache.dir : default_cache_dir_;
  if (target && !ferrun_core::fs::same_path(*target, cache_->dir_current())) {
    auto& cache = *cache_;
    const std::filesystem::path& dir = *target;
    // Borrows `cache_` and `target`; both outlive the call, since the coroutine's frame stays in
    // place while it awaits the pool.
    auto move = [&cache, &dir] { return cache.set_dir(dir); };
    auto moved = co_await ferrun_core::sync::run_blocking(pool, move);
    if (!moved)
      co_return std::unexpected(CoreError::settings_apply("jobs", moved.error().message()));
  }

  const std::uint64_t limit = limit_bytes_of(settings);
  // Enforcement runs only when the number changes, and the new limit is set first because
  // `enforce_limit` takes no argument.
  if (limit != cache_->limit_bytes()) {
    cache_->set_limit(limit);
    auto& cache = *cache_;
    auto enforce = [&cache] { cache.enforce_limit(); };
    co_await ferrun_core::sync::run_blocking(pool, enforce);
  }

  bool search = false;
  {
    // The lock covers just the comparison and the record, and is released before the search: a
    // coroutine may resume on another thread, where a std::mutex must not be unlocked.
    std::lock_guard lock(tools_mutex_);
    if (!same_optional_path(settings.tools.ffmpeg_path, configured_tools_.ffmpeg_path) ||
        !same_optional_path(settings.tools.ffprobe_path, configured_tools_.ffprobe_path)) {
      configured_tools_ = settings.tools;
      search = true;
    }
  }
  if (search) {
    ToolLocator locator = tool_locator_new(settings.tools, tool_environment_);
    auto found = co_await tools_locate(std::move(locator), pool, version_limit_);
    // One changed path searches for both tools, but each is swapped on its own: if only ffprobe is
    // found, ffmpeg keeps its present runner.
    if (found.ffmpeg.found) ffmpeg_->swap(tool_program_for(found.ffmpeg));
    if (found.ffprobe.found) ffprobe_->swap(tool_program_for(found.ffprobe));
  }

  queue_->set_limits(job_limits_from_settings(settings.jobs));
  co_return std::expected<void, CoreError>{};
}

}  // namespace ferrun_jobs
