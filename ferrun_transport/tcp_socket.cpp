// Listening and accepted TCP sockets, made with the system calls directly so that every
// descriptor is close-on-exec from its first moment.
#include "ferrun_transport/tcp_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_transport {

namespace ip = boost::asio::ip;

namespace {

// Call this straight after the failing system call, since a later call may overwrite errno. In the
// returns below, the error is built before FdGuard's destructor runs close().
std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// Owns a descriptor until an Asio object takes it over, so that every early return closes it. A
// negative value means there is nothing to close.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::error_code set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return last_error();
  return {};
}

}  // namespace

std::vector<ip::tcp::endpoint> listen_addresses(const std::optional<ip::address>& configured,
                                                std::uint16_t port) {
  // A configured address is the only candidate; there is no fallback to the wildcard addresses.
  if (configured) return {ip::tcp::endpoint(*configured, port)};
  return {ip::tcp::endpoint(ip::address_v6::any(), port),
          ip::tcp::endpoint(ip::address_v4::any(), port)};
}

std::expected<std::shared_ptr<TcpAcceptor>, std::error_code> tcp_socket_bind(
    const boost::asio::any_io_executor& ex, const ip::tcp::endpoint& address,
    const TcpListenOptions& options) {
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  FdGuard fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (family == AF_INET6) {
    // Set explicitly because the system default may be IPv6-only, and before bind, after which it
    // can't change. IPv4 clients then arrive with IPv4-mapped IPv6 addresses.
    if (auto ec = set_int(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) return std::unexpected(ec);
  }
  // A restarted server must bind again while connections of the previous run linger in
  // TIME_WAIT; a port that another program listens on still refuses the bind.
  if (auto ec = set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return std::unexpected(ec);
  // Set on the listener before listen(), so that accepted connections inherit the size.
  if (options.send_buffer) {
    if (auto ec =
            set_int(fd.get(), SOL_SOCKET, SO_SNDBUF, static_cast<int>(*options.send_buffer))) {
      return std::unexpected(ec);
    }
  }
  if (::bind(fd.get(), static_cast<const sockaddr*>(address.data()), address.size()) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(fd.get(), options.backlog) != 0) return std::unexpected(last_error());
  auto acceptor = std::make_shared<TcpAcceptor>(ex);
  boost::system::error_code ec;
  acceptor->assign(family == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  // Only a successful assign makes the acceptor the owner. Releasing earlier would leak the
  // descriptor on failure; not releasing would close it under the acceptor.
  fd.release();
  return acceptor;
}

// Stops at the first option that fails, leaving the earlier ones set and the socket open for the
// caller to deal with.
std::error_code tcp_socket_tune_accepted(ip::tcp::socket& socket, const TcpListenOptions& options) {
  const int fd = socket.native_handle();
  if (auto ec = set_int(fd, IPPROTO_TCP, TCP_NODELAY, options.nodelay ? 1 : 0)) return ec;
  if (auto ec = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return ec;
  // Idle seconds before the first probe, 30 by default; the probe interval and count stay at the
  // system's values.
  return set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(options.keepalive.count()));
}

// Tries accept4 first and waits only when the queue is empty. The coroutine holds its own
// reference to the acceptor, which keeps it alive while suspended.
boost::asio::awaitable<std::expected<AcceptedSocket, std::error_code>> tcp_accept(
    std::shared_ptr<TcpAcceptor> acceptor) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&storage), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      FdGuard guard(fd);
      ip::tcp::endpoint peer;
      // The kernel sets len to the size of the peer's address: 16 bytes for IPv4, 28 for IPv6.
      std::memcpy(peer.data(), &storage, std::min<std::size_t>(len, sizeof storage));
      peer.resize(len);
      ip::tcp::socket socket(ex);
      boost::system::error_code ec;
      socket.assign(storage.ss_family == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(), fd, ec);
      if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
      guard.release();
      co_return AcceptedSocket{std::move(socket), peer};
    }
    const int err = errno;
    // A signal interrupted the call, or the client gave up while queued; neither affects the
    // listener.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return std::unexpected(std::error_code(err, std::system_category()));
    // Readiness is only a hint, so the loop calls accept4 again. A failed or cancelled wait throws
    // from here instead of returning an error value.
    co_await acceptor->async_wait(TcpAcceptor::wait_read, boost::asio::use_awaitable);
  }
}

std::string tcp_bind_failure_text(std::uint16_t port, const std::error_code& error) {
  std::string reason;
  // EACCES and EPERM share one text: EACCES on port 443 gives "Could not listen on TCP port 443:
  // permission denied".
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    reason = "permission denied";
  } else if (error == std::errc::address_in_use) {
    reason = "that port is already in use by another program";
  } else {
    reason = error.message();
  }
  return "Could not listen on TCP port " + std::to_string(port) + ": " + reason;
}

}  // namespace ferrun_transport
