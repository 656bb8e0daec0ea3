// The request and response as the router, the middleware and the handlers see them,
// whatever transport carried them: no HTTP library type appears here, so that only the
// connection serving code compiles the parser and serializer. A response body is absent,
// bytes owned by the response, bytes shared with others (the compressed library body),
// shared pieces sent as they lie (the library body), or a source that is read piece by
// piece while the connection writes (media, events).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/pieced_text.hpp"
#include "ferrun_server/http/headers.hpp"
#include "ferrun_transport/connection_context.hpp"

namespace ferrun_server::http {

// Request bodies are buffered up to this size.
inline constexpr std::uint64_t kRequestBodyLimit = 2 * 1024 * 1024;

// Why a request body could not be taken.
enum class BodyFaultKind : std::uint8_t {
  TooLarge,   // announced or found longer than kRequestBodyLimit
  TimedOut,   // not complete within the body time-out
  Busy,       // the server has no room for another body in flight
  Malformed,  // broken chunked framing
  Gone,       // the connection failed or the server stops: nothing can be answered
};

struct BodyFault {
  BodyFaultKind kind;
  std::string message;
};

// The body of one request, read from the connection only when its route asks: a route
// that takes no body never makes the server wait for one or hold it. One read per request.
class RequestBodyReader {
 public:
  virtual ~RequestBodyReader() = default;
  virtual boost::asio::awaitable<std::expected<std::string, BodyFault>> read() = 0;
};

enum class Method : std::uint8_t {
  Get,
  Head,
  Post,
  Put,
  Delete,
  Options,
  Patch,
  Trace,
  Connect,
  Other
};

Method method_from_text(std::string_view text);
std::string_view method_text(Method method);

struct Request {
  Method method = Method::Get;
  std::string method_name = "GET";  // as sent, also for Method::Other
  std::string target = "/";         // origin form: path and query as sent
  unsigned version = 11;            // 10 or 11
  Headers headers;
  // The body once taken (take_body); none to take when the reader is absent.
  std::string body;
  std::shared_ptr<RequestBodyReader> body_reader;
  // The connection extension: the context of the connection that carried the request.
  std::optional<ferrun_transport::ConnectionContext> connection;

  // The target up to "?", still percent-encoded.
  std::string_view path() const;
  // What follows "?", or empty.
  std::string_view query() const;
};

// Reads the body into `request.body` once; later calls find it there.
boost::asio::awaitable<std::expected<void, BodyFault>> take_body(Request& request);

struct BodyError {
  std::string message;
};

// A body produced while it is sent. One task reads it, one piece at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The total length when known up front; otherwise the body is sent chunked.
  virtual std::optional<std::uint64_t> size() const = 0;
  // The next piece, valid until the following call; empty once the body is complete.
  // An error ends the connection: the peer must not take a cut body for a whole one.
  virtual boost::asio::awaitable<std::expected<std::string_view, BodyError>> next() = 0;
};

using SharedBytes = std::shared_ptr<const std::string>;
using SharedPieces = ferrun_core::SharedPiecedText;
using Body = std::variant<std::monostate, std::string, SharedBytes, SharedPieces,
                          std::shared_ptr<BodySource>>;

// Known length of a body; none for a source of unknown length.
std::optional<std::uint64_t> body_size(const Body& body);

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  Body body;
};

// A response with a body of owned bytes and its content type.
Response bytes_response(std::uint16_t status, std::string content_type, std::string body);

}  // namespace ferrun_server::http
