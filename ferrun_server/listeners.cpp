// Binding the TCP listener and starting its accept loop.
#include "ferrun_server/listeners.hpp"

#include <sstream>

#include "ferrun_core/log.hpp"

namespace ferrun_server {

// Tries the listen addresses in order, keeps the first that binds and runs its accept loop in a
// task set of its own. The handle and the loop are joined by the stop signal, the shared record
// and a oneshot whose sender goes to the loop. To end it, the caller triggers `stop`, passes the
// handle to tcp_listener_stop and may join the task set it gets back.
std::expected<TcpListenerHandle, std::string> listeners_bind_tcp(
    const boost::asio::any_io_executor& ex, const serve::ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address) {
  const auto port = settings.network.port;
  const auto options = ferrun_transport::tcp_listen_options(settings);
  const auto addresses = ferrun_transport::listen_addresses(listen_address, port);
  // Returned as it is when the address list is empty; otherwise each failure overwrites it.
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
    handle.shared = std::make_shared<serve::TcpListenerShared>();
    handle.local_addr = (*bound)->local_endpoint();
    handle.task = std::make_shared<ferrun_core::sync::TaskSet>(ex);
    handle.task->spawn(serve::serve_tcp(*bound, options, ctx, handle.stop, std::move(sender), handle.shared));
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
  // A member of a parameter is not moved implicitly on return, hence the explicit move.
  return std::move(handle.task);
}

}  // namespace ferrun_server
