// The TCP listener of the server port: bound on the first address that works, serving
// through its accept loop until the engine stops it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_server/serve/tcp_serve.hpp"

namespace ferrun_server {

struct TcpListenerHandle {
  ferrun_core::sync::ShutdownSignal stop;
  std::optional<ferrun_core::sync::OneshotReceiver<std::monostate>> stopped;
  std::shared_ptr<serve::TcpListenerShared> shared;
  // Holds the accept loop; join() ends when the loop has.
  std::shared_ptr<ferrun_core::sync::TaskSet> task;
  boost::asio::ip::tcp::endpoint local_addr;
};

// Binds the first of the listen addresses that works and starts its accept loop; else
// the text for the user of the last failure.
std::expected<TcpListenerHandle, std::string> listeners_bind_tcp(
    const boost::asio::any_io_executor& ex, const serve::ServeContext& ctx,
    const ferrun_core::settings::Settings& settings,
    const std::optional<boost::asio::ip::address>& listen_address);

// After `stop` was triggered: lets go of the handle's parts and gives back the accept
// loop's task set, which the caller may join.
std::shared_ptr<ferrun_core::sync::TaskSet> tcp_listener_stop(TcpListenerHandle handle);

}  // namespace ferrun_server
