// The server engine: the one owner of everything of the server that changes while it
// runs, namely the TCP and QUIC listeners, the DNS-SD advertisement, the allowed roots and
// the current-settings watch, plus the texts of the problems it met. Its loop takes
// requests one at a time (a settings change or the shutdown) and republishes the server
// state after each, so a caller that waits for its reply sees the whole change done.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_server/advertise/advertiser.hpp"
#include "ferrun_server/engine/folder_resolver.hpp"
#include "ferrun_server/engine/handle.hpp"
#include "ferrun_server/engine/requests.hpp"
#include "ferrun_server/engine/shared.hpp"
#include "ferrun_server/serve/listeners.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_transport/certificate.hpp"

namespace ferrun_server::engine {

using serve::QuicListenerHandle;
using serve::TcpListenerHandle;

// How long a same-port rebind keeps trying while the old socket is being released.
inline constexpr std::chrono::milliseconds kBindRetryWindow{1500};
inline constexpr std::chrono::milliseconds kBindRetryPause{25};
// How long the shutdown waits for open connections before it drops them.
inline constexpr std::chrono::seconds kShutdownDrain{2};

inline constexpr std::string_view kSettingsNotApplied = "The settings change was not applied: ";

// What every bind needs besides the settings.
struct ListenerConfig {
  boost::asio::any_io_executor executor;
  serve::ServeContext serve;
  std::optional<boost::asio::ip::address> listen_address;
  std::shared_ptr<const ferrun_transport::SelfSignedCertificate> certificate;
};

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

  std::optional<TcpListenerHandle> tcp;
  std::optional<QuicListenerHandle> quic;
  std::string default_device_name;
  std::string server_id;
  std::filesystem::path default_cache_dir;
  std::vector<BackgroundTask> background_tasks;  // status task, watchdog, folder-status task
  // The notes, in the order the published state lists them.
  std::optional<std::string> tcp_error;
  std::optional<std::string> quic_error;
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

// The first bind of TCP and, when enabled, QUIC; failures become the notes. No retry.
void engine_bind_listeners(ServerEngine& engine);
boost::asio::awaitable<void> engine_advertise(std::shared_ptr<ServerEngine> engine);
void engine_publish_state(ServerEngine& engine);

// The loop; ends after the shutdown sequence, answering the shutdown's reply last.
boost::asio::awaitable<void> server_engine_run(std::shared_ptr<ServerEngine> engine,
                                               EngineRequestReceiver requests);

// The start in its order: folders resolved, listeners bound, advertised, published, the
// background tasks started and the loop spawned (not awaited). Gives the sender of the
// loop's requests.
boost::asio::awaitable<EngineRequestSender> server_engine_start(
    std::shared_ptr<ServerEngine> engine);

// The cache folder of the current settings, else the default one.
std::filesystem::path engine_effective_cache_dir(const ServerEngine& engine);
std::vector<std::filesystem::path> engine_enabled_folder_paths(const ServerEngine& engine);
std::vector<std::filesystem::path> enabled_folder_paths(
    const ferrun_core::settings::Settings& settings);

// Takes the listener out, stops it, waits until its socket is released and parks its
// accept task.
boost::asio::awaitable<void> tcp_listener_stop_and_wait(std::shared_ptr<ServerEngine> engine);
boost::asio::awaitable<void> quic_listener_stop_and_wait(std::shared_ptr<ServerEngine> engine);

// Tries at once, then every kBindRetryPause until kBindRetryWindow has passed; the last
// failure's text when none worked.
boost::asio::awaitable<std::expected<TcpListenerHandle, std::string>> tcp_listener_bind_with_retry(
    ListenerConfig config, ferrun_core::settings::SettingsSnapshot settings);
boost::asio::awaitable<std::expected<QuicListenerHandle, std::string>>
quic_listener_bind_with_retry(ListenerConfig config,
                              ferrun_core::settings::SettingsSnapshot settings);

// Keeps an accept task running among the drain tasks until it ends by itself.
void engine_park_listener_task(ServerEngine& engine,
                               std::shared_ptr<ferrun_core::sync::TaskSet> accept);

// One settings change as the loop applies it: success, or the bind error that refused it.
boost::asio::awaitable<ApplyReply> engine_apply_settings(
    std::shared_ptr<ServerEngine> engine, ferrun_core::settings::SettingsSnapshot next);

}  // namespace ferrun_server::engine
