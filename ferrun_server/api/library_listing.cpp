// GET /v1/library: the newest built wire form of the library's JSON body (gzip for clients
// that take it, else the pieces joined), its snapshot's revision as the validator, and 304
// for a client that has it.
#include "ferrun_core/library/handle.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/conditional.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/listing_bodies.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::api {

namespace library = ferrun_core::library;

namespace {

std::vector<std::string> lines_of(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto value : headers.get_all(name)) out.emplace_back(value);
  return out;
}

}  // namespace

awaitable<HandlerResult> get_library(HandlerContext ctx) {
  const bool gzip = accepts_gzip(lines_of(ctx.request.headers, "accept-encoding"));
  const ListingSource source{ctx.state->library, ctx.state->blocking.value(), ctx.state->shutdown};
  auto built =
      co_await ctx.caches->listing.latest(source, gzip ? ListingForm::Gzip : ListingForm::Identity);
  if (!built) {
    if (built.error() == ListingFailure::Uncompressed) {
      co_return std::unexpected(
          api_error_new(ApiErrorCode::Internal, "the library could not be compressed"));
    }
    co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  }
  // Everything below answers for the snapshot the body was made from, which may be older
  // than the library's current one: the tag, the conditions and the bytes agree.
  const library::LibrarySnapshot& snapshot = *(*built)->snapshot;
  const std::string tag = library::library_snapshot_etag(snapshot);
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
  switch (evaluate_preconditions(conditions, tag, snapshot.generated_ms)) {
    case Precondition::Failed:
      co_return std::unexpected(api_precondition_failed());
    case Precondition::NotModified:
      response.status = 304;
      co_return response;
    case Precondition::Proceed:
      break;
  }
  response.headers.append("content-type", "application/json");
  if (gzip) response.headers.append("content-encoding", "gzip");
  std::visit([&](const auto& body) { response.body = body; }, (*built)->body);
  co_return response;
}

}  // namespace ferrun_server::api
