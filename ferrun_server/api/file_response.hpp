// The one answer to a request for file bytes (media, audio, subtitles, thumbnails): a
// failed If-Match or If-Unmodified-Since gives 412, If-None-Match 304, a single satisfiable
// range 206 (or 416), anything else the whole file; the chosen bytes stream from the
// source as the body.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/api/conditional.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/file_body.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

struct ServeInfo {
  std::string_view etag;  // with its quotes
  std::string_view content_type;
  std::optional<std::string_view> cache_control;
  std::optional<std::int64_t> modified_ms = std::nullopt;  // unix ms; none: no date to compare
};

// The conditions of a request, copied out of its headers.
RequestConditions request_conditions(const http::Headers& headers);

// The most of a body that is read where its file is opened: a small range is answered
// from it at once; a larger body holds no more than this before its writer asks.
inline constexpr std::size_t kBodyHeadLimit = 64 * 1024;

std::expected<http::Response, ApiError> base_response_headers(const ServeInfo& info);
std::expected<http::Response, ApiError> not_modified_response(const ServeInfo& info);

// `head`, when given, is what read_body_head read for the same request and source.
std::expected<http::Response, ApiError> file_response(
    const BodyRuntime& runtime, std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source,
    const ServeInfo& info, bool is_head, const RequestConditions& request,
    std::optional<BodyHead> head = std::nullopt);

// The first piece (at most kBodyHeadLimit) of the body that file_response answers the
// request with, read now (on the blocking pool, where the file was just opened); none when
// the answer has no body.
std::optional<BodyHead> read_body_head(const ferrun_core::fs::RandomAccessFile& source,
                                       const ServeInfo& info, bool is_head,
                                       const RequestConditions& request);
// read_body_head's answer when its bytes can be had without waiting on a device (fit for
// an event loop); none when they cannot.
std::optional<std::optional<BodyHead>> read_body_head_if_ready(
    const ferrun_core::fs::RandomAccessFile& source, const ServeInfo& info, bool is_head,
    const RequestConditions& request);

}  // namespace ferrun_server::api
