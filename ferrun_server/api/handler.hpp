// The handler signature: what a route's handler receives and gives back. A handler is a
// coroutine taking its context by value; it answers with a response or an ApiError, which
// the router renders as the JSON error body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/state.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

struct HandlerContext {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<ServerCaches> caches;
  http::Request request;
  // The path segments written in braces in the route, percent-decoded, in path order.
  std::vector<std::string> params;
};

// Name the context before handing it to a call inside co_await: g++ 12 destroys an
// aggregate temporary there twice.
using Handler = std::function<boost::asio::awaitable<HandlerResult>(HandlerContext)>;

}  // namespace ferrun_server::api
