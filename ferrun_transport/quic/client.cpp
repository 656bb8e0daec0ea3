// The QUIC client: connect, handshake, open and accept streams.
#include "ferrun_transport/quic/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_transport::quic {

// Connecting runs in steps: build the TLS config, bind a UDP endpoint, start a connection on it,
// then await the handshake, with the first failure returned as text. The stream coroutines take
// the resulting connection, await its open or accept operation, and pair the stream state they get
// with the shared connection in a QuicBiStream.
asio::awaitable<std::expected<QuicClient, std::string>> quic_connect(
    asio::ip::udp::endpoint server, QuicClientOptions options,
    std::optional<asio::ip::address> local) {
  auto ex = co_await asio::this_coro::executor;
  auto config = quic_client_config(options);
  if (!config) co_return std::unexpected(config.error().message());
  if (!local) {
    local = server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                     : asio::ip::address(asio::ip::address_v4::loopback());
  }
  // Port 0 lets the system choose a free port; the last argument is 4,194,304.
  auto endpoint = QuicEndpoint::create_client(ex, asio::ip::udp::endpoint(*local, 0), 4u << 20);
  if (!endpoint) co_return std::unexpected(endpoint.error().message());
  auto conn = (*endpoint)->connect(server, **config);
  if (!conn) co_return std::unexpected(conn.error().message());
  // An empty result means the handshake completed. An error code from the wait itself, such as a
  // cancelled wait, is thrown by use_awaitable and not returned as text.
  auto ended = co_await (*conn)->async_handshake(asio::use_awaitable);
  if (ended) co_return std::unexpected(ended->message());
  co_return QuicClient{*endpoint, *conn};
}

asio::awaitable<std::expected<QuicBiStream, QuicConnectionError>> quic_open_stream(
    std::shared_ptr<QuicConnection> connection) {
  auto s = co_await connection->async_open_stream(asio::use_awaitable);
  if (!s) co_return std::unexpected(s.error());
  co_return QuicBiStream(connection, *s);
}

asio::awaitable<std::expected<QuicBiStream, QuicConnectionError>> quic_accept_stream(
    std::shared_ptr<QuicConnection> connection) {
  auto s = co_await connection->async_accept_stream(asio::use_awaitable);
  if (!s) co_return std::unexpected(s.error());
  co_return QuicBiStream(connection, *s);
}

}  // namespace ferrun_transport::quic
