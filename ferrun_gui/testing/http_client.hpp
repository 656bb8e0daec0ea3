// A small HTTP/1.1 client for the composed backend's tests: one exchange over a fresh TCP
// connection ("Connection: close") or over one QUIC bidirectional stream, read to its end
// and split into status, headers and body (chunked bodies decoded).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_core/testing/http_text.hpp"
#include "ferrun_transport/quic/client.hpp"

namespace ferrun_gui::compose::testing {

namespace asio = boost::asio;

using ferrun_core::test::dechunk;
using ferrun_core::test::http_request;
using ferrun_core::test::HttpAnswer;
using ferrun_core::test::parse_answer;

// Reads until the peer ends the stream (or an error ends it).
template <class Stream>
asio::awaitable<std::string> read_all(Stream& stream) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

inline asio::awaitable<HttpAnswer> tcp_exchange(asio::ip::tcp::endpoint server,
                                                std::string request) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  co_return parse_answer(co_await read_all(socket));
}

inline asio::awaitable<HttpAnswer> quic_exchange(
    std::shared_ptr<ferrun_transport::quic::QuicConnection> connection, std::string request) {
  auto stream = co_await ferrun_transport::quic::quic_open_stream(connection);
  if (!stream) co_return HttpAnswer{};
  co_await asio::async_write(*stream, asio::buffer(request), asio::use_awaitable);
  co_return parse_answer(co_await read_all(*stream));
}

}  // namespace ferrun_gui::compose::testing
