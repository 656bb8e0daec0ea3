// The TCP accept loop: each accepted connection is served by a task of its own (on a
// serving lane when the context has them). At a stop, connections get a grace period to
// finish, then whatever still runs is aborted.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_transport/tcp_socket.hpp"

namespace ferrun_server::serve {

// Runs until `stop` is set, then closes the listener, drains its connections and sends
// `stopped`. Accept failures are logged and retried.
boost::asio::awaitable<void> serve_tcp(std::shared_ptr<ferrun_transport::TcpAcceptor> listener,
                                       ferrun_transport::TcpListenOptions options, ServeContext ctx,
                                       ferrun_core::sync::ShutdownSignal stop,
                                       ferrun_core::sync::OneshotSender<std::monostate> stopped);

}  // namespace ferrun_server::serve
