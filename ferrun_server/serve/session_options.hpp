// SessionOptions: what one served connection or stream is held to, and how a listener
// derives them from its serve context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "ferrun_server/serve/body_budget.hpp"
#include "ferrun_server/serve/serve_context.hpp"
#include "ferrun_server/serve/session_watch.hpp"
#include "ferrun_server/serve/tcp_admission.hpp"

namespace ferrun_server::serve {

struct SessionOptions {
  std::chrono::steady_clock::duration header_read_timeout = std::chrono::seconds(30);
  // From the route's first read of the body to its last byte.
  std::chrono::steady_clock::duration body_read_timeout = std::chrono::seconds(30);
  // Shared by every session of the server; none: bodies are not budgeted.
  std::shared_ptr<BodyBudget> body_budget;
  // Start line and header fields together.
  std::uint32_t header_limit = 64 * 1024;
  // Count every request as one stream of the connection (the TCP request note).
  bool request_is_stream = false;
  // Off: one exchange, then the session ends (a QUIC stream carries one request).
  bool keep_alive = true;
  // The clock the session's watch runs on, shared by the sessions of one connection and
  // made for the strand they all run on; none: the session makes one of its own.
  std::shared_ptr<WatchClock> watch_clock;
  // The TCP connection's place among the server's connections: told when the session waits
  // for a header, which the server may then cut to free the descriptor. None on a stream.
  std::shared_ptr<TcpAdmission::Ticket> admission;
};

inline SessionOptions session_options(const ServeContext& ctx) {
  SessionOptions o;
  o.header_read_timeout = ctx.header_read_timeout;
  o.body_read_timeout = ctx.body_read_timeout;
  o.body_budget = ctx.body_budget;
  return o;
}

}  // namespace ferrun_server::serve
