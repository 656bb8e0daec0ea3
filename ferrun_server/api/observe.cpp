// Library observations from handlers.
#include "ferrun_server/api/observe.hpp"

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_server::api {

boost::asio::awaitable<std::expected<ferrun_core::library::RefreshOutcome, ApiError>>
observe_library(std::shared_ptr<const AppState> state,
                ferrun_core::library::LibraryObservation observation) {
  const auto internal = api_error_new(ApiErrorCode::Internal, "internal error");
  if (!state->blocking || !state->library) co_return std::unexpected(internal);
  auto library = state->library;
  auto observe = [library, observation]() {
    return ferrun_core::library::library_observe(*library, observation);
  };
  std::optional<ferrun_core::library::ObserveResult> result;
  try {
    result = co_await ferrun_core::sync::run_blocking(*state->blocking, observe);
  } catch (const std::exception& e) {
    ferrun_core::log::warn("ferrun_server::api::error", "request failed", {{"other", e.what()}});
  }
  if (!result) co_return std::unexpected(internal);
  if (!*result) co_return std::unexpected(api_error_from_core(result->error()));
  co_return std::move(**result);
}

}  // namespace ferrun_server::api
