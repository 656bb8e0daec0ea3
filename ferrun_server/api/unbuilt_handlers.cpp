// Handlers whose routes exist before their behaviour: each answers through the normal
// error path as not implemented yet, naming what it waits for. A handler leaves this file
// when its own file defines it.
#include "ferrun_server/api/handlers.hpp"

namespace ferrun_server::api {

namespace {
HandlerResult unbuilt(const char* owner) {
  return std::unexpected(api_error_from_core(ferrun_core::CoreError(ferrun_core::CoreError::Unimplemented{owner})));
}
}  // namespace

awaitable<HandlerResult> get_hello(HandlerContext) {
  co_return unbuilt("hello");
}

awaitable<HandlerResult> get_ping(HandlerContext) {
  co_return unbuilt("ping");
}

}  // namespace ferrun_server::api
