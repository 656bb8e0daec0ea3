// JSON request bodies.
#include "ferrun_server/api/json_body.hpp"

namespace ferrun_server::api {

namespace {
http::Response plain(std::uint16_t status, std::string text) {
  return http::bytes_response(status, "text/plain; charset=utf-8", std::move(text));
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}
}  // namespace

bool is_json_media_type(std::string_view content_type) {
  const auto essence = http::trim_ows(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::expected<ferrun_core::json::Value, http::Response> json_body_document(const http::Request& request) {
  const auto type = request.headers.get("content-type");
  if (!type || !is_json_media_type(*type)) {
    return std::unexpected(plain(415, "Expected request with `Content-Type: application/json`"));
  }
  if (request.body_too_large) {
    return std::unexpected(plain(413, "Failed to buffer the request body: length limit exceeded"));
  }
  auto doc = ferrun_core::json::parse(request.body);
  if (!doc) {
    return std::unexpected(plain(400, "Failed to parse the request body as JSON: " + doc.error().text()));
  }
  return std::move(*doc);
}

http::Response json_body_unfit(std::string_view reader_message) {
  return plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(reader_message));
}

}  // namespace ferrun_server::api
