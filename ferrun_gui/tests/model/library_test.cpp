// The Library page's model: rows from a snapshot, their texts, the filter, the selection
// with its draft across rebuilds, and what Apply and Split send.
#include "ferrun_gui/model/library.hpp"

#include <gtest/gtest.h>

#include "ferrun_gui/app/app.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace ferrun_gui::model::library_test {
namespace {

using ferrun_core::ItemState;
using ferrun_core::Projection;
using ferrun_core::ServingMode;
using ferrun_core::StereoLayout;
using ferrun_core::StereoSource;
using ferrun_core::UnsupportedProjection;
using ferrun_core::library::ItemThumbnail;
using ferrun_core::media::VideoSummary;

// The last two letters write n in base 26, so 1 ends in "ab" and 27 in "bb". This holds for n from
// 0 to 675; above that the first of them runs past 'z'. The parse result is dereferenced
// unchecked, so n has to stay in range.
ItemId item_id(int n) {
  std::string text = "i_aaaaaaaaaaaaaa";
  text += static_cast<char>('a' + n / 26);
  text += static_cast<char>('a' + n % 26);
  return *ItemId::parse(text);
}

// Works as item_id does, with the prefix of a part.
ferrun_core::PartId part_id(int n) {
  std::string text = "p_aaaaaaaaaaaaaa";
  text += static_cast<char>('a' + n / 26);
  text += static_cast<char>('a' + n % 26);
  return *ferrun_core::PartId::parse(text);
}

// The index counts from zero. The number is left unset, which makes a row name the part by its
// position: index 1 becomes "Part 2".
LibraryPart part(int n, std::string file, std::uint32_t index) {
  LibraryPart p{.id = part_id(n)};
  p.index = index;
  p.file_name = std::move(file);
  return p;
}

// Part ids are n * 10 + i, so title 1 with three parts gets parts 10, 11 and 12. They stay
// distinct between titles while no title has more than ten parts. File names start again at
// file0.mp4 in each title.
LibraryItem item(int n, std::string title, int parts = 1) {
  LibraryItem it{.id = item_id(n)};
  it.title = std::move(title);
  for (int i = 0; i < parts; ++i) {
    it.parts.push_back(part(n * 10 + i, "file" + std::to_string(i) + ".mp4", i));
  }
  return it;
}

// The revision is chosen by the caller, and a merge looks at it to decide whether to rebuild.
// Thumbnails come in a map keyed by item id, apart from the items themselves.
ferrun_core::library::SharedSnapshot snapshot(
    std::uint64_t revision, std::vector<LibraryItem> items,
    std::unordered_map<ItemId, ItemThumbnail> thumbs = {}) {
  return ferrun_core::library::library_snapshot_from_items(revision, 0, std::move(items), {},
                                                           std::move(thumbs));
}

LibraryView view_of(std::vector<LibraryItem> items, std::uint64_t revision = 1) {
  LibraryView view;
  // The snapshot is a temporary that ends with this statement. The returned view stays usable
  // because its rows hold on to their records.
  library_view_rebuild(view, *snapshot(revision, std::move(items)), 0);
  return view;
}

// The reference points into the overrides the action holds, so copy the result if the action is a
// temporary, as the split and join test does. An action of another kind makes std::get throw,
// which fails the test.
const Overrides& sent_overrides(const UiAction& action) {
  return *std::get<UiAction::SetOverrides>(action.value).overrides;
}

TEST(LibraryRows, CarryTheItemAndPartFields) {
  LibraryItem it = item(1, "Alps", 3);
  // A stored number wins over the position: this part has index 0 but is labelled "Part 7", while
  // the next one, without a number, falls back to index + 1.
  it.parts[0].number = 7;
  it.parts[1].playable = {ServingMode::Patched};
  it.parts[2].state = ItemState::Processing;
  it.parts[2].state_detail = "Remuxing 40%";
  // The last member is the reason. When present it replaces the general text for the mode, so this
  // part reads "waiting for the copy" where the first one reads "not ready".
  it.parts[2].playable = {ServingMode::Pending, {}, {}, {}, "waiting for the copy"};
  it.missing_parts = {4};
  it.total_bytes = 1234;
  it.duration_sec = 61.0;
  it.short_clip = true;
  // No detail is set for the title, so its label falls back to the plain state name. The title's
  // state is its own and is not worked out from the parts, of which one is still processing.
  it.state = ItemState::Error;
  it.video = VideoSummary{.width = 1920, .height = 1080};
  ferrun_core::Overrides stored;
  stored.swap_eyes = true;
  it.overrides = stored;
  const ItemThumbnail thumb{"/cache/t.jpg", 10, "\"e1\"", "image/jpeg"};
  LibraryItem other = item(2, "Beach");

  const auto snap = snapshot(5, {it, other}, {{it.id, thumb}});
  const auto rows = library_rows_build(*snap, 0);
  ASSERT_EQ(rows.size(), 2U);
  const TitleRow& row = rows[0];
  EXPECT_EQ(row.id, it.id);
  EXPECT_EQ(row.title(), "Alps");
  EXPECT_EQ(row.title_folded, "alps");
  // The stereo fields were left at their defaults, which read as "2D"; the picture size follows
  // after a middle dot.
  EXPECT_EQ(row.format_label(), "2D \u00B7 1920x1080");
  EXPECT_EQ(row.state_label(), "Error");
  EXPECT_EQ(row.state_tone(), Tone::Bad);
  ASSERT_TRUE(row.thumb().has_value());
  EXPECT_EQ(row.thumb()->etag, "\"e1\"");
  EXPECT_EQ(row.overrides(), stored);
  EXPECT_EQ(row.total_bytes(), 1234U);
  EXPECT_EQ(row.duration_sec(), 61.0);
  EXPECT_TRUE(row.short_clip);
  EXPECT_EQ(std::vector<std::uint32_t>(row.missing_parts().begin(), row.missing_parts().end()),
            std::vector<std::uint32_t>{4});
  ASSERT_EQ(row.parts().size(), 3U);
  EXPECT_EQ(row.parts()[0].label, "Part 7");
  EXPECT_EQ(row.parts()[0].playable_label, "not ready");
  EXPECT_EQ(row.parts()[1].label, "Part 2");
  EXPECT_EQ(row.parts()[1].file_name, "file1.mp4");
  EXPECT_EQ(row.parts()[1].playable_label, "sent with its codec tag fixed on the fly");
  EXPECT_EQ(row.parts()[2].state_label, "Remuxing 40%");
  EXPECT_EQ(row.parts()[2].state_tone, Tone::Info);
  EXPECT_EQ(row.parts()[2].playable_label, "waiting for the copy");
  // No stored overrides and no thumbnail: every member absent, no thumb.
  EXPECT_EQ(rows[1].overrides(), Overrides{});
  EXPECT_FALSE(rows[1].thumb().has_value());
}

TEST(LibraryRows, ReadTheirTextsFromTheRecordTheyHold) {
  // A text this long lives in a buffer outside the string object, so an equal data pointer below
  // means the row reads that very buffer.
  LibraryItem it = item(1, "A title longer than any short string", 2);
  it.parts[1].file_name = "a file name longer than any short string.mp4";
  it.state = ItemState::Processing;
  it.state_detail = "Checking the file, longer than a short string";
  std::vector<TitleRow> rows = library_rows_build(*snapshot(1, {it}), 0);
  // The snapshot is gone: the row alone keeps its record, and what it shows is the
  // record's own text, not a copy of it.
  ASSERT_EQ(rows.size(), 1U);
  const auto& held = rows[0].source->item;
  EXPECT_EQ(rows[0].title(), it.title);
  EXPECT_EQ(rows[0].title().data(), held.title.data());
  EXPECT_EQ(rows[0].state_label(), *it.state_detail);
  EXPECT_EQ(rows[0].state_label().data(), held.state_detail->data());
  EXPECT_EQ(rows[0].parts()[1].file_name, "a file name longer than any short string.mp4");
  EXPECT_EQ(rows[0].parts()[1].file_name.data(), held.parts[1].file_name.view().data());
  // A rebuild over the row from another snapshot moves it to the new record.
  it.title = "Another title, longer than any short string";
  library_rows_rebuild(rows, *snapshot(2, {it}), 0);
  EXPECT_EQ(rows[0].title(), it.title);
  EXPECT_EQ(rows[0].title_folded, "another title, longer than any short string");
  // Goes through source again because held refers to the old record, which the rebuild may have
  // released.
  EXPECT_EQ(rows[0].title().data(), rows[0].source->item.title.data());
}

TEST(LibraryRows, FoldedTitleIsTheFilterFoldWhateverTitleTheRowShowedBefore) {
  // Each title is written over the row of the one before; the characters beside the
  // ASCII letters stay as they are.
  const std::vector<std::string> titles = {
      "Alpine LAKES 2", "ab", "@AZ[`az{ 09~", "Ωκεανός ΣΟΦΙΑ", "STRASSE", "Straße", "", "X"};
  // Declared outside the loop, so each title is folded over what the previous one left. The list
  // moves between long and short, ASCII and Greek, and through an empty title, where leftovers of
  // a longer text would show.
  std::vector<TitleRow> rows;
  std::uint64_t revision = 0;
  for (const std::string& title : titles) {
    library_rows_rebuild(rows, *snapshot(++revision, {item(1, title)}), 0);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].title_folded, library_fold(title)) << title;
  }
  // A letter range one too wide would add 32 to a neighbour: '@' (64) would become '`' (96), and
  // '[' (91) would become '{' (123).
  EXPECT_EQ(library_fold("@AZ[`az{ 09~"), "@az[`az{ 09~");
}

// A title with every field the rows carry set to something other than its default.
LibraryItem full_item(int n, std::string title) {
  // Two parts, so the second can carry its own number, state and lengths while the first stays
  // plain.
  LibraryItem it = item(n, std::move(title), 2);
  it.state = ItemState::Processing;
  it.state_detail = "Checking the file";
  it.added_ms = 1'700'000'000'000;
  it.duration_sec = 95.0;
  it.total_bytes = 77;
  it.short_clip = true;
  it.missing_parts = {3};
  it.video = VideoSummary{.width = 3840, .height = 1920};
  it.stereo.projection = Projection::Equirect180;
  it.stereo.layout = StereoLayout::SbsHalf;
  // The stored title differs from the item's own title, so mixing up the two would show.
  it.overrides = Overrides{.swap_eyes = true, .title = "Stored"};
  it.parts[1].number = 9;
  it.parts[1].state = ItemState::Error;
  it.parts[1].state_detail = "ffprobe failed";
  it.parts[1].duration_sec = 12.0;
  it.parts[1].original_bytes = 5;
  it.parts[1].playable = {ServingMode::Unsupported, {}, {}, {}, "no video track"};
  return it;
}

// The fresh build is the yardstick: both sides come from the same snapshot at the same time, so a
// difference can only be something the rebuilt row kept from before. This relies on the row's ==
// comparing the fields that matter; a field left out of it is not covered here.
TEST(LibraryRows, RebuildOverOtherRowsGivesTheRowsOfAFreshBuild) {
  using Thumbs = std::unordered_map<ItemId, ItemThumbnail>;
  const ItemThumbnail thumb{"/cache/thumbs/a-path-longer-than-a-short-string.jpg", 10, "\"e1\"",
                            "image/jpeg"};
  struct Case {
    std::string name;
    std::vector<LibraryItem> before;
    std::vector<LibraryItem> after;
    Thumbs before_thumbs = {};
    Thumbs after_thumbs = {};
  };
  // Most cases change one thing, so a failure points at the check that missed it. "fields taken
  // away" looks for values left behind, "fields given" for values not picked up, and "same text,
  // other id" for rows matched by title alone.
  const std::vector<Case> cases = {
      {"renamed", {item(1, "Alpine Lakes")}, {item(1, "Ωκεανός")}},
      {"same text, other id", {item(1, "Same")}, {item(2, "Same")}},
      {"fewer titles", {item(1, "A"), item(2, "B"), item(3, "C")}, {item(1, "A")}},
      {"more titles and parts", {item(1, "A")}, {item(1, "A", 3), item(2, "B", 2)}},
      {"fewer parts", {item(1, "A", 3)}, {item(1, "A", 1)}},
      {"other order",
       {item(1, "A"), item(2, "B"), item(3, "C")},
       {item(3, "C"), item(1, "A"), item(2, "B")}},
      {"fields taken away", {full_item(1, "Alps")}, {item(1, "Alps")}, {{item_id(1), thumb}}, {}},
      {"fields given", {item(1, "Alps")}, {full_item(1, "Alps")}, {}, {{item_id(1), thumb}}},
      {"another added time", {full_item(1, "Alps")}, {[] {
         LibraryItem it = full_item(1, "Alps");
         // One day later in milliseconds, with everything else equal. A row judged unchanged by
         // its title or state would keep the old time.
         it.added_ms += 86'400'000;
         return it;
       }()}},
      {"another picture size", {full_item(1, "Alps")}, {[] {
         LibraryItem it = full_item(1, "Alps");
         // The width stays 3840 and only the height moves from 1920 to 2160, so a comparison of
         // widths alone would miss it.
         it.video = VideoSummary{.width = 3840, .height = 2160};
         return it;
       }()}},
      {"another layout", {full_item(1, "Alps")}, {[] {
         LibraryItem it = full_item(1, "Alps");
         // The layout shows up inside the format label, so that text has to be made again although
         // title and picture size are the same.
         it.stereo.layout = StereoLayout::OuFull;
         return it;
       }()}},
      {"emptied", {item(1, "A"), item(2, "B")}, {}},
  };
  for (const Case& c : cases) {
    LibraryView view;
    // The first rebuild fills an empty view and the second writes over it, which is the path under
    // test.
    library_view_rebuild(view, *snapshot(1, c.before, c.before_thumbs), 0);
    const auto after = snapshot(2, c.after, c.after_thumbs);
    library_view_rebuild(view, *after, 0);
    const std::vector<TitleRow> fresh = library_rows_build(*after, 0);
    ASSERT_EQ(view.rows.size(), fresh.size()) << c.name;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_TRUE(view.rows[i] == fresh[i]) << c.name << ", row " << i;
    }
  }
}

TEST(LibraryRows, RebuildFromSharedRecordsAgesTheRowsAndTakesTheChangedOnes) {
  using ferrun_core::library::SharedItem;
  using ferrun_core::library::snapshot_item_make;
  auto record = [](int n, std::string title) {
    LibraryItem it = item(n, std::move(title));
    it.added_ms = 1'700'000'000'000;
    return snapshot_item_make(std::move(it));
  };
  // The cases below reuse these entries, so the second snapshot lists the same records as the
  // first, except where record() makes a new one. A rebuild may skip work for a record it already
  // shows, but not the texts that depend on the time.
  const std::vector<SharedItem> first = {record(1, "A"), record(2, "B"), record(3, "C")};
  // One minute after the records were added, which reads "1 min ago". The later time is 2 *
  // 86'400'000 = 172'800'000 ms after, which reads "2 d ago".
  const std::int64_t then = 1'700'000'060'000;
  const std::int64_t later = 1'700'000'000'000 + 2 * 86'400'000;
  struct Case {
    std::string name;
    std::vector<SharedItem> after;
  };
  const std::vector<Case> cases = {
      {"the same records", first},
      {"one record replaced", {first[0], record(2, "B renamed"), first[2]}},
      {"the same records in another order", {first[2], first[0], first[1]}},
      {"the first record gone", {first[1], first[2]}},
  };
  for (const Case& c : cases) {
    LibraryView view;
    library_view_rebuild(view, *ferrun_core::library::library_snapshot_from_records(1, 0, first),
                         then);
    // Makes sure the rows start with the old text; without this, the later check would not show
    // that anything aged.
    ASSERT_EQ(view.rows[0].added_relative, "1 min ago");
    const auto after = ferrun_core::library::library_snapshot_from_records(2, 0, c.after);
    library_view_rebuild(view, *after, later);
    const std::vector<TitleRow> fresh = library_rows_build(*after, later);
    ASSERT_EQ(view.rows.size(), fresh.size()) << c.name;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_TRUE(view.rows[i] == fresh[i]) << c.name << ", row " << i;
      // Also checked by its literal text, because a fault shared by the rebuild and the fresh
      // build would make the two rows equal and pass the comparison above.
      EXPECT_EQ(view.rows[i].added_relative, "2 d ago") << c.name << ", row " << i;
    }
  }
}

TEST(LibraryRows, ARenamedTitleShowsAndFiltersByItsNewName) {
  LibraryView view = view_of({item(1, "Alpine Lakes"), item(2, "Deep Sea")});
  library_view_rebuild(view, *snapshot(2, {item(1, "ΟΔΥΣΣΕΙΑ"), item(2, "Deep Sea")}), 0);
  EXPECT_EQ(title_cell_text(view.rows[0]), "ΟΔΥΣΣΕΙΑ");
  // The old name must no longer match: a folded title left from before the rename would still let
  // the row through.
  view.filter = "alpine";
  EXPECT_TRUE(library_visible_rows(view).empty());
  view.filter = "οδυσσεια";
  // Row 0 with no part index stands for the title line itself. The query is in small letters and
  // the title in capitals, so the match goes through the fold.
  EXPECT_EQ(library_visible_rows(view), (std::vector<VisibleRow>{{0, std::nullopt}}));
}

TEST(LibraryRows, MergeRebuildsOnlyForANewRevisionOrMinute) {
  app::App app;
  // Every call makes a new snapshot object, so "nothing rebuilt" below has to come from comparing
  // revision and minute, not from seeing the same pointer.
  auto merge = [&](std::uint64_t revision, std::vector<LibraryItem> items, std::int64_t now) {
    HostSnapshot s;
    s.library = snapshot(revision, std::move(items));
    s.taken_ms = now;
    app::app_merge_snapshot(app, std::move(s));
  };
  // The time is cut into steps of 60'000 ms: 120'000 and 179'999 both fall in minute 2, and
  // 180'000 begins minute 3.
  merge(1, {item(1, "One")}, 120'000);
  ASSERT_EQ(app.library.view.rows.size(), 1U);
  app.library.view.filter = "o";
  app.library.view.expanded.insert(item_id(1));
  // Same revision, same minute: nothing rebuilt, even from another snapshot.
  merge(1, {item(1, "Changed")}, 179'999);
  EXPECT_EQ(app.library.view.rows[0].title(), "One");
  // The next minute rebuilds (the "Added" texts age); the page's own state stays.
  merge(1, {item(1, "Changed")}, 180'000);
  EXPECT_EQ(app.library.view.rows[0].title(), "Changed");
  EXPECT_EQ(app.library.view.filter, "o");
  EXPECT_TRUE(app.library.view.expanded.contains(item_id(1)));
  // The time stays the same here, so the new revision alone causes this rebuild.
  merge(2, {item(1, "Changed"), item(2, "東京")}, 180'000);
  EXPECT_EQ(app.library.view.rows.size(), 2U);
  EXPECT_TRUE(app.library_rows.east_asian_text);
  // Before 1970 the minute steps towards minus infinity: -1 ms and 0 ms are two minutes.
  merge(3, {item(1, "A")}, -1);
  // Rounding down puts both -1 and -60'000 in minute -1, so "B" is not taken. Plain integer
  // division would give 0 and -1, rebuild here, and show "B".
  merge(3, {item(1, "B")}, -60'000);
  EXPECT_EQ(app.library.view.rows[0].title(), "A");
  merge(3, {item(1, "C")}, 0);
  EXPECT_EQ(app.library.view.rows[0].title(), "C");
}

TEST(LibraryRows, MergeFindsEastAsianTextInTitlesAndFileNames) {
  // Takes the title by value and hands back a changed copy, so it can be used inside the table.
  auto with_file = [](LibraryItem it, std::size_t part, std::string file) {
    it.parts[part].file_name = std::move(file);
    return it;
  };
  struct Case {
    std::string name;
    std::vector<LibraryItem> items;
    bool east_asian;
  };
  // Accented Latin and Greek must not count as East Asian. In the last case the only such text is
  // in the third part, so a scan that stops at titles or at the first part would miss it.
  const std::vector<Case> cases = {
      {"none", {item(1, "Plain"), item(2, "Crème ΟΔΥΣΣΕΙΑ", 3)}, false},
      {"a title", {item(1, "Plain"), item(2, "東京")}, true},
      {"a later part's file name",
       {item(1, "Plain"), with_file(item(2, "Trip", 3), 2, "\uD55C\uAD6D.mp4")},
       true},
  };
  for (const Case& c : cases) {
    app::App app;
    HostSnapshot s;
    s.library = snapshot(1, c.items);
    s.taken_ms = 60'000;
    // Passed as a copy, since the same snapshot is merged again with a later time.
    app::app_merge_snapshot(app, s);
    EXPECT_EQ(app.library_rows.east_asian_text, c.east_asian) << c.name;
    // The next minute ages the same records: what they hold is still known.
    s.taken_ms = 120'000;
    app::app_merge_snapshot(app, s);
    EXPECT_EQ(app.library_rows.east_asian_text, c.east_asian) << c.name << ", aged";
    // A revision without it forgets it.
    s.library = snapshot(2, {item(1, "Plain")});
    // The time is unchanged and only the revision moves. The flag has to be worked out anew from
    // the current titles, not gathered over time as the glyph set is.
    app::app_merge_snapshot(app, s);
    EXPECT_FALSE(app.library_rows.east_asian_text) << c.name;
  }
}

TEST(LibraryRows, MergeGrowsTheGlyphSetOnlyByNewCharacters) {
  app::App app;
  HostSnapshot s;
  s.taken_ms = 60'000;
  auto merge = [&](std::uint64_t revision, std::vector<LibraryItem> items) {
    s.library = snapshot(revision, std::move(items));
    // Cleared before every merge, so the value returned tells about this merge and not about an
    // earlier one that grew the set.
    app.east_asian.glyphs_grew = false;
    app::app_merge_snapshot(app, s);
    return app.east_asian.glyphs_grew;
  };
  // Sizes are compared with this starting count, so the test holds whether or not the set begins
  // empty.
  const auto base = app.east_asian.glyphs.size();
  EXPECT_FALSE(merge(1, {item(1, "Plain")}));
  EXPECT_TRUE(merge(2, {item(1, "Plain"), item(2, "東京")}));
  // Two new characters, one for each in the title.
  EXPECT_EQ(app.east_asian.glyphs.size(), base + 2);
  // The same characters in other titles and another revision: nothing to rebuild.
  EXPECT_FALSE(merge(3, {item(2, "東京"), item(3, "京東")}));
  auto kyoto = item(4, "Trip", 2);
  kyoto.parts[1].file_name = "京都.mp4";
  // The file name brings 京, which is already known, and 都, which is new, so the set goes from base
  // + 2 to base + 3. It also shows that file names are read, not just titles.
  EXPECT_TRUE(merge(4, {item(2, "東京"), kyoto}));
  EXPECT_EQ(app.east_asian.glyphs.size(), base + 3);
  // A title that leaves keeps its characters: they may come back.
  EXPECT_FALSE(merge(5, {item(1, "Plain")}));
  EXPECT_EQ(app.east_asian.glyphs.size(), base + 3);
}

TEST(LibraryRows, AddedTextsAge) {
  LibraryItem it = item(1, "One");
  it.added_ms = 1'700'000'000'000;
  // Builds a single row with no snapshot and no thumbnail. The last argument is the current time,
  // two days after the title was added.
  const TitleRow row = title_row_from_item(it, std::nullopt, it.added_ms + 2 * 86'400'000);
  EXPECT_EQ(row.added_relative, "2 d ago");
  // The absolute time is written in UTC and does not depend on the current time, so it reads the
  // same in any time zone: 1'700'000'000 seconds after 1970 is 22:13:20 that day, shown without
  // the seconds.
  EXPECT_EQ(row.added_at(), "2023-11-14 22:13 UTC");
}

TEST(LibraryLabels, FormatLabel) {
  struct Case {
    Projection projection;
    StereoLayout layout;
    std::optional<std::uint16_t> fov;
    bool needs_choice;
    std::optional<UnsupportedProjection> unsupported;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> video;
    std::string text;
  };
  // The rows fix which field wins. An unsupported projection comes first, even when a choice is
  // needed too; then the request to choose; then projection and layout. An unknown projection
  // hides the layout, an unknown layout adds nothing, and a fisheye without an angle is taken as
  // 180 degrees.
  const std::vector<Case> cases = {
      {Projection::Flat, StereoLayout::Mono, {}, false, {}, {}, "2D"},
      {Projection::Flat, StereoLayout::Unknown, {}, false, {}, {}, "2D"},
      {Projection::Flat, StereoLayout::SbsHalf, {}, false, {}, {}, "3D half-SBS"},
      {Projection::Flat, StereoLayout::OuFull, {}, false, {}, {}, "3D OU"},
      {Projection::Equirect180, StereoLayout::Unknown, {}, false, {}, {}, "VR180"},
      {Projection::Equirect180, StereoLayout::SbsFull, {}, false, {}, {}, "VR180 SBS"},
      {Projection::Equirect360, StereoLayout::OuHalf, {}, false, {}, {}, "VR360 half-OU"},
      {Projection::Equirect360, StereoLayout::MvHevc, {}, false, {}, {}, "VR360 MV-HEVC"},
      {Projection::Fisheye, StereoLayout::OuFull, {}, false, {}, {}, "Fisheye 180\u00B0 OU"},
      {Projection::Fisheye, StereoLayout::Unknown, 190, false, {}, {}, "Fisheye 190\u00B0"},
      {Projection::Unknown, StereoLayout::SbsHalf, {}, false, {}, {}, "Unknown"},
      {Projection::Flat,
       StereoLayout::Mono,
       {},
       true,
       {},
       std::pair{3840U, 1920U},
       "Choose layout... \u00B7 3840x1920"},
      {Projection::Flat,
       StereoLayout::Mono,
       {},
       true,
       UnsupportedProjection::Fisheye220,
       {},
       "Unsupported (220 degree fisheye)"},
      {Projection::Flat,
       StereoLayout::Mono,
       {},
       false,
       UnsupportedProjection::Eac,
       std::pair{10U, 20U},
       "Unsupported (eac) \u00B7 10x20"},
      {Projection::Equirect180,
       StereoLayout::Unknown,
       {},
       false,
       {},
       std::pair{4096U, 2048U},
       "VR180 \u00B7 4096x2048"},
  };
  for (const Case& c : cases) {
    StereoInfo stereo;
    stereo.projection = c.projection;
    stereo.layout = c.layout;
    stereo.fov_deg = c.fov;
    stereo.needs_choice = c.needs_choice;
    stereo.unsupported = c.unsupported;
    std::optional<VideoSummary> video;
    if (c.video) {
      video.emplace();
      video->width = c.video->first;
      video->height = c.video->second;
    }
    // The label takes a pointer, and null means no picture size: the text then ends without the
    // dot. With a size it is added to every form of the label, the unsupported one included.
    EXPECT_EQ(stereo_format_label(stereo, video ? &*video : nullptr), c.text);
  }
}

TEST(LibraryLabels, SourceLabel) {
  struct Case {
    StereoSource source;
    StereoSource projection_source;
    bool needs_choice;
    bool unsupported;
    std::string text;
  };
  // Two different sources are both named. When they agree, or one of them is None, a single phrase
  // is enough. An unsupported projection is reported before an open choice, and an open choice
  // before any source, so the two rows with Metadata twice never mention the file.
  const std::vector<Case> cases = {
      {StereoSource::Filename, StereoSource::Metadata, false, false,
       "layout from the file name, projection from the file's own information"},
      {StereoSource::None, StereoSource::None, false, false, "not known yet"},
      {StereoSource::None, StereoSource::Detected, false, false, "detected from the picture"},
      {StereoSource::Override, StereoSource::Override, false, false, "your choice"},
      {StereoSource::Resolution, StereoSource::None, false, false, "from the picture size"},
      {StereoSource::Metadata, StereoSource::Metadata, true, false,
       "not decided: choose it below, or the headset asks"},
      {StereoSource::Metadata, StereoSource::Metadata, true, true,
       "this projection cannot be shown"},
  };
  for (const Case& c : cases) {
    StereoInfo stereo;
    stereo.source = c.source;
    stereo.projection_source = c.projection_source;
    stereo.needs_choice = c.needs_choice;
    // Which unsupported projection is set makes no difference to the expected text, as it names
    // none.
    if (c.unsupported) stereo.unsupported = UnsupportedProjection::Mesh;
    EXPECT_EQ(stereo_source_label(stereo), c.text);
  }
}

TEST(LibraryLabels, StateAndPlayable) {
  struct StateCase {
    ItemState state;
    std::optional<std::string> detail;
    StateLabel label;
  };
  // A detail replaces the state name for Processing and Error, while Ready drops it. The tone
  // follows the state and never the detail.
  const std::vector<StateCase> states = {
      {ItemState::Ready, "ignored", {"Ready", Tone::Good}},
      {ItemState::Settling, {}, {"Copying...", Tone::Info}},
      {ItemState::Processing, "Checking the file", {"Checking the file", Tone::Info}},
      {ItemState::Processing, {}, {"Processing", Tone::Info}},
      {ItemState::Unsupported, {}, {"Unsupported", Tone::Warn}},
      {ItemState::Error, "ffprobe failed", {"ffprobe failed", Tone::Bad}},
      {ItemState::Error, {}, {"Error", Tone::Bad}},
  };
  for (const auto& c : states) EXPECT_EQ(item_state_label(c.state, c.detail), c.label);

  struct PlayCase {
    ServingMode mode;
    std::optional<std::string> reason;
    std::string text;
  };
  // A reason given with Direct is ignored, since nothing has to be explained for a file sent as it
  // is. For Unsupported the reason takes the place of the general text.
  const std::vector<PlayCase> plays = {
      {ServingMode::Direct, "ignored", "sent as it is"},
      {ServingMode::Remuxed, {}, "converted"},
      {ServingMode::Pending, {}, "not ready"},
      {ServingMode::Unsupported, {}, "cannot be played"},
      {ServingMode::Unsupported, "no video track", "no video track"},
  };
  for (const auto& c : plays) {
    ferrun_core::library::PlayableInfo playable;
    playable.mode = c.mode;
    playable.reason = c.reason;
    EXPECT_EQ(playable_label(playable), c.text);
  }
}

TEST(LibraryLabels, TitleCellNamesMissingParts) {
  // The numbers in the list are printed as given, without adding one: they are part numbers, not
  // indexes.
  auto missing = [](std::vector<std::uint32_t> parts) {
    LibraryItem it = item(0, "Trip");
    it.missing_parts = std::move(parts);
    return title_cell_text(title_row_from_item(it, std::nullopt, 0));
  };
  EXPECT_EQ(missing({}), "Trip");
  // Two spaces stand before the bracket, and the word "part" stays singular for several numbers.
  EXPECT_EQ(missing({2, 3}), "Trip  (part 2, 3 missing)");
  EXPECT_EQ(missing({5}), "Trip  (part 5 missing)");
}

// The titles the filter is tried on, each listed by its index when it passes.
std::vector<std::size_t> passing(const LibraryView& view) {
  std::vector<std::size_t> out;
  for (const VisibleRow& row : library_visible_rows(view)) {
    // Part lines repeat the index of their title, so they are left out; otherwise an expanded
    // title would be listed more than once.
    if (!row.part) out.push_back(row.title);
  }
  return out;
}

TEST(LibraryFilter, FoldsCaseInEveryScript) {
  LibraryItem zebra = item(0, "crème brûlée");
  zebra.parts[0].file_name = "zebra.mp4";
  // Titles are given in order 0 to 5, so the expected indexes below can be read straight from this
  // list.
  LibraryView view = view_of({
      zebra,
      item(1, "Ὀδυσσεύς"),  // the final sigma
      item(2, "ΑΘΗΝΑ ΣΟΦΙΑ"),
      item(3, "Straße"),
      item(4, "Жар-птица"),
      item(5, "東京 night"),
  });
  struct Case {
    std::string filter;
    std::vector<std::size_t> titles;
  };
  // Case is folded, but accents and breathings are kept: "ΟΔΥΣΣΕΥΣ" does not find "Ὀδυσσεύς",
  // while "ὈΔΥΣΣΕΎΣ" does. Both forms of the small sigma fold to the same letter, and "ß" folds to
  // "ss", so "STRASSE" finds "Straße". Spaces around the query are cut, the ideographic space
  // included, and a query of nothing but spaces lets every title through.
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3, 4, 5}},
      {" \t\u3000 ", {0, 1, 2, 3, 4, 5}},
      {"CRÈME BRÛ", {0}},
      // Typed in capitals the sigma ends the query, where lower-casing would make it the
      // final form; the title holds it mid-word.
      {"ὈΔΥΣ", {1}},
      {"ΟΔΥΣΣΕΥΣ", {}},
      {"ὀδυσσευς", {}},
      {"ὈΔΥΣΣΕΎΣ", {1}},
      {"ἀθηνα σοφια", {}},
      {"αθηνα σοφια", {2}},
      {"ΑΘΗΝΑ σοφιας", {}},
      {"STRASSE", {3}},
      {"жАР", {4}},
      {"  東京 NIGHT ", {5}},
      {"zebra", {}},  // part file names are not searched
      {"file", {}},
  };
  for (const Case& c : cases) {
    // Only the filter text changes between cases. The rows keep the folded titles made when the
    // view was built.
    view.filter = c.filter;
    EXPECT_EQ(passing(view), c.titles) << c.filter;
  }
}

TEST(LibraryFilter, ShortClipsAndExpandedParts) {
  LibraryView view = view_of({item(0, "Promo"), item(1, "Trip", 3), item(2, "Solo")});
  // Set on the row itself, because the filter reads the row's own flag; a rebuild would overwrite
  // it from the record.
  view.rows[0].short_clip = true;
  view.expanded = {item_id(1), item_id(2)};  // one part: never part rows
  using V = VisibleRow;
  // Each entry is a title index and, for a part line, the part's index. Title 0 is hidden as a
  // short clip, title 1 opens into three part lines, and title 2 is marked expanded but has a
  // single part, so it shows only its own line.
  EXPECT_EQ(library_visible_rows(view), (std::vector<V>{{1, {}}, {1, 0}, {1, 1}, {1, 2}, {2, {}}}));
  view.filter = "promo";
  EXPECT_TRUE(library_visible_rows(view).empty());  // matches, but hidden
  view.show_short_clips = true;
  EXPECT_EQ(library_visible_rows(view), (std::vector<V>{{0, {}}}));
  view.filter.clear();
  view.expanded.clear();
  EXPECT_EQ(library_visible_rows(view), (std::vector<V>{{0, {}}, {1, {}}, {2, {}}}));
  // The count is still one although short clips are shown now: it does not depend on that switch.
  EXPECT_EQ(library_short_clip_count(view), 1U);
  library_view_toggle_expanded(view, item_id(1));
  EXPECT_TRUE(view.expanded.contains(item_id(1)));
  library_view_toggle_expanded(view, item_id(1));
  EXPECT_FALSE(view.expanded.contains(item_id(1)));
}

TEST(LibraryFilter, EastAsianLettersByCodePoint) {
  struct Case {
    std::string text;
    bool cjk;
  };
  // Code points are taken in pairs on both sides of a border, so a range that is off by one fails:
  // U+2E7F is out and U+2E80 is in, U+2FA1F is in and U+2FA20 is out. The last entry is not valid
  // UTF-8 and has to count as no East Asian text.
  const std::vector<Case> cases = {
      {"\u2E7F", false},    {"\u2E80", true},      {"\u31FF", true},     {"\u3200", false},
      {"\u4E00", true},     {"\uFF01", true},      {"\uFFF0", false},    {"\U00020000", true},
      {"\U0002FA1F", true}, {"\U0002FA20", false}, {"caf\u00E9", false}, {"\xFF\xFE", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_has_cjk(c.text), c.cjk) << c.text;
}

TEST(LibrarySelection, SelectReconcileAndDraft) {
  ferrun_core::Overrides stored;
  stored.layout = StereoLayout::SbsFull;
  stored.title = "Stored";
  LibraryItem a = item(0, "A");
  a.overrides = stored;
  LibraryView view = view_of({a, item(1, "B")});

  library_view_select(view, item_id(0));
  ASSERT_TRUE(view.draft.has_value());
  // The text box starts from the stored override, not from the title "A" that the item itself
  // carries.
  EXPECT_EQ(view.draft->title_text, "Stored");
  EXPECT_EQ(view.draft->saved, stored);
  EXPECT_FALSE(overrides_draft_is_dirty(*view.draft));

  // Reselecting the same title keeps the edits and the open question.
  view.draft->edited.swap_eyes = true;
  view.confirm_delete = true;
  library_view_select(view, item_id(0));
  EXPECT_TRUE(view.confirm_delete);
  EXPECT_TRUE(overrides_draft_is_dirty(*view.draft));

  // A new snapshot keeps unsaved edits.
  library_view_rebuild(view, *snapshot(2, {a, item(1, "B")}), 0);
  // The draft is dirty at this point. A rebuild that refreshed it from the record would throw away
  // what the user has changed but not yet applied.
  EXPECT_EQ(view.draft->edited.swap_eyes, true);

  // Another title: edits dropped, question closed.
  library_view_select(view, item_id(1));
  EXPECT_FALSE(view.confirm_delete);
  EXPECT_EQ(view.draft->item_id, item_id(1));
  EXPECT_FALSE(overrides_draft_is_dirty(*view.draft));

  // A clean draft follows overrides changed elsewhere.
  LibraryItem b = item(1, "B");
  b.overrides = stored;
  library_view_rebuild(view, *snapshot(3, {a, b}), 0);
  // The same rebuild path as above with the opposite outcome: nothing was edited for this title,
  // so the draft can take the new stored values without losing anything.
  EXPECT_EQ(view.draft->saved, stored);

  // An id no row has: selected, but no draft.
  library_view_select(view, item_id(9));
  EXPECT_EQ(view.selected_id, item_id(9));
  EXPECT_FALSE(view.draft.has_value());

  // Gone at the next rebuild: selection, draft and question close.
  library_view_select(view, item_id(0));
  view.confirm_delete = true;
  view.draft->edited.swap_eyes = true;
  // This snapshot lacks title 0. Unsaved edits do not keep a draft alive once its title is gone.
  library_view_rebuild(view, *snapshot(4, {b}), 0);
  EXPECT_FALSE(view.selected_id.has_value());
  EXPECT_FALSE(view.draft.has_value());
  EXPECT_FALSE(view.confirm_delete);

  // Clearing the selection.
  library_view_select(view, item_id(1));
  view.confirm_delete = true;
  library_view_select(view, std::nullopt);
  // Selection, draft and question have to close together; a draft left over would belong to no
  // selected title.
  EXPECT_FALSE(view.selected_id || view.draft || view.confirm_delete);
}

TEST(LibrarySelection, ReconcileMakesADraftForASelectionThatAppears) {
  LibraryView view = view_of({item(0, "A")});
  library_view_select(view, item_id(5));
  EXPECT_FALSE(view.draft.has_value());
  // The rebuild looks the selected id up again. Here it now finds a row and makes the missing
  // draft; had it found none, the selection would have been cleared.
  library_view_rebuild(view, *snapshot(2, {item(0, "A"), item(5, "New")}), 0);
  ASSERT_TRUE(view.draft.has_value());
  EXPECT_EQ(view.draft->item_id, item_id(5));
}

TEST(OverridesDraft, TitleTextAndDirtiness) {
  OverridesDraft draft = overrides_draft_new(item_id(0), Overrides{});
  EXPECT_EQ(draft.title_text, "");
  // The draft keeps two forms: the box text exactly as typed, and the edited title with the spaces
  // around it cut, the no-break space included. Writing the trimmed form back into the box would
  // take away a space while the user is still typing.
  overrides_draft_set_title_text(draft, "  New name \u00A0");
  EXPECT_EQ(draft.title_text, "  New name \u00A0");
  EXPECT_EQ(draft.edited.title, "New name");
  EXPECT_TRUE(overrides_draft_is_dirty(draft));
  // Only spaces: no title, so the draft is clean again while the box keeps the spaces.
  overrides_draft_set_title_text(draft, "   ");
  EXPECT_EQ(draft.title_text, "   ");
  EXPECT_FALSE(draft.edited.title.has_value());
  EXPECT_FALSE(overrides_draft_is_dirty(draft));

  // Each member on its own makes the draft dirty.
  const std::vector<void (*)(Overrides&)> edits = {
      [](Overrides& o) { o.layout = StereoLayout::Mono; },
      [](Overrides& o) { o.swap_eyes = false; },
      [](Overrides& o) { o.projection = Projection::Flat; },
      [](Overrides& o) { o.fov_deg = 190; },
      [](Overrides& o) { o.title = "x"; },
      [](Overrides& o) { o.split = true; },
      [](Overrides& o) { o.force_remux = true; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // A new draft for every member, so one edit cannot hide that another goes unnoticed.
    OverridesDraft d = overrides_draft_new(item_id(0), Overrides{});
    edits[i](d.edited);
    EXPECT_TRUE(overrides_draft_is_dirty(d)) << i;
    // Revert has to bring back each member, so it is checked with the same list.
    overrides_draft_revert(d);
    EXPECT_FALSE(overrides_draft_is_dirty(d)) << i;
  }
}

TEST(OverridesActions, ApplySendsTheEditedMembers) {
  Overrides stored;
  stored.title = "Old";
  stored.split = true;
  OverridesDraft draft = overrides_draft_new(item_id(3), stored);
  draft.edited.layout = StereoLayout::OuHalf;
  overrides_draft_set_title_text(draft, "   ");
  const UiAction action = overrides_save_action(draft);
  EXPECT_EQ(std::get<UiAction::SetOverrides>(action.value).item, item_id(3));
  // Starting from the stored set shows that untouched members go along: split stays true although
  // the user changed just layout and title. The action carries the whole set, not the differences.
  Overrides expected = stored;
  expected.layout = StereoLayout::OuHalf;
  expected.title.reset();  // a title of spaces drops the stored one
  EXPECT_EQ(sent_overrides(action), expected);
  // The draft itself is left as it was.
  EXPECT_TRUE(overrides_draft_is_dirty(draft));
}

TEST(OverridesActions, SplitAndJoinSendTheStoredOverridesAfterApply) {
  // The stored overrides before: a layout. The user picks another layout and applies it,
  // the next snapshot stores it, and the draft stays dirty with its old saved copy.
  Overrides before;
  before.layout = StereoLayout::SbsHalf;
  LibraryItem it = item(0, "Trip", 2);
  it.overrides = before;
  LibraryView view = view_of({it});
  library_view_select(view, it.id);
  view.draft->edited.layout = StereoLayout::OuFull;
  const UiAction applied = overrides_save_action(*view.draft);
  // Plays the host's part: what was sent becomes what the next snapshot stores.
  it.overrides = sent_overrides(applied);
  library_view_rebuild(view, *snapshot(2, {it}), 0);
  // The rebuild leaves a dirty draft alone, so saved still holds half side-by-side while the row
  // already has the applied layout. That gap is what the split below must not fall into.
  ASSERT_TRUE(overrides_draft_is_dirty(*view.draft));
  EXPECT_EQ(view.draft->saved.layout, StereoLayout::SbsHalf);

  // Meanwhile an unsent edit: it is neither sent nor dropped by a split.
  view.draft->edited.swap_eyes = true;
  // The reference points into the view's rows and would not survive another rebuild, so none may
  // come between here and its last use.
  const TitleRow& row = *library_view_selected_row(view);
  // Built from the row's stored overrides and not from the draft. Using draft.saved would bring
  // back the old layout, and using draft.edited would send swap_eyes, which the user has not
  // applied.
  const Overrides split = sent_overrides(overrides_split_action(row.id, row.overrides(), true));
  EXPECT_EQ(split.layout, StereoLayout::OuFull);  // the applied choice, not the one before
  EXPECT_EQ(split.split, true);
  EXPECT_FALSE(split.swap_eyes.has_value());
  EXPECT_EQ(view.draft->edited.swap_eyes, true);

  // Join sends no split member at all (not false).
  Overrides stored_split = row.overrides();
  // The stored set is given a split first, so that the join has something to remove.
  stored_split.split = true;
  const Overrides join = sent_overrides(overrides_split_action(row.id, stored_split, false));
  EXPECT_FALSE(join.split.has_value());
  // Removing the split leaves the other stored members as they were.
  EXPECT_EQ(join.layout, StereoLayout::OuFull);
}

}  // namespace
}  // namespace ferrun_gui::model::library_test
