// GET /v1/items/{item_id}/thumb: an item's poster, scaled down to the wanted width (160 to
// 1280, 640 by default) with a per-width validator; a missing one moves its job forward.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/handler.hpp"

namespace ferrun_server::api {

inline constexpr std::uint64_t kThumbResizeLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kThumbCacheControl = "max-age=3600";

// The query's "w", or none; a value that is not one unsigned 32-bit number is refused.
std::expected<std::optional<std::uint32_t>, ApiError> thumb_query_width(std::string_view query);
std::uint32_t thumb_target_width(std::optional<std::uint32_t> wanted);
// The validator with its closing quotes removed, "-w<width>", and a closing quote.
std::string thumb_width_etag(std::string_view validator, std::uint32_t width);

// The route's work over a given snapshot (the handler passes the current one).
boost::asio::awaitable<HandlerResult> serve_item_thumb(
    ferrun_core::library::SharedSnapshot snapshot, HandlerContext ctx);

}  // namespace ferrun_server::api
