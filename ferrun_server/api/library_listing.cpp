// GET /v1/library: the snapshot's JSON body, its revision as the validator, 304 for a
// client that has it, and the gzip form made once per snapshot for clients that take it.
#include <exception>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/conditional.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::api {

namespace library = ferrun_core::library;

namespace {

constexpr std::string_view kLibraryListingLog = "ferrun_server::api::library";

std::vector<std::string> lines_of(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto value : headers.get_all(name)) out.emplace_back(value);
  return out;
}

}  // namespace

awaitable<HandlerResult> get_library(HandlerContext ctx) {
  const library::SharedSnapshot snapshot = library::library_snapshot_current(*ctx.state->library);
  const std::string tag = library::library_snapshot_etag(*snapshot);
  if (!header_value_is_visible(tag)) {
    co_return std::unexpected(
        api_error_new(ApiErrorCode::Internal, "the library has no usable validator"));
  }
  http::Response response;
  response.headers.append("etag", tag);
  response.headers.append("cache-control", "no-cache");
  response.headers.append("vary", "Accept-Encoding");
  if (if_none_match_matches(lines_of(ctx.request.headers, "if-none-match"), tag)) {
    response.status = 304;
    co_return response;
  }
  response.headers.append("content-type", "application/json");

  // The body is built once per snapshot; an error there is never answered as an empty 200.
  auto body_bytes = [&]() -> std::expected<http::SharedPieces, ApiError> {
    auto body = library::library_snapshot_json(*snapshot);
    if (!body) {
      ferrun_core::log::warn(kLibraryListingLog, "the library body could not be written",
                             {{"error", body.error().message()}});
      return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
    }
    return *body;
  };

  if (!accepts_gzip(lines_of(ctx.request.headers, "accept-encoding"))) {
    auto body = body_bytes();
    if (!body) co_return std::unexpected(body.error());
    response.body = std::move(*body);
    co_return response;
  }

  SharedBytes zipped = ctx.caches->gzip.lookup(snapshot);
  if (!zipped) {
    auto body = body_bytes();
    if (!body) co_return std::unexpected(body.error());
    const http::SharedPieces json = *body;
    std::expected<std::string, ferrun_core::IoError> packed =
        std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::Other, ""));
    try {
      auto job = [&json] { return gzip_library_body(*json); };
      packed = co_await ferrun_core::sync::run_blocking(ctx.state->blocking.value(), job);
    } catch (const std::exception&) {
      co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
    }
    if (!packed) {
      ferrun_core::log::warn(kLibraryListingLog, "the library could not be compressed",
                             {{"error", packed.error().text()}});
      co_return std::unexpected(
          api_error_new(ApiErrorCode::Internal, "the library could not be compressed"));
    }
    zipped = std::make_shared<const std::string>(std::move(*packed));
    ctx.caches->gzip.store(snapshot, zipped);
  }
  response.headers.append("content-encoding", "gzip");
  response.body = std::move(zipped);
  co_return response;
}

}  // namespace ferrun_server::api
