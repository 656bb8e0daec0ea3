// How a response goes on the wire: its framing (length, chunked, or none) and its status
// line and header block, decided from the request, the status and the body. Kept apart
// from the connection code so that it compiles without the HTTP parser.
#pragma once

#include <cstdint>
#include <string>

#include "ferrun_server/http/message.hpp"

namespace ferrun_server::serve {

enum class Framing : std::uint8_t {
  None,     // no body bytes at all (HEAD, 1xx, 204, 304)
  Length,   // content-length
  Chunked,  // transfer-encoding: chunked
  Close,    // the body runs until the connection closes (HTTP/1.0 peers)
};

struct WirePlan {
  Framing framing = Framing::Length;
  bool keep_alive = true;
  std::string head;  // status line, headers and the empty line
};

// "Tue, 15 Dec 2026 15:19:13 GMT".
std::string http_date(std::int64_t unix_seconds);

// `keep_alive` is what the request and the server allow; the plan may close anyway
// (a handler's "connection: close", a body of unknown length to an HTTP/1.0 peer).
// Adjusts the response's own length and framing headers to what is sent. The head is
// written into `head_room`, whose text is replaced and whose capacity is kept (a
// connection hands back its last answer's head).
WirePlan plan_response(http::Response& response, http::Method request_method, unsigned version,
                       bool keep_alive, std::int64_t unix_seconds, std::string head_room = {});

// "1a2b\r\n": the line before a chunk of that many bytes.
std::string chunk_size_line(std::size_t size);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace ferrun_server::serve
