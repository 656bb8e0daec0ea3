// ServerHandle: how the hosts see and stop the server. It reads the published state and
// the registry, hands settings changes to the engine (through the "server" applier) and
// runs the server's stop exactly once, however many callers ask for it. Copies share
// every part.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/async_mutex.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/engine/requests.hpp"
#include "ferrun_server/enhancer/supervisor_fwd.hpp"
#include "ferrun_server/server_state.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::engine {

using SettingsChannel = ferrun_core::sync::WatchChannel<ferrun_core::settings::SettingsSnapshot>;

struct HandleShared {
  ferrun_core::sync::WatchReceiver<ServerStatusSnapshot> state;
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
  std::shared_ptr<ferrun_core::EventSink> events;
  // The current settings as the engine runs with them.
  std::shared_ptr<SettingsChannel> settings;
  EngineRequestSender requests;
};

// The settings last handed to the engine.
struct RequestedSettings {
  std::mutex mutex;
  ferrun_core::settings::SettingsSnapshot value;  // guarded by mutex
};

struct ServerLifecycle {
  ferrun_core::sync::ShutdownSignal shutdown;
  std::shared_ptr<enhancer::EnhancerSupervisor> enhancer;
  // Serialises the stop; held across its awaits.
  ferrun_core::sync::AsyncMutex lock;
  // Written under lock; read by anyone.
  std::atomic<bool> stopped{false};
};

class ServerSettingsApplier;

// The front ends read the server through these methods only; its parts stay the engine's.
class ServerHandle {
 public:
  ServerHandle() = default;

  // A copy of the current state; never waits.
  ServerStatusSnapshot status() const;
  std::vector<ferrun_transport::ConnectionSnapshot> connections() const;
  std::vector<ferrun_transport::WindowCollapse> window_collapses() const;
  // A receiver that reports each later state, and none once the engine's sender is gone.
  ferrun_core::sync::WatchReceiver<ServerStatusSnapshot> state_subscribe() const;
  // The settings the server runs with now.
  ferrun_core::settings::SettingsSnapshot running_settings() const;
  // The settings last handed to the engine, which it may not have taken up yet.
  ferrun_core::settings::SettingsSnapshot requested_settings() const;
  // False for a handle without the stop's parts.
  bool can_stop() const { return lifecycle_ != nullptr; }
  // True once a stop has run to its end.
  bool stop_finished() const;

 private:
  friend ServerHandle server_handle_new(HandleShared shared);
  friend void server_handle_attach_lifecycle(ServerHandle&, ferrun_core::sync::ShutdownSignal,
                                             std::shared_ptr<enhancer::EnhancerSupervisor>);
  friend boost::asio::awaitable<void> server_handle_shutdown(ServerHandle handle);
  friend class ServerSettingsApplier;

  std::shared_ptr<HandleShared> shared_;
  std::shared_ptr<RequestedSettings> settings_;
  // The composition attaches it; without it the handle cannot stop the server.
  std::shared_ptr<ServerLifecycle> lifecycle_;
};

// The requested settings start as the settings channel's current value.
ServerHandle server_handle_new(HandleShared shared);

// Attaches the stop's parts: the server's own shutdown signal and the enhancer supervisor.
void server_handle_attach_lifecycle(ServerHandle& handle,
                                    ferrun_core::sync::ShutdownSignal shutdown,
                                    std::shared_ptr<enhancer::EnhancerSupervisor> enhancer);

// A copy of the current state; never waits.
ServerStatusSnapshot server_handle_status(const ServerHandle& handle);
std::vector<ferrun_transport::ConnectionSnapshot> server_handle_connections(
    const ServerHandle& handle);
std::vector<ferrun_transport::WindowCollapse> server_handle_window_collapses(
    const ServerHandle& handle);

// The server's stop: the shutdown notice for open event streams, the server's signal, the
// live-enhancer child killed, then the engine's own shutdown sequence awaited. A second
// call (or one racing the first) waits for the first and does nothing more.
boost::asio::awaitable<void> server_handle_shutdown(ServerHandle handle);

}  // namespace ferrun_server::engine
