// ApiError: the one error answer of every handler, its constructors, and the JSON error
// body {"error":{"code","message"}} it is sent as. Also the path-identifier checks that
// every handler taking an id runs first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ferrun_core/error.hpp"
#include "ferrun_core/ids.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

enum class ApiErrorCode : std::uint8_t {
  Forbidden,
  NotFound,
  NotReady,
  RangeNotSatisfiable,
  BadRequest,
  Internal,
};

// "forbidden", "not_found", ...
std::string_view api_error_code_text(ApiErrorCode code);
// The status an error made from the code alone carries.
std::uint16_t api_error_code_status(ApiErrorCode code);

struct ApiError {
  std::uint16_t status = 500;
  ApiErrorCode code = ApiErrorCode::Internal;
  std::string message;
  std::optional<std::pair<std::string, std::string>> header;
  bool operator==(const ApiError&) const = default;
};

ApiError api_error_new(ApiErrorCode code, std::string message);
ApiError api_error_forbidden(std::string message);
ApiError api_error_not_found(std::string message);
// 503 "not_ready" with "retry-after: 1": the client should ask again shortly.
ApiError api_error_unavailable(std::string message);
// 412 "bad_request": an If-Match or If-Unmodified-Since of the request does not hold.
ApiError api_precondition_failed();
// 416 with "content-range: bytes */<total>".
ApiError api_range_not_satisfiable(std::uint64_t total_length);
// The core error's text never reaches the client; unexpected ones are logged.
ApiError api_error_from_core(const ferrun_core::CoreError& error);
// The JSON form of a plain error answer of the given status; `body` is already text.
ApiError api_error_from_status(std::uint16_t status, std::string_view body);

// {"error":{"code":…,"message":…}}, compact.
std::string api_error_body(const ApiError& error);
http::Response api_error_response(const ApiError& error);

// 400 "malformed item id" / "malformed part id" unless the text has the id's form.
std::expected<ferrun_core::ItemId, ApiError> item_id_param(std::string_view text);
std::expected<ferrun_core::PartId, ApiError> part_id_param(std::string_view text);

// What a handler gives back: a response, or the error to answer with.
using HandlerResult = std::expected<http::Response, ApiError>;

}  // namespace ferrun_server::api
