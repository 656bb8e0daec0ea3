// The API's route table, in registration order, and its fallback.
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/router.hpp"

namespace ferrun_server::api {

// Builds the table that decides which handler answers a method and path, with no_such_endpoint for
// paths that match no pattern. The router takes the first matching pattern in the order given
// here, so one added below another that covers the same paths would not be reached for them.
// Handlers such as put_item_progress read their parameters by position, so the order of the braces
// matters to them.
Router api_router(std::shared_ptr<const AppState> state, std::shared_ptr<ServerCaches> caches) {
  using http::Method;
  Router r(std::move(state), std::move(caches));
  // The media handlers share their names with the forms below them that they wrap.
  using Entry = awaitable<HandlerResult> (*)(HandlerContext);
  r.route(Method::Get, "/v1/hello", get_hello);
  r.route(Method::Get, "/v1/library", get_library);
  r.route(Method::Get, "/v1/items/{item_id}", get_item);
  // Entry picks the overload that takes a HandlerContext alone; the bare name would be ambiguous.
  r.route(Method::Get, "/v1/items/{item_id}/parts/{part_id}/media", Entry{get_part_media});
  r.route(Method::Head, "/v1/items/{item_id}/parts/{part_id}/media", Entry{get_part_media});
  r.route(Method::Get, "/v1/items/{item_id}/parts/{part_id}/audio", Entry{get_part_audio});
  r.route(Method::Head, "/v1/items/{item_id}/parts/{part_id}/audio", Entry{get_part_audio});
  // An index such as "x" or "-1" is answered 400 by the router and does not reach the handler.
  r.route(Method::Get, "/v1/items/{item_id}/parts/{part_id}/subtitles/{index:u32}",
          Entry{get_part_subtitle});
  r.route(Method::Head, "/v1/items/{item_id}/parts/{part_id}/subtitles/{index:u32}",
          Entry{get_part_subtitle});
  r.route(Method::Get, "/v1/items/{item_id}/thumb", get_item_thumb);
  r.route(Method::Put, "/v1/items/{item_id}/overrides", put_item_overrides);
  r.route(Method::Get, "/v1/progress", get_progress);
  r.route(Method::Put, "/v1/items/{item_id}/progress", put_item_progress);
  r.route(Method::Get, "/v1/events", get_events);
  r.route(Method::Get, "/v1/ping", get_ping);
  r.route(Method::Get, "/v1/speedtest", get_speedtest);
  r.route(Method::Get, "/v1/transport", get_transport);
  // Three segments, against four or five in the enhanced patterns below, so "status" is not taken
  // for an item id.
  r.route(Method::Get, "/v1/enhanced/status", enhanced_status);
  r.route(Method::Get, "/v1/enhanced/{item_id}/index.m3u8", enhanced_playlist);
  r.route(Method::Head, "/v1/enhanced/{item_id}/index.m3u8", enhanced_playlist);
  r.route(Method::Get, "/v1/enhanced/{item_id}/init.mp4", enhanced_init_segment);
  r.route(Method::Head, "/v1/enhanced/{item_id}/init.mp4", enhanced_init_segment);
  r.route(Method::Get, "/v1/enhanced/{item_id}/seg/{segment}", enhanced_media_segment);
  r.route(Method::Head, "/v1/enhanced/{item_id}/seg/{segment}", enhanced_media_segment);
  r.fallback(no_such_endpoint);
  return r;
}

// A known path with an unregistered method does not come here; the router answers it with 405.
awaitable<HandlerResult> no_such_endpoint(HandlerContext) {
  co_return std::unexpected(api_error_not_found("no such endpoint"));
}

}  // namespace ferrun_server::api
