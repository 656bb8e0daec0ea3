// TCP sockets of the server port: the addresses to try, the listening socket with its
// options, the tuning of accepted sockets, and accepting. Every socket is made
// close-on-exec, so child programs never inherit a listener or a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ferrun_transport {

inline constexpr int kListenBacklog = 1024;
inline constexpr std::chrono::seconds kTcpKeepAliveIdle{30};

struct TcpListenOptions {
  std::optional<std::uint32_t> send_buffer;  // bytes; none keeps the system's default
  std::chrono::seconds keepalive = kTcpKeepAliveIdle;
  int backlog = kListenBacklog;
  bool nodelay = true;
  bool operator==(const TcpListenOptions&) const = default;
};

// With no configured address: [::]:port (dual stack), then 0.0.0.0:port.
std::vector<boost::asio::ip::tcp::endpoint> listen_addresses(
    const std::optional<boost::asio::ip::address>& configured, std::uint16_t port);

using TcpAcceptor = boost::asio::ip::tcp::acceptor;

std::expected<std::shared_ptr<TcpAcceptor>, std::error_code> tcp_socket_bind(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& address,
    const TcpListenOptions& options);

std::error_code tcp_socket_tune_accepted(boost::asio::ip::tcp::socket& socket,
                                         const TcpListenOptions& options);

struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// Waits for the next connection; the socket is close-on-exec and non-blocking.
boost::asio::awaitable<std::expected<AcceptedSocket, std::error_code>> tcp_accept(
    std::shared_ptr<TcpAcceptor> acceptor);

// "Could not listen on TCP port <port>: <reason>".
std::string tcp_bind_failure_text(std::uint16_t port, const std::error_code& error);

}  // namespace ferrun_transport
