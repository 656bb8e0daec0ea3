// The API error constructors, the JSON error body and the path-identifier checks.
#include "ferrun_server/api/error.hpp"

#include <array>

#include "ferrun_core/json/writer.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_server/http/status.hpp"

namespace ferrun_server::api {

namespace {

// Builds the errors that handlers return and turns them into HTTP responses. A code fixes the JSON
// "code" text and a default status through kCodes, while with_status lets a constructor pair a
// code with another status, as the 503, 412 and 501 answers do. Core errors and plain status
// answers are mapped onto the same ApiError, which api_error_response renders together with its
// one optional header.
struct CodeInfo {
  std::string_view text;
  std::uint16_t status;
};
// Indexed by the enumerator's value, so the rows must keep the order of ApiErrorCode: NotReady is
// 2 and finds "not_ready" with 409. A new enumerator needs a row here, or the lookups would read
// past the end.
constexpr std::array<CodeInfo, 6> kCodes{{
    {"forbidden", 403},
    {"not_found", 404},
    {"not_ready", 409},
    {"range_not_satisfiable", 416},
    {"bad_request", 400},
    {"internal", 500},
}};

// Counted in decoded characters, so the message can be longer than 200 bytes.
constexpr std::size_t kStatusMessageChars = 200;

ApiError with_status(std::uint16_t status, ApiErrorCode code, std::string message) {
  return ApiError{status, code, std::move(message), std::nullopt};
}

}  // namespace

std::string_view api_error_code_text(ApiErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].text;
}

std::uint16_t api_error_code_status(ApiErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].status;
}

ApiError api_error_new(ApiErrorCode code, std::string message) {
  return with_status(api_error_code_status(code), code, std::move(message));
}

ApiError api_error_forbidden(std::string message) {
  return api_error_new(ApiErrorCode::Forbidden, std::move(message));
}

ApiError api_error_not_found(std::string message) {
  return api_error_new(ApiErrorCode::NotFound, std::move(message));
}

ApiError api_error_unavailable(std::string message) {
  // Shares the code not_ready with the table's 409 but carries 503, so a client can tell the two
  // apart by status.
  auto e = with_status(503, ApiErrorCode::NotReady, std::move(message));
  e.header = std::pair<std::string, std::string>{"retry-after", "1"};
  return e;
}

ApiError api_precondition_failed() {
  return with_status(412, ApiErrorCode::BadRequest,
                     "the resource no longer matches the request's conditions");
}

ApiError api_range_not_satisfiable(std::uint64_t total_length) {
  auto e =
      api_error_new(ApiErrorCode::RangeNotSatisfiable, "the requested range is outside the file");
  e.header = std::pair<std::string, std::string>{"content-range",
                                                 "bytes */" + std::to_string(total_length)};
  return e;
}

ApiError api_error_from_core(const ferrun_core::CoreError& error) {
  // A refused path is answered as not found, so the client is not told that it was refused.
  if (error.get_if<ferrun_core::CoreError::PathNotAllowed>()) {
    return api_error_not_found("no such file");
  }
  if (const auto* u = error.get_if<ferrun_core::CoreError::Unimplemented>()) {
    return with_status(501, ApiErrorCode::Internal,
                       std::string("not implemented yet (owner: ") + u->owner + ")");
  }
  ferrun_core::log::warn("ferrun_server::api::error", "request failed",
                         {{"other", error.message()}});
  return api_error_new(ApiErrorCode::Internal, "internal error");
}

ApiError api_error_from_status(std::uint16_t status, std::string_view body) {
  // The status is kept as given while the code is a rough fit: 405 becomes bad_request and 503
  // becomes internal.
  ApiErrorCode code = ApiErrorCode::BadRequest;
  if (status == 403) {
    code = ApiErrorCode::Forbidden;
  } else if (status == 404) {
    code = ApiErrorCode::NotFound;
  } else if (status >= 500 && status <= 599) {
    code = ApiErrorCode::Internal;
  }

  std::string candidate;
  std::size_t pos = 0;
  // Cutting between decoded characters keeps a multi-byte one whole. Control characters, C1
  // included, become spaces before the trim, so a line break at the end of the body disappears and
  // one in the middle leaves a space.
  for (std::size_t n = 0; n < kStatusMessageChars && pos < body.size(); ++n) {
    const auto d = ferrun_core::utf8::decode(body, pos);
    pos += d.len;
    const bool control = d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F);
    ferrun_core::utf8::append(candidate, control ? U' ' : d.cp);
  }
  std::string message(ferrun_core::utf8::trim_white_space(candidate));
  // An empty body, or one of blanks and line breaks, falls back to the status's reason phrase,
  // then to a fixed text.
  if (message.empty()) {
    message = std::string(http::reason_phrase(status).value_or("request failed"));
  }
  return with_status(status, code, std::move(message));
}

std::string api_error_body(const ApiError& error) {
  std::string out;
  ferrun_core::json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(api_error_code_text(error.code));
  w.key("message");
  w.string(error.message);
  w.end_object();
  w.end_object();
  return out;
}

http::Response api_error_response(const ApiError& error) {
  auto r = http::bytes_response(error.status, "application/json", api_error_body(error));
  if (error.header) r.headers.set(error.header->first, error.header->second);
  return r;
}

// Separates a malformed id (400) from a well-formed one that names nothing, which is for the
// caller to answer.
std::expected<ferrun_core::ItemId, ApiError> item_id_param(std::string_view text) {
  auto id = ferrun_core::item_id_parse(text);
  if (!id) return std::unexpected(api_error_new(ApiErrorCode::BadRequest, "malformed item id"));
  return std::move(*id);
}

std::expected<ferrun_core::PartId, ApiError> part_id_param(std::string_view text) {
  auto id = ferrun_core::part_id_parse(text);
  if (!id) return std::unexpected(api_error_new(ApiErrorCode::BadRequest, "malformed part id"));
  return std::move(*id);
}

}  // namespace ferrun_server::api
