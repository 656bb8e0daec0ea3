// race check: it starts threads.
// The snapshot: indexes and counts, lookups by exact id, the entity tag, the revision
// that follows another; its body's exact bytes, built once and shared across threads, and
// a failed build that stays visible as an error.
#include "ferrun_core/library/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <limits>
#include <thread>

namespace ferrun_core::library::snapshot_test {
namespace {

// The parsed id is dereferenced without a check, so callers must pass a valid one, here i_ and
// sixteen characters.
LibraryItem item_named(const char* id, const char* title) {
  return LibraryItem{.id = *ItemId::parse(id), .title = title, .sort_ms = 5};
}

TEST(SnapshotBody, EmptyLibrary) {
  // Built directly and not through the library's own functions, with a negative time to show that
  // it is written with its sign.
  const LibrarySnapshot snap{.revision = 3, .generated_ms = -5};
  const auto body = library_snapshot_json(snap);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)->joined(), R"({"revision":3,"generated_ms":-5,"items":[]})");
}

TEST(SnapshotBody, ItemsInSnapshotOrder) {
  // The ids run from b to a, so a body that sorted its items would fail. The revision is the
  // largest 64-bit value and must come out unsigned and with all its digits.
  const LibrarySnapshot snap{
      .revision = 18446744073709551615u,
      .generated_ms = 1700000000123,
      .items = {item_named("i_bbbbbbbbbbbbbbbb", "B"), item_named("i_aaaaaaaaaaaaaaaa", "A")}};
  const auto body = library_snapshot_json(snap);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)->joined(),
            R"({"revision":18446744073709551615,"generated_ms":1700000000123,"items":[)" +
                json::to_json(snap.items[0]) + "," + json::to_json(snap.items[1]) + "]}");
  // The expected text above is made by the item writer itself, so this checks separately that a
  // field really gets into it.
  EXPECT_NE((*body)->joined().find(R"("title":"B")"), std::string::npos);
  // The size is reported without joining the pieces, so it has to agree with the bytes that are
  // sent.
  EXPECT_EQ((*body)->size(), (*body)->joined().size());
}

TEST(SnapshotBody, BuiltOnceAndSharedAcrossThreads) {
  // The snapshot is const, yet it keeps the body once that is made; this is what the threads
  // compete for.
  const LibrarySnapshot snap{.revision = 1, .items = {item_named("i_aaaaaaaaaaaaaaaa", "A")}};
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<SharedBody> seen(kThreads);
  // Holds the threads back until the eighth has arrived, so that their first calls overlap as far
  // as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop variable goes on changing while the threads
    // run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto body = library_snapshot_json(snap);
      if (body) seen[i] = *body;
    });
  }
  // Joining comes before the results are read, as it makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  // Without this, eight failed builds would pass as eight equal null pointers.
  ASSERT_NE(seen[0], nullptr);
  // Addresses are compared, not texts: equal bodies built twice would fail.
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(library_snapshot_json(snap)->get(), seen[0].get());
}

// A snapshot that lists an item unchanged sends that item's own text: a body writes the
// texts no earlier body wrote and nothing else of it.
TEST(SnapshotBody, PiecesAreTheItemsOwnTextsSharedAcrossSnapshots) {
  const SharedItem a = snapshot_item_make(item_named("i_aaaaaaaaaaaaaaaa", "A"));
  const SharedItem b = snapshot_item_make(item_named("i_bbbbbbbbbbbbbbbb", "B"));
  const SharedItem c = snapshot_item_make(item_named("i_cccccccccccccccc", "C"));
  const SharedSnapshot first = library_snapshot_from_records(1, 0, {a, b});
  // The shared items stand at other positions than in the first snapshot, so their texts must be
  // found by item and not by place.
  const SharedSnapshot second = library_snapshot_from_records(2, 0, {c, a, b});
  const auto body_1 = library_snapshot_json(*first);
  const auto body_2 = library_snapshot_json(*second);
  ASSERT_TRUE(body_1 && body_2);
  // Looks for a piece with the same address and length as the item's text. A copy with the same
  // bytes does not count.
  const auto holds_text_of = [](const PiecedText& body, const SharedItem& item) {
    return std::any_of(body.pieces().begin(), body.pieces().end(), [&](std::string_view piece) {
      return piece.data() == item->text().json.data() && piece.size() == item->text().json.size();
    });
  };
  for (const SharedItem& item : {a, b}) {
    EXPECT_TRUE(holds_text_of(**body_1, item));
    EXPECT_TRUE(holds_text_of(**body_2, item));
  }
  EXPECT_TRUE(holds_text_of(**body_2, c));
  // The exact bytes are checked as well, since sharing the right pieces says nothing about their
  // order or the commas between them.
  EXPECT_EQ((*body_2)->joined(), R"({"revision":2,"generated_ms":0,"items":[)" + c->text().json +
                                     "," + a->text().json + "," + b->text().json + "]}");
  EXPECT_EQ((*body_2)->size(), (*body_2)->joined().size());
}

// Texts are written when a body first needs them, side by side for a large library: two
// snapshots that share their items, their bodies made at once on two threads, each item
// written once and its one text in both, the bytes those of the whole record.
TEST(SnapshotBody, BodiesMadeAtOnceShareEachItemsOneText) {
  constexpr std::size_t kItems = 5'000;  // enough that the texts are written on several threads
  static constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::vector<SharedItem> items;
  for (std::size_t k = 0; k < kItems; ++k) {
    std::string id = "i_";
    // Four digits of five bits are repeated four times to fill sixteen places. For k = 33 they are
    // a, a, b, b, giving aabbaabbaabbaabb. Twenty bits cover far more than 5,000 items, so no id
    // repeats.
    for (int d = 15; d >= 0; --d) id.push_back(kBase32[(k >> (5 * (d % 4))) & 31]);
    // One title in seven has a quote and a byte that is not valid UTF-8, so both ways of writing
    // the body must also agree on text that needs special handling.
    const std::string title = "Title " + std::to_string(k) + (k % 7 == 0 ? " \"\xff" : "");
    items.push_back(snapshot_item_make(item_named(id.c_str(), title.c_str())));
  }
  // The list is passed as a copy because the records are needed again, for the reversed order and
  // for the last check.
  const SharedSnapshot first = library_snapshot_from_records(1, 0, items);
  std::vector<SharedItem> reversed(items.rbegin(), items.rend());
  const SharedSnapshot second = library_snapshot_from_records(2, 0, std::move(reversed));
  std::latch start(2);
  BodyResult bodies[2];
  {
    // Both threads belong to the inner block and are joined at its end, so the two results are
    // complete before they are read.
    std::jthread a([&] {
      start.arrive_and_wait();
      bodies[0] = library_snapshot_json(*first);
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      bodies[1] = library_snapshot_json(*second);
    });
  }
  const SharedSnapshot snaps[] = {first, second};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bodies[i].has_value());
    std::string whole;
    json::Writer w(whole);
    // Writes the whole record in one go, which gives a reference that does not depend on how the
    // body is put together from pieces.
    library_snapshot_write(w, *snaps[i]);
    EXPECT_EQ((*bodies[i])->joined(), whole);
  }
  // Piece 0 opens the body, then an item's text and a comma by turns.
  const auto& pieces_1 = (*bodies[0])->pieces();
  const auto& pieces_2 = (*bodies[1])->pieces();
  // One opening, 5,000 texts, 4,999 commas and one closing make 10,001 pieces. Asserted because
  // the loop below indexes them.
  ASSERT_EQ(pieces_1.size(), 2 * kItems + 1);
  ASSERT_EQ(pieces_2.size(), 2 * kItems + 1);
  for (std::size_t k = 0; k < kItems; ++k) {
    // The second snapshot runs backwards, so item k sits at place 4,999 - k. The text of item 0 is
    // piece 1 in one body and piece 9,999 in the other, at the same address.
    EXPECT_EQ(pieces_1[1 + 2 * k].data(), pieces_2[1 + 2 * (kItems - 1 - k)].data()) << k;
    EXPECT_EQ(pieces_1[1 + 2 * k].data(), items[k]->text().json.data()) << k;
  }
}

TEST(BodyCell, ConcurrentFirstCallersBuildOnce) {
  const BodyCell cell;
  // Atomic so that the count stays right even if several threads did run the builder, which is the
  // very failure the test looks for.
  std::atomic<int> builds{0};
  auto build = [&]() -> std::expected<std::string, CoreError> {
    ++builds;
    return std::string("{}");
  };
  constexpr int kThreads = 8;
  // Lets the eight callers go together, before any body exists.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // The result is checked before it is read. Counting the good answers shows that the callers
      // who did not build also received the finished body.
      if (auto r = cell.get_or_build(build); r && (*r)->joined() == "{}") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(ok.load(), kThreads);
}

// A builder can fail in two ways, by returning an error or by throwing. Both must end as an error
// kept in the cell.
TEST(BodyCell, FailedBuildStaysAnError) {
  struct Case {
    const char* name;
    std::function<std::expected<std::string, CoreError>()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"writer failure",
       [] {
         // The writer's own error type is converted on the way in, which is where the prefix in
         // the expected message comes from.
         return std::expected<std::string, CoreError>(
             std::unexpect, json::JsonError{"path contains invalid UTF-8 characters"});
       },
       "JSON error: path contains invalid UTF-8 characters"},
      {"allocation failure",
       []() -> std::expected<std::string, CoreError> { throw std::bad_alloc(); },
       "i/o error: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cell per case, since a cell keeps its first result for good.
    const BodyCell cell;
    int builds = 0;
    // Counts how often the failing builder runs, whether it returns or throws.
    auto counted = [&] {
      ++builds;
      return c.build();
    };
    const auto first = cell.get_or_build(counted);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), c.message);
    // Later callers see the same failure, never an empty body, and nothing is rebuilt.
    const auto again =
        cell.get_or_build([]() -> std::expected<std::string, CoreError> { return "{}"; });
    // The second call brings a builder that would succeed, so a value here would mean that the
    // failure had been forgotten.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), c.message);
    EXPECT_EQ(builds, 1);
  }
}

// The parts have nothing but their ids, in the order given, and that order is the position which
// the part index refers to.
LibraryItem item_with_parts(const char* id, ItemState state, std::vector<const char*> parts,
                            bool short_clip = false) {
  LibraryItem item{.id = *ItemId::parse(id), .state = state, .short_clip = short_clip};
  for (const char* p : parts) item.parts.push_back(LibraryPart{.id = *PartId::parse(p)});
  return item;
}

// The same item as a shared record, the form in which several snapshots can list it.
SharedItem rec(const char* id, ItemState state, std::vector<const char*> parts,
               bool short_clip = false) {
  return snapshot_item_make(item_with_parts(id, state, std::move(parts), short_clip));
}

// What a snapshot made another way must have as `made` has it: order, indexes, counts.
void expect_same_listing(const LibrarySnapshot& got, const LibrarySnapshot& made) {
  EXPECT_EQ(got.items.records(), made.items.records());
  EXPECT_EQ(got.item_index, made.item_index);
  EXPECT_EQ(got.part_index, made.part_index);
  EXPECT_EQ(got.item_count, made.item_count);
  EXPECT_EQ(got.part_count, made.part_count);
  EXPECT_EQ(got.settling_count, made.settling_count);
  EXPECT_EQ(got.processing_count, made.processing_count);
  EXPECT_EQ(got.unsupported_count, made.unsupported_count);
  EXPECT_EQ(got.error_count, made.error_count);
  EXPECT_EQ(got.short_clip_count, made.short_clip_count);
  EXPECT_EQ(got.revision, made.revision);
  // The base revision is not among the fields compared here, so a difference in it goes unnoticed.
  EXPECT_EQ(got.generated_ms, made.generated_ms);
}

TEST(SnapshotFromItems, IndexesAndCounts) {
  // Each state appears once and the items have 1, 2, 0, 1 and 1 parts. The item without parts
  // keeps the part count at 5, and the two short clips have different states, so the counts do not
  // depend on one another.
  std::vector<LibraryItem> items{
      item_with_parts("i_aaaaaaaaaaaaaaaa", ItemState::Ready, {"p_aaaaaaaaaaaaaaaa"}),
      item_with_parts("i_bbbbbbbbbbbbbbbb", ItemState::Settling,
                      {"p_bbbbbbbbbbbbbbbb", "p_cccccccccccccccc"}, true),
      item_with_parts("i_cccccccccccccccc", ItemState::Error, {}),
      item_with_parts("i_dddddddddddddddd", ItemState::Processing, {"p_dddddddddddddddd"}, true),
      item_with_parts("i_eeeeeeeeeeeeeeee", ItemState::Unsupported, {"p_eeeeeeeeeeeeeeee"}),
  };
  const auto snap = library_snapshot_from_items(9, 1234, std::move(items), {}, {});
  EXPECT_EQ(snap->revision, 9u);
  // A snapshot made from items starts its own base, equal to its revision.
  EXPECT_EQ(snap->base_revision, 9u);
  EXPECT_EQ(snap->generated_ms, 1234);
  EXPECT_EQ(snap->item_count, 5u);
  EXPECT_EQ(snap->part_count, 5u);
  EXPECT_EQ(snap->settling_count, 1u);
  EXPECT_EQ(snap->processing_count, 1u);
  EXPECT_EQ(snap->error_count, 1u);
  EXPECT_EQ(snap->unsupported_count, 1u);
  EXPECT_EQ(snap->short_clip_count, 2u);

  const auto* item = snapshot_item_by_id(*snap, *ItemId::parse("i_dddddddddddddddd"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->state, ItemState::Processing);
  // The id is well formed but not listed, which gives a null pointer and not an error.
  EXPECT_EQ(snapshot_item_by_id(*snap, *ItemId::parse("i_ffffffffffffffff")), nullptr);

  const auto found = snapshot_part_by_id(*snap, *PartId::parse("p_cccccccccccccccc"));
  ASSERT_TRUE(found.has_value());
  // The part is the second of its item, so the lookup has to find the item as well as the place
  // within it.
  EXPECT_EQ(found->item->id.as_str(), "i_bbbbbbbbbbbbbbbb");
  EXPECT_EQ(found->part->id.as_str(), "p_cccccccccccccccc");
  EXPECT_FALSE(snapshot_part_by_id(*snap, *PartId::parse("p_ffffffffffffffff")));

  const auto own = snapshot_part_of_item(*snap, *ItemId::parse("i_bbbbbbbbbbbbbbbb"),
                                         *PartId::parse("p_bbbbbbbbbbbbbbbb"));
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->belongs);
  // The part exists but under another item. The lookup still returns it, marked as not belonging
  // and with its real owner, so a caller can tell this from an unknown part.
  const auto other = snapshot_part_of_item(*snap, *ItemId::parse("i_aaaaaaaaaaaaaaaa"),
                                           *PartId::parse("p_bbbbbbbbbbbbbbbb"));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->belongs);
  EXPECT_EQ(other->found.item->id.as_str(), "i_bbbbbbbbbbbbbbbb");
}

TEST(SnapshotFromItems, RepeatedIdKeepsItsLastPosition) {
  std::vector<LibraryItem> items{
      item_with_parts("i_aaaaaaaaaaaaaaaa", ItemState::Ready, {"p_aaaaaaaaaaaaaaaa"}),
      item_with_parts("i_aaaaaaaaaaaaaaaa", ItemState::Error, {"p_aaaaaaaaaaaaaaaa"}),
  };
  const auto snap = library_snapshot_from_items(1, 0, std::move(items), {}, {});
  // The later record wins, as its state shows.
  EXPECT_EQ(snapshot_item_by_id(*snap, *ItemId::parse("i_aaaaaaaaaaaaaaaa"))->state,
            ItemState::Error);
  // Item 1, part 0: the part id moves to the later item together with the item id.
  EXPECT_EQ(snapshot_part_position(*snap, *PartId::parse("p_aaaaaaaaaaaaaaaa")),
            (PartPosition{1, 0}));
  // The repeated part id has one entry in the index, though both records are still listed.
  EXPECT_EQ(snap->part_index.size(), 1u);
}

// Serving records and thumbnails go with the part and item of their id; a record for an id
// no item lists is dropped.
TEST(SnapshotFromItems, ServingAndThumbnailsTravelWithTheirItems) {
  std::unordered_map<PartId, PartServing> serving;
  serving[*PartId::parse("p_cccccccccccccccc")].audio_note = "c";
  // No item has this part, so its record must not turn up in the snapshot.
  serving[*PartId::parse("p_ffffffffffffffff")].audio_note = "nobody's";
  std::unordered_map<ItemId, ItemThumbnail> thumbs;
  thumbs[*ItemId::parse("i_aaaaaaaaaaaaaaaa")].etag = "a";
  thumbs[*ItemId::parse("i_ffffffffffffffff")].etag = "nobody's";
  const auto snap = library_snapshot_from_items(
      1, 0,
      {item_with_parts("i_aaaaaaaaaaaaaaaa", ItemState::Ready, {"p_aaaaaaaaaaaaaaaa"}),
       item_with_parts("i_bbbbbbbbbbbbbbbb", ItemState::Ready,
                       {"p_bbbbbbbbbbbbbbbb", "p_cccccccccccccccc"})},
      serving, thumbs);
  const PartServing* c = snapshot_part_serving(*snap, *PartId::parse("p_cccccccccccccccc"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->audio_note, "c");
  // A listed part without a serving record gives null, the same answer as a part that is not
  // listed.
  EXPECT_EQ(snapshot_part_serving(*snap, *PartId::parse("p_bbbbbbbbbbbbbbbb")), nullptr);
  EXPECT_EQ(snapshot_part_serving(*snap, *PartId::parse("p_ffffffffffffffff")), nullptr);
  const ItemThumbnail* a = snapshot_thumb(*snap, *ItemId::parse("i_aaaaaaaaaaaaaaaa"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->etag, "a");
  EXPECT_EQ(snapshot_thumb(*snap, *ItemId::parse("i_bbbbbbbbbbbbbbbb")), nullptr);
  EXPECT_EQ(snapshot_thumb(*snap, *ItemId::parse("i_ffffffffffffffff")), nullptr);
  // The item has a place for each of its two parts, although a record was given for the second
  // alone.
  EXPECT_EQ(snap->items.records()[1]->serving.size(), 2u);
}

// An order patched from another snapshot's gives the indexes and counts that a snapshot made
// from the same order has, also when ids repeat.
TEST(SnapshotPatched, SameAsMadeFromTheOrder) {
  const std::vector<SharedItem> old{
      rec("i_aaaaaaaaaaaaaaaa", ItemState::Ready, {"p_aaaaaaaaaaaaaaaa"}),
      rec("i_bbbbbbbbbbbbbbbb", ItemState::Settling, {"p_bbbbbbbbbbbbbbbb", "p_cccccccccccccccc"},
          true),
      rec("i_cccccccccccccccc", ItemState::Error, {}),
      rec("i_dddddddddddddddd", ItemState::Processing, {"p_dddddddddddddddd"}),
  };
  const SharedItem fresh =
      rec("i_eeeeeeeeeeeeeeee", ItemState::Unsupported, {"p_eeeeeeeeeeeeeeee"}, true);
  // The same ids as the first old record but another state, so it matters which of the two the
  // index points to.
  const SharedItem again_a = rec("i_aaaaaaaaaaaaaaaa", ItemState::Error, {"p_aaaaaaaaaaaaaaaa"});
  // Shares its ids with the old Processing record. The last case puts both into the previous
  // order, drops the earlier and keeps this one.
  const SharedItem twice_d = rec("i_dddddddddddddddd", ItemState::Ready, {"p_dddddddddddddddd"});
  constexpr std::size_t kGone = OrderPatch::kDropped;
  const struct {
    const char* name;
    std::vector<SharedItem> previous;
    // One entry for each previous record: its place in the new order, or kGone. In the first case
    // record 1 is dropped and the others stay at 0, 2 and 3.
    std::vector<std::size_t> old_to_new;
    std::vector<SharedItem> order;
    // Places in the new order that no previous record moved to. When everything moves up by one,
    // this is place 0.
    std::vector<std::size_t> added;
  } cases[] = {
      {"one dropped, one taken in between",
       old,
       {0, kGone, 2, 3},
       {old[0], fresh, old[2], old[3]},
       {1}},
      {"all kept, moved by one taken in first",
       old,
       {1, 2, 3, 4},
       {fresh, old[0], old[1], old[2], old[3]},
       {0}},
      {"everything dropped", old, {kGone, kGone, kGone, kGone}, {fresh}, {0}},
      {"an id taken in again later wins",
       old,
       {0, 1, 2, 3},
       {old[0], old[1], old[2], old[3], again_a},
       {4}},
      {"an id taken in again earlier loses",
       old,
       {1, 2, 3, 4},
       {again_a, old[0], old[1], old[2], old[3]},
       {0}},
      {"an id that repeats in the last order",
       {old[0], old[3], twice_d},
       {0, kGone, 1},
       {old[0], twice_d, fresh},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedSnapshot previous = library_snapshot_from_records(4, 0, c.previous);
    // The new revision and time are the same as those of the snapshot made from scratch below, so
    // the two can be compared in full.
    const SharedSnapshot patched =
        library_snapshot_patched(5, 7, *previous, OrderPatch{c.order, c.old_to_new, c.added});
    const SharedSnapshot made = library_snapshot_from_records(5, 7, c.order);
    // With repeated ids the higher place must win, as it does when made from scratch. An id at 0
    // and again at 4 is found at 4, and one taken in at 0 loses to the old record moved to 1.
    expect_same_listing(*patched, *made);
    EXPECT_EQ(patched->revision, 5u);
    EXPECT_EQ(patched->generated_ms, 7);
  }
}

// Records put in place of others with the same item and part ids give what a snapshot made
// from that order gives, with the last snapshot's indexes shared; a record that does not fit
// its place gives nothing.
TEST(SnapshotReplaced, SameAsMadeFromTheOrderWithSharedIndexes) {
  const std::vector<SharedItem> old{
      rec("i_aaaaaaaaaaaaaaaa", ItemState::Ready, {"p_aaaaaaaaaaaaaaaa"}),
      rec("i_bbbbbbbbbbbbbbbb", ItemState::Settling, {"p_bbbbbbbbbbbbbbbb", "p_cccccccccccccccc"},
          true),
      rec("i_cccccccccccccccc", ItemState::Error, {}),
  };
  const SharedSnapshot previous = library_snapshot_from_records(4, 0, old);
  using Replacements = std::vector<std::pair<std::size_t, SharedItem>>;
  const struct {
    const char* name;
    Replacements replacements;
    // False where the record's ids or its place do not match, since the old indexes would then
    // point to the wrong things.
    bool fits;
  } cases[] = {
      {"nothing replaced", {}, true},
      {"one item changes state",
       {{0, rec("i_aaaaaaaaaaaaaaaa", ItemState::Error, {"p_aaaaaaaaaaaaaaaa"})}},
       true},
      {"two items, counts in and out",
       {{1,
         rec("i_bbbbbbbbbbbbbbbb", ItemState::Ready, {"p_bbbbbbbbbbbbbbbb", "p_cccccccccccccccc"})},
        {2, rec("i_cccccccccccccccc", ItemState::Processing, {}, true)}},
       true},
      {"another id",
       {{0, rec("i_dddddddddddddddd", ItemState::Ready, {"p_aaaaaaaaaaaaaaaa"})}},
       false},
      {"a part fewer",
       {{1, rec("i_bbbbbbbbbbbbbbbb", ItemState::Ready, {"p_bbbbbbbbbbbbbbbb"})}},
       false},
      {"another part id",
       {{1, rec("i_bbbbbbbbbbbbbbbb", ItemState::Ready,
                {"p_bbbbbbbbbbbbbbbb", "p_dddddddddddddddd"})}},
       false},
      {"past the end", {{3, rec("i_cccccccccccccccc", ItemState::Ready, {})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are corrected by what leaves and what comes in. In the case with two items, settling
    // and error fall by one, processing rises by one, and the short clips stay at one because one
    // leaves as another arrives.
    const SharedSnapshot replaced = library_snapshot_replaced(5, 7, *previous, c.replacements);
    if (!c.fits) {
      EXPECT_EQ(replaced, nullptr);
      // A replacement that does not fit yields no snapshot at all, so there is nothing further to
      // compare.
      continue;
    }
    ASSERT_NE(replaced, nullptr);
    // The expected order is the old one with the same replacements made by hand.
    std::vector<SharedItem> order = old;
    for (const auto& [at, record] : c.replacements) order[at] = record;
    const SharedSnapshot made = library_snapshot_from_records(5, 7, order);
    expect_same_listing(*replaced, *made);
    // The ids and their places have not changed, so the old indexes are still right and are shared
    // instead of built again.
    EXPECT_TRUE(replaced->item_index.shares(previous->item_index));
    EXPECT_TRUE(replaced->part_index.shares(previous->part_index));
    const auto body = library_snapshot_json(*replaced);
    ASSERT_TRUE(body);
    // The body must be that of the new records, even though the indexes come from the old
    // snapshot.
    EXPECT_EQ((*body)->joined(), (*library_snapshot_json(*made))->joined());
  }
}

// The body keeps the items it is made of, also once its snapshot and every other holder of
// those items are gone.
TEST(SnapshotBody, OutlivesItsSnapshot) {
  // Declared outside the block below so that it outlasts the snapshot and the item.
  SharedBody body;
  std::string expected;
  {
    const SharedSnapshot snap = library_snapshot_from_records(
        3, 0, {snapshot_item_make(item_named("i_aaaaaaaaaaaaaaaa", "A"))});
    // The expected text is written while the snapshot still exists, as its records are gone after
    // the block.
    json::Writer w(expected);
    library_snapshot_write(w, *snap);
    body = *library_snapshot_json(*snap);
  }
  // Reads the pieces after the last other holder is gone. If the body merely pointed at the item's
  // text, this would read freed memory.
  EXPECT_EQ(body->joined(), expected);
}

TEST(SnapshotFromItems, EmptySnapshotAndEntityTag) {
  const auto snap = library_snapshot_empty(7, 0);
  EXPECT_EQ(snap->revision, 7u);
  EXPECT_EQ(snap->item_count + snap->part_count + snap->settling_count, 0u);
  EXPECT_EQ((*library_snapshot_json_body(*snap))->joined(),
            R"({"revision":7,"generated_ms":0,"items":[]})");
  // The quotes are part of the tag, as HTTP requires them around an entity tag.
  EXPECT_EQ(library_snapshot_etag(*library_snapshot_empty(42, 0)), "\"r42\"");
}

// The next revision is the clock's time or the previous revision plus one, whichever is larger.
// With 5 before and the clock at 3 it is 6, so revisions keep rising even when the clock does not.
TEST(SnapshotRevision, NextRevision) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t previous;
    std::int64_t now_ms;
    // A negative time must not be read as unsigned, where -100 would be an enormous revision. At
    // the largest value the revision stays where it is instead of wrapping to 0.
    std::uint64_t next;
  } cases[] = {
      {5, 0, 6},
      {5, 3, 6},
      {5, 1'700'000'000'000, 1'700'000'000'000},
      {1'800'000'000'000, 1'700'000'000'000, 1'800'000'000'001},  // the clock went back
      {5, -100, 6},
      {kMax, 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.previous << " at " << c.now_ms);
    EXPECT_EQ(library_next_revision(c.previous, c.now_ms), c.next);
  }
}

TEST(MediaSourceEquality, PlansCompareByValue) {
  // Each call allocates a plan of its own, so two plans of the same size are equal in content but
  // not in address.
  const auto plan_of_size = [](std::uint64_t size) {
    PatchPlan plan;
    plan.file_size = size;
    return std::make_shared<const PatchPlan>(std::move(plan));
  };
  const auto plan_a = plan_of_size(10);
  const auto plan_b = plan_of_size(10);
  const auto plan_c = plan_of_size(11);
  const MediaSource a{.kind = MediaSourceKind::SourceFile, .plan = plan_a};
  // Comparing the shared pointers themselves would call these two different.
  EXPECT_EQ(a, (MediaSource{.kind = MediaSourceKind::SourceFile, .plan = plan_b}));
  EXPECT_NE(a, (MediaSource{.kind = MediaSourceKind::SourceFile, .plan = plan_c}));
  // A source without a plan differs from one that has a plan, so the comparison has to handle a
  // null pointer on one side.
  EXPECT_NE(a, (MediaSource{.kind = MediaSourceKind::SourceFile}));
}

}  // namespace
}  // namespace ferrun_core::library::snapshot_test
