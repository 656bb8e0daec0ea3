// The TCP accept loop and the task that serves one accepted connection: at a stop,
// connections get a grace period to finish, then whatever still runs is aborted.
#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_transport/tcp_socket.hpp"

namespace ferrun_server::serve {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// What the accept loop and its listener handle share.
struct TcpListenerShared {
  std::atomic<std::uint64_t> accepted{0};
};

// Runs until `stop` is set, then closes the listener, drains its connections and sends
// `stopped`. Accept failures are logged and retried.
boost::asio::awaitable<void> serve_tcp(std::shared_ptr<ferrun_transport::TcpAcceptor> listener,
                                       ferrun_transport::TcpListenOptions options, ServeContext ctx,
                                       ferrun_core::sync::ShutdownSignal stop,
                                       ferrun_core::sync::OneshotSender<std::monostate> stopped,
                                       std::shared_ptr<TcpListenerShared> shared);

boost::asio::awaitable<void> serve_tcp_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ip::tcp::endpoint peer,
                                                  ferrun_transport::TcpListenOptions options,
                                                  ServeContext ctx,
                                                  ferrun_core::sync::ShutdownSignal stop);

}  // namespace ferrun_server::serve
