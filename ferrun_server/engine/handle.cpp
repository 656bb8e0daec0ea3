// The server handle's reads and its stop.
#include "ferrun_server/engine/handle.hpp"

#include "ferrun_server/enhancer/supervisor.hpp"

namespace ferrun_server::engine {

ServerHandle server_handle_new(HandleShared shared) {
  auto requested = std::make_shared<RequestedSettings>();
  requested->value = shared.settings->borrow();
  return ServerHandle{std::make_shared<HandleShared>(std::move(shared)), std::move(requested),
                      nullptr};
}

void server_handle_attach_lifecycle(ServerHandle& handle,
                                    ferrun_core::sync::ShutdownSignal shutdown,
                                    std::shared_ptr<enhancer::EnhancerSupervisor> enhancer) {
  auto lifecycle = std::make_shared<ServerLifecycle>();
  lifecycle->shutdown = std::move(shutdown);
  lifecycle->enhancer = std::move(enhancer);
  handle.lifecycle = std::move(lifecycle);
}

ServerStatusSnapshot server_handle_status(const ServerHandle& handle) {
  return handle.shared->state.borrow();
}

std::vector<ferrun_transport::ConnectionSnapshot> server_handle_connections(
    const ServerHandle& handle) {
  return handle.shared->registry->snapshot();
}

std::vector<ferrun_transport::WindowCollapse> server_handle_window_collapses(
    const ServerHandle& handle) {
  return handle.shared->registry->window_collapses();
}

boost::asio::awaitable<void> server_handle_shutdown(ServerHandle handle) {
  const auto lifecycle = handle.lifecycle;
  if (!lifecycle) co_return;
  auto guard = co_await lifecycle->lock.lock();
  if (lifecycle->stopped) co_return;
  if (handle.shared->events) handle.shared->events->emit(ferrun_core::LibraryEvent::ShuttingDown{});
  lifecycle->shutdown.trigger();
  if (lifecycle->enhancer) co_await enhancer::enhancer_stop(lifecycle->enhancer);
  auto [reply, answered] = ferrun_core::sync::make_oneshot<std::monostate>();
  if (handle.shared->requests.send(EngineRequest{EngineRequest::Shutdown{std::move(reply)}})) {
    // A reply dropped unanswered means the engine ended all the same.
    (void)co_await answered.receive();
  }
  lifecycle->stopped = true;
}

}  // namespace ferrun_server::engine
