// JSON request bodies.
#include "ferrun_server/api/json_body.hpp"

namespace ferrun_server::api {

namespace {
// Turns a request's body into a parsed JSON document, or into the plain-text answer that refuses
// it. The content type is tested first, then the body is taken, then its text is parsed, and the
// first step that fails decides the status. The fault and reader texts are put behind fixed
// openings.
http::Response plain(std::uint16_t status, std::string text) {
  return http::bytes_response(status, "text/plain; charset=utf-8", std::move(text));
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}
}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // Without a `;` the find gives npos and substr keeps the whole value, so "application/json" and
  // "application/json; charset=utf-8" have the same essence.
  const auto essence = http::trim_ows(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  // The split was at the first slash, so a second one lands in the subtype and fails the token
  // test: "application/a/json" is refused.
  if (!is_token(type) || !is_token(subtype) || !http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  // More than 5 characters means something stands before the suffix: "problem+json" (12) passes, a
  // bare "+json" (5) does not.
  return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

http::Response body_fault_response(const http::BodyFault& fault) {
  switch (fault.kind) {
    case http::BodyFaultKind::TooLarge:
      return plain(413, "Failed to buffer the request body: length limit exceeded");
    case http::BodyFaultKind::TimedOut:
      return plain(408, "Failed to buffer the request body: " + fault.message);
    case http::BodyFaultKind::Busy:
      return plain(503, "Failed to buffer the request body: " + fault.message);
    // Both leave the switch for the 400 below.
    case http::BodyFaultKind::Malformed:
    case http::BodyFaultKind::Gone:
      break;
  }
  return plain(400, "Failed to buffer the request body: " + fault.message);
}

boost::asio::awaitable<std::expected<ferrun_core::json::Value, http::Response>> json_body_document(
    http::Request& request) {
  using Result = std::expected<ferrun_core::json::Value, http::Response>;
  const auto type = request.headers.get("content-type");
  if (!type || !is_json_media_type(*type)) {
    co_return Result(std::unexpect,
                     plain(415, "Expected request with `Content-Type: application/json`"));
  }
  auto taken = co_await http::take_body(request);
  if (!taken) co_return Result(std::unexpect, body_fault_response(taken.error()));
  // Parses what take_body left in the request.
  auto doc = ferrun_core::json::parse(request.body);
  if (!doc) {
    co_return Result(std::unexpect,
                     plain(400, "Failed to parse the request body as JSON: " + doc.error().text()));
  }
  co_return Result(std::move(*doc));
}

http::Response json_body_unfit(std::string_view reader_message) {
  return plain(422, "Failed to deserialize the JSON body into the target type: " +
                        std::string(reader_message));
}

}  // namespace ferrun_server::api
