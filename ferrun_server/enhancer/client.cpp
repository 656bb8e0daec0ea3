// The loopback request: ask the supervisor for the target, connect within the deadline
// (retrying refusals during the start-up grace), then one exchange within what is left.
#include "ferrun_server/enhancer/client.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ferrun_server::enhancer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ferrun_core::IoError;
using ferrun_core::IoKind;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Sends one GET or HEAD to the enhancer over a fresh connection and returns the whole answer. A
// request first has the supervisor make sure the target is running, then fixes one deadline that
// the connection attempts, the pauses between them and the exchange all draw on. Inside the
// exchange, errors keep the HTTP library's own codes, so the request can tell an expiry from other
// failures before turning them into an IoError. Asynchronous calls hand back their error code as a
// value instead of throwing, which is why each one is followed by a check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Codes of the system and generic categories are passed on as error numbers. Other categories,
// such as Beast's own, number their errors differently, so only their text is kept.
IoError io_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::make(IoKind::Other, ec.message());
}

// Clamped at zero, so a late caller gets an immediate expiry rather than a negative duration: 300
// ms before the deadline gives 300 ms, 5 ms after it gives 0.
SteadyClock::duration remaining(SteadyClock::time_point deadline) {
  const auto now = SteadyClock::now();
  return deadline > now ? deadline - now : SteadyClock::duration::zero();
}

// The stream's expiry may surface as a cancelled operation rather than as its own code.
bool expired(SteadyClock::time_point deadline) {
  return SteadyClock::now() >= deadline;
}

// Returns a copy, because the header block it reads from does not outlive the exchange. An absent
// field gives nullopt, which differs from a field that is present but empty.
std::optional<std::string> field_value(const bhttp::response_header<>& head, bhttp::field name) {
  const auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

using Exchanged = std::expected<EnhancerResponse, beast::error_code>;

// The exchange with the HTTP client's own error, so that the caller can tell its expiry.
asio::awaitable<Exchanged> exchange(std::shared_ptr<beast::tcp_stream> stream, http::Method method,
                                    std::string path, std::optional<std::string> range) {
  const bool head = method == http::Method::Head;
  bhttp::request<bhttp::empty_body> request{head ? bhttp::verb::head : bhttp::verb::get, path, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  // The connection serves a single request, so the server is asked to close it after the answer.
  request.set(bhttp::field::connection, "close");
  if (range) request.set(bhttp::field::range, *range);

  auto [write_ec, written] = co_await bhttp::async_write(*stream, request, kAwait);
  (void)written;
  if (write_ec) co_return std::unexpected(write_ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast caps the size of a response body by default and fails the read beyond it; the highest
  // limit lets long answers through.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer carries the length of a body that never follows.
  parser.skip(head);
  auto [read_ec, read] = co_await bhttp::async_read(*stream, buffer, parser, kAwait);
  (void)read;
  if (read_ec) co_return std::unexpected(read_ec);

  auto message = parser.release();
  EnhancerResponse response{
      .status = static_cast<std::uint16_t>(message.result_int()),
      .content_type = field_value(message.base(), bhttp::field::content_type),
      .content_length = field_value(message.base(), bhttp::field::content_length),
      .content_range = field_value(message.base(), bhttp::field::content_range),
      .body = std::make_shared<const std::string>(head ? std::string() : std::move(message.body())),
  };
  // The answer is already complete, so an error while closing, for example because the peer closed
  // first, must not spoil it.
  beast::error_code ignored;
  stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return response;
}

}  // namespace

// Every failure here becomes IoKind::Other, an expiry included. Callers that must recognise a
// timeout need the raw code, which is why enhancer_request calls exchange directly.
asio::awaitable<EnhancerResult> enhancer_http_exchange(std::shared_ptr<beast::tcp_stream> stream,
                                                       http::Method method, std::string path,
                                                       std::optional<std::string> range) {
  auto result = co_await exchange(std::move(stream), method, std::move(path), std::move(range));
  if (!result) co_return std::unexpected(IoError::make(IoKind::Other, result.error().message()));
  co_return std::move(*result);
}

asio::awaitable<EnhancerResult> enhancer_request(std::shared_ptr<EnhancerSupervisor> sup,
                                                 std::uint16_t companion_port, http::Method method,
                                                 std::string path, std::optional<std::string> range,
                                                 std::chrono::milliseconds timeout) {
  const EnhancerTarget target = co_await enhancer_ensure_running(sup, companion_port);
  // Taken once and never moved, so retries use up the caller's time instead of extending it.
  const auto deadline = SteadyClock::now() + timeout;
  auto executor = co_await asio::this_coro::executor;

  std::shared_ptr<beast::tcp_stream> stream;
  for (;;) {
    // Each attempt gets a new stream, so nothing of a failed socket or its expiry carries over.
    stream = std::make_shared<beast::tcp_stream>(executor);
    stream->expires_after(remaining(deadline));
    auto [ec] = co_await stream->async_connect(target.addr, kAwait);
    if (!ec) break;
    // Tested before the grace period, so a child that is still starting cannot keep the loop going
    // past the deadline.
    if (ec == beast::error::timeout || expired(deadline)) {
      co_return std::unexpected(IoError::make(IoKind::TimedOut, "enhancer connect timed out"));
    }
    // Without a grace time the first connect error is final. Within it, any connect error is
    // retried, but only while the child is alive: one that has exited will not begin to listen.
    const bool in_grace =
        target.start_grace_until_ms && sup->clock()->monotonic_ms() < *target.start_grace_until_ms;
    if (!in_grace || !co_await enhancer_child_alive(sup)) {
      co_return std::unexpected(io_error_of(ec));
    }
    asio::steady_timer pause(executor, kConnectRetryDelay);
    (void)co_await pause.async_wait(kAwait);
  }

  beast::error_code ignored;
  // Only a matter of latency, so a failure to set it is ignored.
  stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // Replaces the connect expiry with what is left. With a timeout of 2000 ms and a connection made
  // after 300 ms, the exchange has about 1700 ms.
  stream->expires_after(remaining(deadline));
  auto result = co_await exchange(stream, method, std::move(path), std::move(range));
  if (!result && (result.error() == beast::error::timeout || expired(deadline))) {
    co_return std::unexpected(IoError::make(IoKind::TimedOut, "enhancer request timed out"));
  }
  if (!result) co_return std::unexpected(IoError::make(IoKind::Other, result.error().message()));
  co_return std::move(*result);
}

}  // namespace ferrun_server::enhancer
