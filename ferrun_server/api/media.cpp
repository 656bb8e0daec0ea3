// Media and audio responses and the re-checking source.
#include "ferrun_server/api/media.hpp"

#include <exception>
#include <type_traits>

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/safe_open.hpp"

namespace ferrun_server::api {

namespace fs = ferrun_core::fs;
namespace mp4 = ferrun_core::mp4;
namespace library = ferrun_core::library;
using ferrun_core::IoError;
using ferrun_core::IoKind;

namespace {

// Answers requests for a part's video or sound with bytes of a file that still matches the
// library's snapshot. The part is looked up in the snapshot, which gives the file's record and how
// it is served. A file kept open with its first piece in memory is answered at once; otherwise the
// file is opened on the blocking pool. Bodies are read through a source that looks at the file on
// disk again and drops its cached plan when it changed. Sound comes from the part's own audio
// file, or else from a rendition built out of the playable file.
constexpr std::string_view kMediaLog = "ferrun_server::api::media";
constexpr std::string_view kChanged = "the file changed on disk; the library is being refreshed";
constexpr std::string_view kAudioMime = "audio/mp4";

ApiError not_ready(std::string message) {
  return api_error_new(ApiErrorCode::NotReady, std::move(message));
}

// Shared by the video and the sound lookups, so both refuse in the same order: the item id's form,
// the part id's form, then a part the snapshot does not have.
std::expected<library::ItemAndPart, ApiError> find_part(const library::LibrarySnapshot& snapshot,
                                                        std::string_view item_id,
                                                        std::string_view part_id) {
  // The item id is checked for its form only: the part is found by its own id.
  if (auto item = item_id_param(item_id); !item) return std::unexpected(item.error());
  const auto part = part_id_param(part_id);
  if (!part) return std::unexpected(part.error());
  auto found = library::snapshot_part_by_id(snapshot, *part);
  if (!found) return std::unexpected(api_error_new(ApiErrorCode::NotFound, "no such part"));
  return *found;
}

// Null when the snapshot has no serving record for the part; both callers test for it.
const library::PartServing* serving_of(const library::LibrarySnapshot& snapshot,
                                       const library::LibraryPart& part) {
  return library::snapshot_part_serving(snapshot, part.id);
}

}  // namespace

// Makes a text fit for an error message: at most 200 characters, with control characters turned
// into spaces and malformed input replaced by the code point the decoder gives for it. The limit
// counts decoded characters, not bytes, so 200 two-byte letters come out as 400 bytes and a cut
// never splits a sequence.
std::string clean_reason(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 200; ++chars) {
    const auto d = ferrun_core::utf8::decode(text, i);
    // Covers the low controls, DEL and the range up to U+009F: U+0085, two bytes in UTF-8, becomes
    // one space.
    const bool control = d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F);
    if (control) {
      out.push_back(' ');
    } else if (d.valid) {
      out.append(text.substr(i, d.len));
    } else {
      ferrun_core::utf8::append(out, d.cp);
    }
    i += d.len;
  }
  return out;
}

// The length is read through the member, since the parameter has been moved from by then; `inner_`
// must therefore be declared before `len_`. Later checks compare this length with the size on
// disk, so an inner view has to be exactly as long as the file it lies over.
ServedSource::ServedSource(bool check_mtime, std::int64_t mtime_ms,
                           std::shared_ptr<const OpenedFile> opened,
                           std::shared_ptr<const fs::RandomAccessFile> inner,
                           std::shared_ptr<const fs::FileSystem> fs,
                           std::shared_ptr<mp4::Mp4PlanCache> plan_cache)
    : check_mtime_(check_mtime),
      mtime_ms_(mtime_ms),
      opened_(std::move(opened)),
      inner_(std::move(inner)),
      fs_(std::move(fs)),
      plan_cache_(std::move(plan_cache)),
      len_(inner_->len()) {}

fs::IoResult<void> ServedSource::read_exact_at(std::uint64_t offset,
                                               std::span<std::uint8_t> buffer) const {
  // The read comes first and the check after it: a check made before would miss a change that
  // happens during the read.
  return checked(inner_->read_exact_at(offset, buffer));
}

std::optional<fs::IoResult<void>> ServedSource::read_exact_at_if_ready(
    std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  auto read = inner_->read_exact_at_if_ready(offset, buffer);
  // None means the bytes are not at hand; it is passed on without looking at the file on disk.
  if (!read) return read;
  return checked(std::move(*read));
}

// Decides whether bytes already read may be used. A failed read keeps its own error; a good one
// becomes an error when the path can no longer be looked up or names a file of another size or
// time.
fs::IoResult<void> ServedSource::checked(fs::IoResult<void> read) const {
  if (!read) {
    // Among read errors, a patch mismatch alone speaks against the plan. For the others the cached
    // plan is kept.
    if (ferrun_core::patch_mismatch_of(read.error())) plan_cache_->forget(path());
    return read;
  }
  // The bytes are only good if the file is still the one that was opened and described.
  auto meta = fs_->file_meta(path());
  if (!meta) {
    plan_cache_->forget(path());
    return std::unexpected(meta.error());
  }
  // The time counts only when `check_mtime_` is set; otherwise the size alone decides, and a file
  // rewritten at the same length passes.
  if (meta->size != len_ || (check_mtime_ && meta->modified_ms != mtime_ms_)) {
    plan_cache_->forget(path());
    return std::unexpected(ferrun_core::file_changed_error());
  }
  return {};
}

// The same test as in checked(), but as a plain answer: a failed lookup counts as changed, and the
// cached plan is left alone.
bool ServedSource::unchanged() const {
  auto meta = fs_->file_meta(path());
  return meta && meta->size == len_ && (!check_mtime_ || meta->modified_ms == mtime_ms_);
}

fs::ByteRun ServedSource::byte_run(std::uint64_t offset, std::uint64_t length) const {
  // The check has to come before here, as the run's bytes are not read in this method. The cap
  // below lets one check answer for at most kChunkSize bytes.
  if (!unchanged()) return {-1, 0, length};
  return inner_->byte_run(offset, std::min<std::uint64_t>(length, kChunkSize));
}

// Finds the file a part's video is served from, or the reason there is none. The mode is judged
// before the serving record, so a pending or unsupported part is refused with its own reason even
// if a record exists.
std::expected<ResolvedMedia, ApiError> resolve_media_entry(const library::LibrarySnapshot& snapshot,
                                                           std::string_view item_id,
                                                           std::string_view part_id) {
  auto found = find_part(snapshot, item_id, part_id);
  if (!found) return std::unexpected(found.error());
  const library::LibraryPart& part = *found->part;
  const auto& playable = part.playable;
  switch (playable.mode) {
    case ServingMode::Pending: {
      const std::string reason = part.state_detail ? *part.state_detail
                                 : playable.reason ? *playable.reason
                                                   : std::string("being prepared");
      return std::unexpected(not_ready("this part is not ready yet: " + clean_reason(reason)));
    }
    case ServingMode::Unsupported: {
      // The order is the reverse of the pending case: the playable's own reason comes first and
      // the part's state detail is the fallback.
      const std::string reason = playable.reason     ? *playable.reason
                                 : part.state_detail ? *part.state_detail
                                                     : std::string("no reason given");
      return std::unexpected(not_ready("this part cannot be played: " + clean_reason(reason)));
    }
    // These three share the lookup below. They differ later, when the callers ask for a plan for
    // Patched alone.
    case ServingMode::Direct:
    case ServingMode::Patched:
    case ServingMode::Remuxed:
      break;
  }
  const auto* serving = serving_of(snapshot, part);
  // A servable mode does not promise a file: the record may be missing, or be there with the kind
  // None.
  if (serving == nullptr || serving->video.kind == library::MediaSourceKind::None) {
    return std::unexpected(not_ready("this part has no playable file yet"));
  }
  return ResolvedMedia{serving->video, playable.mode};
}

// Has three outcomes: the part's own audio file, an error, or an empty optional. Empty is no
// failure; it tells get_part_audio to make the sound from the playable file.
std::expected<std::optional<ServedFile>, ApiError> resolve_audio_entry(
    const library::LibrarySnapshot& snapshot, std::string_view item_id, std::string_view part_id) {
  auto found = find_part(snapshot, item_id, part_id);
  if (!found) return std::unexpected(found.error());
  const auto* serving = serving_of(snapshot, *found->part);
  if (serving == nullptr) return std::optional<ServedFile>();
  if (serving->audio && serving->audio->kind != library::MediaSourceKind::None) {
    return std::optional<ServedFile>(*serving->audio);
  }
  // A note without a usable audio file ends the request here, so the sound is not built from the
  // playable file instead.
  if (serving->audio_note) return std::unexpected(not_ready(*serving->audio_note));
  return std::optional<ServedFile>();
}

namespace {

// The served view of an opened file, checked against what the library says of it; none
// when it needs a plan that is not made yet and `may_block` is false.
std::optional<std::expected<OpenedSource, ApiError>> source_of_opened(const MediaContext& context,
                                                                      const ServedFile& file,
                                                                      bool use_plan,
                                                                      OpenedFiles::Kept opened,
                                                                      bool may_block) {
  // Decides twice whether the modification time matters: in the comparison just below and, through
  // ServedSource, after later reads.
  const bool from_library = file.kind == library::MediaSourceKind::SourceFile;
  const auto changed = [&] {
    // The plan goes together with the refusal, so a later request does not pick up one made for
    // the file as it was.
    context.plan_cache->forget(opened->path);
    return std::unexpected(not_ready(std::string(kChanged)));
  };
  // Both the size looked up at opening and the length of the open file must equal the recorded
  // size.
  if (opened->meta.size != file.size || opened->file->len() != file.size ||
      (from_library && opened->meta.modified_ms != file.mtime_ms)) {
    return changed();
  }
  std::shared_ptr<const fs::RandomAccessFile> inner = opened->file;
  if (use_plan) {
    // The plan is sought where it costs least: in the snapshot's record, then in the cache, and
    // only then is it made.
    mp4::SharedPlan plan = file.plan;
    // The opened file's own key: its canonical path, size and time, unchanged since.
    if (!plan) {
      plan = context.plan_cache->lookup(
          mp4::PlanKey{opened->path, opened->meta.size, opened->meta.modified_ms});
    }
    // The one place that returns none. Making a plan may have to read the file, so a caller that
    // must not block gives up here and opens on the pool.
    if (!plan && !may_block) return std::nullopt;
    if (!plan) {
      auto planned = context.plan_cache->get_or_plan(*context.fs, opened->path);
      if (!planned) {
        ferrun_core::log::warn(kMediaLog, "the MP4 plan of a served file could not be made",
                               {{"error", planned.error().text()}});
        return std::unexpected(
            api_error_new(ApiErrorCode::Internal, "the file could not be prepared"));
      }
      plan = std::move(*planned);
    }
    // A plan of another kind or for another size does not belong to the file the snapshot
    // describes as patched, so this counts as a change too.
    if (plan->kind != ferrun_core::PlanKind::Patched || plan->file_size != opened->meta.size) {
      return changed();
    }
    // The patched view wraps the raw file and takes its place as the inner file, so the checks on
    // disk cover patched reads as well.
    inner = std::make_shared<mp4::PatchedFile>(std::move(inner), std::move(plan));
  }
  // `opened` is copied here and moved only in the return below, because the source and the result
  // both hold it.
  auto source = std::make_shared<ServedSource>(from_library, file.mtime_ms, opened,
                                               std::move(inner), context.fs, context.plan_cache);
  return OpenedSource{std::move(source), std::move(opened)};
}

}  // namespace

// Opens a file and checks it against its record, all in the calling thread. It may read the disk
// and make a plan, so the coroutines here run it on the blocking pool.
std::expected<OpenedSource, ApiError> open_served_file(const MediaContext& context,
                                                       const ServedFile& file, bool use_plan) {
  // Stands in when the context has no roots. It is a named local because `roots` is a reference
  // that must stay valid through the open.
  const ferrun_core::AllowedRoots none;
  const auto& roots = context.roots ? *context.roots : none;
  auto opened = context.opened_files
                    ? context.opened_files->open(roots, *context.fs, file.path.str())
                    : safe_open_file(roots, *context.fs, file.path.str());
  if (!opened) return std::unexpected(api_error_from_open(opened.error()));
  // Dereferenced without a test: with `may_block` true, source_of_opened has no path that returns
  // none.
  return *source_of_opened(context, file, use_plan,
                           std::make_shared<const OpenedFile>(std::move(*opened)), true);
}

namespace {

// Runs an opening job on the blocking pool; a failed blocking task is an internal error.
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> open_on_pool(const MediaContext& context, Job job) {
  // An exception from the pool or the job becomes an ordinary error, so the job's result must be
  // an expected that can hold an ApiError.
  try {
    co_return co_await ferrun_core::sync::run_blocking(context.runtime.blocking, job);
  } catch (const std::exception&) {
    co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  }
}

asio::awaitable<std::expected<OpenedSource, ApiError>> open_served_file_async(MediaContext context,
                                                                              ServedFile file,
                                                                              bool use_plan) {
  // The job refers to the context and file in this frame; both are taken by value so that they
  // live until it has ended.
  co_return co_await open_on_pool(
      context, [&context, &file, use_plan] { return open_served_file(context, file, use_plan); });
}

// An opened file with the first piece of its answer, read ahead so that file_response can start
// with it. The head is empty when there was no piece to read.
struct OpenedWithHead {
  OpenedSource opened;
  std::optional<BodyHead> head;
};

// The opened file and the body's first piece, had here when the file is kept open and
// the piece is in memory: a small range of a file served before is then answered on the
// connection's own thread, in a read and a write. The piece is read first and the file
// checked by its descriptor after: unchanged and still named by its path then, the bytes
// are the file's as the path names it, with no walk of the path. None when that takes the
// blocking pool, or anything is amiss (the fresh open tells what).
std::optional<OpenedWithHead> served_file_now(const MediaContext& context, const ServedFile& file,
                                              bool use_plan, const ServeInfo& info, bool is_head,
                                              const RequestConditions& request) {
  if (!context.opened_files) return std::nullopt;
  const ferrun_core::AllowedRoots none;
  const auto& roots = context.roots ? *context.roots : none;
  auto kept = context.opened_files->peek(roots, *context.fs, file.path);
  if (!kept) return std::nullopt;
  // Remembered so that the bytes read below can be tied to this very open file at the end.
  const auto read_from = kept->file;
  auto source = source_of_opened(context, file, use_plan, kept, false);
  if (!source || !*source) return std::nullopt;
  // Read past the source's own check, since the single check by descriptor below covers this
  // piece.
  auto head = read_body_head_if_ready((*source)->source->unchecked(), info, is_head, request);
  // An outer none means the piece is not in memory. An empty head inside is fine and goes on, but
  // a head that holds a failure is left to the fresh open.
  if (!head || (*head && !**head)) return std::nullopt;
  auto now = context.opened_files->reuse(roots, *context.fs, file.path);
  // The path may have been opened anew in between. The bytes came from `read_from`, so another
  // file object under the same path does not vouch for them.
  if (!now || now->file != read_from) return std::nullopt;
  return OpenedWithHead{std::move(**source), std::move(*head)};
}

// The answer for a file served as it is (or as patched) when it is had at once (a kept-open
// file and a range in memory, served_file_now); none when the file is to be opened. The
// caller's frame makes it, so that such a range takes no frame of its own.
std::optional<std::expected<http::Response, ApiError>> served_file_at_once(
    const MediaContext& context, const ServedFile& file, bool use_plan, const ServeInfo& info,
    bool is_head, const RequestConditions& request) {
  auto now = served_file_now(context, file, use_plan, info, is_head, request);
  if (!now) return std::nullopt;
  return file_response(context.runtime, std::move(now->opened.source), info, is_head, request,
                       std::move(now->head));
}

// The answer for a file served as it is (or as patched), opened on the pool. The opening
// job also reads the first piece of the body: a range that fits one chunk is then served
// with a single trip to the pool. The file, validator and type are the caller's, held until
// the answer is made (the snapshot's records, not copies).
asio::awaitable<std::expected<http::Response, ApiError>> served_file_opened(
    MediaContext context, const ServedFile& file, bool use_plan, ServeInfo info, bool is_head,
    RequestConditions request) {
  // The job works on this frame by reference, and the frame waits for it. Only a failed open ends
  // the request here; the head is handed to file_response without being looked at.
  auto opened = co_await open_on_pool(context, [&]() -> std::expected<OpenedWithHead, ApiError> {
    auto source = open_served_file(context, file, use_plan);
    if (!source) return std::unexpected(source.error());
    auto head = read_body_head(*source->source, info, is_head, request);
    return OpenedWithHead{std::move(*source), std::move(head)};
  });
  if (!opened) co_return std::unexpected(opened.error());
  co_return file_response(context.runtime, std::move(opened->opened.source), info, is_head, request,
                          std::move(opened->head));
}

}  // namespace

// None means just that the file has to be opened. A bad id or a part that cannot be served is
// already a full answer, which callers return without trying part_media_opened.
std::optional<std::expected<http::Response, ApiError>> part_media_at_once(
    const library::LibrarySnapshot& snapshot, const MediaContext& context, std::string_view item_id,
    std::string_view part_id, bool is_head, const RequestConditions& request) {
  auto entry = resolve_media_entry(snapshot, item_id, part_id);
  if (!entry) return std::unexpected(entry.error());
  const ServedFile& file = entry->file;
  const ServeInfo info{file.etag, file.mime, std::nullopt, file.mtime_ms};
  // Only Patched asks for a plan; direct and remuxed files are sent as they lie on disk.
  return served_file_at_once(context, file, entry->mode == ServingMode::Patched, info, is_head,
                             request);
}

// The follow-up to part_media_at_once. It resolves the part again, as the quick try hands nothing
// back, and the same snapshot leads to the same record. The ids are views, so the caller must keep
// their text alive until this has finished.
asio::awaitable<std::expected<http::Response, ApiError>> part_media_opened(
    library::SharedSnapshot snapshot, MediaContext context, std::string_view item_id,
    std::string_view part_id, bool is_head, RequestConditions request) {
  auto entry = resolve_media_entry(*snapshot, item_id, part_id);
  if (!entry) co_return std::unexpected(entry.error());
  // The snapshot, held in this frame, keeps the file's record for the answer.
  const ServedFile& file = entry->file;
  const ServeInfo info{file.etag, file.mime, std::nullopt, file.mtime_ms};
  co_return co_await served_file_opened(std::move(context), file,
                                        entry->mode == ServingMode::Patched, info, is_head,
                                        std::move(request));
}

asio::awaitable<std::expected<http::Response, ApiError>> get_part_media(
    library::SharedSnapshot snapshot, MediaContext context, std::string_view item_id,
    std::string_view part_id, bool is_head, RequestConditions request) {
  // The snapshot and context are only lent to the quick try; they are moved below, once it has
  // given none.
  if (auto now = part_media_at_once(*snapshot, context, item_id, part_id, is_head, request)) {
    co_return std::move(*now);
  }
  co_return co_await part_media_opened(std::move(snapshot), std::move(context), item_id, part_id,
                                       is_head, std::move(request));
}

// Serves a part's sound in one of two ways. Its own audio file goes out like a video file, at once
// or opened on the pool. Without one, the playable file is opened and an audio rendition is built
// from it, or taken from the cache, and served under a tag of its own.
asio::awaitable<std::expected<http::Response, ApiError>> get_part_audio(
    library::SharedSnapshot snapshot, MediaContext context, std::string_view item_id,
    std::string_view part_id, bool is_head, RequestConditions request) {
  auto own = resolve_audio_entry(*snapshot, item_id, part_id);
  if (!own) co_return std::unexpected(own.error());
  if (*own) {
    // Refers into `own`, which lives in this frame and so outlasts the wait below.
    const ServedFile& audio = **own;
    const ServeInfo info{audio.etag, kAudioMime, std::nullopt, audio.mtime_ms};
    if (auto now = served_file_at_once(context, audio, false, info, is_head, request)) {
      co_return std::move(*now);
    }
    co_return co_await served_file_opened(std::move(context), audio, false, info, is_head,
                                          std::move(request));
  }

  // From here on the sound depends on the playable file, so a pending or unsupported part is
  // refused just as its video would be.
  auto entry = resolve_media_entry(*snapshot, item_id, part_id);
  if (!entry) co_return std::unexpected(entry.error());
  // The sound differs from the video it is taken from, so it needs its own validator. It is made
  // before the file is opened: without a usable tag no disk work is done.
  const auto tag = mp4::etag_audio_variant(entry->file.etag);
  if (!tag) {
    co_return std::unexpected(
        api_error_new(ApiErrorCode::Internal, "the file has no usable validator"));
  }
  // The context is copied, not moved, as its cache and pool are needed again below.
  auto opened =
      co_await open_served_file_async(context, entry->file, entry->mode == ServingMode::Patched);
  if (!opened) co_return std::unexpected(opened.error());

  // Names the exact file the rendition is built from: a new tag, size, time or mode gives another
  // key, so an older rendition is not taken for it.
  RenditionKey key{opened->opened->path, entry->file.etag, entry->file.size, entry->file.mtime_ms,
                   entry->mode};
  std::shared_ptr<const fs::RandomAccessFile> source = opened->source;
  // Starts as an error so that an empty pointer cannot pass for a built rendition; the job's
  // result replaces it.
  mp4::RenditionResult<std::shared_ptr<const mp4::AudioRendition>> built =
      std::unexpected(mp4::AudioRenditionError{mp4::AudioRenditionError::NoMoov{}});
  try {
    auto job = [&key, &source, cache = context.renditions] {
      if (cache) return cache->get_or_build(key, *source);
      // With no shared cache a temporary one does the building. It is gone when the job ends, but
      // the result is a shared pointer and stays.
      return RenditionCache().get_or_build(key, *source);
    };
    built = co_await ferrun_core::sync::run_blocking(context.runtime.blocking, job);
  } catch (const std::exception&) {
    co_return std::unexpected(api_error_new(ApiErrorCode::Internal, "internal error"));
  }
  if (!built) {
    const auto& error = built.error();
    // The one build failure answered as not found: the file was understood and has no sound. The
    // others become not ready.
    if (error.get_if<mp4::AudioRenditionError::NoAudioTrack>()) {
      co_return std::unexpected(
          api_error_new(ApiErrorCode::NotFound, "this part has no audio track"));
    }
    // The client is told that the file changed; the actual cause goes to the log only.
    if (const auto* io = error.get_if<mp4::AudioRenditionError::Io>()) {
      ferrun_core::log::warn(kMediaLog, "the audio of a served file could not be read",
                             {{"error", io->error.text()}});
      co_return std::unexpected(not_ready(std::string(kChanged)));
    }
    co_return std::unexpected(
        not_ready("the sound of this part cannot be served: " + clean_reason(error.message())));
  }
  // The reader takes over the checked source along with the rendition, so what it reads from the
  // file is still compared with the file on disk.
  auto reader = std::make_shared<mp4::AudioRenditionFile>(std::move(source), std::move(*built));
  // The rendition is made from the playable file and changes with it.
  const ServeInfo info{*tag, kAudioMime, std::nullopt, entry->file.mtime_ms};
  co_return file_response(context.runtime, std::move(reader), info, is_head, request);
}

}  // namespace ferrun_server::api

namespace ferrun_server::api {

// Leaves the rendition and chunk caches unset, so a context used as it comes from here builds a
// rendition for one answer only.
MediaContext media_context_from_state(const AppState& state, asio::any_io_executor executor) {
  return MediaContext{state.fs, state.roots.borrow(), state.plan_cache,
                      BodyRuntime{std::move(executor), serving_executor(state)},
                      state.opened_files};
}

MediaContext media_context_from(const HandlerContext& ctx, asio::any_io_executor executor) {
  auto context = media_context_from_state(*ctx.state, std::move(executor));
  if (ctx.caches) {
    // Each pointer aims at a member but shares ownership of the whole caches object, so a body
    // still being sent keeps the caches alive.
    context.renditions = {ctx.caches, &ctx.caches->renditions};
    context.runtime.chunks = {ctx.caches, &ctx.caches->chunks};
  }
  return context;
}

// Takes the snapshot once per request, so the quick try and the opening after it answer from the
// same revision.
PartRequest part_request_from(const HandlerContext& ctx, asio::any_io_executor executor) {
  return PartRequest{library::library_snapshot_current(*ctx.state->library),
                     media_context_from(ctx, std::move(executor)),
                     ctx.request.method == http::Method::Head,
                     request_conditions(ctx.request.headers)};
}

// Makes the quick try itself instead of calling the overload above, so that a range at hand needs
// no second coroutine frame. `ctx` stays in this frame during the wait, which keeps the id texts
// valid.
awaitable<HandlerResult> get_part_media(HandlerContext ctx) {
  const auto executor = co_await asio::this_coro::executor;
  auto part = part_request_from(ctx, executor);
  if (auto now = part_media_at_once(*part.snapshot, part.context, ctx.params.at(0),
                                    ctx.params.at(1), part.is_head, part.conditions)) {
    co_return std::move(*now);
  }
  co_return co_await part_media_opened(std::move(part.snapshot), std::move(part.context),
                                       ctx.params.at(0), ctx.params.at(1), part.is_head,
                                       std::move(part.conditions));
}

awaitable<HandlerResult> get_part_audio(HandlerContext ctx) {
  const auto executor = co_await asio::this_coro::executor;
  auto part = part_request_from(ctx, executor);
  // Waits here instead of passing the awaitable on: the ids come from `ctx`, which must outlive
  // the overload's work.
  co_return co_await get_part_audio(std::move(part.snapshot), std::move(part.context),
                                    ctx.params.at(0), ctx.params.at(1), part.is_head,
                                    std::move(part.conditions));
}

}  // namespace ferrun_server::api
