// Binding the TCP and QUIC listeners and starting their accept loops; new QUIC parameters
// for a running listener.
#include "ferrun_server/serve/listeners.hpp"

#include <sstream>

#include "ferrun_core/log.hpp"
#include "ferrun_transport/quic/params.hpp"
#include "ferrun_transport/quic/tls.hpp"
#include "ferrun_transport/quic/udp.hpp"

namespace ferrun_server::serve {

std::expected<TcpListenerHandle, std::string> listeners_bind_tcp(
    const boost::asio::any_io_executor& ex, const ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address) {
  const auto port = settings.network.port;
  const auto options = ferrun_transport::tcp_listen_options(settings);
  const auto addresses = ferrun_transport::listen_addresses(listen_address, port);
  std::string last_error = "no address to bind";
  for (const auto& address : addresses) {
    auto bound = ferrun_transport::tcp_socket_bind(ex, address, options);
    if (!bound) {
      last_error = ferrun_transport::tcp_bind_failure_text(port, bound.error());
      continue;
    }
    TcpListenerHandle handle;
    auto [sender, receiver] = ferrun_core::sync::make_oneshot<std::monostate>();
    handle.stopped.emplace(std::move(receiver));
    handle.shared = std::make_shared<TcpListenerShared>();
    handle.local_addr = (*bound)->local_endpoint();
    handle.task = std::make_shared<ferrun_core::sync::TaskSet>(ex);
    handle.task->spawn(
        serve_tcp(*bound, options, ctx, handle.stop, std::move(sender), handle.shared));
    std::ostringstream addr;
    addr << handle.local_addr;
    ferrun_core::log::info("ferrun_server::listeners", "listening on TCP", {{"addr", addr.str()}});
    return handle;
  }
  return std::unexpected(last_error);
}

std::shared_ptr<ferrun_core::sync::TaskSet> tcp_listener_stop(TcpListenerHandle handle) {
  handle.shared.reset();
  handle.stopped.reset();
  return std::move(handle.task);
}

namespace {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

}  // namespace

std::string quic_bind_failure_text(std::uint16_t port,
                                   const ferrun_transport::TransportError& error) {
  std::string reason;
  const auto* io = error.get_if<ferrun_transport::TransportError::Io>();
  if (io != nullptr && io->error.kind() == ferrun_core::IoKind::PermissionDenied) {
    reason = "permission denied";
  } else if (io != nullptr && io->error.kind() == ferrun_core::IoKind::AddrInUse) {
    reason = "that port is already in use by another program";
  } else {
    reason = error.message();
  }
  return "QUIC (Turbo) is unavailable, could not listen on UDP port " + std::to_string(port) +
         ": " + reason;
}

std::expected<QuicListenerHandle, std::string> listeners_bind_quic(
    const boost::asio::any_io_executor& ex, const ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address,
    const ferrun_transport::SelfSignedCertificate& certificate) {
  namespace quic = ferrun_transport::quic;
  const auto port = settings.network.port;
  const auto params = quic::quic_params_from_settings(settings.transport);
  const std::uint64_t buffer_bytes = std::uint64_t{settings.transport.udp_buffer_mib} * 1'048'576;
  std::string last_error = "no address to bind";
  for (const auto& tcp_address : ferrun_transport::listen_addresses(listen_address, port)) {
    const boost::asio::ip::udp::endpoint address(tcp_address.address(), tcp_address.port());
    auto config = quic::quic_server_config(certificate, params, {quic::kAlpn});
    if (!config) {
      last_error = quic_bind_failure_text(port, config.error());
      continue;
    }
    auto made = quic::QuicEndpoint::create_server(ex, address, *config, buffer_bytes);
    if (!made) {
      last_error = quic_bind_failure_text(port, made.error());
      continue;
    }
    auto& [endpoint, info] = *made;
    const auto addr = endpoint_text(info.local_addr);
    ferrun_core::log::info("ferrun_server::listeners", "UDP socket buffers",
                           {{"addr", addr},
                            {"requested_bytes", std::to_string(info.requested_bytes)},
                            {"recv_bytes", std::to_string(info.recv_bytes)},
                            {"send_bytes", std::to_string(info.send_bytes)}});
    if (quic::udp_buffers_smaller_than_requested(info.requested_bytes, info.recv_bytes,
                                                 info.send_bytes)) {
      ferrun_core::log::warn("ferrun_server::listeners",
                             "the OS granted smaller UDP socket buffers than requested; expect "
                             "receive-buffer drops at high rates",
                             {{"requested_bytes", std::to_string(info.requested_bytes)},
                              {"recv_bytes", std::to_string(info.recv_bytes)},
                              {"send_bytes", std::to_string(info.send_bytes)}});
    }
    QuicListenerHandle handle;
    auto [sender, receiver] = ferrun_core::sync::make_oneshot<std::monostate>();
    handle.stopped.emplace(std::move(receiver));
    handle.shared = std::make_shared<QuicListenerShared>();
    handle.local_addr = info.local_addr;
    handle.endpoint = endpoint;
    handle.requested_bytes = info.requested_bytes;
    handle.recv_bytes = info.recv_bytes;
    handle.send_bytes = info.send_bytes;
    handle.task = std::make_shared<ferrun_core::sync::TaskSet>(ex);
    handle.task->spawn(
        serve_quic(endpoint, ctx, handle.stop, std::move(sender), handle.shared));
    ferrun_core::log::info("ferrun_server::listeners", "listening for QUIC", {{"addr", addr}});
    return handle;
  }
  return std::unexpected(last_error);
}

std::expected<void, ferrun_transport::TransportError> listeners_apply_quic_params(
    QuicListenerHandle& listener, const ferrun_transport::SelfSignedCertificate& certificate,
    const ferrun_core::settings::TransportSettings& transport) {
  return listeners_apply_quic_params(listener, certificate,
                                     ferrun_transport::quic::quic_params_from_settings(transport));
}

std::expected<void, ferrun_transport::TransportError> listeners_apply_quic_params(
    QuicListenerHandle& listener, const ferrun_transport::SelfSignedCertificate& certificate,
    const ferrun_transport::quic::QuicParams& params) {
  namespace quic = ferrun_transport::quic;
  auto config = quic::quic_server_config(certificate, params, {quic::kAlpn});
  if (!config) return std::unexpected(config.error());
  if (listener.endpoint) listener.endpoint->set_server_config(*config);
  return {};
}

std::shared_ptr<ferrun_core::sync::TaskSet> quic_listener_stop(QuicListenerHandle handle) {
  handle.endpoint.reset();
  handle.shared.reset();
  handle.stopped.reset();
  return std::move(handle.task);
}

}  // namespace ferrun_server::serve
