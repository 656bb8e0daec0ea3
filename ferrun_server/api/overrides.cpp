// PUT /v1/items/{item_id}/overrides: the user's corrections of one title.
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/library/view.hpp"
#include "ferrun_core/user_data.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/json_body.hpp"
#include "ferrun_server/api/observe.hpp"

namespace ferrun_server::api {

namespace lib = ferrun_core::library;

// Reads the body, makes overrides of it, finds the item in the current snapshot, records the
// change through observe_library and answers with the item's overrides as the resulting snapshot
// holds them. The body is judged before the path's id, so a request wrong in both gets the body's
// answer. Nothing is observed until body, id and item have passed.
awaitable<HandlerResult> put_item_overrides(HandlerContext ctx) {
  auto taking = json_body_document(ctx.request);
  auto doc = co_await std::move(taking);
  if (!doc) co_return std::move(doc.error());
  auto overrides = ferrun_core::parse_raw_overrides(ferrun_core::json::normalize(std::move(*doc)));
  if (!overrides) co_return json_body_unfit(overrides.error());

  auto id = item_id_param(ctx.params.at(0));
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto current = lib::library_snapshot_current(*ctx.state->library);
  if (lib::snapshot_item_by_id(*current, *id) == nullptr) {
    co_return std::unexpected(api_error_not_found("no such item"));
  }

  // The overrides are copied in, not moved: the answer below may still need them.
  lib::LibraryObservation observation(lib::LibraryObservation::OverridesSet{*id, *overrides});
  auto observing = observe_library(ctx.state, std::move(observation));
  auto outcome = co_await std::move(observing);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  const auto snapshot =
      outcome->snapshot ? outcome->snapshot : lib::library_snapshot_current(*ctx.state->library);
  // What was sent is the answer only if the item has left the snapshot by now; an item there
  // without overrides answers as an empty set.
  ferrun_core::Overrides answer = *overrides;
  if (const auto* item = lib::snapshot_item_by_id(*snapshot, *id))
    answer = item->overrides.value_or(ferrun_core::Overrides{});
  auto body = ferrun_core::json::try_to_json(answer);
  if (!body) co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  co_return http::bytes_response(200, "application/json", std::move(*body));
}

}  // namespace ferrun_server::api
