// Taking a JSON request body: the content type, the size and the syntax, each refused
// with the plain-text status and text clients know, which the JSON-error layer turns
// into the JSON error body. The body is read from the connection only after the content
// type passed.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/json/value.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

// "application/json" or "application/<x>+json", ASCII case ignored, parameters allowed.
bool is_json_media_type(std::string_view content_type);

// 415, 413, 408, 503 or 400 as a plain-text answer, else the body's parsed document;
// the body stays in `request.body`.
boost::asio::awaitable<std::expected<ferrun_core::json::Value, http::Response>> json_body_document(
    http::Request& request);

// The answer to a body that could not be taken.
http::Response body_fault_response(const http::BodyFault& fault);

// 422 with the reader's message.
http::Response json_body_unfit(std::string_view reader_message);

}  // namespace ferrun_server::api
