// Building file responses: validators, ranges, header order, streamed bodies.
#include "ferrun_server/api/file_response.hpp"

#include <fmt/format.h>

#include "ferrun_server/api/byte_range.hpp"

namespace ferrun_server::api {

namespace {

// Bytes from 0x80 up are allowed; control bytes other than tab are not.
bool header_safe(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
    // compare below 0x20 and be refused. CR and LF fall in the refused range, so a value that
    // passes cannot end its header line early.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// Straight from the fields, with no list of views between.
std::vector<std::string> all_of(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : headers.fields()) {
    // Repeated fields stay separate strings in the order they came; a header that is absent gives
    // an empty list.
    if (http::iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

}  // namespace

RequestConditions request_conditions(const http::Headers& headers) {
  // The lists are matched to the members of RequestConditions by position, so this order has to
  // follow its declaration.
  return {all_of(headers, "if-none-match"), all_of(headers, "range"), all_of(headers, "if-range"),
          all_of(headers, "if-match"), all_of(headers, "if-unmodified-since")};
}

std::expected<http::Response, ApiError> base_response_headers(const ServeInfo& info) {
  if (!header_safe(info.etag)) {
    return std::unexpected(
        api_error_new(ApiErrorCode::Internal, "the file has no usable validator"));
  }
  http::Response response;
  // What a ranged answer carries: these, content-range, content-type and content-length.
  response.headers.reserve(6);
  response.headers.append("accept-ranges", "bytes");
  response.headers.append("etag", std::string(info.etag));
  // With no cache_control set the header is left out altogether; one that is set but unusable
  // fails the whole answer.
  if (info.cache_control) {
    if (!header_safe(*info.cache_control)) {
      return std::unexpected(api_error_new(ApiErrorCode::Internal, "response could not be built"));
    }
    response.headers.append("cache-control", std::string(*info.cache_control));
  }
  return response;
}

std::expected<http::Response, ApiError> not_modified_response(const ServeInfo& info) {
  // A 304 has the validator and caching headers but no content-type, content-length or body. An
  // error from the base headers is passed on as it is.
  auto response = base_response_headers(info);
  if (!response) return response;
  response->status = 304;
  return response;
}

namespace {

struct HeadSpan {
  std::uint64_t start = 0;
  std::size_t length = 0;
};

// Where the body's first piece lies; none when the answer has no body.
std::optional<HeadSpan> body_head_span(std::uint64_t total, const ServeInfo& info, bool is_head,
                                       const RequestConditions& request) {
  // These checks have to mirror file_response, preconditions first and then the range. FileBody
  // hands the head out as the first bytes of its range and compares only sizes, so a span chosen
  // differently here would send the wrong bytes.
  if (is_head ||
      evaluate_preconditions(request, info.etag, info.modified_ms) != Precondition::Proceed) {
    return std::nullopt;
  }
  const RangeChoice choice = choose_range(request, true, info.etag, total);
  if (choice.outcome == RangeOutcome::Unsatisfiable || choice.count == 0) return std::nullopt;
  // The minimum is taken in 64 bits before narrowing, so a 5 GiB choice becomes 65536 even where
  // size_t is 32 bits. A choice of 200 bytes from offset 100 gives {100, 200}, the whole body.
  return HeadSpan{choice.start,
                  static_cast<std::size_t>(std::min<std::uint64_t>(kBodyHeadLimit, choice.count))};
}

}  // namespace

std::optional<BodyHead> read_body_head(const ferrun_core::fs::RandomAccessFile& source,
                                       const ServeInfo& info, bool is_head,
                                       const RequestConditions& request) {
  const auto span = body_head_span(source.len(), info, is_head, request);
  if (!span) return std::nullopt;
  // A read error is not handled here: it travels inside the BodyHead to FileBody, which reports it
  // when the first piece is asked for.
  return read_chunk_blocking(source, span->start, span->length);
}

std::optional<std::optional<BodyHead>> read_body_head_if_ready(
    const ferrun_core::fs::RandomAccessFile& source, const ServeInfo& info, bool is_head,
    const RequestConditions& request) {
  const auto span = body_head_span(source.len(), info, is_head, request);
  // The two levels of optional mean different things. This is a filled outer value with an empty
  // inner one: the answer is known and there is nothing to read. The bare nullopt below says the
  // read would have to wait.
  if (!span) return std::optional<BodyHead>();
  auto read = read_chunk_if_ready(source, span->start, span->length);
  if (!read) return std::nullopt;
  return std::optional<BodyHead>(std::move(*read));
}

std::expected<http::Response, ApiError> file_response(
    const BodyRuntime& runtime, std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source,
    const ServeInfo& info, bool is_head, const RequestConditions& request,
    std::optional<BodyHead> head) {
  // Preconditions come before the range, so a failed If-Match gives 412 even when the range could
  // not be satisfied.
  switch (evaluate_preconditions(request, info.etag, info.modified_ms)) {
    case Precondition::Failed:
      return std::unexpected(api_precondition_failed());
    case Precondition::NotModified:
      return not_modified_response(info);
    case Precondition::Proceed:
      break;
  }
  const std::uint64_t total = source->len();
  // The type is checked here and not with the base headers because a 304, which has already
  // returned, does not send it.
  if (!header_safe(info.content_type)) {
    return std::unexpected(api_error_new(ApiErrorCode::Internal, "the file has no usable type"));
  }
  auto response = base_response_headers(info);
  if (!response) return response;

  // For GET this is the same call as in body_head_span, which can pass a plain true since it has
  // already returned for HEAD.
  const RangeChoice choice = choose_range(request, !is_head, info.etag, total);
  if (choice.outcome == RangeOutcome::Unsatisfiable) {
    return std::unexpected(api_range_not_satisfiable(total));
  }
  if (choice.outcome == RangeOutcome::Partial) {
    response->status = 206;
    // Both ends are inclusive: the first 500 bytes of a 1234-byte file read "bytes 0-499/1234",
    // with a content-length of 500.
    response->headers.append("content-range",
                             fmt::format("bytes {}-{}/{}", choice.start, choice.end, total));
  }
  response->headers.append("content-type", std::string(info.content_type));
  // HEAD gets the length too, though no body is attached. An empty file gives 0 and also has no
  // body.
  response->headers.append("content-length", std::to_string(choice.count));
  // A range read whole already goes out with the head in one write (FileBody::held_rest).
  if (choice.count > 0 && !is_head) {
    // The body shares ownership of the source, so the file stays usable for as long as the
    // response is being written.
    response->body = std::make_shared<FileBody>(runtime, std::move(source), choice.start,
                                                choice.count, std::move(head));
  }
  return response;
}

}  // namespace ferrun_server::api
