// The wire a connection hands to a body that writes itself (http/body_wire.hpp), over the
// connection's stream. Over a TCP socket (bare or counted) it writes without waiting
// straight to the socket, from any thread, and watches for the peer's close with a
// peeking read that takes no byte; over any other stream it only writes through the
// stream, on the connection's task, and cannot tell that the peer left.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_server/http/body_wire.hpp"
#include "ferrun_transport/counting_stream.hpp"

namespace ferrun_server::serve {

namespace detail {

template <class S>
struct WireSocket {
  static constexpr bool direct = false;
};
template <class Protocol, class Executor>
struct WireSocket<boost::asio::basic_stream_socket<Protocol, Executor>> {
  static constexpr bool direct = true;
  static auto& socket(boost::asio::basic_stream_socket<Protocol, Executor>& s) { return s; }
  static ferrun_transport::ByteCounter* counter(
      const boost::asio::basic_stream_socket<Protocol, Executor>&) {
    return nullptr;
  }
};
template <class S>
struct WireSocket<ferrun_transport::CountingStream<S>> {
  static constexpr bool direct = WireSocket<S>::direct;
  static auto& socket(ferrun_transport::CountingStream<S>& s) {
    return WireSocket<S>::socket(s.next_layer());
  }
  static ferrun_transport::ByteCounter* counter(const ferrun_transport::CountingStream<S>& s) {
    return s.counter().get();
  }
};

// Writes without waiting as much of `parts` (at most http::kWireGather) as a TCP socket
// (bare or counted) takes at once, counting it; the bytes written (none when it takes
// nothing). Over any other stream it writes nothing.
template <class Stream>
std::expected<std::size_t, boost::system::error_code> send_now(
    Stream& stream, std::span<const std::string_view> parts) {
  using Socket = WireSocket<Stream>;
  if constexpr (Socket::direct) {
    std::array<iovec, http::kWireGather> iov{};
    const std::size_t count = std::min(parts.size(), iov.size());
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<char*>(parts[i].data());
      iov[i].iov_len = parts[i].size();
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const int fd = Socket::socket(stream).native_handle();
    for (;;) {
      const auto sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        if (auto* counter = Socket::counter(stream); counter && sent > 0)
          counter->add_sent(static_cast<std::uint64_t>(sent));
        return static_cast<std::size_t>(sent);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
  } else {
    (void)stream;
    (void)parts;
    return 0;
  }
}

}  // namespace detail

template <class Stream>
class StreamWire final : public http::BodyWire {
  using Socket = detail::WireSocket<Stream>;

 public:
  StreamWire(Stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  bool chunked() const override { return chunked_; }
  bool direct() const override { return Socket::direct; }

  std::expected<std::size_t, boost::system::error_code> try_write(
      std::span<const std::string_view> parts) override {
    return detail::send_now(stream_, parts);
  }

  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const std::string_view> parts) override {
    namespace asio = boost::asio;
    std::array<asio::const_buffer, http::kWireGather> buffers{};
    const std::size_t count = std::min(parts.size(), buffers.size());
    for (std::size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(parts[i]);
    auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), count),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  bool watch_peer(std::function<void(boost::system::error_code)> gone) override {
    if constexpr (Socket::direct) {
      namespace asio = boost::asio;
      // The byte a peek lands in and the callback live as long as the read is pending; it
      // ends with the socket's close at the latest.
      struct Watch {
        char byte = 0;
        std::function<void(boost::system::error_code)> gone;
      };
      auto watch = std::make_shared<Watch>();
      watch->gone = std::move(gone);
      Socket::socket(stream_).async_receive(asio::buffer(&watch->byte, 1),
                                            asio::socket_base::message_peek,
                                            [watch](boost::system::error_code ec, std::size_t n) {
                                              if (ec == asio::error::operation_aborted)
                                                return;  // our own close
                                              if (!ec && n > 0)
                                                return;  // the peer sent bytes: not watched further
                                              watch->gone(ec ? ec : asio::error::eof);
                                            });
      return true;
    } else {
      (void)gone;
      return false;
    }
  }

 private:
  Stream& stream_;
  bool chunked_;
};

}  // namespace ferrun_server::serve
