// Assembling and publishing the server state.
#include "ferrun_server/engine/shared.hpp"

#include "ferrun_core/library/snapshot.hpp"

namespace ferrun_server::engine {

// Builds the server's published state from three sources: the engine's own status, the library and
// the connection registry. Publishing starts from an empty snapshot, fills it source by source,
// and passes it to a compare-and-send step, so callers may publish as often as they like without
// waking receivers for nothing. The record is created with a default snapshot in its channel and
// published once before it is returned, so later subscribers find library and registry figures
// already in place.
std::shared_ptr<ServerShared> server_shared_new(
    std::shared_ptr<ferrun_transport::ConnectionRegistry> registry,
    std::shared_ptr<ferrun_core::library::LibraryHandle> library,
    ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> library_status,
    std::shared_ptr<ferrun_core::EventSink> events) {
  auto shared = std::make_shared<ServerShared>(
      std::make_shared<ServerStateChannel>(ServerStatusSnapshot{}), std::move(registry),
      std::move(library), std::move(library_status), std::move(events));
  server_state_publish(*shared);
  return shared;
}

bool server_state_send_if_changed(ServerStateChannel& channel, ServerStatusSnapshot next) {
  // The comparison runs inside the channel's own modify step, against the value being replaced;
  // returning false leaves that value and its receivers alone.
  return channel.send_if_modified([&](ServerStatusSnapshot& current) {
    if (server_state_equal(current, next)) return false;
    current = std::move(next);
    return true;
  });
}

bool server_state_publish(ServerShared& shared) {
  ServerStatusSnapshot next;
  {
    std::lock_guard lock(shared.engine_mutex);
    // The cast assigns only the EngineStatus base of the snapshot. The copy lets the lock go
    // before the other sources are read.
    static_cast<EngineStatus&>(next) = shared.engine;
  }
  {
    auto status = shared.library_status.borrow();
    next.folder_statuses = std::move(status.folders);
    next.library_message = std::move(status.save_error);
  }
  if (shared.library) {
    const auto snapshot = ferrun_core::library::library_snapshot_current(*shared.library);
    // Without a library or a current snapshot, the revision and counts stay at their defaults;
    // figures published earlier are not carried over.
    if (snapshot) {
      next.library_revision = snapshot->revision;
      next.items = snapshot->item_count;
      next.parts = snapshot->part_count;
      next.settling = snapshot->settling_count;
      next.processing = snapshot->processing_count;
      next.unsupported = snapshot->unsupported_count;
      next.errors = snapshot->error_count;
      next.short_clips = snapshot->short_clip_count;
    }
  }
  if (shared.registry) {
    // The totals are taken in one call, so the fields below come from the same reading.
    const auto totals = shared.registry->totals();
    next.open_streams = totals.open_streams;
    next.streams_total = totals.streams_total;
    next.streams_failed = totals.streams_failed;
    next.bytes_sent = totals.bytes_sent;
    next.quic_connections = totals.quic_connections;
    next.tcp_connections = totals.tcp_connections;
    next.refused = totals.refused;
  }
  return server_state_send_if_changed(*shared.state, std::move(next));
}

ferrun_core::sync::WatchReceiver<ServerStatusSnapshot> server_state_subscribe(
    ServerShared& shared) {
  return shared.state->subscribe();
}

}  // namespace ferrun_server::engine
