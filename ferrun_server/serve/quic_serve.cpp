// The QUIC side of the accept loop, the connection and stream tasks; the one place the
// connection serving is compiled for QUIC streams.
#include "ferrun_server/serve/quic_serve.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/sync/within.hpp"
#include "ferrun_server/serve/accept_loop.hpp"
#include "ferrun_server/serve/http_session.hpp"
#include "ferrun_server/serve/session_options.hpp"
#include "ferrun_server/serve/session_watch.hpp"
#include "ferrun_transport/quic/bi_stream.hpp"
#include "ferrun_transport/quic/registry_handle.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::serve {

namespace asio = boost::asio;
namespace quic = ferrun_transport::quic;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kQuicServeLog = "ferrun_server::serve";

asio::awaitable<std::optional<quic::QuicConnectionError>> handshake(
    std::shared_ptr<quic::QuicConnection> conn) {
  auto [ec, ended] = co_await conn->async_handshake(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return ended;
}

constexpr std::uint64_t kQuicShutdownCode = 0;
constexpr std::string_view kQuicShutdownReason = "shutdown";

// The log of a connection that ended on its own, by its close class.
void report_quic_close(const ferrun_transport::PeerAddress& peer,
                       const quic::QuicConnectionError& error) {
  const auto peer_text = ferrun_transport::peer_address_text(peer);
  switch (quic::quic_close_class(error)) {
    case quic::QuicCloseClass::Closed:
      ferrun_core::log::debug(kQuicServeLog, "QUIC connection closed",
                              {{"peer", peer_text}, {"error", error.message()}});
      return;
    case quic::QuicCloseClass::IdleTimeout:
      ferrun_core::log::info(kQuicServeLog, "QUIC connection idle timeout", {{"peer", peer_text}});
      return;
    case quic::QuicCloseClass::Lost:
      ferrun_core::log::warn(kQuicServeLog, "QUIC connection lost",
                             {{"peer", peer_text}, {"error", error.message()}});
      return;
  }
}

// The INFO summary of a QUIC connection at its end (nothing for a context without QUIC).
void log_quic_connection_end(const ferrun_transport::PeerAddress& peer,
                             const ferrun_transport::ConnectionRegistration& registration) {
  const auto& context = registration.context();
  const auto report = ferrun_transport::connection_quic_window_report(context);
  if (!report) return;
  const double loss_percent = report->sent_packets == 0
                                  ? 0.0
                                  : static_cast<double>(report->lost_packets) /
                                        static_cast<double>(report->sent_packets) * 100.0;
  const auto id = std::to_string(context.id);
  const auto peer_text = ferrun_transport::peer_address_text(peer);
  const auto requests = std::to_string(context.shared->requests.load(std::memory_order_relaxed));
  const auto bytes_tx = std::to_string(context.bytes->sent());
  const auto sent = std::to_string(report->sent_packets);
  const auto lost = std::to_string(report->lost_packets);
  const auto loss = fmt::format("{}", loss_percent);
  const std::string collapsed = report->collapsed ? "true" : "false";
  if (report->min_cwnd_after_warmup) {
    ferrun_core::log::info(
        kQuicServeLog, "QUIC connection closed",
        {{"connection", id},
         {"peer", peer_text},
         {"requests", requests},
         {"bytes_tx", bytes_tx},
         {"sent_packets", sent},
         {"lost_packets", lost},
         {"loss_percent", loss},
         {"min_cwnd_after_warmup", std::to_string(*report->min_cwnd_after_warmup)},
         {"collapsed", collapsed}});
  } else {
    ferrun_core::log::info(kQuicServeLog, "QUIC connection closed",
                           {{"connection", id},
                            {"peer", peer_text},
                            {"requests", requests},
                            {"bytes_tx", bytes_tx},
                            {"sent_packets", sent},
                            {"lost_packets", lost},
                            {"loss_percent", loss},
                            {"collapsed", collapsed}});
  }
}

// One HTTP exchange on one stream. `record` counted the stream as started on `context`;
// it counts it as finished, failed or not, when the task ends (or is dropped unrun).
asio::awaitable<void> serve_quic_stream(std::shared_ptr<quic::QuicBiStream> stream,
                                        api::Router service,
                                        ferrun_transport::ConnectionContext context,
                                        ferrun_transport::StreamGuard record,
                                        ferrun_transport::PeerAddress peer,
                                        ferrun_core::sync::ShutdownSignal stop,
                                        SessionOptions session) {
  session.keep_alive = false;
  SessionEnd end;
  try {
    auto serving = serve_http_session(stream, std::move(service), context, stop, session);
    end = co_await std::move(serving);
    // A complete answer (a refusal of a broken request included) is finished and waited
    // for until the peer has it. A failed exchange is not finished: dropping the stream
    // resets it, so the peer never takes a cut answer for a whole one.
    if (end.ok() || end.unread_input) {
      auto [ec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
      if (ec && end.ok()) end = SessionEnd::from(ec);
    }
  } catch (const boost::system::system_error& e) {
    end = SessionEnd::from(e.code());  // aborted by the drain, or a body that failed
  }
  if (!end.ok()) {
    const auto peer_text = ferrun_transport::peer_address_text(peer);
    if (is_client_gone(end)) {
      ferrun_core::log::debug(kQuicServeLog, "QUIC stream cancelled by the client",
                              {{"peer", peer_text}, {"error", end.text()}});
    } else {
      ferrun_core::log::warn(kQuicServeLog, "QUIC stream failed",
                             {{"peer", peer_text}, {"error", end.text()}});
      record.set_failed();
    }
  }
}

// Closes a connection's watch clock once its streams are done, on the strand its timer
// runs on.
struct ClosingClock {
  std::shared_ptr<WatchClock> clock;
  quic::QuicConnection::Strand strand;
  ClosingClock(std::shared_ptr<WatchClock> c, quic::QuicConnection::Strand s)
      : clock(std::move(c)), strand(std::move(s)) {}
  ClosingClock(const ClosingClock&) = delete;
  ClosingClock& operator=(const ClosingClock&) = delete;
  ~ClosingClock() {
    asio::post(strand, [clock = std::move(clock)] { clock->close(); });
  }
};

// Handshake, registration, one task per accepted stream, and the end report.
asio::awaitable<void> serve_quic_connection(std::shared_ptr<quic::QuicConnection> connection,
                                            ServeContext ctx,
                                            ferrun_core::sync::ShutdownSignal stop) {
  const auto peer = quic::quic_peer_address(connection->remote_address());
  auto shaking = co_await (handshake(connection) || ferrun_core::sync::shutdown_signal_wait(stop));
  if (shaking.index() == 1) {
    connection->close(kQuicShutdownCode, std::string(kQuicShutdownReason));
    co_return;
  }
  if (const auto& failed = std::get<0>(shaking)) {
    ferrun_core::log::debug(kQuicServeLog, "QUIC handshake failed", {{"error", failed->message()}});
    co_return;
  }
  std::optional<ferrun_transport::ConnectionRegistration> registration;
  registration.emplace(
      ctx.registry->register_connection(ferrun_transport::TransportKind::Quic, peer,
                                        std::make_shared<quic::QuicRegistryHandle>(connection)));
  const auto context = registration->context();
  // Each stream's session runs on the connection's strand: every read and write it makes
  // is parked and completed there, so a step of a request is a call on the same thread
  // rather than a post to the runtime and a wake-up of another worker.
  auto streams = std::make_shared<ferrun_core::sync::TaskSet>(connection->strand());
  // The streams' time-outs and their stop share one timer and one subscription.
  auto options = session_options(ctx);
  options.watch_clock = WatchClock::start(connection->strand(), stop);
  const ClosingClock closing_clock{options.watch_clock, connection->strand()};
  // The stop ends the accepting through one subscription: a stop wait raced against every
  // accept was cancelled, and threw, once per stream.
  const auto stop_accepting = stop.subscribe([connection] { connection->stop_accepting(); });
  for (;;) {
    auto [ec, accepted] =
        co_await connection->async_accept_stream(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the stop
    if (!accepted) {
      report_quic_close(peer, accepted.error());
      break;
    }
    auto stream = std::make_shared<quic::QuicBiStream>(connection, *accepted,
                                                       quic::counting_sink(context.bytes));
    ferrun_transport::StreamGuard record(context);
    streams->spawn_on(connection->strand(),
                      serve_quic_stream(std::move(stream), ctx.router, context, std::move(record),
                                        peer, stop, options));
  }
  const bool drained = co_await ferrun_core::sync::drain_within(streams, ctx.drain_grace);
  connection->close(kQuicShutdownCode, std::string(kQuicShutdownReason));
  log_quic_connection_end(peer, *registration);
  registration.reset();
  if (!drained) {
    // Streams still running are aborted; waiting for them keeps the stream counts exact
    // once this task has ended.
    streams->abort_all();
    co_await streams->join();
  }
}

// The accept loop's QUIC side.
struct QuicAccepting {
  std::shared_ptr<quic::QuicEndpoint> endpoint;
  ServeContext ctx;

  asio::awaitable<std::expected<std::shared_ptr<quic::QuicConnection>, AcceptFailure>> accept() {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return std::unexpected(AcceptFailure{});  // no longer accepting
    co_return connection;
  }

  void serve(ferrun_core::sync::TaskSet& tasks, std::shared_ptr<quic::QuicConnection> connection,
             const ferrun_core::sync::ShutdownSignal& stop) {
    // On the connection's strand, where its accepts complete and its streams run.
    auto strand = connection->strand();
    tasks.spawn_on(std::move(strand), serve_quic_connection(std::move(connection), ctx, stop));
  }

  asio::awaitable<void> finish(std::shared_ptr<ferrun_core::sync::TaskSet> tasks) {
    const auto started = std::chrono::steady_clock::now();
    co_await ferrun_core::sync::drain_within(tasks, ctx.drain_grace);
    endpoint->close(kQuicShutdownCode, std::string(kQuicShutdownReason));
    const auto spent = std::chrono::steady_clock::now() - started;
    const auto left = spent < ctx.drain_grace ? ctx.drain_grace - spent
                                              : std::chrono::steady_clock::duration::zero();
    if (endpoint->connection_count() > 0 && left > std::chrono::steady_clock::duration::zero()) {
      co_await (endpoint->wait_idle() || ferrun_core::sync::sleep_for(left));
    }
    tasks->abort_all();
    co_await tasks->join();
  }
};

}  // namespace

asio::awaitable<void> serve_quic(std::shared_ptr<quic::QuicEndpoint> endpoint, ServeContext ctx,
                                 ferrun_core::sync::ShutdownSignal stop,
                                 ferrun_core::sync::OneshotSender<std::monostate> stopped) {
  // Not a coroutine itself, like the TCP side.
  return accept_loop(QuicAccepting{std::move(endpoint), std::move(ctx)}, std::move(stop),
                     std::move(stopped));
}

}  // namespace ferrun_server::serve
