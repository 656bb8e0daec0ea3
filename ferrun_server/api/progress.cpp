// GET /v1/progress and PUT /v1/items/{item_id}/progress: the stored playback positions.
#include <cmath>

#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/user_data.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/json_body.hpp"
#include "ferrun_server/api/observe.hpp"

namespace ferrun_server::api {

namespace lib = ferrun_core::library;

// Two handlers over the library's progress map: one answers with the whole map, the other stores a
// record and answers with what the map then holds for that item. The write goes through
// observe_library and the map is read again afterwards, so the client sees the stored record
// rather than an echo of its own. Checks run in the order body, id, item, values, and nothing is
// observed before all have passed.
awaitable<HandlerResult> get_progress(HandlerContext ctx) {
  const auto map = lib::library_progress_map(*ctx.state->library);
  auto body = ferrun_core::json::try_to_json(map);
  if (!body) co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  co_return http::bytes_response(200, "application/json", std::move(*body));
}

awaitable<HandlerResult> put_item_progress(HandlerContext ctx) {
  auto taking = json_body_document(ctx.request);
  auto doc = co_await std::move(taking);
  if (!doc) co_return std::move(doc.error());
  // Of the document above only its failure is used; the record is read from the body's text.
  auto record = ferrun_core::json::read_json<ferrun_core::ProgressRecord>(ctx.request.body);
  if (!record) co_return json_body_unfit(record.error().text());

  auto id = item_id_param(ctx.params.at(0));
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto snapshot = lib::library_snapshot_current(*ctx.state->library);
  if (lib::snapshot_item_by_id(*snapshot, *id) == nullptr) {
    co_return std::unexpected(api_error_not_found("no such item"));
  }
  // The isfinite test is needed beside the comparison: NaN < 0.0 is false, so a NaN would pass the
  // second test alone.
  if (!std::isfinite(record->position_sec) || record->position_sec < 0.0) {
    co_return std::unexpected(api_error_new(
        ApiErrorCode::BadRequest, "position_sec must be a finite number of seconds, zero or more"));
  }
  // An absent duration passes, but a given one must be above zero: 0 is refused here, though a
  // position of 0 is accepted.
  if (record->duration_sec &&
      (!std::isfinite(*record->duration_sec) || *record->duration_sec <= 0.0)) {
    co_return std::unexpected(api_error_new(
        ApiErrorCode::BadRequest, "duration_sec must be a positive number of seconds or null"));
  }
  if (record->part_ids.empty()) {
    co_return std::unexpected(api_error_new(ApiErrorCode::BadRequest,
                                            "part_ids must name the parts the position refers to"));
  }

  // The record is moved away here; the id is copied, as the lookup below needs it.
  lib::LibraryObservation observation(
      lib::LibraryObservation::ProgressSet{std::move(*record), *id});
  auto observing = observe_library(ctx.state, std::move(observation));
  auto outcome = co_await std::move(observing);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  auto map = lib::library_progress_map(*ctx.state->library);
  auto it = map.items.find(*id);
  // The item passed the check above, yet the map may hold nothing for it after the observation;
  // that must not be answered as a stored position.
  if (it == map.items.end()) {
    co_return std::unexpected(api_error_new(
        ApiErrorCode::BadRequest,
        "the parts of this title changed; refresh the library and send the position again"));
  }
  auto body = ferrun_core::json::try_to_json(it->second);
  if (!body) co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  co_return http::bytes_response(200, "application/json", std::move(*body));
}

}  // namespace ferrun_server::api
