// The immutable library at one revision: its items with indexes by item and part id, how
// each part is served, the items' thumbnails, counts by state, and its JSON body built at
// most once and then shared by every request that lists the library.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/library/view.hpp"
#include "ferrun_core/patch_plan.hpp"

namespace ferrun_core::library {

// Immutable bytes handed out by reference.
using SharedBytes = std::shared_ptr<const std::string>;
using BodyResult = std::expected<SharedBytes, CoreError>;

// A run-once cell: the first caller builds, concurrent first callers wait for it, and
// every later caller gets the same outcome. A failed build stays failed: the body is
// never replaced by zero bytes that a listing would serve as if they were the library.
class BodyCell {
 public:
  BodyCell() = default;
  BodyCell(const BodyCell&) = delete;
  BodyCell& operator=(const BodyCell&) = delete;

  // `build` () -> std::expected<std::string, CoreError>.
  template <class Build>
  BodyResult get_or_build(Build&& build) const {
    std::call_once(once_, [&] { result_ = run(build); });
    return *result_;
  }

 private:
  template <class Build>
  static BodyResult run(Build& build) {
    try {
      std::expected<std::string, CoreError> text = build();
      if (!text) return std::unexpected(std::move(text.error()));
      return std::make_shared<const std::string>(std::move(*text));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError(IoError::make(IoKind::OutOfMemory, "out of memory")));
    } catch (const std::length_error&) {
      return std::unexpected(CoreError(IoError::make(IoKind::OutOfMemory, "out of memory")));
    }
  }

  mutable std::once_flag once_;
  mutable std::optional<BodyResult> result_;
};

enum class MediaSourceKind : std::uint8_t { SourceFile, CacheAsset, None };

// What a media, audio or subtitle handler opens and sends for a part; kind None carries
// nothing to serve. Records compare their paths as texts, byte for byte.
struct MediaSource {
  MediaSourceKind kind = MediaSourceKind::None;
  std::filesystem::path path{};
  std::string etag{};
  std::string mime{};
  std::uint64_t size = 0;     // expected on disk
  std::int64_t mtime_ms = 0;  // the library file's, also for a cache asset made from it
  std::shared_ptr<const PatchPlan> plan{};  // a patched source file only
  bool operator==(const MediaSource& other) const;
};

// How a part is served; kept beside the part in the snapshot, never written as JSON.
struct PartServing {
  MediaSource video{};
  MediaSource audio{};                             // the converted sound
  std::vector<std::filesystem::path> subtitles{};  // the i-th is ".../subtitles/<i>"
  std::optional<std::string> audio_note{};         // why the sound cannot be served (yet)
  bool operator==(const PartServing& other) const;
};

struct ItemThumbnail {
  std::filesystem::path path{};
  std::uint64_t size = 0;
  std::string etag{};
  std::string mime{};
  bool operator==(const ItemThumbnail& other) const;
};

inline constexpr std::string_view kThumbnailMime = "image/jpeg";

struct PartPosition {
  std::size_t item = 0;
  std::size_t part = 0;
  bool operator==(const PartPosition&) const = default;
};

// Shared as std::shared_ptr<const LibrarySnapshot>; only `body` changes after the build.
struct LibrarySnapshot {
  std::uint64_t revision = 0;
  std::int64_t generated_ms = 0;     // wall clock at build time
  std::vector<LibraryItem> items{};  // in the library's listing order
  std::unordered_map<PartId, PartServing> part_serving{};
  std::unordered_map<ItemId, ItemThumbnail> thumbs{};
  std::unordered_map<ItemId, std::size_t> item_index{};
  std::unordered_map<PartId, PartPosition> part_index{};
  std::uint64_t base_revision = 0;
  std::uint32_t item_count = 0;
  std::uint32_t part_count = 0;
  std::uint32_t settling_count = 0;
  std::uint32_t processing_count = 0;
  std::uint32_t unsupported_count = 0;
  std::uint32_t error_count = 0;
  std::uint32_t short_clip_count = 0;
  BodyCell body{};
};

using SharedSnapshot = std::shared_ptr<const LibrarySnapshot>;

// {"revision":…,"generated_ms":…,"items":[…]}, the record the body holds.
void library_snapshot_write(json::Writer& w, const LibrarySnapshot& snapshot);

// That record's bytes: built on the first call, the same bytes
// on every later call from any thread; an error when it could not be written.
BodyResult library_snapshot_json(const LibrarySnapshot& snapshot);
inline BodyResult library_snapshot_json_body(const LibrarySnapshot& snapshot) {
  return library_snapshot_json(snapshot);
}

// The library body's entity tag: "r" and the revision, in double quotes.
std::string library_snapshot_etag(const LibrarySnapshot& snapshot);

// Indexes and counts are made here; a repeated id keeps its last position.
SharedSnapshot library_snapshot_from_items(std::uint64_t revision, std::int64_t generated_ms,
                                           std::vector<LibraryItem> items,
                                           std::unordered_map<PartId, PartServing> part_serving,
                                           std::unordered_map<ItemId, ItemThumbnail> thumbs);
SharedSnapshot library_snapshot_empty(std::uint64_t revision, std::int64_t generated_ms);

const LibraryItem* snapshot_item_by_id(const LibrarySnapshot& snapshot, const ItemId& id);

struct ItemAndPart {
  const LibraryItem* item = nullptr;
  const LibraryPart* part = nullptr;
};
std::optional<ItemAndPart> snapshot_part_by_id(const LibrarySnapshot& snapshot,
                                               const PartId& part_id);

struct PartOfItem {
  ItemAndPart found{};
  bool belongs = false;  // the part's item has the asked item id
};
std::optional<PartOfItem> snapshot_part_of_item(const LibrarySnapshot& snapshot,
                                                const ItemId& item_id, const PartId& part_id);

// The larger of previous + 1 (staying at the largest value) and now_ms (0 when negative),
// so that revisions keep growing across restarts and clock changes.
std::uint64_t library_next_revision(std::uint64_t previous, std::int64_t now_ms);

}  // namespace ferrun_core::library
