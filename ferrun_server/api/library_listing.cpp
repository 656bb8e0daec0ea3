// GET /v1/library: the snapshot's JSON body, its revision as the validator, 304 for a
// client that has it, and its wire form (gzip for clients that take it, else the pieces
// joined) made once per snapshot.
#include <exception>
#include <optional>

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
  const RequestConditions conditions{
      .if_none_match = lines_of(ctx.request.headers, "if-none-match"),
      .if_match = lines_of(ctx.request.headers, "if-match"),
      .if_unmodified_since = lines_of(ctx.request.headers, "if-unmodified-since")};
  // The listing changes when a snapshot is built: its build time is its modification date.
  switch (evaluate_preconditions(conditions, tag, snapshot->generated_ms)) {
    case Precondition::Failed:
      co_return std::unexpected(api_precondition_failed());
    case Precondition::NotModified:
      response.status = 304;
      co_return response;
    case Precondition::Proceed:
      break;
  }
  response.headers.append("content-type", "application/json");

  const bool gzip = accepts_gzip(lines_of(ctx.request.headers, "accept-encoding"));
  ListingBodyCache& cache = gzip ? ctx.caches->gzip : ctx.caches->identity;
  SharedBytes bytes = cache.lookup(snapshot);
  if (!bytes) {
    // The pieced body is built once per snapshot (it writes the texts of the items no
    // earlier body listed) and its wire form made from it, both on the blocking pool, as
    // their size may be large; an error in the body is never answered as an empty 200.
    std::optional<ferrun_core::CoreError> unwritten;
    std::expected<std::string, ferrun_core::IoError> made =
        std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::Other, ""));
    try {
      auto job = [&snapshot, &unwritten,
                  gzip]() -> std::expected<std::string, ferrun_core::IoError> {
        auto body = library::library_snapshot_json(*snapshot);
        if (!body) {
          unwritten = std::move(body.error());
          return std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::Other, ""));
        }
        if (gzip) return gzip_library_body(**body);
        return (*body)->joined();
      };
      made = co_await ferrun_core::sync::run_blocking(ctx.state->blocking.value(), job);
    } catch (const std::exception&) {
      co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
    }
    if (unwritten) {
      ferrun_core::log::warn(kLibraryListingLog, "the library body could not be written",
                             {{"error", unwritten->message()}});
      co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
    }
    if (!made) {
      ferrun_core::log::warn(kLibraryListingLog, "the library could not be compressed",
                             {{"error", made.error().text()}});
      co_return std::unexpected(
          api_error_new(ApiErrorCode::Internal, "the library could not be compressed"));
    }
    bytes = std::make_shared<const std::string>(std::move(*made));
    cache.store(snapshot, bytes);
  }
  if (gzip) response.headers.append("content-encoding", "gzip");
  response.body = std::move(bytes);
  co_return response;
}

}  // namespace ferrun_server::api
