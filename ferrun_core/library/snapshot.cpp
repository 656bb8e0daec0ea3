// Assembling a snapshot with its indexes and counts, lookups by id, the body and its
// entity tag, and the revision that follows another.
#include "ferrun_core/library/snapshot.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace ferrun_core::library {

void library_snapshot_write(json::Writer& w, const LibrarySnapshot& snapshot) {
  w.begin_object();
  w.key("revision");
  w.u64(snapshot.revision);
  w.key("generated_ms");
  w.i64(snapshot.generated_ms);
  w.key("items");
  w.begin_array();
  for (const auto& item : snapshot.items) library_item_to_json(w, item);
  w.end_array();
  w.end_object();
}

SharedItem snapshot_item_make(LibraryItem item) {
  auto record = std::make_shared<SnapshotItem>(SnapshotItem{std::move(item)});
  json::Writer w(record->json);
  library_item_to_json(w, record->item);
  if (w.failure()) {
    record->failure = *w.failure();
    record->json.clear();
  }
  return record;
}

namespace {

// The items' own texts joined: the same bytes library_snapshot_write gives, without
// writing any item again.
std::expected<std::string, CoreError> write_body(const LibrarySnapshot& snapshot) {
  const auto& records = snapshot.items.records();
  std::size_t size = 64 + records.size();
  for (const SharedItem& record : records) {
    if (record->failure) return std::unexpected(CoreError(json::JsonError{*record->failure}));
    size += record->json.size();
  }
  std::string out;
  out.reserve(size);
  fmt::format_to(std::back_inserter(out), R"({{"revision":{},"generated_ms":{},"items":[)",
                 snapshot.revision, snapshot.generated_ms);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(records[i]->json);
  }
  out.append("]}");
  return out;
}

// Entries collected in listing order, sorted by id; of a repeated id the last one stays.
template <class Index>
void index_finish(Index& index) {
  std::stable_sort(index.begin(), index.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto out = index.begin();
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (out != index.begin() && std::prev(out)->first == it->first) {
      *std::prev(out) = std::move(*it);
    } else {
      if (out != it) *out = std::move(*it);
      ++out;
    }
  }
  index.erase(out, index.end());
}

template <class Index, class Id>
auto index_find(const Index& index, const Id& id)
    -> std::optional<typename Index::value_type::second_type> {
  const auto it = std::lower_bound(index.begin(), index.end(), id,
                                   [](const auto& entry, const Id& key) { return entry.first < key; });
  if (it == index.end() || !(it->first == id)) return std::nullopt;
  return it->second;
}

}  // namespace

BodyResult library_snapshot_json(const LibrarySnapshot& snapshot) {
  return snapshot.body.get_or_build([&] { return write_body(snapshot); });
}

bool MediaSource::operator==(const MediaSource& other) const {
  const bool plans_equal = (plan == nullptr || other.plan == nullptr)
                               ? plan == other.plan
                               : (plan == other.plan || *plan == *other.plan);
  return kind == other.kind && path.native() == other.path.native() && etag == other.etag &&
         mime == other.mime && size == other.size && mtime_ms == other.mtime_ms && plans_equal;
}

bool PartServing::operator==(const PartServing& other) const {
  return video == other.video && audio == other.audio && audio_note == other.audio_note &&
         std::equal(subtitles.begin(), subtitles.end(), other.subtitles.begin(),
                    other.subtitles.end(),
                    [](const auto& a, const auto& b) { return a.native() == b.native(); });
}

bool ItemThumbnail::operator==(const ItemThumbnail& other) const {
  return path.native() == other.path.native() && size == other.size && etag == other.etag &&
         mime == other.mime;
}

std::string library_snapshot_etag(const LibrarySnapshot& snapshot) {
  return fmt::format("\"r{}\"", snapshot.revision);
}

SharedSnapshot library_snapshot_from_items(std::uint64_t revision, std::int64_t generated_ms,
                                           std::vector<LibraryItem> items,
                                           std::unordered_map<PartId, PartServing> part_serving,
                                           std::unordered_map<ItemId, ItemThumbnail> thumbs) {
  std::vector<SharedItem> records;
  records.reserve(items.size());
  for (LibraryItem& item : items) records.push_back(snapshot_item_make(std::move(item)));
  return library_snapshot_from_records(revision, generated_ms, std::move(records),
                                       std::move(part_serving), std::move(thumbs));
}

SharedSnapshot library_snapshot_from_records(std::uint64_t revision, std::int64_t generated_ms,
                                             std::vector<SharedItem> items,
                                             std::unordered_map<PartId, PartServing> part_serving,
                                             std::unordered_map<ItemId, ItemThumbnail> thumbs) {
  auto snap = std::make_shared<LibrarySnapshot>();
  snap->revision = revision;
  snap->base_revision = revision;
  snap->generated_ms = generated_ms;
  snap->items = ItemList(std::move(items));
  snap->part_serving = std::move(part_serving);
  snap->thumbs = std::move(thumbs);
  snap->item_index.reserve(snap->items.size());
  snap->part_index.reserve(snap->part_serving.size() + snap->items.size());
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t parts = 0;
  for (std::size_t i = 0; i < snap->items.size(); ++i) {
    const LibraryItem& item = snap->items[i];
    snap->item_index.emplace_back(item.id, i);
    for (std::size_t j = 0; j < item.parts.size(); ++j) {
      snap->part_index.emplace_back(item.parts[j].id, PartPosition{i, j});
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(item.parts.size(), kMax32));
    parts += n;  // a 32-bit sum, as the counts are kept
    switch (item.state) {
      case ItemState::Settling:
        ++snap->settling_count;
        break;
      case ItemState::Processing:
        ++snap->processing_count;
        break;
      case ItemState::Unsupported:
        ++snap->unsupported_count;
        break;
      case ItemState::Error:
        ++snap->error_count;
        break;
      case ItemState::Ready:
        break;
    }
    if (item.short_clip) ++snap->short_clip_count;
  }
  index_finish(snap->item_index);
  index_finish(snap->part_index);
  snap->item_count = static_cast<std::uint32_t>(std::min<std::size_t>(snap->items.size(), kMax32));
  snap->part_count = parts;
  return snap;
}

SharedSnapshot library_snapshot_empty(std::uint64_t revision, std::int64_t generated_ms) {
  return library_snapshot_from_items(revision, generated_ms, {}, {}, {});
}

std::optional<std::size_t> snapshot_item_position(const LibrarySnapshot& snapshot,
                                                  const ItemId& id) {
  const auto at = index_find(snapshot.item_index, id);
  if (!at || *at >= snapshot.items.size()) return std::nullopt;
  return at;
}

const LibraryItem* snapshot_item_by_id(const LibrarySnapshot& snapshot, const ItemId& id) {
  const auto at = snapshot_item_position(snapshot, id);
  return at ? &snapshot.items[*at] : nullptr;
}

std::optional<PartPosition> snapshot_part_position(const LibrarySnapshot& snapshot,
                                                   const PartId& id) {
  return index_find(snapshot.part_index, id);
}

std::optional<ItemAndPart> snapshot_part_by_id(const LibrarySnapshot& snapshot,
                                               const PartId& part_id) {
  const auto at = snapshot_part_position(snapshot, part_id);
  if (!at) return std::nullopt;
  const auto [i, j] = *at;
  if (i >= snapshot.items.size() || j >= snapshot.items[i].parts.size()) return std::nullopt;
  return ItemAndPart{&snapshot.items[i], &snapshot.items[i].parts[j]};
}

std::optional<PartOfItem> snapshot_part_of_item(const LibrarySnapshot& snapshot,
                                                const ItemId& item_id, const PartId& part_id) {
  auto found = snapshot_part_by_id(snapshot, part_id);
  if (!found) return std::nullopt;
  return PartOfItem{*found, found->item->id == item_id};
}

std::uint64_t library_next_revision(std::uint64_t previous, std::int64_t now_ms) {
  const std::uint64_t next =
      previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
  const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  return std::max(next, now);
}

}  // namespace ferrun_core::library
