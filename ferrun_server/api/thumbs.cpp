// The thumbnail route: lookup, the job nudge, the scaled-image cache and the response.
#include "ferrun_server/api/thumbs.hpp"

#include <array>
#include <exception>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/file_response.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/api/safe_open.hpp"
#include "ferrun_server/api/state.hpp"
#include "ferrun_server/api/subtitles.hpp"
#include "ferrun_server/api/thumb_resize.hpp"

namespace ferrun_server::api {

namespace library = ferrun_core::library;

namespace {

// Builds the BadRequest error for each refusal in thumb_query_width, so that all of them share one
// prefix and differ only in the reason.
ApiError query_refused(std::string_view why) {
  return api_error_new(ApiErrorCode::BadRequest,
                       "Failed to deserialize query string: " + std::string(why));
}

}  // namespace

// Walks the query pair by pair and leaves fields other than "w" alone. "a=1&w=320" gives 320, a
// query without "w" gives none, and "w=320&w=320" is refused although the values agree.
std::expected<std::optional<std::uint32_t>, ApiError> thumb_query_width(std::string_view query) {
  std::optional<std::uint32_t> width;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the pair is looked at, so each `continue` below still moves
    // forward and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (query_decode(pair.substr(0, eq)) != "w") continue;
    if (width) return std::unexpected(query_refused("duplicate field `w`"));
    // A bare "w" without "=" counts as an empty value and is refused, not treated as absent.
    const std::string value =
        eq == std::string_view::npos ? std::string() : query_decode(pair.substr(eq + 1));
    if (value.empty())
      return std::unexpected(query_refused("cannot parse integer from empty string"));
    std::uint64_t n = 0;
    for (const char c : value) {
      if (c < '0' || c > '9')
        return std::unexpected(query_refused("invalid digit found in string"));
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so n is at most 4294967295 before the next multiplication and
      // the 64-bit sum cannot wrap. 4294967295 passes; 4294967296 is refused.
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(query_refused("number too large to fit in target type"));
      }
    }
    width = static_cast<std::uint32_t>(n);
  }
  return width;
}

// Values out of range are moved to the nearer end, not refused: 0 becomes 160 and 5000 becomes
// 1280. The result goes into both the validator and the cache key, so w=10 and w=160 share one
// entry.
std::uint32_t thumb_target_width(std::optional<std::uint32_t> wanted) {
  return wanted ? std::clamp<std::uint32_t>(*wanted, 160, 1280) : 640;
}

// Makes each width its own validator, so a copy held at one width is not confirmed for another:
// "abc" in quotes at width 640 becomes "abc-w640" in quotes.
std::string thumb_width_etag(std::string_view validator, std::uint32_t width) {
  while (!validator.empty() && validator.back() == '"') validator.remove_suffix(1);
  return std::string(validator) + "-w" + std::to_string(width) + "\"";
}

awaitable<HandlerResult> get_item_thumb(HandlerContext ctx) {
  // Taken in its own statement because the next one moves ctx away, and the order in which
  // arguments are evaluated is not fixed.
  auto snapshot = library::library_snapshot_current(*ctx.state->library);
  co_return co_await serve_item_thumb(std::move(snapshot), std::move(ctx));
}

// The snapshot is held by value for the whole coroutine, so the item and record pointers found in
// it stay valid. The query is judged first, then the id, then the lookup: a bad "w" is refused
// even for an unknown item.
awaitable<HandlerResult> serve_item_thumb(library::SharedSnapshot snapshot, HandlerContext ctx) {
  auto wanted = thumb_query_width(ctx.request.query());
  if (!wanted) co_return std::unexpected(wanted.error());
  const auto item_id = item_id_param(ctx.params.at(0));
  if (!item_id) co_return std::unexpected(item_id.error());
  const auto* item = library::snapshot_item_by_id(*snapshot, *item_id);
  if (item == nullptr) co_return std::unexpected(api_error_not_found("no such item"));
  const library::ItemThumbnail* record = library::snapshot_thumb(*snapshot, *item_id);
  if (record == nullptr) {
    // The answer is not found either way; moving the job forward only helps a later request. It
    // needs a first part to name the job by, and a job system that is present.
    if (!item->parts.empty() && ctx.state->jobs) {
      ctx.state->jobs->reprioritize(item->parts.front().id, library::PipelineStage::Thumb, 0);
    }
    co_return std::unexpected(api_error_not_found("no thumbnail yet"));
  }
  const library::ItemThumbnail thumb = *record;
  const std::uint32_t width = thumb_target_width(*wanted);
  const std::string tag = thumb_width_etag(thumb.etag, width);
  const ServeInfo info{tag, "image/jpeg", kThumbCacheControl};
  const RequestConditions conditions = request_conditions(ctx.request.headers);
  // Decided before the file is opened, but for an If-Unmodified-Since, which needs the
  // file's date: the file response evaluates everything again with it.
  switch (evaluate_preconditions(conditions, tag, std::nullopt)) {
    case Precondition::Failed:
      co_return std::unexpected(api_precondition_failed());
    // Without an If-Unmodified-Since the client's copy is confirmed here without touching the
    // disk. With one, control goes on to file_response, which has the modification time.
    case Precondition::NotModified:
      if (conditions.if_unmodified_since.empty()) co_return not_modified_response(info);
      break;
    case Precondition::Proceed:
      break;
  }
  // HEAD answers as GET would without a Range, as every file route does.
  const bool is_head = ctx.request.method == http::Method::Head;

  const auto executor = co_await asio::this_coro::executor;
  const BodyRuntime runtime{executor, serving_executor(*ctx.state)};
  // Held in a local until the end, because `allowed` refers into it; without roots `allowed`
  // refers to the empty `none` instead.
  const auto roots = ctx.state->roots.borrow();
  const ferrun_core::AllowedRoots none;
  const auto& allowed = roots ? *roots : none;
  // Starts as a refusal and is overwritten by the job's result, so it holds no file until the open
  // has succeeded.
  std::expected<OpenedFile, SafeOpenError> opened = std::unexpected(SafeOpenError::not_allowed());
  // The first bytes tell the type of a file served as it lies.
  std::array<std::uint8_t, 8> magic{};
  try {
    // Opening and reading may block, so they run on the blocking executor. The captures by
    // reference hold because this coroutine's frame stays alive while it waits.
    auto job = [&] {
      auto file = safe_open_file(allowed, *ctx.state->fs, thumb.path);
      // A file shorter than 8 bytes leaves the array zeroed, which is then served as JPEG.
      if (file && file->file->len() >= magic.size()) (void)file->file->read_exact_at(0, magic);
      return file;
    };
    opened = co_await ferrun_core::sync::run_blocking(runtime.blocking, job);
  } catch (const std::exception&) {
    co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  }
  if (!opened) co_return std::unexpected(api_error_from_open(opened.error()));
  // The validator comes from the library's record, so a file whose size no longer agrees with that
  // record must not go out under it.
  if (opened->meta.size != thumb.size || opened->file->len() != thumb.size) {
    co_return std::unexpected(api_error_new(
        ApiErrorCode::NotReady, "the file changed on disk; the library is being refreshed"));
  }
  // A large file is sent as it is, never decoded in memory.
  if (opened->file->len() > kThumbResizeLimit) {
    const ServeInfo as_is{tag, thumb_content_type(magic), kThumbCacheControl,
                          opened->meta.modified_ms};
    co_return file_response(runtime, opened->file, as_is, is_head, conditions);
  }
  // Keyed by the record's validator, not by the item, so a new validator misses the old entries.
  ThumbCache::Bytes image = ctx.caches->thumbs.get(thumb.etag, width);
  if (!image) {
    std::optional<std::vector<std::uint8_t>> made;
    try {
      auto file = opened->file;
      // Reads and scales in one blocking job. None means only that the read failed; when
      // thumb_resize gives nothing, as for a picture that is not wider than asked, the original
      // bytes are returned and cached like a scaled image.
      auto job = [&file, width]() -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> bytes(file->len());
        if (!file->read_exact_at(0, bytes)) return std::nullopt;
        if (auto scaled = thumb_resize(bytes, width)) return scaled;
        return bytes;
      };
      made = co_await ferrun_core::sync::run_blocking(runtime.blocking, job);
    } catch (const std::exception&) {
      co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
    }
    if (!made) {
      co_return std::unexpected(
          api_error_new(ApiErrorCode::NotReady, "the thumbnail changed on disk"));
    }
    // Shared and const, so the cache and the response can use one buffer.
    image = std::make_shared<const std::vector<std::uint8_t>>(std::move(*made));
    ctx.caches->thumbs.insert(thumb.etag, width, image);
  }
  // A picture left unscaled keeps its own type.
  const ServeInfo served{tag, thumb_content_type(*image), kThumbCacheControl,
                         opened->meta.modified_ms};
  // The image is moved only here, after its content type has been read from it above.
  co_return file_response(runtime, std::make_shared<BytesSource>(std::move(image)), served, is_head,
                          conditions);
}

}  // namespace ferrun_server::api
