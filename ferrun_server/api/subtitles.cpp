// The subtitle route: the file read whole on the blocking pool, its validator, its type.
#include "ferrun_server/api/subtitles.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <cstring>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/safe_open.hpp"

namespace ferrun_server::api {

namespace library = ferrun_core::library;

// Serves a subtitle file that belongs to a part. The handler at the end unpacks the request for
// the longer get_part_subtitle, which looks up the part and track in the library snapshot, has
// read_subtitle_blocking load the whole file on the blocking executor, makes the entity tag from
// what was read and passes everything to file_response. BytesSource presents the loaded bytes as a
// random access file, so the response is built from memory after the file has been read.
ferrun_core::fs::IoResult<void> BytesSource::read_exact_at(std::uint64_t offset,
                                                           std::span<std::uint8_t> buffer) const {
  std::uint64_t end = 0;
  // The sum is checked for overflow, or a huge offset could wrap round to a small end and pass.
  // Nothing is copied unless the whole range is there.
  if (__builtin_add_overflow(offset, buffer.size(), &end) || end > bytes_->size()) {
    return std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::UnexpectedEof,
                                                      "read past the end of the bytes"));
  }
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_->data() + offset, buffer.size());
  return {};
}

// The high half of each byte comes first: 0xAF gives index 10, "a", then index 15, "f".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Size 1200, time 5000 and a digest starting 01 02 ab ff give "sub-1200-5000-0102abff". The digest
// part lets an edit that keeps both size and time change the tag.
std::string subtitle_etag(std::span<const std::uint8_t> content, std::uint64_t size,
                          std::int64_t mtime_ms) {
  std::array<std::uint8_t, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, content.data(), content.size(), digest.data());
  return "\"sub-" + std::to_string(size) + "-" + std::to_string(mtime_ms) + "-" +
         hex_lower(std::span(digest).first(4)) + "\"";
}

std::expected<SubtitleRead, ApiError> read_subtitle_blocking(
    const std::filesystem::path& path, const ferrun_core::AllowedRoots& roots,
    const ferrun_core::fs::FileSystem& fs) {
  auto opened = safe_open_file(roots, fs, path);
  if (!opened) return std::unexpected(api_error_from_open(opened.error()));
  // The metadata was read by path and the length comes from the open file, so the two can differ
  // if the file changes. The length sizes the buffer below and needs the bound itself.
  if (opened->meta.size > kSubtitleLimit || opened->file->len() > kSubtitleLimit) {
    return std::unexpected(
        api_error_new(ApiErrorCode::NotReady, "that subtitle file is too large to serve"));
  }
  SubtitleRead out;
  out.content.resize(static_cast<std::size_t>(opened->file->len()));
  if (!opened->file->read_exact_at(0, out.content)) {
    return std::unexpected(
        api_error_new(ApiErrorCode::NotReady, "the subtitle file could not be read"));
  }
  out.size = opened->meta.size;
  out.mtime_ms = opened->meta.modified_ms;
  return out;
}

asio::awaitable<std::expected<http::Response, ApiError>> get_part_subtitle(
    library::SharedSnapshot snapshot, MediaContext context, std::string item_id,
    std::string part_id, std::uint32_t index, bool is_head, RequestConditions request) {
  (void)item_id;  // the part is found by its own id, whatever item the path names
  const auto id = part_id_param(part_id);
  if (!id) co_return std::unexpected(id.error());
  const auto found = library::snapshot_part_by_id(*snapshot, *id);
  if (!found) co_return std::unexpected(api_error_new(ApiErrorCode::NotFound, "no such part"));
  const auto no_subtitle = [] {
    return std::unexpected(api_error_new(ApiErrorCode::NotFound, "no such subtitle"));
  };
  if (index >= found->part->subtitles.size()) co_return no_subtitle();
  // The snapshot is a by-value parameter and stays with the coroutine; the track's format is read
  // again after the co_await.
  const auto& track = found->part->subtitles[index];
  const library::PartServing* serving = library::snapshot_part_serving(*snapshot, *id);
  // The track descriptions and the file paths are separate lists that share one index, so each
  // needs its own bounds check.
  if (serving == nullptr || index >= serving->subtitles.size()) co_return no_subtitle();
  const std::filesystem::path path = serving->subtitles[index];

  // A placeholder, since the type needs a value; the finished job replaces it.
  std::expected<SubtitleRead, ApiError> read =
      std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  try {
    // Stands in when the context carries no roots. It is declared outside the job because the job
    // refers to it.
    const ferrun_core::AllowedRoots none;
    const auto& roots = context.roots ? *context.roots : none;
    // The captures are references into this coroutine's frame. They hold because the coroutine
    // awaits the job before it leaves this block.
    auto job = [&path, &roots, &context] {
      return read_subtitle_blocking(path, roots, *context.fs);
    };
    read = co_await ferrun_core::sync::run_blocking(context.runtime.blocking, job);
  } catch (const std::exception&) {
    co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  }
  if (!read) co_return std::unexpected(read.error());
  // Must come before the content is moved into the shared vector below.
  const std::string tag = subtitle_etag(read->content, read->size, read->mtime_ms);
  // Every format other than "vtt" is sent as SubRip.
  const std::string_view type = track.format == "vtt" ? "text/vtt" : "application/x-subrip";
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(read->content));
  co_return file_response(context.runtime, std::make_shared<BytesSource>(std::move(bytes)),
                          {tag, type, std::nullopt, read->mtime_ms}, is_head, request);
}

}  // namespace ferrun_server::api

namespace ferrun_server::api {

// The path parameters are, in order, the item id, the part id and the subtitle index.
awaitable<HandlerResult> get_part_subtitle(HandlerContext ctx) {
  const auto executor = co_await asio::this_coro::executor;
  auto part = part_request_from(ctx, executor);
  // The router has checked that the index is an unsigned 32-bit number.
  const auto index = static_cast<std::uint32_t>(std::stoul(ctx.params.at(2)));
  co_return co_await get_part_subtitle(std::move(part.snapshot), std::move(part.context),
                                       ctx.params.at(0), ctx.params.at(1), index, part.is_head,
                                       std::move(part.conditions));
}

}  // namespace ferrun_server::api
