// Playing a part: the media route sends the part's playable file (a library file or its
// remuxed copy in the cache, with the header fixes of a patch plan applied while it is
// read); the audio route sends a converted sound file, or an audio-only rendition made on
// the fly from the playable file. Every read re-checks that the file on disk is still the
// one the library described, so a changed file cuts the stream instead of mixing states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/mp4/audio.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/safe_path.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/file_response.hpp"
#include "ferrun_server/api/handler.hpp"
#include "ferrun_server/api/rendition_cache.hpp"
#include "ferrun_server/api/safe_open.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::api {

using ferrun_core::ServingMode;
using ServedFile = ferrun_core::library::MediaSource;

struct MediaContext {
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs;
  std::shared_ptr<const ferrun_core::AllowedRoots> roots;  // none: nothing is served
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache;
  BodyRuntime runtime;
  std::shared_ptr<OpenedFiles> opened_files = nullptr;  // none: every file opened afresh
  // The server's audio renditions; none: each one is made for its answer alone.
  std::shared_ptr<RenditionCache> renditions = nullptr;
};

// The current roots and the shared services of the state; the body task runs on `executor`.
MediaContext media_context_from_state(const AppState& state, asio::any_io_executor executor);
// The same with the server's caches.
MediaContext media_context_from(const HandlerContext& ctx, asio::any_io_executor executor);
// Ids of the route, the snapshot of this request and the context, for the three file routes.
struct PartRequest {
  ferrun_core::library::SharedSnapshot snapshot;
  MediaContext context;
  bool is_head = false;
  RequestConditions conditions;
};
// A plain call, so that a request makes no coroutine frame for it: the route's own frame
// gives the executor its body runs on.
PartRequest part_request_from(const HandlerContext& ctx, asio::any_io_executor executor);

// An opened served file, or its patched view, that re-checks the path's size (and, for a
// library file, its modification time) after every read and fails once they change.
class ServedSource final : public ferrun_core::fs::RandomAccessFile {
 public:
  // `opened` names the path that is re-checked; its record is shared, not copied.
  ServedSource(bool check_mtime, std::int64_t mtime_ms, std::shared_ptr<const OpenedFile> opened,
               std::shared_ptr<const ferrun_core::fs::RandomAccessFile> inner,
               std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
               std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache);
  std::uint64_t len() const override { return len_; }
  ferrun_core::fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const override;
  std::optional<ferrun_core::fs::IoResult<void>> read_exact_at_if_ready(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  // Stored runs only while the path still describes the opened file, and at most a chunk
  // each, so that a change is seen within a chunk as reads see it; once it changed, the
  // bytes are to be read, and the read fails with the reason.
  ferrun_core::fs::ByteRun byte_run(std::uint64_t offset, std::uint64_t length) const override;
  // The opened file (or its patched view) read as it is, for a reader that checks the
  // file by its descriptor once the bytes are read (OpenedFiles::peek).
  const ferrun_core::fs::RandomAccessFile& unchecked() const { return *inner_; }

 private:
  // A read's answer, failed unless the path still describes the opened file.
  ferrun_core::fs::IoResult<void> checked(ferrun_core::fs::IoResult<void> read) const;
  bool unchanged() const;
  bool check_mtime_;
  std::int64_t mtime_ms_;
  const std::filesystem::path& path() const { return opened_->path; }
  std::shared_ptr<const OpenedFile> opened_;
  std::shared_ptr<const ferrun_core::fs::RandomAccessFile> inner_;
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs_;
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache_;
  std::uint64_t len_;
};

// Valid while the snapshot it was found in lives: the file is the snapshot's own record.
struct ResolvedMedia {
  const ServedFile& file;
  ServingMode mode = ServingMode::Direct;
};

std::expected<ResolvedMedia, ApiError> resolve_media_entry(
    const ferrun_core::library::LibrarySnapshot& snapshot, std::string_view item_id,
    std::string_view part_id);
// None: no sound file of its own (the rendition is made from the playable file).
std::expected<std::optional<ServedFile>, ApiError> resolve_audio_entry(
    const ferrun_core::library::LibrarySnapshot& snapshot, std::string_view item_id,
    std::string_view part_id);

struct OpenedSource {
  std::shared_ptr<ServedSource> source;
  std::shared_ptr<const OpenedFile> opened;  // its path is canonical
};
// Blocking.
std::expected<OpenedSource, ApiError> open_served_file(const MediaContext& context,
                                                       const ServedFile& file, bool use_plan);

// A reason text fit for a message: its first 200 characters, control characters as spaces.
std::string clean_reason(std::string_view text);

// The media answer when it is had at once, in the caller's frame: the request's error, or a
// range of a kept-open file that is in memory; none when the file is to be opened
// (get_part_media does that).
std::optional<std::expected<http::Response, ApiError>> part_media_at_once(
    const ferrun_core::library::LibrarySnapshot& snapshot, const MediaContext& context,
    std::string_view item_id, std::string_view part_id, bool is_head,
    const RequestConditions& request);

// The media answer of a file to be opened on the pool, after part_media_at_once had none.
asio::awaitable<std::expected<http::Response, ApiError>> part_media_opened(
    ferrun_core::library::SharedSnapshot snapshot, MediaContext context, std::string_view item_id,
    std::string_view part_id, bool is_head, RequestConditions request);

// The ids are views: the caller keeps them alive until the answer is made.
asio::awaitable<std::expected<http::Response, ApiError>> get_part_media(
    ferrun_core::library::SharedSnapshot snapshot, MediaContext context, std::string_view item_id,
    std::string_view part_id, bool is_head, RequestConditions request);

asio::awaitable<std::expected<http::Response, ApiError>> get_part_audio(
    ferrun_core::library::SharedSnapshot snapshot, MediaContext context, std::string_view item_id,
    std::string_view part_id, bool is_head, RequestConditions request);

}  // namespace ferrun_server::api
