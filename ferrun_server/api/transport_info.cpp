// GET /v1/transport: over which transport the request came and, for QUIC, the live path
// figures of its connection.
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/json/writer.hpp"
#include "ferrun_server/api/handlers.hpp"

namespace ferrun_server::api {

awaitable<HandlerResult> get_transport(HandlerContext ctx) {
  const auto& connection = ctx.request.connection;
  // Answered as a plain-text 500 before any JSON is begun, since everything below reads through
  // the connection.
  if (!connection)
    co_return http::bytes_response(500, "text/plain; charset=utf-8", "no connection");
  const auto congestion = ctx.state->settings.borrow()->transport.congestion;
  std::string body;
  ferrun_core::json::Writer w(body);
  w.begin_object();
  w.key("kind");
  if (connection->quic) {
    // Read once, so all the figures in an answer come from the same call.
    const auto stats = connection->quic->stats();
    w.string("quic");
    w.key("congestion");
    w.string(ferrun_core::json::enum_name(congestion));
    w.key("rtt_ms");
    w.f64(stats.rtt_ms);
    w.key("cwnd_bytes");
    w.u64(stats.cwnd);
    w.key("lost_packets");
    w.u64(stats.lost_packets);
    w.key("mtu");
    w.u64(stats.mtu);
  } else {
    w.string("tcp");
    // The same keys in the same order as for QUIC, with null values, so a client can read one
    // shape for both transports.
    for (const char* k : {"congestion", "rtt_ms", "cwnd_bytes", "lost_packets", "mtu"}) {
      w.key(k);
      w.null();
    }
  }
  w.end_object();
  // The writer keeps a failure instead of stopping at it, so one check at the end covers every
  // call above. It must come before the body is moved out.
  if (w.failure()) co_return http::bytes_response(500, "text/plain; charset=utf-8", *w.failure());
  co_return http::bytes_response(200, "application/json", std::move(body));
}

}  // namespace ferrun_server::api
