// The server engine: the one owner of everything of the server that changes while it
// runs, namely the TCP and QUIC listeners, the DNS-SD advertisement, the allowed roots and
// the current-settings watch, plus the texts of the problems it met. Its loop takes
// requests one at a time (a settings change or the shutdown) and republishes the server
// state after each, so a caller that waits for its reply sees the whole change done.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_server/advertise/advertiser.hpp"
#include "ferrun_server/engine/folder_resolver.hpp"
#include "ferrun_server/engine/handle.hpp"
#include "ferrun_server/engine/listener_slot.hpp"
#include "ferrun_server/engine/requests.hpp"
#include "ferrun_server/engine/shared.hpp"

namespace ferrun_server::engine {

// A stop flag and its waiters, one per background task.
using TaskStop = ferrun_core::sync::ShutdownSignal;

struct BackgroundTask {
  TaskStop stop;
  std::shared_ptr<ferrun_core::sync::TaskSet> task;
};

// What the engine is built from; the listeners, tasks and notes start empty.
struct EngineParts {
  std::string default_device_name;
  std::string server_id;
  std::filesystem::path default_cache_dir;
  std::optional<std::string> startup_note;
  ListenerConfig listener_config;
  std::shared_ptr<const ferrun_core::Clock> clock;
  std::shared_ptr<SettingsChannel> settings_watch;  // its value is the starting settings
  std::shared_ptr<advertise::Advertiser> advertiser;
  std::shared_ptr<FolderResolver> folder_resolver;
  std::shared_ptr<ServerShared> shared;
  ferrun_core::sync::BlockingExecutor blocking;
};

struct ServerEngine {
  explicit ServerEngine(EngineParts parts);

  // TCP, then QUIC: the order of binding and of the notes.
  std::array<ListenerSlot, 2> listeners{ListenerSlot(ferrun_core::TransportKind::Tcp),
                                        ListenerSlot(ferrun_core::TransportKind::Quic)};
  std::string default_device_name;
  std::string server_id;
  std::filesystem::path default_cache_dir;
  std::vector<BackgroundTask> background_tasks;  // status task, watchdog, folder-status task
  // The notes besides the listeners' own, in the order the published state lists them.
  std::optional<std::string> advertise_error;
  std::optional<std::string> folders_error;
  std::optional<std::string> startup_note;  // given at construction, never changed here
  std::optional<std::string> settings_error;
  ListenerConfig listener_config;
  std::shared_ptr<const ferrun_core::Clock> clock;
  ferrun_core::settings::SettingsSnapshot settings;
  std::shared_ptr<SettingsChannel> settings_watch;
  // Accept tasks of replaced listeners, finishing the connections they still serve.
  std::shared_ptr<ferrun_core::sync::TaskSet> drain_tasks;
  std::shared_ptr<advertise::Advertiser> advertiser;
  std::shared_ptr<FolderResolver> folder_resolver;
  std::shared_ptr<ServerShared> shared;
  bool advertising = false;
  bool loopback_only_noted = false;  // "not announced" is logged once, not at every change
  ferrun_core::sync::BlockingExecutor blocking;
};

std::shared_ptr<ServerEngine> server_engine_new(EngineParts parts);

// The start in its order: folders resolved, listeners bound, advertised, published, the
// background tasks started and the loop spawned (not awaited). Gives the sender of the
// loop's requests. The loop takes requests until the shutdown, which it answers last.
boost::asio::awaitable<EngineRequestSender> server_engine_start(
    std::shared_ptr<ServerEngine> engine);

std::vector<std::filesystem::path> enabled_folder_paths(
    const ferrun_core::settings::Settings& settings);

}  // namespace ferrun_server::engine
