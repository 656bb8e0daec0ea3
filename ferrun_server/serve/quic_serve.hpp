// The QUIC accept loop: a task per QUIC connection and a task per bidirectional stream,
// every stream carrying exactly one HTTP/1.1 exchange, served by the same session and
// router as TCP. At a stop, connections drain like TCP ones, then the endpoint closes
// every connection with application code 0 and reason "shutdown".
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_transport/quic/endpoint.hpp"

namespace ferrun_server::serve {

// Runs until `stop` is set or the endpoint stops accepting; then drains the connections
// (at most the context's drain grace), closes the endpoint with 0 "shutdown", waits for
// its connections to end within the same budget, aborts what is left and sends `stopped`.
boost::asio::awaitable<void> serve_quic(
    std::shared_ptr<ferrun_transport::quic::QuicEndpoint> endpoint, ServeContext ctx,
    ferrun_core::sync::ShutdownSignal stop,
    ferrun_core::sync::OneshotSender<std::monostate> stopped);

}  // namespace ferrun_server::serve
