// The request text, the answer's parser with its chunk decoder, and the exchange under
// one deadline.
#include "ferrun_gui/shell/selftest/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_core/sync/strand.hpp"

namespace ferrun_gui::selftest {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends one GET and turns the raw bytes that come back into a status and a body. The request is
// built first, then connecting, writing and reading run as one coroutine raced against a timer,
// and only a finished byte string reaches the parser. The parser splits head from body at the
// first blank line, reads the status and undoes chunking when a header announces it. Network
// errors are taken as values rather than exceptions, so each failure arrives at the caller as
// text.
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Strict check: each lead byte sets how many continuation bytes follow and the smallest code point
// that length may carry. E2 82 AC gives 0x20AC and passes; E0 80 80 gives 0, below 0x800, and is
// refused as overlong; ED A0 80 gives the surrogate 0xD800 and is refused.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    // Lead bytes C0 and C1 could only start overlong forms, so the two-byte range begins at C2.
    // Nothing above F4 can stay within 0x10FFFF.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes from i on; this keeps the loop below from reading past
    // the end of a truncated one.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Changes only A to Z, so the outcome does not depend on the locale and other bytes stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Digits in `base` (10 or 16), optionally led by "+", fitting in `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base,
                                            std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so value never wraps. With max 65535, "65535" reaches 6553 and
    // digit 5: (65535 - 5) / 10 is 6553, so it fits. For "65536" the bound is 6552 and the number
    // is refused.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Splits what follows "HTTP/1." at white space: "HTTP/1.1 200 OK" leaves "1", "200" and "OK", and
// the second piece is the code. The reason phrase may be absent, and the minor version is not
// examined.
std::optional<std::uint16_t> status_of(std::string_view line) {
  constexpr std::string_view kVersion = "HTTP/1.";
  if (!line.starts_with(kVersion)) return std::nullopt;
  line.remove_prefix(kVersion.size());
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  if (pieces.size() < 2) return std::nullopt;
  const auto code = parse_unsigned(pieces[1], 10, std::numeric_limits<std::uint16_t>::max());
  if (!code) return std::nullopt;
  return static_cast<std::uint16_t>(*code);
}

// Each round reads a size line, copies that many bytes and steps over the line break after them.
// "3\r\nabc\r\n0\r\n\r\n" yields "abc". Bytes that run out before the zero chunk give none, so a
// cut-off body is not taken for a whole one.
std::optional<std::string> dechunk(std::string_view rest) {
  std::string body;
  for (;;) {
    if (rest.size() <= 1) return std::nullopt;
    const auto line_end = rest.find(kCrlf);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, line_end);
    if (!valid_utf8(line)) return std::nullopt;
    // Anything from ";" on is a chunk extension and is dropped; without one, find returns npos and
    // the whole line is kept. "1A ; x" gives 26.
    const auto size = parse_unsigned(trim(line.substr(0, line.find(';'))), 16,
                                     std::numeric_limits<std::uint64_t>::max());
    if (!size) return std::nullopt;
    // The zero chunk ends the body; trailers after it are ignored.
    if (*size == 0) return body;
    rest.remove_prefix(line_end + kCrlf.size());
    // The 2 is subtracted from the bytes at hand rather than added to the size, since a size near
    // the 64-bit maximum would wrap around and pass.
    if (rest.size() < 2 || rest.size() - 2 < *size) return std::nullopt;
    body.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
}

// The bytes until the server closed the connection, or the system's text.
asio::awaitable<std::expected<std::string, std::string>> exchange(tcp::endpoint address,
                                                                  std::string request,
                                                                  std::size_t max_bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(connect_error.message());
  // The request is a by-value parameter and lives in the coroutine's frame, so the buffer stays
  // valid until the write completes.
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(write_error.message());
  std::string answer;
  std::vector<char> buffer(64 * 1024);
  while (answer.size() < max_bytes) {
    // The last read shrinks to what is still allowed: with max_bytes 100000 and 65536 bytes held,
    // room is 34464.
    const std::size_t room = std::min(buffer.size(), max_bytes - answer.size());
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), room),
                                                           asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes delivered together with an error are not
    // lost. End of file is the normal finish; any other error discards what was gathered.
    answer.append(buffer.data(), n);
    if (read_error == asio::error::eof) break;
    if (read_error) co_return std::unexpected(read_error.message());
  }
  co_return answer;
}

asio::awaitable<void> wait_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, std::string>> exchange_within(tcp::endpoint address,
                                                                         std::string request,
                                                                         HttpLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish wins and the other is cancelled. A failed connection is returned as a
  // value, so it ends the race at once instead of waiting out the deadline. Index 1 means the
  // timer won.
  auto first = co_await (exchange(address, std::move(request), limits.max_bytes) ||
                         wait_for(limits.deadline));
  if (first.index() == 1) co_return std::unexpected(http_timeout_text(limits.deadline));
  co_return std::get<0>(std::move(first));
}

}  // namespace

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string socket_address_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// The division is done in floating point and {:g} drops trailing zeros: 5000 ms reads "5 s", 1500
// ms reads "1.5 s".
std::string http_timeout_text(std::chrono::milliseconds deadline) {
  return fmt::format("no answer within {:g} s", static_cast<double>(deadline.count()) / 1000.0);
}

// "Connection: close" is essential, because the reader stops only at end of file or at the byte
// limit; a connection kept open would run into the deadline. "identity" asks for an uncompressed
// body, as nothing here decompresses. The path is inserted as given, so it must already be a valid
// request target.
std::string selftest_http_request(const tcp::endpoint& address, std::string_view path) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept-Encoding: "
      "identity\r\nX-Client-Name: self-test\r\n\r\n",
      path, socket_address_text(address));
}

std::expected<HttpAnswer, std::string> selftest_parse_answer(std::string_view bytes) {
  const auto head_end = bytes.find(kHeadEnd);
  if (bytes.size() < 4 || head_end == std::string_view::npos) {
    return std::unexpected(std::string(kNotHttp));
  }
  const std::string_view head = bytes.substr(0, head_end);
  if (!valid_utf8(head)) return std::unexpected(std::string(kNoTextHead));

  std::vector<std::string_view> lines;
  // Even a head with no line break gives one line, so lines.front() below is valid.
  for (std::size_t start = 0;;) {
    const auto end = head.find(kCrlf, start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + kCrlf.size();
  }
  const auto status = status_of(lines.front());
  if (!status) return std::unexpected(std::string(kNoStatus));

  bool chunked = false;
  // Starts after the status line and stops at the first match. Lines are lowered first because
  // header names and the coding name ignore case.
  for (std::size_t i = 1; i < lines.size() && !chunked; ++i) {
    const std::string line = ascii_lower(lines[i]);
    chunked = line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos;
  }

  const std::string_view body = bytes.substr(head_end + kHeadEnd.size());
  if (!chunked) return HttpAnswer{*status, std::string(body)};
  auto decoded = dechunk(body);
  if (!decoded) return std::unexpected(std::string(kChunksDamaged));
  return HttpAnswer{*status, std::move(*decoded)};
}

asio::awaitable<std::expected<HttpAnswer, std::string>> selftest_http_get(tcp::endpoint address,
                                                                          std::string path,
                                                                          HttpLimits limits) {
  auto request = selftest_http_request(address, path);
  // The race on a strand of its own: the timer and the socket may complete on different
  // threads of the runtime.
  auto bytes = co_await ferrun_core::sync::run_on_own_strand(
      exchange_within(address, std::move(request), limits));
  // Only transport failures end here. An answer with a status such as 404 is still returned as an
  // HttpAnswer, and the caller judges it.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return selftest_parse_answer(*bytes);
}

}  // namespace ferrun_gui::selftest
