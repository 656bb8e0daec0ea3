// The backend composition: the one place where the whole backend is built, strictly in
// order, from the program's folders and settings: the shared services, the library state,
// the plan cache, the cache, the tool lookup, the job system, the library runtime, then
// the server. Both programs call it on their multi-thread runtime and keep what it returns
// until they shut it down with backend_shutdown (shutdown.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_gui/compose/error.hpp"
#include "ferrun_gui/compose/streaming_check.hpp"
#include "ferrun_jobs/cache.hpp"
#include "ferrun_jobs/system.hpp"
#include "ferrun_jobs/tools.hpp"
#include "ferrun_server/engine/handle.hpp"

namespace ferrun_gui::compose {

namespace asio = boost::asio;

// The composition logs under the program it is built into.
inline constexpr std::string_view kGuiLogTarget = "ferrun_gui::compose";
inline constexpr std::string_view kCliLogTarget = "ferrun_cli::compose";

// Delays of the two state-file writers.
inline constexpr std::chrono::milliseconds kLibraryWriteDelay{5'000};
inline constexpr std::chrono::milliseconds kUserWriteDelay{1'000};

struct BackendConfig {
  ferrun_core::settings::AppDirs dirs{};
  ferrun_core::settings::Settings settings{};
  // Shown to headsets when the settings name no device; see default_device_name.
  std::string default_device_name{};
  // Listen on this address only; every interface when absent.
  std::optional<asio::ip::address> listen_address{};
  // kGuiLogTarget or kCliLogTarget.
  std::string log_target = std::string(kGuiLogTarget);
};

// What the host keeps for the program's life and hands to backend_shutdown. Copies share
// every part.
struct ComposedBackend {
  ferrun_jobs::ToolLookup ffmpeg;
  ferrun_jobs::ToolLookup ffprobe;
  std::shared_ptr<ferrun_core::EventSink> events;
  // The channel the sink sends on; watchers subscribe to it.
  ferrun_core::EventSender event_channel = ferrun_core::event_channel_new();
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  std::shared_ptr<ferrun_jobs::Cache> cache;
  std::shared_ptr<ferrun_jobs::JobSystem> jobs;
  std::shared_ptr<ferrun_core::runtime::LibraryRuntime> library_runtime;
  ferrun_server::engine::ServerHandle server;
  std::shared_ptr<const ferrun_core::Clock> clock;
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache;
  std::shared_ptr<StreamingCell> streaming;
  std::string log_target;
};

// Runs on the backend's runtime (its executor is the one the job system and the library
// runtime are given); blocking work goes to `pool`. On a failure it returns at once and
// lets go of what it had built, without a shutdown.
asio::awaitable<std::expected<ComposedBackend, ComposeError>> compose_backend(
    BackendConfig config, ferrun_core::sync::BlockingExecutor pool);

}  // namespace ferrun_gui::compose
