// The parts of connection serving that do not depend on the stream type.
#include "ferrun_server/serve/http_session.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/error.hpp>

namespace ferrun_server::serve {

namespace detail {

namespace {

// "http://host:port/path?q" → the authority and "/path?q"; none for any other form.
std::optional<std::pair<std::string, std::string>> split_absolute_form(std::string_view target) {
  std::size_t scheme = 0;
  if (target.size() >= 7 && http::iequals(target.substr(0, 7), "http://")) {
    scheme = 7;
  } else if (target.size() >= 8 && http::iequals(target.substr(0, 8), "https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  const auto rest = target.substr(scheme);
  const auto end = std::min(rest.find('/'), rest.find('?'));
  std::string authority(rest.substr(0, end));
  // substr(npos) would throw, so a target that ends with its authority takes the empty view here
  // and becomes "/".
  std::string origin(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  if (origin.empty() || origin.front() == '?') origin.insert(0, "/");
  return std::pair{std::move(authority), std::move(origin)};
}

}  // namespace

// Names, values and target are copied because the parser's fields sit in the connection's arena,
// which is emptied before the next request. The body is not taken here: the session attaches a
// reader for it.
http::Request to_request(Parser& parser, const ferrun_transport::ConnectionContext& context) {
  auto& msg = parser.get();
  http::Request r;
  r.method_name = std::string(msg.method_string());
  r.method = http::method_from_text(r.method_name);
  r.target = std::string(msg.target());
  r.version = msg.version();
  r.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) {
    r.headers.append(std::string(field.name_string()), std::string(field.value()));
  }
  // A request in absolute form names its host in the target, which then replaces Host.
  if (auto absolute = split_absolute_form(r.target)) {
    r.target = std::move(absolute->second);
    // Setting it here also lets an HTTP/1.1 request in absolute form without a Host field pass the
    // session's later check for one.
    r.headers.set("host", std::move(absolute->first));
  }
  r.connection = context;
  return r;
}

// Runs again from the buffer's start after each read, until the line is whole. `skipped` belongs
// to the caller so that the count of dropped bytes lasts across those calls.
LineOutcome request_line_state(boost::beast::flat_buffer& buffer, std::size_t& skipped,
                               std::size_t limit) {
  for (;;) {
    const auto bytes = buffer.data();
    const std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
    std::size_t empty = 0;
    if (data.starts_with("\r\n")) {
      empty = 2;
    } else if (data.starts_with('\n')) {
      empty = 1;
    } else if (data == "\r") {
      // A lone CR may be the first half of a CRLF still on its way, so nothing is decided yet.
      return LineOutcome::NeedMore;
    }
    if (empty == 0) break;
    skipped += empty;
    // Dropped bytes leave the buffer and its size cannot bound them; this count stops a peer that
    // sends empty lines without end.
    if (skipped > limit) return LineOutcome::Garbage;
    buffer.consume(empty);
  }
  auto bytes = buffer.data();
  char* const begin = static_cast<char*>(bytes.data());
  const std::string_view data(begin, bytes.size());
  const auto lf = data.find('\n');
  // Both length tests agree however the bytes were split: with a limit of 100, an LF at index 99
  // passes, while 100 bytes without one are too long.
  if (lf == std::string_view::npos)
    return data.size() >= limit ? LineOutcome::TooLong : LineOutcome::NeedMore;
  if (lf >= limit) return LineOutcome::TooLong;
  auto line = data.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // " HTTP/1.d": a later minor version of 1 is understood as 1.1.
  constexpr std::string_view kMajorOne = " HTTP/1.";
  // For "GET / HTTP/1.3", 14 characters, the 8 compared start at index 5 and the minor digit is at
  // 13.
  if (line.size() > kMajorOne.size() &&
      line.substr(line.size() - 1 - kMajorOne.size(), kMajorOne.size()) == kMajorOne) {
    const char minor = line.back();
    if (minor >= '2' && minor <= '9') begin[line.size() - 1] = '1';
  }
  return LineOutcome::Ready;
}

std::optional<std::uint16_t> framing_refusal(const Parser& parser) {
  const auto& msg = parser.get();
  // Counted before the early return below, so that it holds for requests without Transfer-Encoding
  // too.
  const auto hosts = msg.equal_range(bhttp::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return 400;
  if (msg.find(bhttp::field::transfer_encoding) == msg.end()) return std::nullopt;
  // An HTTP/1.0 peer cannot have meant chunked framing; with a length beside it, or a
  // last coding that is not "chunked", the body's end is not known for sure.
  if (msg.version() < 11) return 400;
  if (msg.find(bhttp::field::content_length) != msg.end()) return 400;
  if (!parser.chunked()) return 400;
  return std::nullopt;
}

http::Response refusal(std::uint16_t status) {
  return api::api_error_response(api::api_error_from_status(status, ""));
}

bool is_parse_refusal(const boost::system::error_code& ec) {
  if (!ec) return false;
  // Any enumerator yields Beast's HTTP category; socket errors belong to others and stop here.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return false;
  // body_limit counts as a refusal too, so the body reader tests for it first to report TooLarge
  // rather than Malformed.
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// The version is not looked at here; the body reader checks for 1.1 itself before it sends the
// interim answer.
bool expects_continue(const Parser& parser) {
  const auto& msg = parser.get();
  const auto it = msg.find(bhttp::field::expect);
  return it != msg.end() && http::header_lists_token(it->value(), "100-continue");
}

}  // namespace detail

std::string SessionEnd::text() const {
  if (timed_out) return "no complete request header within the time-out";
  if (body_error) return *body_error;
  return error.message();
}

bool is_client_gone(const SessionEnd& end) {
  namespace bhttp = boost::beast::http;
  namespace aerr = boost::asio::error;
  if (end.timed_out) return true;
  const auto& ec = end.error;
  // An end without an error code, such as a clean close, is not counted as the peer leaving.
  if (!ec) return false;
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return true;
  if (ec == aerr::operation_aborted) return true;
  // This timed_out is the socket's own error, apart from the header time-out flag tested first.
  return ec == aerr::connection_reset || ec == aerr::connection_aborted ||
         ec == aerr::not_connected || ec == aerr::broken_pipe || ec == aerr::timed_out ||
         ec == aerr::eof;
}

}  // namespace ferrun_server::serve
