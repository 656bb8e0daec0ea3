// One HTTP/1.1 connection served over any byte stream (a TCP socket, a QUIC
// bidirectional stream): requests are read one after another, each passes the connection
// layers and the router, and its answer is written before the next request is read, so
// pipelined requests are answered in order. Keep-alive follows the request and the
// answer; "Expect: 100-continue" is answered before the body is read; HEAD gets no body;
// an oversized or malformed header gets its status and the connection closes.
// The header of each request must arrive within the header time-out, also while a
// kept-alive connection waits idle. When the stop signal is set, a waiting connection
// closes at once and a busy one closes after its current answer.
// Run it on a strand: it races the read with the stop signal and the timer.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/serve/response_head.hpp"
#include "ferrun_server/serve/session_end.hpp"
#include "ferrun_transport/connection.hpp"

namespace ferrun_server::serve {

struct SessionOptions {
  std::chrono::steady_clock::duration header_read_timeout = std::chrono::seconds(30);
  // Start line and header fields together.
  std::uint32_t header_limit = 64 * 1024;
  // Count every request as one stream of the connection (the TCP request note).
  bool request_is_stream = false;
  // Off: one exchange, then the session ends (a QUIC stream carries one request).
  bool keep_alive = true;
};

namespace detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Parser = bhttp::request_parser<bhttp::string_body>;

// The request in the router's form.
http::Request to_request(Parser& parser, const ferrun_transport::ConnectionContext& context);

// The JSON error answer the connection itself gives to a request it cannot take.
http::Response refusal(std::uint16_t status);

// A malformed or oversized message, which is answered before the connection closes (a
// message cut short by the peer is not).
bool is_parse_refusal(const boost::system::error_code& ec);

// Whether the header asks for "100-continue".
bool expects_continue(const Parser& parser);

template <class Stream>
asio::awaitable<boost::system::error_code> write_all(Stream& stream, std::string_view a,
                                                     std::string_view b = {}) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// The head, then the pieces as they lie, a bounded number of buffers per write so that a
// body of many small pieces needs no list of them all and no copy.
template <class Stream>
asio::awaitable<boost::system::error_code> write_pieces(Stream& stream, std::string_view head,
                                                        const http::SharedPieces& body) {
  constexpr std::size_t kGather = 64;
  static const std::vector<std::string_view> kNone;
  const std::vector<std::string_view>& pieces = body ? body->pieces() : kNone;
  std::array<asio::const_buffer, kGather> buffers{};
  std::size_t next = 0;
  bool head_sent = false;
  do {
    std::size_t count = 0;
    if (!head_sent) {
      buffers[count++] = asio::buffer(head);
      head_sent = true;
    }
    while (count < kGather && next < pieces.size()) buffers[count++] = asio::buffer(pieces[next++]);
    auto [ec, n] = co_await asio::async_write(stream, std::span(buffers.data(), count),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ec;
  } while (next < pieces.size());
  co_return boost::system::error_code{};
}

// Writes the head and the body as planned; an error ends the connection.
template <class Stream>
asio::awaitable<SessionEnd> write_response(Stream& stream, http::Response& response,
                                           const WirePlan& plan) {
  const bool send_body = plan.framing != Framing::None;
  if (!send_body) co_return SessionEnd::from(co_await write_all(stream, plan.head));
  if (auto* s = std::get_if<std::string>(&response.body)) {
    co_return SessionEnd::from(co_await write_all(stream, plan.head, *s));
  }
  if (auto* b = std::get_if<http::SharedBytes>(&response.body)) {
    const std::string_view bytes = *b ? std::string_view(**b) : std::string_view();
    co_return SessionEnd::from(co_await write_all(stream, plan.head, bytes));
  }
  if (auto* p = std::get_if<http::SharedPieces>(&response.body)) {
    co_return SessionEnd::from(co_await write_pieces(stream, plan.head, *p));
  }
  if (auto ec = co_await write_all(stream, plan.head)) co_return SessionEnd::from(ec);
  auto* src = std::get_if<std::shared_ptr<http::BodySource>>(&response.body);
  if (src == nullptr || !*src) {
    if (plan.framing == Framing::Chunked) co_return SessionEnd::from(co_await write_all(stream, kLastChunk));
    co_return SessionEnd{};
  }
  auto source = *src;
  std::uint64_t written = 0;
  const auto declared = source->size();
  for (;;) {
    auto piece = co_await source->next();
    if (!piece) co_return SessionEnd::body_failed(piece.error().message);
    if (piece->empty()) break;
    written += piece->size();
    boost::system::error_code ec;
    if (plan.framing == Framing::Chunked) {
      const auto line = chunk_size_line(piece->size());
      std::array<asio::const_buffer, 3> parts{asio::buffer(line), asio::buffer(*piece),
                                              asio::buffer(std::string_view("\r\n"))};
      auto [wec, n] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
      (void)n;
      ec = wec;
    } else {
      ec = co_await write_all(stream, *piece);
    }
    if (ec) co_return SessionEnd::from(ec);
  }
  if (plan.framing == Framing::Chunked) co_return SessionEnd::from(co_await write_all(stream, kLastChunk));
  if (plan.framing == Framing::Length && declared && written != *declared) {
    co_return SessionEnd::body_failed("the body ended before its announced length");
  }
  co_return SessionEnd{};
}

}  // namespace detail

// Serves the connection until the peer leaves, an error ends it, or the stop signal.
template <class Stream>
boost::asio::awaitable<SessionEnd> serve_http_session(std::shared_ptr<Stream> stream_ptr,
                                                      api::Router router,
                                                      ferrun_transport::ConnectionContext context,
                                                      ferrun_core::sync::ShutdownSignal stop,
                                                      SessionOptions options) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  using namespace asio::experimental::awaitable_operators;

  Stream& stream = *stream_ptr;
  boost::beast::flat_buffer buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop.is_triggered()) co_return SessionEnd{};
    detail::Parser parser;
    parser.header_limit(options.header_limit);
    // The body's size is judged once the header is in, so that a too large body is
    // answered by its route rather than refused as a broken header.
    parser.body_limit(boost::none);

    timer.expires_after(options.header_read_timeout);
    auto read = bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(read) || timer.async_wait(asio::use_awaitable) ||
                             ferrun_core::sync::shutdown_signal_wait(stop));
    if (outcome.index() == 1) co_return SessionEnd::header_timeout();
    if (outcome.index() == 2) co_return SessionEnd{};
    auto [ec, n] = std::get<0>(outcome);
    (void)n;
    timer.cancel();
    if (ec == bhttp::error::end_of_stream) co_return SessionEnd{};  // closed between requests
    if (detail::is_parse_refusal(ec)) {
      auto response = detail::refusal(ec == bhttp::error::header_limit ? 431 : 400);
      auto plan = plan_response(response, http::Method::Get, 11, false, std::time(nullptr));
      co_await detail::write_response(stream, response, plan);
      auto end = SessionEnd::from(ec);
      end.unread_input = true;
      co_return end;
    }
    if (ec) co_return SessionEnd::from(ec);

    std::optional<ferrun_transport::StreamGuard> stream_note;
    if (options.request_is_stream) stream_note.emplace(context);

    bool keep_alive = options.keep_alive && parser.get().keep_alive();
    bool body_too_large = false;
    if (!parser.is_done()) {
      const auto declared = parser.content_length();
      parser.body_limit(http::kRequestBodyLimit);
      if (declared && *declared > http::kRequestBodyLimit) {
        body_too_large = true;
      } else {
        if (detail::expects_continue(parser) && parser.get().version() >= 11) {
          if (auto wec = co_await detail::write_all(stream, "HTTP/1.1 100 Continue\r\n\r\n")) {
            co_return SessionEnd::from(wec);
          }
        }
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        if (bec == bhttp::error::body_limit) {
          body_too_large = true;
        } else if (detail::is_parse_refusal(bec)) {
          auto response = detail::refusal(400);
          auto plan = plan_response(response, http::Method::Get, 11, false, std::time(nullptr));
          co_await detail::write_response(stream, response, plan);
          auto end = SessionEnd::from(bec);
          end.unread_input = true;
          co_return end;
        } else if (bec) {
          co_return SessionEnd::from(bec);
        }
      }
    }
    if (body_too_large) keep_alive = false;

    http::Request request = detail::to_request(parser, context);
    request.body_too_large = body_too_large;
    const auto method = request.method;
    const unsigned version = request.version;
    http::Response response;
    if (version >= 11 && !request.headers.contains("host")) {
      response = detail::refusal(400);
      keep_alive = false;
    } else {
      auto answer = router.handle(std::move(request));
      response = co_await std::move(answer);
    }
    if (stop.is_triggered()) keep_alive = false;
    auto plan = plan_response(response, method, version, keep_alive, std::time(nullptr));
    auto end = co_await detail::write_response(stream, response, plan);
    if (!end.ok()) co_return end;
    if (!plan.keep_alive) {
      SessionEnd closing;
      closing.unread_input = body_too_large || buffer.size() > 0;
      co_return closing;
    }
  }
}

}  // namespace ferrun_server::serve
