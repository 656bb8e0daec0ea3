// The TCP side of the accept loop and the connection task; the one place the connection
// serving is compiled for TCP sockets.
#include "ferrun_server/serve/tcp_serve.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/within.hpp"
#include "ferrun_server/serve/accept_loop.hpp"
#include "ferrun_server/serve/http_session.hpp"
#include "ferrun_transport/counting_stream.hpp"

namespace ferrun_server::serve {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTcpServeLog = "ferrun_server::serve";
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

// Reads and discards until the peer closes or a bounded amount has passed.
asio::awaitable<void> linger_reading(
    std::shared_ptr<ferrun_transport::CountingStream<asio::ip::tcp::socket>> stream) {
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] =
        co_await stream->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
}

asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket,
                                           asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<TcpAdmission::Ticket> admitted,
                                           ferrun_transport::TcpListenOptions options,
                                           ServeContext ctx,
                                           ferrun_core::sync::ShutdownSignal stop) {
  options.nodelay = ctx.settings.borrow()->transport.tcp_nodelay;
  if (auto ec = ferrun_transport::tcp_socket_tune_accepted(socket, options)) {
    ferrun_core::log::debug(
        kTcpServeLog, "could not tune an accepted TCP socket",
        {{"peer", ferrun_transport::peer_address_text(peer)}, {"error", ec.message()}});
  }
  auto registration =
      ctx.registry->register_connection(ferrun_transport::TransportKind::Tcp, peer, nullptr);
  auto stream = std::make_shared<ferrun_transport::CountingStream<asio::ip::tcp::socket>>(
      std::move(socket), registration.context().bytes);
  // Gone before the socket closes, whichever way this frame ends.
  std::optional<ferrun_transport::TcpSendQueueWatch> queue_watch(
      std::in_place, registration.context().shared, stream->next_layer().native_handle());
  SessionOptions session = session_options(ctx);
  session.request_is_stream = true;
  session.admission = std::move(admitted);
  SessionEnd end;
  try {
    auto serving = serve_http_session(stream, ctx.router, registration.context(), stop, session);
    end = co_await std::move(serving);
  } catch (const boost::system::system_error& e) {
    end = SessionEnd::from(e.code());  // aborted by the drain, or a body that failed
  }
  if (stop.is_triggered() && end.error == asio::error::operation_aborted) {
    // The drain's grace ran out while the connection was busy: our doing, not the peer's.
    ferrun_core::log::debug(kTcpServeLog, "TCP connection closed by the server's shutdown",
                            {{"peer", ferrun_transport::peer_address_text(peer)}});
  } else if (!end.ok()) {
    ferrun_core::log::debug(
        kTcpServeLog,
        is_client_gone(end) ? "TCP connection ended by the client"
                            : "TCP connection ended with an error",
        {{"peer", ferrun_transport::peer_address_text(peer)}, {"error", end.text()}});
  }
  boost::system::error_code ignored;
  auto& socket_ref = stream->next_layer();
  if (end.unread_input && socket_ref.is_open()) {
    // Closing with unread bytes would reset the connection and could destroy the answer
    // before the peer read it: stop sending, then drop what still arrives for a while.
    socket_ref.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto lingering = linger_reading(stream);
    co_await (std::move(lingering) || ferrun_core::sync::sleep_for(kLingerTime));
  }
  queue_watch.reset();
  socket_ref.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_ref.close(ignored);
}

// The accept loop's TCP side.
struct TcpAccepting {
  std::shared_ptr<ferrun_transport::TcpAcceptor> listener;
  ferrun_transport::TcpListenOptions options;
  ServeContext ctx;

  asio::awaitable<std::expected<ferrun_transport::AcceptedSocket, AcceptFailure>> accept() {
    auto accepted = co_await ferrun_transport::tcp_accept(listener);
    if (accepted) co_return std::move(*accepted);
    const auto& error = accepted.error();
    if (error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system) {
      // The connection stays queued: free descriptors and take it after the pause.
      const auto closed = ctx.admission->reclaim_for_accept();
      ferrun_core::log::warn(
          kTcpServeLog, "TCP accept failed; retrying",
          {{"error", error.message()}, {"waiting_connections_closed", std::to_string(closed)}});
    } else {
      ferrun_core::log::warn(kTcpServeLog, "TCP accept failed; retrying",
                             {{"error", error.message()}});
    }
    co_return std::unexpected(AcceptFailure{.retry = true});
  }

  void serve(ferrun_core::sync::TaskSet& tasks, ferrun_transport::AcceptedSocket accepted,
             const ferrun_core::sync::ShutdownSignal& stop) {
    auto admitted = ctx.admission->admit(accepted.peer.address(), accepted.socket.native_handle());
    if (!admitted) {
      // Closed at once, unread: the peer sees a reset rather than a connection left hanging.
      ferrun_core::log::debug(
          kTcpServeLog,
          admitted.error() == TcpAdmission::Refusal::Address
              ? "TCP connection refused: its address holds as many as it may"
              : "TCP connection refused: no descriptors left beside the reserve",
          {{"peer", ferrun_transport::peer_address_text(accepted.peer)}});
      boost::system::error_code ignored;
      accepted.socket.close(ignored);
      return;
    }
    if (!ctx.lanes) {
      tasks.spawn(serve_tcp_connection(std::move(accepted.socket), accepted.peer,
                                       std::move(*admitted), options, ctx, stop));
      return;
    }
    // The socket moves to its lane's reactor; the task stays in the set, so that the
    // drain waits for it and an abort reaches it, and awaits the lane's coroutine.
    auto lane = ctx.lanes->next();
    asio::ip::tcp::socket moved(lane);
    boost::system::error_code ec;
    const auto protocol = accepted.socket.local_endpoint(ec).protocol();
    if (!ec) {
      const auto fd = accepted.socket.release(ec);
      if (!ec) moved.assign(protocol, fd, ec);
    }
    if (ec) {
      ferrun_core::log::warn(kTcpServeLog, "an accepted TCP connection could not be served",
                             {{"error", ec.message()}});
      return;
    }
    tasks.spawn(asio::co_spawn(lane,
                               serve_tcp_connection(std::move(moved), accepted.peer,
                                                    std::move(*admitted), options, ctx, stop),
                               asio::use_awaitable));
  }

  asio::awaitable<void> finish(std::shared_ptr<ferrun_core::sync::TaskSet> tasks) {
    boost::system::error_code ignored;
    listener->close(ignored);
    const bool drained = co_await ferrun_core::sync::drain_within(tasks, ctx.drain_grace);
    if (!drained) {
      tasks->abort_all();
      co_await tasks->join();
    }
  }
};

}  // namespace

asio::awaitable<void> serve_tcp(std::shared_ptr<ferrun_transport::TcpAcceptor> listener,
                                ferrun_transport::TcpListenOptions options, ServeContext ctx,
                                ferrun_core::sync::ShutdownSignal stop,
                                ferrun_core::sync::OneshotSender<std::monostate> stopped) {
  // Not a coroutine itself: the acceptor goes straight into the loop's frame, never into a
  // temporary of a frame of this function's own.
  return accept_loop(TcpAccepting{std::move(listener), std::move(options), std::move(ctx)},
                     std::move(stop), std::move(stopped));
}

}  // namespace ferrun_server::serve
