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

awaitable<HandlerResult> enhanced_status(HandlerContext) {
  co_return unbuilt("live enhancer");
}

awaitable<HandlerResult> enhanced_playlist(HandlerContext) {
  co_return unbuilt("live enhancer");
}

awaitable<HandlerResult> enhanced_init_segment(HandlerContext) {
  co_return unbuilt("live enhancer");
}

awaitable<HandlerResult> enhanced_media_segment(HandlerContext) {
  co_return unbuilt("live enhancer");
}

}  // namespace ferrun_server::api
