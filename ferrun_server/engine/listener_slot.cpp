// The slot's binds, its listener's stop and release, per transport kind.
#include "ferrun_server/engine/listener_slot.hpp"

#include <utility>

#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/sync/within.hpp"

namespace ferrun_server::engine {

namespace asio = boost::asio;
using ferrun_core::TransportKind;
using ferrun_core::settings::Settings;
using ferrun_core::settings::SettingsSnapshot;

void listener_trigger_stop(Listener& listener) {
  std::visit([](auto& handle) { handle.stop.trigger(); }, listener);
}

std::optional<ferrun_core::sync::OneshotReceiver<std::monostate>> listener_take_stopped(
    Listener& listener) {
  // The exchange leaves nullopt behind, so a second call gets nothing and stop_and_wait_for then
  // skips its wait. Call it before listener_release, which moves the whole handle away.
  return std::visit([](auto& handle) { return std::exchange(handle.stopped, std::nullopt); },
                    listener);
}

std::shared_ptr<ferrun_core::sync::TaskSet> listener_release(Listener listener) {
  // The variant is visited by type, so a third kind of listener would not compile here until it
  // had its own stop function. The handle is moved out of the by-value parameter, which leaves the
  // caller nothing to use afterwards.
  return std::visit(
      ferrun_core::Overloaded{
          [](serve::TcpListenerHandle& h) { return serve::tcp_listener_stop(std::move(h)); },
          [](serve::QuicListenerHandle& h) { return serve::quic_listener_stop(std::move(h)); }},
      listener);
}

std::uint16_t listener_port(const Listener& listener) {
  return std::visit([](const auto& handle) { return handle.local_addr.port(); }, listener);
}

bool ListenerSlot::wanted(const Settings& settings) const {
  return kind_ == TransportKind::Tcp || settings.network.enable_quic;
}

bool ListenerSlot::rebuild_needed(const Settings& old, const Settings& next) const {
  // The port is not compared, since this answers only for changes that keep it. Switching QUIC on
  // or off leaves the TCP listener, and so its accept loop, untouched.
  if (kind_ == TransportKind::Tcp) {
    return old.transport.tcp_send_buffer_kib != next.transport.tcp_send_buffer_kib;
  }
  // A flip of enable_quic counts in both directions. When it is switched off, rebuild_on_same_port
  // stops the listener, finds the slot no longer wanted and leaves it empty.
  return old.network.enable_quic != next.network.enable_quic ||
         old.transport.udp_buffer_mib != next.transport.udp_buffer_mib;
}

std::expected<Listener, std::string> ListenerSlot::bind_once(
    const ListenerConfig& config, const Settings& settings,
    std::optional<std::uint16_t> port) const {
  // A fixed port in the settings wins over `port`. With settings port 0 and `port` 50000, a copy
  // of the settings gets 50000 and the call repeats without `port`, so it recurses once at most.
  // With neither given, 0 goes through to the bind.
  if (port && *port != 0 && settings.network.port == 0) {
    auto on_port = settings;
    on_port.network.port = *port;
    return bind_once(config, on_port);
  }
  if (kind_ == TransportKind::Tcp) {
    auto bound =
        serve::listeners_bind_tcp(config.executor, config.serve, settings, config.listen_address);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return Listener(std::move(*bound));
  }
  // Checked before the certificate is dereferenced below. The text travels like any other bind
  // failure, so bind_with_retry repeats it too until its window ends.
  if (!config.certificate) return std::unexpected(std::string("no certificate for QUIC"));
  auto bound = serve::listeners_bind_quic(config.executor, config.serve, settings,
                                          config.listen_address, *config.certificate);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return Listener(std::move(*bound));
}

// The coroutine keeps its own config and settings snapshot across the pauses, but reaches the slot
// through `this`, so the slot must outlive it.
asio::awaitable<std::expected<Listener, std::string>> ListenerSlot::bind_with_retry(
    ListenerConfig config, SettingsSnapshot settings, std::optional<std::uint16_t> port) const {
  const auto deadline = std::chrono::steady_clock::now() + kBindRetryWindow;
  for (;;) {
    auto bound = bind_once(config, *settings, port);
    if (bound) co_return bound;
    // The deadline is looked at only after a failed try, so at least one try is made. A failure at
    // 1490 ms still pauses 25 ms and tries once more at about 1515 ms before its error is
    // returned.
    if (std::chrono::steady_clock::now() >= deadline) co_return bound;
    co_await ferrun_core::sync::sleep_for(kBindRetryPause);
  }
}

const serve::TcpListenerHandle* ListenerSlot::tcp() const {
  // An empty slot and a listener of the other kind both give null. The pointer leads into the
  // slot, so it must not be kept across a put or take.
  return listener_ ? std::get_if<serve::TcpListenerHandle>(&*listener_) : nullptr;
}

serve::QuicListenerHandle* ListenerSlot::quic() {
  return listener_ ? std::get_if<serve::QuicListenerHandle>(&*listener_) : nullptr;
}

const serve::QuicListenerHandle* ListenerSlot::quic() const {
  return listener_ ? std::get_if<serve::QuicListenerHandle>(&*listener_) : nullptr;
}

std::optional<Listener> ListenerSlot::put(std::optional<Listener> listener) {
  // The old listener comes back still running, and the caller has to stop it. `error` is left as
  // it was, so callers clear it themselves after a successful bind.
  return std::exchange(listener_, std::move(listener));
}

}  // namespace ferrun_server::engine
