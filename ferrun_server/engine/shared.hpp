// ServerShared: the one record the server state is assembled from. The engine and its
// status task write the engine-owned part under a short lock; publishing copies that part,
// then reads the library's channels and the registry's counters one at a time, so it never
// holds two locks, and sends the result only when some field really changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/events.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/server_state.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::engine {

inline constexpr std::string_view kEngineLogTarget = "ferrun_server::engine";

using ServerStateChannel = ferrun_core::sync::WatchChannel<ServerStatusSnapshot>;

struct ServerShared {
  ServerShared(
      std::shared_ptr<ServerStateChannel> state,
      std::shared_ptr<ferrun_transport::ConnectionRegistry> registry,
      std::shared_ptr<ferrun_core::library::LibraryHandle> library,
      ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> library_status,
      std::shared_ptr<ferrun_core::EventSink> events)
      : state(std::move(state)),
        registry(std::move(registry)),
        library(std::move(library)),
        library_status(std::move(library_status)),
        events(std::move(events)) {}

  std::shared_ptr<ServerStateChannel> state;
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> library_status;
  std::shared_ptr<ferrun_core::EventSink> events;

  std::mutex engine_mutex;
  EngineStatus engine;  // guarded by engine_mutex
};

// A first state (Starting, nothing bound, zero counters), published once.
std::shared_ptr<ServerShared> server_shared_new(
    std::shared_ptr<ferrun_transport::ConnectionRegistry> registry,
    std::shared_ptr<ferrun_core::library::LibraryHandle> library,
    ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> library_status,
    std::shared_ptr<ferrun_core::EventSink> events);

// Assembles the state from the record, the library and the registry and sends it if it
// changed; true when receivers were woken.
bool server_state_publish(ServerShared& shared);

// Replaces the channel's value only when some field differs; true when it did.
bool server_state_send_if_changed(ServerStateChannel& channel, ServerStatusSnapshot next);

// A receiver that has seen the current value.
ferrun_core::sync::WatchReceiver<ServerStatusSnapshot> server_state_subscribe(ServerShared& shared);

}  // namespace ferrun_server::engine
