// The enhanced-stream routes: each request is checked here, forwarded once to the live
// enhancer on the loopback interface, and its answer relayed or mapped onto the API's own
// errors. Nothing is cached between requests.
#include "ferrun_server/api/enhanced.hpp"

#include <charconv>
#include <optional>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_server/api/handlers.hpp"

namespace ferrun_server::api {

namespace library = ferrun_core::library;

namespace {

// The playlist, init and segment handlers share item_route, which turns away bad ids, unknown or
// unready items and malformed queries before the enhancer is asked. forward then makes the request
// and passes the outcome to one of two mappers: an I/O failure to enhanced_error_from_io, an
// answer of whatever status to enhanced_response_from_upstream. The status handler skips
// item_route and calls forward directly. The handlers read the library and the enhancer through
// the context's AppState and keep no state of their own.
constexpr std::string_view kEnhancedLog = "ferrun_server::api::enhanced";
constexpr std::string_view kUnboundedRangePrefix = "bytes */";

// Decimal digits with an optional leading "+", as a u64.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars takes no plus sign, so one is stripped first; a second, as in "++5", fails the
  // digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The total length a 416 names in "bytes */<length>"; 0 when it names none.
std::uint64_t unsatisfied_length(const std::optional<std::string>& content_range) {
  if (!content_range || content_range->size() < 8) return 0;
  std::string_view value(*content_range);
  if (!value.starts_with(kUnboundedRangePrefix)) return 0;
  return parse_u64(ferrun_core::utf8::trim_white_space(value.substr(kUnboundedRangePrefix.size())))
      .value_or(0);
}

// What a response header may carry: no control bytes but horizontal tab.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// One part that is Pending or Unsupported holds back the whole item, even when the item's own
// state is Ready.
bool ready_to_stream(const library::LibraryItem& item) {
  if (item.state != ferrun_core::ItemState::Ready) return false;
  for (const auto& part : item.parts) {
    const auto mode = part.playable.mode;
    if (mode == ferrun_core::ServingMode::Pending ||
        mode == ferrun_core::ServingMode::Unsupported) {
      return false;
    }
  }
  return true;
}

enum class ItemRoute : std::uint8_t { Playlist, Init, Segment };

struct RouteInfo {
  std::string_view default_type;
  std::chrono::milliseconds timeout;
  bool forwards_range;
};

// Picks the content type used when the enhancer names none, the time limit, and whether the
// client's Range goes along. The playlist gets 10 seconds and no range; init and media segments
// get 25 seconds and may be fetched in part.
RouteInfo route_info(ItemRoute route) {
  switch (route) {
    case ItemRoute::Playlist:
      return {"application/vnd.apple.mpegurl", kEnhancedPlaylistTimeout, false};
    case ItemRoute::Init:
      return {"video/mp4", kEnhancedSegmentTimeout, true};
    case ItemRoute::Segment:
      return {"video/mp4", kEnhancedSegmentTimeout, true};
  }
  return {"video/mp4", kEnhancedSegmentTimeout, true};
}

// The strings are taken by value because the coroutine's frame must own them across the wait.
// default_type is a view and must outlive it too, which holds for the string literals the callers
// pass.
awaitable<HandlerResult> forward(std::shared_ptr<enhancer::EnhancerSupervisor> sup,
                                 std::uint16_t port, http::Method method, std::string path,
                                 std::optional<std::string> range,
                                 std::chrono::milliseconds timeout, std::string_view default_type) {
  auto answer = co_await enhancer::enhancer_request(std::move(sup), port, method, std::move(path),
                                                    std::move(range), timeout);
  if (!answer) co_return std::unexpected(enhanced_error_from_io(answer.error()));
  co_return enhanced_response_from_upstream(*answer, method, default_type);
}

// The order of the checks decides the error when several apply: item id, then segment number (both
// 400), library lookup (404), readiness (409), and last the query (400). ctx is held by value, so
// references into it, such as id_text, stay valid across the wait.
awaitable<HandlerResult> item_route(HandlerContext ctx, ItemRoute route) {
  const AppState& state = *ctx.state;
  const std::uint16_t port = own_tcp_port(state);
  const std::string& id_text = ctx.params.at(0);
  auto id = item_id_param(id_text);
  if (!id) co_return std::unexpected(std::move(id.error()));

  std::string path = "/v1/enhanced/" + id_text;
  switch (route) {
    case ItemRoute::Playlist:
      path += "/index.m3u8";
      break;
    case ItemRoute::Init:
      path += "/init.mp4";
      break;
    case ItemRoute::Segment: {
      // The number is parsed and printed again instead of passed through, so "007" and "7.m4s"
      // both ask for /seg/7.m4s.
      const auto number = parse_segment_number(ctx.params.at(1));
      if (!number) co_return std::unexpected(number.error());
      path += "/seg/" + std::to_string(*number) + ".m4s";
      break;
    }
  }

  {
    // The scope lets go of the snapshot before the upstream wait, which can last many seconds;
    // item must not be used past it.
    const auto snapshot = library::library_snapshot_current(*state.library);
    const auto* item = library::snapshot_item_by_id(*snapshot, *id);
    if (item == nullptr) co_return std::unexpected(api_error_not_found("no such item"));
    if (!ready_to_stream(*item)) {
      co_return std::unexpected(
          api_error_new(ApiErrorCode::NotReady, "the item is not ready to stream"));
    }
  }

  auto forwarded = enhanced_upstream_path(std::move(path), ctx.request.target);
  if (!forwarded) co_return std::unexpected(std::move(forwarded.error()));

  const RouteInfo info = route_info(route);
  std::optional<std::string> range;
  if (info.forwards_range) {
    if (auto value = ctx.request.headers.get("range")) range = std::string(*value);
  }
  co_return co_await forward(state.enhancer, port, ctx.request.method, std::move(*forwarded),
                             std::move(range), info.timeout, info.default_type);
}

}  // namespace

std::expected<std::uint32_t, ApiError> parse_segment_number(std::string_view text) {
  // At most one suffix is removed: "12.m4s" gives 12, while ".m4s" alone leaves nothing and is
  // malformed.
  if (text.size() >= 4 && text.ends_with(".m4s")) text.remove_suffix(4);
  const auto malformed = [] {
    return std::unexpected(api_error_new(ApiErrorCode::BadRequest, "malformed segment number"));
  };
  if (text.empty()) return malformed();
  for (const char c : text) {
    if (c < '0' || c > '9') return malformed();
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return malformed();
  return value;
}

std::expected<std::string, ApiError> enhanced_upstream_path(std::string path,
                                                            std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos || mark + 1 == target.size()) return path;
  const std::string_view query = target.substr(mark + 1);
  for (const char c : query) {
    const auto b = static_cast<unsigned char>(c);
    // The query joins the upstream target unescaped, so spaces and control bytes, which would
    // break up the request line, are refused, as are non-ASCII bytes and the fragment mark.
    if (b < 0x21 || b > 0x7E || c == '#') {
      return std::unexpected(api_error_new(ApiErrorCode::BadRequest, "malformed query string"));
    }
  }
  path += '?';
  path += query;
  return path;
}

// Relays 200 and 206 with their status; anything else becomes an error with a text written here,
// so the enhancer's error body is not passed on. A status without a case of its own, such as 500,
// becomes a 503 that invites a retry.
HandlerResult enhanced_response_from_upstream(const enhancer::EnhancerResponse& upstream,
                                              http::Method method,
                                              std::string_view default_content_type) {
  switch (upstream.status) {
    case 200:
    case 206:
      break;
    case 400:
      return std::unexpected(
          api_error_new(ApiErrorCode::BadRequest, "invalid enhanced stream request"));
    case 404:
      return std::unexpected(api_error_not_found("no such item or segment"));
    case 409:
      return std::unexpected(
          api_error_new(ApiErrorCode::NotReady, "another enhanced stream replaced this one"));
    case 416:
      return std::unexpected(api_range_not_satisfiable(unsatisfied_length(upstream.content_range)));
    default:
      return std::unexpected(
          api_error_unavailable("the PC's enhancer could not produce the segment in time"));
  }

  const std::string content_type =
      upstream.content_type.value_or(std::string(default_content_type));
  // Both values come from the enhancer and go into the client's header block, where a CR or LF
  // would start a new line.
  if (!valid_header_value(content_type) ||
      (upstream.content_range && !valid_header_value(*upstream.content_range))) {
    return std::unexpected(api_error_new(ApiErrorCode::Internal, "response could not be built"));
  }
  const bool head = method == http::Method::Head;
  // A HEAD answer has no body to measure, so the enhancer's own content-length is reported.
  // Otherwise the size of the body held here is used, so the header agrees with the bytes sent.
  const std::uint64_t length =
      head ? (upstream.content_length ? parse_u64(*upstream.content_length).value_or(0) : 0)
           : (upstream.body ? upstream.body->size() : 0);

  http::Response response;
  response.status = upstream.status;
  response.headers.append("content-type", content_type);
  response.headers.append("content-length", std::to_string(length));
  response.headers.append("accept-ranges", "bytes");
  response.headers.append("cache-control", "no-store");
  if (upstream.content_range) response.headers.append("content-range", *upstream.content_range);
  if (!head) {
    // The upstream body is shared, not copied; a missing one becomes an empty string, matching the
    // length of 0 above.
    response.body = upstream.body ? upstream.body : std::make_shared<const std::string>();
  }
  return response;
}

// The I/O detail goes to the debug log, and the client gets a fixed 503 with a retry hint.
ApiError enhanced_error_from_io(const ferrun_core::IoError& error) {
  ferrun_core::log::debug(kEnhancedLog, "enhancer loopback request failed",
                          {{"io_err", error.text()}});
  return api_error_unavailable("the PC's enhancer did not answer in time");
}

// Not tied to an item, so no id, readiness or query check applies, and the time limit is the
// shortest of these routes at 3 seconds.
awaitable<HandlerResult> enhanced_status(HandlerContext ctx) {
  const std::uint16_t port = own_tcp_port(*ctx.state);
  co_return co_await forward(ctx.state->enhancer, port, http::Method::Get, "/v1/enhanced/status",
                             std::nullopt, kEnhancedStatusTimeout, "application/json");
}

awaitable<HandlerResult> enhanced_playlist(HandlerContext ctx) {
  co_return co_await item_route(std::move(ctx), ItemRoute::Playlist);
}

awaitable<HandlerResult> enhanced_init_segment(HandlerContext ctx) {
  co_return co_await item_route(std::move(ctx), ItemRoute::Init);
}

awaitable<HandlerResult> enhanced_media_segment(HandlerContext ctx) {
  co_return co_await item_route(std::move(ctx), ItemRoute::Segment);
}

}  // namespace ferrun_server::api
