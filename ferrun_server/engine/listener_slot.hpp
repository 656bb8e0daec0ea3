// One transport's place in the engine: which settings want it and which changes rebuild
// it, one bind try and the bind that retries while the system frees a port, the listener
// while it is bound and the text of its last bind failure. The engine holds one slot for
// TCP and one for QUIC and runs every step over both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_server/serve/listeners.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_transport/certificate.hpp"

namespace ferrun_server::engine {

// How long a same-port rebind keeps trying while the old socket is being released.
inline constexpr std::chrono::milliseconds kBindRetryWindow{1500};
inline constexpr std::chrono::milliseconds kBindRetryPause{25};

// What every bind needs besides the settings.
struct ListenerConfig {
  boost::asio::any_io_executor executor;
  serve::ServeContext serve;
  std::optional<boost::asio::ip::address> listen_address;
  std::shared_ptr<const ferrun_transport::SelfSignedCertificate> certificate;
};

using Listener = std::variant<serve::TcpListenerHandle, serve::QuicListenerHandle>;

// Triggers the listener's stop without waiting for it.
void listener_trigger_stop(Listener& listener);
// The loop's notice that it let the socket go, taken out of the listener (once).
std::optional<ferrun_core::sync::OneshotReceiver<std::monostate>> listener_take_stopped(
    Listener& listener);
// After the stop: lets go of the listener's parts and gives back its accept loop's task.
std::shared_ptr<ferrun_core::sync::TaskSet> listener_release(Listener listener);
// The port number the listener got.
std::uint16_t listener_port(const Listener& listener);

class ListenerSlot {
 public:
  explicit ListenerSlot(ferrun_core::TransportKind kind) : kind_(kind) {}

  ferrun_core::TransportKind kind() const { return kind_; }
  // TCP always; QUIC when the settings enable it.
  bool wanted(const ferrun_core::settings::Settings& settings) const;
  // Whether a change on the same port must rebuild this listener.
  bool rebuild_needed(const ferrun_core::settings::Settings& old,
                      const ferrun_core::settings::Settings& next) const;

  // One try. `port` is the number to take when the settings leave the choice to the
  // system (port 0): the one the other listener was given, so that both share it.
  std::expected<Listener, std::string> bind_once(
      const ListenerConfig& config, const ferrun_core::settings::Settings& settings,
      std::optional<std::uint16_t> port = std::nullopt) const;
  // Tries at once, then every kBindRetryPause until kBindRetryWindow has passed; the last
  // failure's text when none worked.
  boost::asio::awaitable<std::expected<Listener, std::string>> bind_with_retry(
      ListenerConfig config, ferrun_core::settings::SettingsSnapshot settings,
      std::optional<std::uint16_t> port = std::nullopt) const;

  bool bound() const { return listener_.has_value(); }
  const serve::TcpListenerHandle* tcp() const;
  serve::QuicListenerHandle* quic();
  const serve::QuicListenerHandle* quic() const;
  // Puts a listener in and gives back the one it replaces.
  std::optional<Listener> put(std::optional<Listener> listener);
  std::optional<Listener> take() { return put(std::nullopt); }

  std::optional<std::string> error;  // the last bind failure's text, for the notes

 private:
  ferrun_core::TransportKind kind_;
  std::optional<Listener> listener_;
};

}  // namespace ferrun_server::engine
