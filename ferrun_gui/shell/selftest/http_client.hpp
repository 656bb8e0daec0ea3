// The self-test's HTTP/1.1 client: one GET over a fresh TCP connection to the server's
// own listener, read until the server closes it, split into status and body (a chunked
// body decoded). It asks as a headset would, so it writes the request itself and takes no
// HTTP library's view of the answer. Errors are texts for the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ferrun_gui::selftest {

inline constexpr std::chrono::milliseconds kHttpDeadline{5'000};
inline constexpr std::size_t kHttpMaxAnswerBytes = std::size_t{64} * 1024 * 1024;

inline constexpr std::string_view kNotHttp = "the answer is not an HTTP response";
inline constexpr std::string_view kNoTextHead = "the answer has no text head";
inline constexpr std::string_view kNoStatus = "the answer has no HTTP status";
inline constexpr std::string_view kChunksDamaged = "the chunked body is damaged";

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // decoded when it came chunked
  bool operator==(const HttpAnswer&) const = default;
};

// One deadline covers connecting, writing and reading; at most `max_bytes` are read.
struct HttpLimits {
  std::chrono::milliseconds deadline = kHttpDeadline;
  std::size_t max_bytes = kHttpMaxAnswerBytes;
};

// "127.0.0.1:47800" or "[::1]:47800".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

// "no answer within 5 s" for the deadline given.
std::string http_timeout_text(std::chrono::milliseconds deadline);

// The whole request: GET, the Host, and the headers that keep the answer plain and name
// the connection "self-test".
std::string selftest_http_request(const boost::asio::ip::tcp::endpoint& address,
                                  std::string_view path);

// Any complete answer as the connection delivered it; the end of the bytes is the end of
// the body (a Content-Length is not consulted).
std::expected<HttpAnswer, std::string> selftest_parse_answer(std::string_view bytes);

// The connection is closed when the call ends, whatever its outcome.
boost::asio::awaitable<std::expected<HttpAnswer, std::string>> selftest_http_get(
    boost::asio::ip::tcp::endpoint address, std::string path, HttpLimits limits = {});

}  // namespace ferrun_gui::selftest
