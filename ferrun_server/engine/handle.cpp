// The server handle's reads and its stop.
#include "ferrun_server/engine/handle.hpp"

#include "ferrun_server/enhancer/supervisor.hpp"

namespace ferrun_server::engine {

// Gives hosts a view of the running server and the means to stop it. A handle is a set of shared
// pointers, so its copies read the same state, registry and settings. A new handle can only read;
// attaching the lifecycle adds what the stop needs. The stop runs under an async lock and sets its
// finished flag last, which is how later callers know there is nothing left to do.
ServerHandle server_handle_new(HandleShared shared) {
  auto requested = std::make_shared<RequestedSettings>();
  requested->value = shared.settings->borrow();
  ServerHandle handle;
  handle.shared_ = std::make_shared<HandleShared>(std::move(shared));
  handle.settings_ = std::move(requested);
  return handle;
}

void server_handle_attach_lifecycle(ServerHandle& handle,
                                    ferrun_core::sync::ShutdownSignal shutdown,
                                    std::shared_ptr<enhancer::EnhancerSupervisor> enhancer) {
  // Only this handle receives the lifecycle; copies made earlier keep a null pointer and still
  // cannot stop the server.
  auto lifecycle = std::make_shared<ServerLifecycle>();
  lifecycle->shutdown = std::move(shutdown);
  lifecycle->enhancer = std::move(enhancer);
  handle.lifecycle_ = std::move(lifecycle);
}

ServerStatusSnapshot ServerHandle::status() const {
  return shared_->state.borrow();
}

std::vector<ferrun_transport::ConnectionSnapshot> ServerHandle::connections() const {
  return shared_->registry->snapshot();
}

std::vector<ferrun_transport::WindowCollapse> ServerHandle::window_collapses() const {
  return shared_->registry->window_collapses();
}

ferrun_core::sync::WatchReceiver<ServerStatusSnapshot> ServerHandle::state_subscribe() const {
  return shared_->state;
}

ferrun_core::settings::SettingsSnapshot ServerHandle::running_settings() const {
  return shared_->settings->borrow();
}

ferrun_core::settings::SettingsSnapshot ServerHandle::requested_settings() const {
  // The lock covers copying the snapshot out; the caller then uses its copy without it.
  std::lock_guard lock(settings_->mutex);
  return settings_->value;
}

bool ServerHandle::stop_finished() const {
  return lifecycle_ && lifecycle_->stopped.load();
}

ServerStatusSnapshot server_handle_status(const ServerHandle& handle) {
  return handle.status();
}

std::vector<ferrun_transport::ConnectionSnapshot> server_handle_connections(
    const ServerHandle& handle) {
  return handle.connections();
}

std::vector<ferrun_transport::WindowCollapse> server_handle_window_collapses(
    const ServerHandle& handle) {
  return handle.window_collapses();
}

// The handle is taken by value, so the coroutine's frame keeps its shared parts alive across the
// awaits.
boost::asio::awaitable<void> server_handle_shutdown(ServerHandle handle) {
  const auto lifecycle = handle.lifecycle_;
  if (!lifecycle) co_return;
  auto guard = co_await lifecycle->lock.lock();
  // A caller that waited for the lock while another stopped the server finds the flag set and
  // leaves without repeating any step.
  if (lifecycle->stopped.load()) co_return;
  if (handle.shared_->events)
    handle.shared_->events->emit(ferrun_core::LibraryEvent::ShuttingDown{});
  lifecycle->shutdown.trigger();
  if (lifecycle->enhancer) co_await enhancer::enhancer_stop(lifecycle->enhancer);
  auto [reply, answered] = ferrun_core::sync::make_oneshot<std::monostate>();
  // The answer is awaited only if the request was accepted; after a failed send no reply would
  // come.
  if (handle.shared_->requests.send(EngineRequest{EngineRequest::Shutdown{std::move(reply)}})) {
    // A reply dropped unanswered means the engine ended all the same.
    (void)co_await answered.receive();
  }
  // Set while the lock is still held and after the engine has ended, so stop_finished() does not
  // turn true early.
  lifecycle->stopped.store(true);
}

}  // namespace ferrun_server::engine
