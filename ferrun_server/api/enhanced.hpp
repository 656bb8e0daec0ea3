// The enhanced-stream routes' pieces that stand on their own: the segment number of a
// path, the forwarded target with the client's query, the client's answer made from the
// live enhancer's, and the answer when the enhancer could not be reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ferrun_core/io_error.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/enhancer/client.hpp"

namespace ferrun_server::api {

inline constexpr std::chrono::milliseconds kEnhancedStatusTimeout{3'000};
inline constexpr std::chrono::milliseconds kEnhancedPlaylistTimeout{10'000};
inline constexpr std::chrono::milliseconds kEnhancedSegmentTimeout{25'000};

// "12" or "12.m4s" (exact case): decimal digits only, at most 4294967295.
std::expected<std::uint32_t, ApiError> parse_segment_number(std::string_view text);

// `path` with "?" and the raw query of `target` appended when it has a non-empty one; the
// query must be printable ASCII without "#".
std::expected<std::string, ApiError> enhanced_upstream_path(std::string path,
                                                            std::string_view target);

HandlerResult enhanced_response_from_upstream(const enhancer::EnhancerResponse& upstream,
                                              http::Method method,
                                              std::string_view default_content_type);

ApiError enhanced_error_from_io(const ferrun_core::IoError& error);

}  // namespace ferrun_server::api
