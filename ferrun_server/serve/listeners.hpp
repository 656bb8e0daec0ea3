// The TCP and QUIC listeners of the server port: each bound on the first address that
// works, serving through its accept loop until the engine stops it. QUIC uses the UDP port
// of the TCP port's number.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_transport/certificate.hpp"
#include "ferrun_transport/error.hpp"
#include "ferrun_transport/quic/endpoint.hpp"
#include "ferrun_transport/quic/params.hpp"

namespace ferrun_server::serve {

// What a listener of either kind runs: its accept loop's stop, the loop's notice that it
// has let the socket go, and the task set that holds the loop (join() ends when it has).
struct ListenerRun {
  ferrun_core::sync::ShutdownSignal stop;
  std::optional<ferrun_core::sync::OneshotReceiver<std::monostate>> stopped;
  std::shared_ptr<ferrun_core::sync::TaskSet> task;
};

struct TcpListenerHandle : ListenerRun {
  boost::asio::ip::tcp::endpoint local_addr;
};

// Binds the first of the listen addresses that works and starts its accept loop; else
// the text for the user of the last failure.
std::expected<TcpListenerHandle, std::string> listeners_bind_tcp(
    const boost::asio::any_io_executor& ex, const ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address);

// After `stop` was triggered: lets go of the handle's parts and gives back the accept
// loop's task set, which the caller may join.
std::shared_ptr<ferrun_core::sync::TaskSet> tcp_listener_stop(TcpListenerHandle handle);

struct QuicListenerHandle : ListenerRun {
  boost::asio::ip::udp::endpoint local_addr;
  std::shared_ptr<ferrun_transport::quic::QuicEndpoint> endpoint;
  std::uint64_t requested_bytes = 0;
  // As the operating system reports them after the request.
  std::uint64_t recv_bytes = 0;
  std::uint64_t send_bytes = 0;
};

// Binds QUIC on the first listen address that works, with the TCP port's number, and
// starts its accept loop; else the text for the user of the last failure.
std::expected<QuicListenerHandle, std::string> listeners_bind_quic(
    const boost::asio::any_io_executor& ex, const ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address,
    const ferrun_transport::SelfSignedCertificate& certificate);

// Installs parameters made from `transport` for the connections accepted from now on;
// open connections keep theirs. On an error nothing changes.
std::expected<void, ferrun_transport::TransportError> listeners_apply_quic_params(
    QuicListenerHandle& listener, const ferrun_transport::SelfSignedCertificate& certificate,
    const ferrun_core::settings::TransportSettings& transport);
// The same with the parameters made already (tests give time-outs in milliseconds).
std::expected<void, ferrun_transport::TransportError> listeners_apply_quic_params(
    QuicListenerHandle& listener, const ferrun_transport::SelfSignedCertificate& certificate,
    const ferrun_transport::quic::QuicParams& params);

// After `stop` was triggered: lets go of the handle's parts (its endpoint reference among
// them) and gives back the accept loop's task set, which the caller may join.
std::shared_ptr<ferrun_core::sync::TaskSet> quic_listener_stop(QuicListenerHandle handle);

// "QUIC (Turbo) is unavailable, could not listen on UDP port <port>: <reason>".
std::string quic_bind_failure_text(std::uint16_t port,
                                   const ferrun_transport::TransportError& error);

}  // namespace ferrun_server::serve
