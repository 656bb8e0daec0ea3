// The engine's background tasks: the status task that keeps the published state fresh,
// the QUIC window watchdog, and the folder-status task that re-resolves the allowed roots
// when a library folder goes offline or comes back. Each ends when its stop is set.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/engine/folder_resolver.hpp"
#include "ferrun_server/engine/shared.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::engine {

struct ServerEngine;
using TaskStop = ferrun_core::sync::ShutdownSignal;

inline constexpr std::chrono::seconds kStatusInterval{1};
inline constexpr std::chrono::seconds kWatchdogInterval{1};

inline constexpr std::string_view kQuicWindowWarning =
    "QUIC window stayed under 64 KiB while the client is reading (suspected BBR collapse; the "
    "client should open a new connection or fall back to TCP)";

// Spawns the status task, the watchdog and the folder-status task, in this order, on the
// engine's runtime and keeps their stops and handles in the engine.
void engine_spawn_tasks(ServerEngine& engine);

boost::asio::awaitable<void> engine_status_task(
    std::shared_ptr<ServerShared> shared, TaskStop stop,
    ferrun_core::sync::WatchReceiver<ferrun_core::library::SharedSnapshot> snapshots,
    ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> status,
    std::chrono::steady_clock::duration interval = kStatusInterval);

boost::asio::awaitable<void> quic_window_watchdog(
    std::shared_ptr<ferrun_transport::ConnectionRegistry> registry, TaskStop stop,
    std::chrono::steady_clock::duration interval = kWatchdogInterval);

boost::asio::awaitable<void> folder_status_task(
    std::shared_ptr<FolderResolver> resolver, TaskStop stop,
    ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> status);

// One (path, reachable) pair per folder of the status, in its order.
using FolderAvailability = std::vector<std::pair<std::filesystem::path, bool>>;
FolderAvailability folder_availability(const ferrun_core::runtime::LibraryRuntimeStatus& status);

}  // namespace ferrun_server::engine
