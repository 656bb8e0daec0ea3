// AppState: the shared, read-only state every handler receives. Everything it refers to
// that changes does so through its own channel or lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/safe_path.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/memory_upkeep.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/api/opened_files.hpp"
#include "ferrun_server/enhancer/supervisor_fwd.hpp"
#include "ferrun_server/server_state.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::api {

using SharedRoots = std::shared_ptr<const ferrun_core::AllowedRoots>;

struct AppState {
  std::string server_id;
  std::string default_device_name;
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  std::shared_ptr<ferrun_core::library::JobQueue> jobs;
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs;
  std::shared_ptr<const ferrun_core::Clock> clock;
  std::shared_ptr<ferrun_core::EventSink> events;
  // The channel behind `events`, for the receivers of event streams.
  ferrun_core::EventSender event_channel;
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache;
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
  ferrun_core::sync::WatchReceiver<ferrun_core::settings::SettingsSnapshot> settings;
  ferrun_core::sync::WatchReceiver<ServerStatusSnapshot> server_state;
  ferrun_core::sync::WatchReceiver<SharedRoots> roots;
  std::shared_ptr<enhancer::EnhancerSupervisor> enhancer;
  // Ends long-lived responses when the server stops.
  ferrun_core::sync::ShutdownSignal shutdown;
  // Where file work and library observations run (run_blocking); never a runtime worker.
  std::optional<ferrun_core::sync::BlockingExecutor> blocking;
  // Where the file work of answers runs (media, subtitles, thumbnails): a pool of their
  // own, so that library and job work on `blocking` cannot keep a range waiting.
  // `blocking` when unset.
  std::optional<ferrun_core::sync::BlockingExecutor> serving;
  // The served files kept open between answers; none: each answer opens its file afresh.
  std::shared_ptr<OpenedFiles> opened_files = std::make_shared<OpenedFiles>();
  // Asked by whatever frees much; none: freed memory stays with the allocator.
  std::shared_ptr<const ferrun_core::sync::MemoryUpkeep> memory = nullptr;
};

inline ferrun_core::sync::BlockingExecutor serving_executor(const AppState& state) {
  return state.serving ? *state.serving : state.blocking.value();
}

// The server's own TCP port: the one it listens on, else the one the settings name, else
// the default.
inline std::uint16_t own_tcp_port(const ServerStatusSnapshot& server,
                                  const ferrun_core::settings::SettingsSnapshot& settings) {
  if (server.tcp_address) return server.tcp_address->port();
  if (settings && settings->network.port != 0) return settings->network.port;
  return ferrun_core::settings::kDefaultPort;
}
inline std::uint16_t own_tcp_port(const AppState& state) {
  return own_tcp_port(state.server_state.borrow(), state.settings.borrow());
}

}  // namespace ferrun_server::api
