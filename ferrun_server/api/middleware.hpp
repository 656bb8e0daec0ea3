// The request layers around every handler, outermost first: the JSON-error layer that
// turns plain error answers into the JSON error body, the local-network filter, and the
// client-name middleware. The connection layers outside them (the connection extension
// and the TCP request note) are added by the connection serving.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/api/state.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

// Error bodies longer than this lose their text.
inline constexpr std::size_t kErrorBodyReadLimit = 4096;
inline constexpr std::string_view kLocalOnlyMessage =
    "this server only accepts connections from the local network";

// Controls and bidirectional marks removed, white space trimmed, at most 64 characters;
// none when nothing is left.
std::optional<std::string> client_name_sanitize(std::string_view bytes);

// The first content-type value is visible ASCII, at least 16 bytes, and begins with
// exactly "application/json".
bool content_type_is_json(const http::Headers& headers);

// A 4xx/5xx answer that is not JSON: what json_error_rewrite rewrites.
bool needs_json_rewrite(const http::Response& response);

// A 4xx/5xx answer that is not JSON, rewritten into the JSON error body with its status
// and its other headers kept; any other answer unchanged and unread.
boost::asio::awaitable<http::Response> json_error_rewrite(http::Response response);

// The filter's verdict: an answer when the request is refused (counted in the registry).
std::optional<http::Response> local_network_refusal(const AppState& state,
                                                    const http::Request& request);

// Counts the request on its connection and records a sanitised "x-client-name".
void note_client_name(const http::Request& request);

}  // namespace ferrun_server::api
