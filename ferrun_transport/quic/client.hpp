// Our own QUIC client on the same layer as the server: an endpoint on an ephemeral
// loopback port, one connection, and bidirectional streams as QuicBiStream. Used by the
// tests and the benchmarks.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ferrun_transport/quic/bi_stream.hpp"
#include "ferrun_transport/quic/endpoint.hpp"

namespace ferrun_transport::quic {

struct QuicClient {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;
};

// Connects from an ephemeral port of `local` (without one, of the loopback address of the
// server's family) and completes the handshake; the error text says why it could not.
asio::awaitable<std::expected<QuicClient, std::string>> quic_connect(
    asio::ip::udp::endpoint server, QuicClientOptions options,
    std::optional<asio::ip::address> local = std::nullopt);

// Opens a bidirectional stream, waiting while the server's stream limit is reached.
asio::awaitable<std::expected<QuicBiStream, QuicConnectionError>> quic_open_stream(
    std::shared_ptr<QuicConnection> connection);

// Waits for the next stream the peer opened.
asio::awaitable<std::expected<QuicBiStream, QuicConnectionError>> quic_accept_stream(
    std::shared_ptr<QuicConnection> connection);

}  // namespace ferrun_transport::quic
