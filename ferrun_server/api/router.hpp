// The router: routes by method and path pattern, the fallback, and the router-wide
// layers (JSON-error layer, local-network filter, client-name middleware) around whatever
// answers. A Router is a cheap handle; copies share routes, state and caches.
// Patterns are literal segments and parameters in braces, which match exactly one
// segment: "{name}" is handed on as percent-decoded text, "{name:u32}" must also read as
// an unsigned 32-bit decimal number.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/api/handler.hpp"

namespace ferrun_server::api {

class Router {
 public:
  // With caches of its own.
  explicit Router(std::shared_ptr<const AppState> state);
  // With the caches of the server it answers for.
  Router(std::shared_ptr<const AppState> state, std::shared_ptr<ServerCaches> caches);

  // A second call for the same pattern adds a method to the same route. HEAD on a route
  // without a HEAD handler is answered by its GET handler.
  void route(http::Method method, std::string_view pattern, Handler handler);
  void fallback(Handler handler);

  // One request through the router-wide layers to its handler. Never fails: every
  // failure is an answer.
  boost::asio::awaitable<http::Response> handle(http::Request request) const;

  const std::shared_ptr<const AppState>& state() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The API's route table under "/v1" with its fallback; called once per server start, with
// the server's caches (by default, caches of its own).
Router api_router(std::shared_ptr<const AppState> state,
                  std::shared_ptr<ServerCaches> caches = std::make_shared<ServerCaches>());

// "%41" → "A"; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// A query's name or value: "+" is a space, then percent-decoded; a broken escape is
// kept as sent.
std::string query_decode(std::string_view text);

}  // namespace ferrun_server::api
