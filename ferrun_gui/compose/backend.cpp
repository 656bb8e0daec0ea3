// The composition, step by step.
#include "ferrun_gui/compose/backend.hpp"

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/persist.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/validate.hpp"
#include "ferrun_core/sync/memory_upkeep.hpp"
#include "ferrun_gui/compose/blocking_step.hpp"
#include "ferrun_gui/compose/missing_cache.hpp"
#include "ferrun_gui/compose/platform/memory.hpp"
#include "ferrun_gui/compose/server_start.hpp"
#include "ferrun_transport/descriptor_limit.hpp"

namespace ferrun_gui::compose {

namespace {

namespace library = ferrun_core::library;
namespace settings = ferrun_core::settings;
namespace sync = ferrun_core::sync;
using ferrun_core::CoreError;

// A blocking step whose function throws fails the composition with the task's text.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, ComposeError>> composition_step(
    sync::BlockingExecutor pool, F& fn) {
  auto done = co_await blocking_step(pool, fn);
  if (!done) co_return std::unexpected(ComposeError::task_failed(std::move(done.error())));
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_return std::expected<void, ComposeError>{};
  } else {
    co_return std::move(*done);
  }
}

// How long after the first change of a burst the library's freed pages are given back.
constexpr std::chrono::milliseconds kLibraryGiveBackDelay{1'000};

std::filesystem::path cache_folder_of(const settings::Settings& s, const settings::AppDirs& dirs) {
  return s.cache.dir ? *s.cache.dir : dirs.cache_dir;
}

}  // namespace

asio::awaitable<std::expected<ComposedBackend, ComposeError>> compose_backend(
    BackendConfig config, sync::BlockingExecutor pool) {
  using Result = std::expected<ComposedBackend, ComposeError>;
  const std::string target = config.log_target;
  const settings::Settings& cfg = config.settings;

  // 1. The settings.
  if (auto valid = settings::validate_settings(cfg); !valid) {
    co_return Result(std::unexpect, ComposeError::core(valid.error()));
  }

  // 2. The shared services; the clock's monotonic time counts from here. The allocator's
  // arena limit, which the host runtime sets before its threads exist, is set here too for
  // a backend composed on threads of another's; the descriptor limit is raised before the
  // server reads it.
  platform::allocator_arenas_limit();
  if (auto limit = ferrun_transport::descriptor_limit_raise(); limit) {
    ferrun_core::log::debug(target, "descriptor limit",
                            {{"open_files", std::to_string(limit->soft)}});
  } else {
    ferrun_core::log::warn(target, "the descriptor limit could not be raised",
                           {{"error", limit.error().message()}});
  }
  ComposedBackend backend;
  backend.log_target = target;
  const auto fs = std::make_shared<const ferrun_core::fs::RealFileSystem>();
  backend.clock = std::make_shared<const ferrun_core::SystemClock>();
  const ferrun_core::EventSender event_channel = backend.event_channel;
  backend.events = std::make_shared<ferrun_core::ChannelEventSink>(event_channel);

  // 3.-4. The state files, one after the other on one blocking task.
  const ferrun_core::runtime::StateFilePaths paths{
      .library = settings::library_state_path(config.dirs),
      .user = settings::user_state_path(config.dirs)};
  auto load = [&fs, &paths] { return library::state_files_load(*fs, paths.library, paths.user); };
  auto loaded = co_await composition_step(pool, load);
  if (!loaded) co_return Result(std::unexpect, loaded.error());
  if (!*loaded) co_return Result(std::unexpect, ComposeError::core(loaded->error()));

  // 5.-8. The library state and its handle.
  const std::int64_t now_ms = backend.clock->now_unix_ms();
  const std::int64_t mono_ms = backend.clock->monotonic_ms();
  auto policy = library::library_policy_from_settings(cfg, config.dirs.cache_dir);
  auto state =
      library::library_state_from_persisted(std::move(policy), std::move((*loaded)->library),
                                            std::move((*loaded)->user), now_ms, mono_ms);
  if (!state) co_return Result(std::unexpect, ComposeError::core(state.error()));
  // The library's changes are followed by the allocator's upkeep.
  const asio::any_io_executor upkeep_runtime = co_await asio::this_coro::executor;
  const std::shared_ptr<const sync::MemoryUpkeep> upkeep =
      std::make_shared<sync::MemoryUpkeep>(upkeep_runtime, pool, platform::allocator_give_back);
  backend.library = library::library_handle_new(std::move(*state), backend.clock, backend.events);
  library::library_set_memory_upkeep(*backend.library, upkeep->burst(kLibraryGiveBackDelay));

  // 9.-10. The plan cache and the cache folder's index.
  backend.plan_cache = ferrun_core::mp4::mp4_plan_cache_new();
  const std::filesystem::path cache_dir = cache_folder_of(cfg, config.dirs);
  backend.cache = ferrun_jobs::cache_new(cache_dir, std::uint64_t{cfg.cache.limit_gib} << 30, fs,
                                         backend.clock);

  // 11. ffmpeg and ffprobe, looked for at the same time.
  ferrun_jobs::ToolLocator locator = ferrun_jobs::tool_locator_new(cfg.tools);
  auto found = co_await ferrun_jobs::tools_locate(std::move(locator), pool);
  backend.ffmpeg = found.ffmpeg;
  backend.ffprobe = found.ffprobe;

  // 12. The streaming check, empty until the server runs, and the runtime.
  backend.streaming = std::make_shared<StreamingCell>();
  const asio::any_io_executor runtime = co_await asio::this_coro::executor;

  // 13. The job system. Its start reads the cache folder, so it runs on the pool.
  ferrun_jobs::JobSystemDeps deps{
      .library = backend.library,
      .fs = fs,
      .clock = backend.clock,
      .events = backend.events,
      .ffprobe = ferrun_jobs::tool_program_for(found.ffprobe),
      .ffmpeg = ferrun_jobs::tool_program_for(found.ffmpeg),
      .plan_cache = backend.plan_cache,
      .cache = backend.cache,
      .streaming = streaming_check_over(backend.streaming),
      .pool = pool,
  };
  auto start_jobs = [&deps, &cfg, &runtime] {
    return ferrun_jobs::job_system_start(std::move(deps), cfg, runtime);
  };
  auto jobs = co_await composition_step(pool, start_jobs);
  if (!jobs) co_return Result(std::unexpect, jobs.error());
  backend.jobs = std::move(*jobs);

  // 14. Cache files that are gone from the disk are asked for again.
  auto requeue = [&fs, &backend, &target] {
    const auto snapshot = library::library_snapshot_current(*backend.library);
    requeue_missing_cache_files(*backend.library, missing_cache_files(*fs, *snapshot), target);
  };
  if (auto requeued = co_await composition_step(pool, requeue); !requeued) {
    co_return Result(std::unexpect, requeued.error());
  }

  // 15. The library runtime with its watchers and state-file writers; each write of the
  // library's file, and each listing of the folders, is followed by the memory upkeep as
  // well.
  backend.library_runtime = ferrun_core::runtime::library_runtime_start({
      .paths = paths,
      .handle = backend.library,
      .file_system = fs,
      .clock = backend.clock,
      .settings = cfg,
      .runtime = runtime,
      .pool = pool,
      .delays = {.library = kLibraryWriteDelay, .user = kUserWriteDelay},
      .after_library_write = [upkeep] { upkeep->give_back_now(); },
      .after_listing = [upkeep] { upkeep->give_back_now(); },
  });

  // 16.-20. The server.
  // Named before the await: g++ 12 destroys an aggregate temporary inside one twice.
  ServerInputs server_inputs{
      .dirs = config.dirs,
      .settings = std::make_shared<const settings::Settings>(cfg),
      .default_device_name = config.default_device_name,
      .listen_address = config.listen_address,
      .cache_dir = cache_dir,
      .fs = fs,
      .clock = backend.clock,
      .events = backend.events,
      .event_channel = event_channel,
      .library = backend.library,
      .jobs = backend.jobs->queue(),
      .plan_cache = backend.plan_cache,
      .library_runtime = backend.library_runtime,
      .runtime = runtime,
      .pool = pool,
      .memory = upkeep,
  };
  auto server = co_await compose_server(std::move(server_inputs));
  if (!server) co_return Result(std::unexpect, std::move(server.error()));
  backend.server = server->handle;

  // 21. From now on the job system learns whether a headset streams.
  backend.streaming->fill([registry = server->registry] { return registry->snapshot(); });

  ferrun_core::log::info(target, "backend started",
                         {{"ffmpeg", found.ffmpeg.found ? found.ffmpeg.found->path.string()
                                                        : std::string("not found")},
                          {"ffprobe", found.ffprobe.found ? found.ffprobe.found->path.string()
                                                          : std::string("not found")}});
  co_return Result(std::move(backend));
}

}  // namespace ferrun_gui::compose
