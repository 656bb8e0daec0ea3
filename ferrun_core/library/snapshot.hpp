// The immutable library at one revision: its items (each shared with the snapshots that
// list it unchanged, with its own JSON text, how its parts are served and its thumbnail)
// with indexes by item and part id, counts by state, and its JSON body: the items' own
// texts as its pieces, gathered at most once and then shared by every request that lists
// the library.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/library/view.hpp"
#include "ferrun_core/patch_plan.hpp"
#include "ferrun_core/pieced_text.hpp"
#include "ferrun_core/shared_value.hpp"

namespace ferrun_core::library {

// The body handed out by reference: pieces that the snapshot's items own, never copied.
using SharedBody = SharedPiecedText;
using BodyResult = std::expected<SharedBody, CoreError>;

// A run-once cell: the first caller builds, concurrent first callers wait for it, and
// every later caller gets the same outcome. A failed build stays failed: the body is
// never replaced by zero bytes that a listing would serve as if they were the library.
class BodyCell {
 public:
  BodyCell() = default;
  BodyCell(const BodyCell&) = delete;
  BodyCell& operator=(const BodyCell&) = delete;

  // `build` () -> std::expected<PiecedText, CoreError>, or a std::string for one piece.
  template <class Build>
  BodyResult get_or_build(Build&& build) const {
    std::call_once(once_, [&] { result_ = run(build); });
    return *result_;
  }

 private:
  template <class Build>
  static BodyResult run(Build& build) {
    try {
      auto text = build();
      if (!text) return std::unexpected(std::move(text.error()));
      if constexpr (std::is_same_v<std::decay_t<decltype(*text)>, PiecedText>) {
        return std::make_shared<const PiecedText>(std::move(*text));
      } else {
        PiecedText one;
        one.append_owned(std::string(std::move(*text)));
        return std::make_shared<const PiecedText>(std::move(one));
      }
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
// nothing to serve. Paths are kept as plain texts (a path object would hold a heap list
// of its components for every part) and compare byte for byte.
struct MediaSource {
  MediaSourceKind kind = MediaSourceKind::None;
  SharedText path{};  // a source file's is its file entry's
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
  SharedValue<MediaSource> audio{};         // the converted sound, a cache asset
  std::vector<std::string> subtitles{};     // the i-th is ".../subtitles/<i>"
  std::optional<std::string> audio_note{};  // why the sound cannot be served (yet)
  bool operator==(const PartServing& other) const;
};

struct ItemThumbnail {
  std::string path{};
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

// Sorted by id, one entry per id: one allocation for the whole index, found by binary
// search, and no id hashed.
using ItemIndex = std::vector<std::pair<ItemId, std::size_t>>;
using PartIndex = std::vector<std::pair<PartId, PartPosition>>;

// An item's record as the body lists it, or why it could not be written.
struct ItemText {
  std::string json{};
  std::optional<std::string> failure{};
};

// One listed item with how its parts are served; a snapshot that lists the item unchanged
// shares it, so what a rebuild copies is what changed. Its record text is written when a
// body first needs it, not when the item is built: while results stream in, most items are
// replaced before anyone lists them, and a text nobody sends is neither made nor kept.
struct SnapshotItem {
  SnapshotItem(LibraryItem listed, std::vector<std::optional<PartServing>> served,
               SharedValue<ItemThumbnail> thumbnail)
      : item(std::move(listed)), serving(std::move(served)), thumb(std::move(thumbnail)) {}
  SnapshotItem(const SnapshotItem&) = delete;
  SnapshotItem& operator=(const SnapshotItem&) = delete;

  LibraryItem item;
  std::vector<std::optional<PartServing>> serving{};  // beside item.parts; none: nothing served
  SharedValue<ItemThumbnail> thumb{};

  // Written on the first call from any thread, then the same text on every later call.
  const ItemText& text() const;

 private:
  mutable std::once_flag text_once_;
  // Out of line: most records are replaced before anyone lists them, and while a record
  // and its successor are both held the room of an unwritten text counts twice.
  mutable std::unique_ptr<const ItemText> text_;
};
using SharedItem = std::shared_ptr<const SnapshotItem>;

// `serving` is cut or padded to the item's parts.
SharedItem snapshot_item_make(LibraryItem item,
                              std::vector<std::optional<PartServing>> serving = {},
                              SharedValue<ItemThumbnail> thumb = {});
// The same listed record with other serving records.
SharedItem snapshot_item_with_serving(const SnapshotItem& listed,
                                      std::vector<std::optional<PartServing>> serving,
                                      SharedValue<ItemThumbnail> thumb);

// The items of a snapshot in listing order, read as LibraryItems.
class ItemList {
 public:
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = LibraryItem;
    using difference_type = std::ptrdiff_t;
    using pointer = const LibraryItem*;
    using reference = const LibraryItem&;

    const_iterator() = default;
    explicit const_iterator(std::vector<SharedItem>::const_iterator at) : at_(at) {}
    reference operator*() const { return (*at_)->item; }
    pointer operator->() const { return &(*at_)->item; }
    reference operator[](difference_type n) const { return at_[n]->item; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    bool operator==(const const_iterator&) const = default;
    auto operator<=>(const const_iterator& other) const { return at_ <=> other.at_; }

   private:
    std::vector<SharedItem>::const_iterator at_{};
  };
  using iterator = const_iterator;
  using value_type = LibraryItem;
  using size_type = std::size_t;

  ItemList() = default;
  explicit ItemList(std::vector<SharedItem> records)
      : records_(std::make_shared<const std::vector<SharedItem>>(std::move(records))) {}
  ItemList(std::initializer_list<LibraryItem> items) {
    std::vector<SharedItem> records;
    records.reserve(items.size());
    for (const LibraryItem& item : items) records.push_back(snapshot_item_make(item));
    records_ = std::make_shared<const std::vector<SharedItem>>(std::move(records));
  }

  std::size_t size() const { return records().size(); }
  bool empty() const { return records().empty(); }
  const LibraryItem& operator[](std::size_t i) const { return records()[i]->item; }
  const LibraryItem& at(std::size_t i) const { return records().at(i)->item; }
  const LibraryItem& front() const { return records().front()->item; }
  const LibraryItem& back() const { return records().back()->item; }
  const_iterator begin() const { return const_iterator(records().begin()); }
  const_iterator end() const { return const_iterator(records().end()); }
  const std::vector<SharedItem>& records() const { return records_ ? *records_ : no_records(); }
  // Keeps every listed record alive: one owner for texts made of all the items.
  std::shared_ptr<const void> keeper() const { return records_; }

 private:
  static const std::vector<SharedItem>& no_records() {
    static const std::vector<SharedItem> none;
    return none;
  }
  // Shared by the copies of a list, never changed.
  std::shared_ptr<const std::vector<SharedItem>> records_;
};

// A sorted index held once and shared by the snapshots whose items sit where they did.
template <class Index>
class SharedIndex {
 public:
  SharedIndex() = default;
  SharedIndex(Index entries)  // NOLINT(google-explicit-constructor)
      : entries_(std::make_shared<const Index>(std::move(entries))) {}

  const Index& entries() const { return entries_ ? *entries_ : none(); }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  auto begin() const { return entries().begin(); }
  auto end() const { return entries().end(); }
  const auto& operator[](std::size_t i) const { return entries()[i]; }
  bool shares(const SharedIndex& other) const { return entries_ == other.entries_; }
  friend bool operator==(const SharedIndex& a, const SharedIndex& b) {
    return a.entries_ == b.entries_ || a.entries() == b.entries();
  }

 private:
  static const Index& none() {
    static const Index empty;
    return empty;
  }
  std::shared_ptr<const Index> entries_;
};

// Shared as std::shared_ptr<const LibrarySnapshot>; only `body` changes after the build.
struct LibrarySnapshot {
  std::uint64_t revision = 0;
  std::int64_t generated_ms = 0;  // wall clock at build time
  ItemList items{};               // in the library's listing order
  SharedIndex<ItemIndex> item_index{};
  SharedIndex<PartIndex> part_index{};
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

// Indexes and counts are made here; a repeated id keeps its last position. Each serving
// record and thumbnail goes to the listed part or item of its id (one that no item lists
// is dropped).
SharedSnapshot library_snapshot_from_items(std::uint64_t revision, std::int64_t generated_ms,
                                           std::vector<LibraryItem> items,
                                           std::unordered_map<PartId, PartServing> part_serving,
                                           std::unordered_map<ItemId, ItemThumbnail> thumbs);
// The same from items that already carry their revision, text and serving records.
SharedSnapshot library_snapshot_from_records(std::uint64_t revision, std::int64_t generated_ms,
                                             std::vector<SharedItem> items);

// A listing order made from another snapshot's: the items it kept (with where each went)
// and the ones it took in.
struct OrderPatch {
  std::vector<SharedItem> order{};
  std::vector<std::size_t> old_to_new{};  // per position of the old order; kDropped when gone
  std::vector<std::size_t> added{};       // positions in `order` of the items taken in
  static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);
};
// The snapshot of the patched order, its indexes and counts patched from `previous`'s rather
// than made again; the same as library_snapshot_from_records of the order.
SharedSnapshot library_snapshot_patched(std::uint64_t revision, std::int64_t generated_ms,
                                        const LibrarySnapshot& previous, OrderPatch patch);
// `previous`'s order with some records put in place of others: each replacement lists the
// same item and part ids as the record at its position, so the indexes are `previous`'s own
// (shared, not copied). Null when a replacement does not fit its position.
SharedSnapshot library_snapshot_replaced(
    std::uint64_t revision, std::int64_t generated_ms, const LibrarySnapshot& previous,
    std::span<const std::pair<std::size_t, SharedItem>> replacements);
SharedSnapshot library_snapshot_empty(std::uint64_t revision, std::int64_t generated_ms);

// The item's place in `items`, absent for an id the snapshot does not list.
std::optional<std::size_t> snapshot_item_position(const LibrarySnapshot& snapshot,
                                                  const ItemId& id);
const LibraryItem* snapshot_item_by_id(const LibrarySnapshot& snapshot, const ItemId& id);
std::optional<PartPosition> snapshot_part_position(const LibrarySnapshot& snapshot,
                                                   const PartId& id);

// How the listed part of that id is served, and the listed item's thumbnail; null when
// there is none.
const PartServing* snapshot_part_serving(const LibrarySnapshot& snapshot, const PartId& id);
const ItemThumbnail* snapshot_thumb(const LibrarySnapshot& snapshot, const ItemId& id);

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
