// Binding the TCP and QUIC listeners and starting their accept loops; new QUIC parameters
// for a running listener.
#include "ferrun_server/serve/listeners.hpp"

#include <sstream>

#include "ferrun_core/log.hpp"
#include "ferrun_server/serve/quic_serve.hpp"
#include "ferrun_server/serve/tcp_serve.hpp"
#include "ferrun_server/serve/transport_options.hpp"
#include "ferrun_transport/quic/params.hpp"
#include "ferrun_transport/quic/tls.hpp"
#include "ferrun_transport/quic/udp.hpp"

namespace ferrun_server::serve {

namespace {

constexpr std::string_view kListenersLog = "ferrun_server::listeners";

// Tries the listen addresses in order; the first that binds wins, else the text of the
// last failure.
template <class Handle, class TryOne>
std::expected<Handle, std::string> bind_first_address(
    const std::optional<boost::asio::ip::address>& listen_address, std::uint16_t port,
    TryOne try_one) {
  // Returned as it stands only when `listen_addresses` gives an empty list; otherwise a failed try
  // overwrites it.
  std::string last_error = "no address to bind";
  for (const auto& address : ferrun_transport::listen_addresses(listen_address, port)) {
    auto bound = try_one(address);
    // A success ends the loop, so later addresses are not tried and one handle at most comes back.
    if (bound) return bound;
    // Only the latest text is kept: if the first address fails as in use and the second for lack
    // of permission, the caller reads about the second alone.
    last_error = std::move(bound.error());
  }
  return std::unexpected(std::move(last_error));
}

// Spawns the accept loop that `loop(stopped)` makes into the run's own task set.
template <class Loop>
void start_accept_loop(ListenerRun& run, const boost::asio::any_io_executor& ex, Loop loop) {
  // The two ends part here: the sender moves into the loop's coroutine, the receiver stays in the
  // run for whoever holds the handle.
  auto [sender, receiver] = ferrun_core::sync::make_oneshot<std::monostate>();
  run.stopped.emplace(std::move(receiver));
  run.task = std::make_shared<ferrun_core::sync::TaskSet>(ex);
  // `loop` is called right here, before this function returns, so the callers' lambdas may capture
  // their locals by reference; what must outlive the bind has to be passed on to the coroutine by
  // value.
  run.task->spawn(loop(std::move(sender)));
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

void log_udp_buffers(const std::string& addr, const ferrun_transport::quic::UdpSocketInfo& info) {
  ferrun_core::log::info(kListenersLog, "UDP socket buffers",
                         {{"addr", addr},
                          {"requested_bytes", std::to_string(info.requested_bytes)},
                          {"recv_bytes", std::to_string(info.recv_bytes)},
                          {"send_bytes", std::to_string(info.send_bytes)}});
  // Smaller buffers are no failure: the listener still starts, and the warning is the only
  // consequence here.
  if (ferrun_transport::quic::udp_buffers_smaller_than_requested(
          info.requested_bytes, info.recv_bytes, info.send_bytes)) {
    ferrun_core::log::warn(kListenersLog,
                           "the OS granted smaller UDP socket buffers than requested; expect "
                           "receive-buffer drops at high rates",
                           {{"requested_bytes", std::to_string(info.requested_bytes)},
                            {"recv_bytes", std::to_string(info.recv_bytes)},
                            {"send_bytes", std::to_string(info.send_bytes)}});
  }
}

}  // namespace

// Each try either returns its error before an accept loop is spawned, or hands back a handle whose
// loop is already spawned, so moving on to the next address leaves no loop to stop.
std::expected<TcpListenerHandle, std::string> listeners_bind_tcp(
    const boost::asio::any_io_executor& ex, const ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address) {
  const auto port = settings.network.port;
  const auto options = tcp_listen_options(settings);
  return bind_first_address<TcpListenerHandle>(
      listen_address, port,
      [&](const boost::asio::ip::tcp::endpoint& address)
          -> std::expected<TcpListenerHandle, std::string> {
        auto bound = ferrun_transport::tcp_socket_bind(ex, address, options);
        if (!bound)
          return std::unexpected(ferrun_transport::tcp_bind_failure_text(port, bound.error()));
        TcpListenerHandle handle;
        // Taken from the bound socket, not from `address`, so a request for port 0 shows the port
        // the system picked.
        handle.local_addr = (*bound)->local_endpoint();
        start_accept_loop(handle, ex, [&](auto stopped) {
          return serve_tcp(*bound, options, ctx, handle.stop, std::move(stopped));
        });
        std::ostringstream addr;
        addr << handle.local_addr;
        ferrun_core::log::info(kListenersLog, "listening on TCP", {{"addr", addr.str()}});
        return handle;
      });
}

// Does not trigger `stop` itself: without that, a join on the returned set would wait for a loop
// that is still accepting. The handle comes by value, so its remaining parts go when this returns.
std::shared_ptr<ferrun_core::sync::TaskSet> tcp_listener_stop(TcpListenerHandle handle) {
  handle.stopped.reset();
  return std::move(handle.task);
}

// Only two I/O kinds get a fixed wording; other errors, I/O or not, bring their own message. `io`
// is null for an error that is not I/O, hence the check before each `kind()`.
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
  const auto params = quic_params_from_settings(settings.transport);
  // Mebibytes to bytes, widened before the multiplication: 8 gives 8,388,608, and 4096 gives
  // 4,294,967,296, which 32 bits could not hold.
  const std::uint64_t buffer_bytes = std::uint64_t{settings.transport.udp_buffer_mib} * 1'048'576;
  return bind_first_address<QuicListenerHandle>(
      listen_address, port,
      [&](const boost::asio::ip::tcp::endpoint& tcp_address)
          -> std::expected<QuicListenerHandle, std::string> {
        // The address list is made of TCP endpoints; QUIC takes the same address and port number
        // over to UDP.
        const boost::asio::ip::udp::endpoint address(tcp_address.address(), tcp_address.port());
        auto config = quic::quic_server_config(certificate, params, {quic::kAlpn});
        // A configuration that cannot be built counts as a failure of this address, and the next
        // one is tried.
        if (!config) return std::unexpected(quic_bind_failure_text(port, config.error()));
        auto made = quic::QuicEndpoint::create_server(ex, address, *config, buffer_bytes);
        if (!made) return std::unexpected(quic_bind_failure_text(port, made.error()));
        auto& [made_endpoint, info] = *made;
        // Shared by the accept loop and the handle: the loop accepts on it while
        // `listeners_apply_quic_params` reaches the same endpoint through the handle.
        const std::shared_ptr<quic::QuicEndpoint> endpoint = made_endpoint;
        const auto addr = endpoint_text(info.local_addr);
        log_udp_buffers(addr, info);
        QuicListenerHandle handle;
        handle.local_addr = info.local_addr;
        handle.endpoint = endpoint;
        handle.requested_bytes = info.requested_bytes;
        handle.recv_bytes = info.recv_bytes;
        handle.send_bytes = info.send_bytes;
        // `serve_quic` takes its arguments by value, so the loop has its own references to the
        // endpoint and the context and does not depend on this local handle.
        start_accept_loop(handle, ex, [&](auto stopped) {
          return serve_quic(endpoint, ctx, handle.stop, std::move(stopped));
        });
        ferrun_core::log::info(kListenersLog, "listening for QUIC", {{"addr", addr}});
        return handle;
      });
}

std::expected<void, ferrun_transport::TransportError> listeners_apply_quic_params(
    QuicListenerHandle& listener, const ferrun_transport::SelfSignedCertificate& certificate,
    const ferrun_core::settings::TransportSettings& transport) {
  // The `QuicParams` argument selects the other overload, so this is no recursion.
  return listeners_apply_quic_params(listener, certificate, quic_params_from_settings(transport));
}

std::expected<void, ferrun_transport::TransportError> listeners_apply_quic_params(
    QuicListenerHandle& listener, const ferrun_transport::SelfSignedCertificate& certificate,
    const ferrun_transport::quic::QuicParams& params) {
  namespace quic = ferrun_transport::quic;
  // Built in full before the endpoint is touched, so an error leaves the running configuration in
  // place. The ALPN list must match the one used at the bind, or clients that could connect before
  // would fail their handshake.
  auto config = quic::quic_server_config(certificate, params, {quic::kAlpn});
  if (!config) return std::unexpected(config.error());
  // With no endpoint in the handle nothing is installed, and the call still succeeds if the
  // configuration could be built.
  if (listener.endpoint) listener.endpoint->set_server_config(*config);
  return {};
}

std::shared_ptr<ferrun_core::sync::TaskSet> quic_listener_stop(QuicListenerHandle handle) {
  // Drops this reference only and closes nothing: the accept loop holds its own and closes the
  // endpoint after draining its connections.
  handle.endpoint.reset();
  handle.stopped.reset();
  // `task` is a member, so it needs the explicit move to be handed over rather than copied; it is
  // null for a handle whose loop was never started.
  return std::move(handle.task);
}

}  // namespace ferrun_server::serve
