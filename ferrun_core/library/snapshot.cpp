// Assembling a snapshot with its indexes and counts, lookups by id, the body and its
// entity tag, and the revision that follows another.
#include "ferrun_core/library/snapshot.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ferrun_core/sync/parallel_for.hpp"

namespace ferrun_core::library {

// Builds immutable library snapshots, looks things up in them and gathers their JSON body. A build
// starts with a shell of ordered records, adds two sorted indexes and the counts, and then hands
// it out as const. Indexes are made from all items, patched from an earlier snapshot, or shared
// with it whole. Lookups use binary search, so an index must be sorted and free of repeated ids
// before it is stored. The body is joined from texts that the items write once each, and its frame
// must match the writer here byte for byte, so a field added to one belongs in both.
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

SharedItem snapshot_item_make(LibraryItem item, std::vector<std::optional<PartServing>> serving,
                              SharedValue<ItemThumbnail> thumb) {
  // Gives each part exactly one slot, so a part's index is also its serving index. The size has to
  // be read before the item is moved from on the next line.
  serving.resize(item.parts.size());
  return std::make_shared<const SnapshotItem>(std::move(item), std::move(serving),
                                              std::move(thumb));
}

SharedItem snapshot_item_with_serving(const SnapshotItem& listed,
                                      std::vector<std::optional<PartServing>> serving,
                                      SharedValue<ItemThumbnail> thumb) {
  serving.resize(listed.item.parts.size());
  // The listed item is copied, since other snapshots may share the old record. The new record
  // starts without a text and writes its own when first asked.
  return std::make_shared<const SnapshotItem>(listed.item, std::move(serving), std::move(thumb));
}

const ItemText& SnapshotItem::text() const {
  // Concurrent first callers wait here until text_ is set, so the dereference at the end never
  // meets a null pointer. Should the writing throw, the flag stays unset and the next call tries
  // again.
  std::call_once(text_once_, [this] {
    // Written where the room is already there, then kept at its exact size: thousands of
    // texts grown by doubling would each be copied several times and keep up to half again.
    thread_local std::string scratch;
    // The buffer still holds the previous item's text of this thread.
    scratch.clear();
    json::Writer w(scratch);
    library_item_to_json(w, item);
    auto text = std::make_unique<ItemText>();
    // A failure is stored as part of the result, with json left empty, so later calls report the
    // same failure; write_body looks for it before it uses any text.
    if (w.failure()) {
      text->failure = *w.failure();
    } else {
      text->json.assign(scratch);
    }
    text_ = std::move(text);
  });
  return *text_;
}

namespace {

constexpr std::size_t kTextsPerThread = 2'048;

// The items' own texts as the body's pieces, with the joining text between them: the same
// bytes library_snapshot_write gives, without writing or copying any item again.
std::expected<PiecedText, CoreError> write_body(const LibrarySnapshot& snapshot) {
  const auto& records = snapshot.items.records();
  // The texts not written yet are written side by side: a first listing after many results
  // writes most of the library.
  sync::parallel_for(records.size(), kTextsPerThread,
                     [&](std::size_t i) { static_cast<void>(records[i]->text()); });
  // Checked in listing order, so the first failing item in the list decides the error, whichever
  // thread met a failure first. One failure fails the whole body, and the snapshot's BodyCell
  // keeps that outcome.
  for (const SharedItem& record : records) {
    if (record->text().failure) {
      return std::unexpected(CoreError(json::JsonError{*record->text().failure}));
    }
  }
  PiecedText out;
  // Head, tail, and at most a comma and a text per item: 3 items reserve 2 * 3 + 2 = 8 places and
  // use 7, as the first item has no comma.
  out.reserve(2 * records.size() + 2, 2);
  // Doubled braces are fmt's way to write one brace. Revision 7 made at 1000 begins
  // {"revision":7,"generated_ms":1000,"items":[ and the matching end is appended last.
  out.append_owned(fmt::format(R"({{"revision":{},"generated_ms":{},"items":[)", snapshot.revision,
                               snapshot.generated_ms));
  // The list keeps every record, so the body keeps the list once rather than each record.
  out.keep(snapshot.items.keeper());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.append_static(",");
    // The piece refers to the string inside the record. That holds because the list is kept above
    // and a text never changes once written.
    out.append_kept(records[i]->text().json);
  }
  out.append_static("]}");
  return out;
}

// The two overloads give the index templates below one notion of listing order, for plain item
// positions and for parts alike.
bool position_before(std::size_t a, std::size_t b) {
  return a < b;
}
bool position_before(const PartPosition& a, const PartPosition& b) {
  // The item decides first, then the part: {1, 9} comes before {2, 0}.
  return a.item != b.item ? a.item < b.item : a.part < b.part;
}

// Sorted by id; of a repeated id the entry latest in listing order stays.
template <class Index>
void index_dedupe(Index& index) {
  // `out` marks the end of the kept entries and never passes `it`. Equal ids must be adjacent, as
  // only the last kept entry is compared. With (a,1) (a,4) (b,2), the second overwrites the first,
  // b moves to the second place and the third place is erased.
  auto out = index.begin();
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (out != index.begin() && std::prev(out)->first == it->first) {
      // Positions are compared rather than taking the later entry, because index_patched puts a
      // kept entry before an added one of the same id whatever their positions: of (a,7) (a,3) the
      // 7 must stay.
      if (position_before(std::prev(out)->second, it->second)) *std::prev(out) = std::move(*it);
    } else {
      // The test avoids moving an entry onto itself, which could lose its id.
      if (out != it) *out = std::move(*it);
      ++out;
    }
  }
  index.erase(out, index.end());
}

template <class Index>
void index_finish(Index& index) {
  // Sorting by id brings repeats together, as index_dedupe needs.
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : position_before(a.second, b.second);
  });
  index_dedupe(index);
}

// `previous`: a sorted index without repeats whose entries `moved` carries to their new
// positions (none for an entry that goes); `added`: new entries in any order. One pass into
// one vector: a rebuild makes no intermediate copy of an index over the whole library.
template <class Index, class Moved>
Index index_patched(const Index& previous, const Moved& moved, Index added) {
  // The merge below needs both sides sorted by id.
  index_finish(added);
  Index out;
  out.reserve(previous.size() + added.size());
  auto next = added.begin();
  // Added entries with smaller ids go in ahead of each kept one. From a, c, d with c dropped and b
  // added: a is written, c is skipped, b goes in before d, giving a, b, d. Entries still waiting
  // at a skipped id are taken up at the next kept one or after the loop.
  for (const auto& [id, at] : previous) {
    const auto to = moved(at);
    if (!to) continue;
    for (; next != added.end() && next->first < id; ++next) out.push_back(std::move(*next));
    out.emplace_back(id, *to);
  }
  for (; next != added.end(); ++next) out.push_back(std::move(*next));
  // An added id may equal a kept one. The merge leaves the two side by side, and this keeps the
  // later position.
  index_dedupe(out);
  return out;
}

struct Counts {
  std::uint32_t settling = 0;
  std::uint32_t processing = 0;
  std::uint32_t unsupported = 0;
  std::uint32_t error = 0;
  std::uint32_t short_clip = 0;
  std::uint32_t parts = 0;  // a 32-bit sum, as the counts are kept
};

// `sign` +1 counts the item in, -1 out again (the sums wrap as they did going in).
void count_item(Counts& c, const LibraryItem& item, std::uint32_t sign) {
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // Counting out relies on unsigned wrap: with `sign` at 2^32 - 1, taking a 2-part item from 5
  // parts adds 2^32 - 2 and leaves 3.
  c.parts += sign * static_cast<std::uint32_t>(std::min<std::size_t>(item.parts.size(), kMax32));
  switch (item.state) {
    case ItemState::Settling:
      c.settling += sign;
      break;
    case ItemState::Processing:
      c.processing += sign;
      break;
    case ItemState::Unsupported:
      c.unsupported += sign;
      break;
    case ItemState::Error:
      c.error += sign;
      break;
    // Ready items have no counter of their own.
    case ItemState::Ready:
      break;
  }
  // Counted beside the state, so a short clip can be in two of the counts.
  if (item.short_clip) c.short_clip += sign;
}

Counts counts_of(const LibrarySnapshot& s) {
  // Filled by position: the order must follow the members of Counts. They share one type, so a
  // swapped pair would still compile.
  return Counts{s.settling_count, s.processing_count, s.unsupported_count,
                s.error_count,    s.short_clip_count, s.part_count};
}

std::shared_ptr<LibrarySnapshot> snapshot_shell(std::uint64_t revision, std::int64_t generated_ms,
                                                std::vector<SharedItem> items) {
  // Still mutable here, so that the callers can put in the indexes; snapshot_finish returns it as
  // a pointer to const.
  auto snap = std::make_shared<LibrarySnapshot>();
  snap->revision = revision;
  snap->base_revision = revision;
  snap->generated_ms = generated_ms;
  snap->items = ItemList(std::move(items));
  return snap;
}

SharedSnapshot snapshot_finish(std::shared_ptr<LibrarySnapshot> snap, const Counts& c) {
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // Taken from the list itself, and held at the largest value instead of wrapping.
  snap->item_count = static_cast<std::uint32_t>(std::min<std::size_t>(snap->items.size(), kMax32));
  snap->part_count = c.parts;
  snap->settling_count = c.settling;
  snap->processing_count = c.processing;
  snap->unsupported_count = c.unsupported;
  snap->error_count = c.error;
  snap->short_clip_count = c.short_clip;
  return snap;
}

// `at` must be the item's place in the new order. Entries are appended in listing order, not by
// id, so index_finish has to run before they can be searched or merged.
void add_item_entries(ItemIndex& items, PartIndex& parts, const LibraryItem& item, std::size_t at) {
  items.emplace_back(item.id, at);
  for (std::size_t j = 0; j < item.parts.size(); ++j) {
    parts.emplace_back(item.parts[j].id, PartPosition{at, j});
  }
}

template <class Index, class Id>
auto index_find(const Index& index, const Id& id)
    -> std::optional<typename Index::value_type::second_type> {
  const auto it =
      std::lower_bound(index.begin(), index.end(), id,
                       [](const auto& entry, const Id& key) { return entry.first < key; });
  // lower_bound stops at the first id not less than the one asked for, which may be a larger one,
  // so equality is tested separately.
  if (it == index.end() || !(it->first == id)) return std::nullopt;
  return it->second;
}

}  // namespace

BodyResult library_snapshot_json(const LibrarySnapshot& snapshot) {
  // The lambda runs during this call or not at all, so holding the snapshot by reference is
  // enough.
  return snapshot.body.get_or_build([&] { return write_body(snapshot); });
}

bool MediaSource::operator==(const MediaSource& other) const {
  // With a null on either side the plans are equal only if both are null. Otherwise the same
  // pointer is enough, and different pointers are compared by content.
  const bool plans_equal = (plan == nullptr || other.plan == nullptr)
                               ? plan == other.plan
                               : (plan == other.plan || *plan == *other.plan);
  return kind == other.kind && path == other.path && etag == other.etag && mime == other.mime &&
         size == other.size && mtime_ms == other.mtime_ms && plans_equal;
}

bool PartServing::operator==(const PartServing& other) const {
  return video == other.video && audio == other.audio && audio_note == other.audio_note &&
         subtitles == other.subtitles;
}

bool ItemThumbnail::operator==(const ItemThumbnail& other) const {
  return path == other.path && size == other.size && etag == other.etag && mime == other.mime;
}

std::string library_snapshot_etag(const LibrarySnapshot& snapshot) {
  // The tag rests on the revision alone, so two snapshots with different content must not carry
  // the same one.
  return fmt::format("\"r{}\"", snapshot.revision);
}

SharedSnapshot library_snapshot_from_items(std::uint64_t revision, std::int64_t generated_ms,
                                           std::vector<LibraryItem> items,
                                           std::unordered_map<PartId, PartServing> part_serving,
                                           std::unordered_map<ItemId, ItemThumbnail> thumbs) {
  std::vector<SharedItem> records;
  records.reserve(items.size());
  for (LibraryItem& item : items) {
    std::vector<std::optional<PartServing>> serving(item.parts.size());
    for (std::size_t j = 0; j < item.parts.size(); ++j) {
      if (const auto it = part_serving.find(item.parts[j].id); it != part_serving.end()) {
        // Copied, not moved, so a part id listed twice gets its serving record both times.
        serving[j] = it->second;
      }
    }
    std::optional<ItemThumbnail> thumb;
    if (const auto it = thumbs.find(item.id); it != thumbs.end()) thumb = it->second;
    // The item is moved from only now, after its id and part ids have served the lookups above.
    records.push_back(snapshot_item_make(std::move(item), std::move(serving), std::move(thumb)));
  }
  return library_snapshot_from_records(revision, generated_ms, std::move(records));
}

SharedSnapshot library_snapshot_from_records(std::uint64_t revision, std::int64_t generated_ms,
                                             std::vector<SharedItem> items) {
  auto snap = snapshot_shell(revision, generated_ms, std::move(items));
  ItemIndex item_index;
  PartIndex part_index;
  item_index.reserve(snap->items.size());
  std::size_t parts = 0;
  // Parts are added up first so that the part index is allocated once.
  for (const LibraryItem& item : snap->items) parts += item.parts.size();
  part_index.reserve(parts);
  Counts counts;
  for (std::size_t i = 0; i < snap->items.size(); ++i) {
    const LibraryItem& item = snap->items[i];
    add_item_entries(item_index, part_index, item, i);
    count_item(counts, item, 1);
  }
  // Repeated ids go from the indexes but not from the counts. The difference in size is how
  // library_snapshot_patched later notices that there were repeats.
  index_finish(item_index);
  index_finish(part_index);
  snap->item_index = std::move(item_index);
  snap->part_index = std::move(part_index);
  return snapshot_finish(std::move(snap), counts);
}

SharedSnapshot library_snapshot_patched(std::uint64_t revision, std::int64_t generated_ms,
                                        const LibrarySnapshot& previous, OrderPatch patch) {
  const auto& old = previous.items.records();
  // An index that lost entries to repeated ids cannot tell where the survivors went.
  if (patch.old_to_new.size() != old.size() || previous.item_index.size() != old.size() ||
      previous.part_index.size() != previous.part_count) {
    // Say id x stood at positions 0 and 3: the index holds only 3. If 3 is dropped, patching would
    // lose x although position 0 still lists it. A full build needs nothing but the order.
    return library_snapshot_from_records(revision, generated_ms, std::move(patch.order));
  }
  auto snap = snapshot_shell(revision, generated_ms, std::move(patch.order));
  Counts counts = counts_of(previous);
  for (std::size_t i = 0; i < old.size(); ++i) {
    // Kept items need no counting, as their share is already in the previous counts.
    if (patch.old_to_new[i] == OrderPatch::kDropped) count_item(counts, old[i]->item, -1U);
  }
  const auto& moved = patch.old_to_new;
  const auto item_moved = [&](std::size_t at) {
    // An absent result makes index_patched leave the entry out.
    return moved[at] == OrderPatch::kDropped ? std::nullopt : std::optional(moved[at]);
  };
  const auto part_moved = [&](const PartPosition& at) {
    // The part number carries over and only the item's place changes: with item 4 now at 2, {4, 1}
    // becomes {2, 1}.
    return moved[at.item] == OrderPatch::kDropped
               ? std::nullopt
               : std::optional(PartPosition{moved[at.item], at.part});
  };
  ItemIndex added_items;
  PartIndex added_parts;
  for (const std::size_t at : patch.added) {
    // Read through the new snapshot, since patch.order has been moved into it.
    const LibraryItem& item = snap->items[at];
    add_item_entries(added_items, added_parts, item, at);
    count_item(counts, item, 1);
  }
  snap->item_index =
      index_patched(previous.item_index.entries(), item_moved, std::move(added_items));
  snap->part_index =
      index_patched(previous.part_index.entries(), part_moved, std::move(added_parts));
  return snapshot_finish(std::move(snap), counts);
}

SharedSnapshot library_snapshot_replaced(
    std::uint64_t revision, std::int64_t generated_ms, const LibrarySnapshot& previous,
    std::span<const std::pair<std::size_t, SharedItem>> replacements) {
  const auto& old = previous.items.records();
  // All replacements are checked before anything is built. Part ids must match in the same order,
  // because the shared part index stores part numbers.
  for (const auto& [at, record] : replacements) {
    if (at >= old.size() || record == nullptr) return nullptr;
    const LibraryItem& was = old[at]->item;
    const LibraryItem& now = record->item;
    if (!(was.id == now.id) || was.parts.size() != now.parts.size()) return nullptr;
    for (std::size_t j = 0; j < was.parts.size(); ++j) {
      if (!(was.parts[j].id == now.parts[j].id)) return nullptr;
    }
  }
  // Copies the shared pointers, not the items.
  std::vector<SharedItem> order = old;
  Counts counts = counts_of(previous);
  for (const auto& [at, record] : replacements) {
    // Takes the record out of `order`, not `old`: if a position is replaced twice, the second
    // round must count out the first replacement.
    count_item(counts, order[at]->item, -1U);
    count_item(counts, record->item, 1);
    order[at] = record;
  }
  auto snap = snapshot_shell(revision, generated_ms, std::move(order));
  snap->item_index = previous.item_index;
  snap->part_index = previous.part_index;
  return snapshot_finish(std::move(snap), counts);
}

SharedSnapshot library_snapshot_empty(std::uint64_t revision, std::int64_t generated_ms) {
  return library_snapshot_from_records(revision, generated_ms, {});
}

std::optional<std::size_t> snapshot_item_position(const LibrarySnapshot& snapshot,
                                                  const ItemId& id) {
  const auto at = index_find(snapshot.item_index.entries(), id);
  // Guards the callers, who use the position without a further check.
  if (!at || *at >= snapshot.items.size()) return std::nullopt;
  return at;
}

const LibraryItem* snapshot_item_by_id(const LibrarySnapshot& snapshot, const ItemId& id) {
  const auto at = snapshot_item_position(snapshot, id);
  // The pointer leads into the snapshot's record, so the caller must hold the snapshot while using
  // it.
  return at ? &snapshot.items[*at] : nullptr;
}

std::optional<PartPosition> snapshot_part_position(const LibrarySnapshot& snapshot,
                                                   const PartId& id) {
  return index_find(snapshot.part_index.entries(), id);
}

const PartServing* snapshot_part_serving(const LibrarySnapshot& snapshot, const PartId& id) {
  const auto at = snapshot_part_position(snapshot, id);
  if (!at || at->item >= snapshot.items.size()) return nullptr;
  const auto& serving = snapshot.items.records()[at->item]->serving;
  // An empty slot also gives null: the part is listed, but nothing is set to serve it.
  return at->part < serving.size() && serving[at->part] ? &*serving[at->part] : nullptr;
}

const ItemThumbnail* snapshot_thumb(const LibrarySnapshot& snapshot, const ItemId& id) {
  const auto at = snapshot_item_position(snapshot, id);
  if (!at) return nullptr;
  const auto& thumb = snapshot.items.records()[*at]->thumb;
  return thumb ? &*thumb : nullptr;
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
  // Keeps two misses apart: no result when the part id is not listed, `belongs` false when it is
  // listed under another item.
  return PartOfItem{*found, found->item->id == item_id};
}

std::uint64_t library_next_revision(std::uint64_t previous, std::int64_t now_ms) {
  // With 100 before and a clock of 5000 the result is 5000; if the clock then goes back to 3000,
  // the next is 5001.
  const std::uint64_t next =
      previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
  // A negative time cast directly would become a huge number, win the comparison and push
  // revisions close to their upper end.
  const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  return std::max(next, now);
}

}  // namespace ferrun_core::library
