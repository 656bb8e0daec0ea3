// The QUIC accept loop, the task per QUIC connection and the task per bidirectional
// stream: every stream carries exactly one HTTP/1.1 exchange, served by the same session
// and router as TCP. At a stop, connections drain like TCP ones, then the endpoint closes
// every connection with application code 0 and reason "shutdown".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_server/serve/session_options.hpp"
#include "ferrun_transport/quic/bi_stream.hpp"
#include "ferrun_transport/quic/endpoint.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::serve {

inline constexpr std::uint64_t kQuicShutdownCode = 0;
inline constexpr std::string_view kQuicShutdownReason = "shutdown";

// What the QUIC accept loop and its listener handle share.
struct QuicListenerShared {
  std::atomic<std::uint64_t> accepted{0};
};

// The registry's view of one QUIC connection: its published statistics snapshot.
class QuicRegistryHandle final : public ferrun_transport::QuicConnectionHandle {
 public:
  explicit QuicRegistryHandle(std::shared_ptr<ferrun_transport::quic::QuicConnection> connection)
      : connection_(std::move(connection)) {}
  ferrun_transport::QuicPathStats stats() const override;
  const std::shared_ptr<ferrun_transport::quic::QuicConnection>& connection() const {
    return connection_;
  }

 private:
  std::shared_ptr<ferrun_transport::quic::QuicConnection> connection_;
};

// The peer's UDP address in the registry's address form.
ferrun_transport::PeerAddress quic_peer_address(const boost::asio::ip::udp::endpoint& remote);

// Runs until `stop` is set or the endpoint stops accepting; then drains the connections
// (at most the context's drain grace), closes the endpoint with 0 "shutdown", waits for
// its connections to end within the same budget, aborts what is left and sends `stopped`.
boost::asio::awaitable<void> serve_quic(
    std::shared_ptr<ferrun_transport::quic::QuicEndpoint> endpoint, ServeContext ctx,
    ferrun_core::sync::ShutdownSignal stop,
    ferrun_core::sync::OneshotSender<std::monostate> stopped,
    std::shared_ptr<QuicListenerShared> shared = nullptr);

// Handshake, registration, one task per accepted stream, and the end report.
boost::asio::awaitable<void> serve_quic_connection(
    std::shared_ptr<ferrun_transport::quic::QuicConnection> connection, ServeContext ctx,
    ferrun_core::sync::ShutdownSignal stop);

// One HTTP exchange on one stream. `record` counted the stream as started on `context`;
// it counts it as finished, failed or not, when the task ends (or is dropped unrun).
boost::asio::awaitable<void> serve_quic_stream(
    std::shared_ptr<ferrun_transport::quic::QuicBiStream> stream, api::Router service,
    ferrun_transport::ConnectionContext context, ferrun_transport::StreamGuard record,
    ferrun_transport::PeerAddress peer, ferrun_core::sync::ShutdownSignal stop,
    SessionOptions session);

// The log of a connection that ended on its own, by its close class.
void report_quic_close(const ferrun_transport::PeerAddress& peer,
                       const ferrun_transport::quic::QuicConnectionError& error);
// The INFO summary of a QUIC connection at its end (nothing for a context without QUIC).
void log_quic_connection_end(const ferrun_transport::PeerAddress& peer,
                             const ferrun_transport::ConnectionRegistration& registration);

}  // namespace ferrun_server::serve
