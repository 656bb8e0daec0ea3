// Handing one observation to the library from a handler: on the blocking pool, since it
// takes the library lock and may rebuild the snapshot.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::api {

// The library's outcome; a failed blocking task is 500 "internal error", a library error
// is converted as core errors are.
boost::asio::awaitable<std::expected<ferrun_core::library::RefreshOutcome, ApiError>>
observe_library(std::shared_ptr<const AppState> state,
                ferrun_core::library::LibraryObservation observation);

}  // namespace ferrun_server::api
