// GET /v1/items/{item_id}: one title as the listing writes it.
#include "ferrun_core/json/writer.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/library/view.hpp"
#include "ferrun_server/api/handlers.hpp"

namespace ferrun_server::api {

// Answers from a single snapshot, taken once the id has parsed, so an id of the wrong form is
// refused before the library is asked.
awaitable<HandlerResult> get_item(HandlerContext ctx) {
  auto id = item_id_param(ctx.params.at(0));
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto snapshot = ferrun_core::library::library_snapshot_current(*ctx.state->library);
  const auto* item = ferrun_core::library::snapshot_item_by_id(*snapshot, *id);
  if (item == nullptr) co_return std::unexpected(api_error_not_found("no such item"));
  std::string body;
  body.reserve(128);
  ferrun_core::json::Writer w(body);
  ferrun_core::library::library_item_to_json(w, *item);
  // The writer keeps its failure aside, so it is looked at before the body goes out with a 200.
  if (w.failure()) co_return http::bytes_response(500, "text/plain; charset=utf-8", *w.failure());
  co_return http::bytes_response(200, "application/json", std::move(body));
}

}  // namespace ferrun_server::api
