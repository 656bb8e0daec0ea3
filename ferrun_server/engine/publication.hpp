// The engine's part of the published server state: its notes, its status, and the
// announcement of a new status.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_server/engine/engine.hpp"

namespace ferrun_server::engine {

// The notes of the listeners, then the others, in the order the published state lists them.
std::vector<std::string> present_notes(const ServerEngine& e);

// Writes the engine-owned fields with `edit`, publishes, and announces a new status.
template <class Edit>
inline void publish_with(ServerShared& shared, Edit edit) {
  std::optional<ServerStatus> changed;
  {
    std::lock_guard lock(shared.engine_mutex);
    const auto before = shared.engine.status;
    edit(shared.engine);
    if (shared.engine.status != before) changed = shared.engine.status;
  }
  server_state_publish(shared);
  if (changed && shared.events) {
    shared.events->emit(ferrun_core::LibraryEvent::ServerStatusChanged{std::move(*changed)});
  }
}

// The listeners' addresses and buffers, the status they make and the notes, published.
void engine_publish_state(ServerEngine& e);

}  // namespace ferrun_server::engine
