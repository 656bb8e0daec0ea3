// Grouping files into titles: buckets, chapters, short clips, duplicates, identifiers and
// their collisions, and the order of the result.
#include "ferrun_core/rules/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ferrun_core/rules/ids.hpp"

namespace ferrun_core::rules::group_test {
namespace {

// The mixed case matters: items are expected to keep this spelling in their folder field, while
// key_text and the hashed identifiers use the folded form "/lib/movies".
constexpr const char* kDir = "/lib/Movies";

// Every file made here has the same size and modified time and is not hidden, so a test about
// order or duplicates depends only on the fields it changes itself. Passing {} as the duration
// leaves it unknown, which is different from a duration of 0.
GroupFile file(std::string name, std::optional<double> duration = std::nullopt,
               std::string dir = kDir) {
  return GroupFile{duration, std::move(dir), std::move(name), 100, 1000, false};
}

std::vector<std::string> titles_of(const std::vector<GroupedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// Returns a pointer into the caller's vector, valid only as long as that vector is neither changed
// nor destroyed, or null when no title matches. Callers that dereference it at once must first
// have asserted that the title is present.
const GroupedItem* find_title(const std::vector<GroupedItem>& items, const std::string& title) {
  const auto it = std::ranges::find(items, title, &GroupedItem::title);
  return it == items.end() ? nullptr : &*it;
}

TEST(GroupTitles, NothingFromNothing) {
  EXPECT_TRUE(group_titles({}, false, 0).empty());
  GroupFile empty = file("empty.mkv");
  empty.size = 0;
  // Each entry has its own reason to be dropped: the wrong extension, an unfinished download, a
  // size of zero, a leading dot. The dot alone must be enough, because file() leaves the hidden
  // flag false.
  const std::vector<GroupFile> files = {file("Thumbs.db"), file("clip.mkv.part"), empty,
                                        file(".hidden.mp4"), file("notes.txt")};
  EXPECT_TRUE(group_titles(files, false, 0).empty());
}

// Part words need no complete set. The files still form one title, and the gaps are reported
// instead of breaking the group.
TEST(GroupTitles, PartsInOrderWithMissingNumbers) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::uint32_t> numbers;
    // Every number from 1 up to the highest part present that has no file. Parts 2 and 5 therefore
    // give 1, 3 and 4, and nothing above 5 is guessed.
    std::vector<std::uint32_t> missing;
  };
  // Names are given out of order in several cases, so the expected numbers also check the sorting.
  // The last case mixes "part" and "CD", which still share a bucket because only the key, not the
  // marker word, has to agree.
  const std::vector<Case> cases = {
      {{"Movie CD2.avi", "Movie CD1.avi"}, {1, 2}, {}},
      {{"Movie CD1.avi", "Movie CD3.avi"}, {1, 3}, {2}},
      {{"Movie CD3.avi", "Movie CD2.avi"}, {2, 3}, {1}},
      {{"Movie part 5.avi", "Movie CD2.avi"}, {2, 5}, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    std::vector<GroupFile> files;
    for (const auto& n : c.names) files.push_back(file(n));
    const auto items = group_titles(files, false, 0);
    ASSERT_EQ(items.size(), 1u);
    const GroupedItem& item = items.front();
    EXPECT_EQ(item.kind, GroupKind::MultiPart);
    EXPECT_FALSE(item.lone_part);
    EXPECT_EQ(item.title, "Movie");
    EXPECT_EQ(item.group_key, "movie");
    EXPECT_EQ(item.extension, "avi");
    EXPECT_EQ(item.key_text, "/lib/movies");
    // The group identifier hashes the folded folder, the group key and the extension, not the part
    // names. The counter is 0 because nothing collides here.
    EXPECT_EQ(item.id, item_id_for_group("/lib/movies", "movie", "avi", 0));
    EXPECT_EQ(item.missing_parts, c.missing);
    ASSERT_EQ(item.parts.size(), c.numbers.size());
    for (std::size_t i = 0; i < item.parts.size(); ++i) {
      const GroupedPart& part = item.parts[i];
      EXPECT_EQ(part.number, c.numbers[i]);
      // The index is the position in the list and has no gaps, unlike the number: parts 1 and 3
      // have indexes 0 and 1.
      EXPECT_EQ(part.index, i);
      EXPECT_EQ(part.dir, kDir);
      EXPECT_EQ(part.id, part_id_for("/lib/movies", part.file_name, 0));
    }
  }
}

TEST(GroupTitles, BucketsSplitByExtensionAndDissolveOnSharedNumbers) {
  {
    // The extension belongs to the bucket, so two first parts of different types do not clash.
    // Each is left alone in its bucket and becomes a lone part with the marker removed from its
    // title.
    const auto items =
        group_titles(std::vector{file("Movie CD1.avi"), file("Movie CD1.mkv")}, false, 0);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
      EXPECT_EQ(item.kind, GroupKind::LonePart);
      EXPECT_TRUE(item.lone_part);
      EXPECT_EQ(item.title, "Movie");
      EXPECT_EQ(item.parts.front().number, 1u);
    }
    EXPECT_NE(items[0].id, items[1].id);
  }
  {
    // Both names yield key "movie", extension "avi" and number 1. Two files cannot hold the same
    // place, so the bucket is dissolved and each file keeps its marker in the title, as it would
    // without grouping.
    const auto items =
        group_titles(std::vector{file("Movie CD1.avi"), file("Movie part 1.avi")}, false, 0);
    EXPECT_EQ(titles_of(items), (std::vector<std::string>{"Movie CD1", "Movie part 1"}));
    for (const auto& item : items) {
      EXPECT_EQ(item.kind, GroupKind::SingleFile);
      EXPECT_EQ(item.group_key, std::nullopt);
      EXPECT_EQ(item.parts.front().number, std::nullopt);
      // Once dissolved, the items are identified by file name. The group form would give both the
      // same identifier, as they share folder, key and extension.
      EXPECT_EQ(item.id, item_id_for_file("/lib/movies", item.parts.front().file_name, 0));
    }
  }
  {
    const auto items = group_titles(std::vector{file("Movie CD2.avi")}, false, 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, GroupKind::LonePart);
    EXPECT_EQ(items[0].title, "Movie");
    EXPECT_EQ(items[0].parts.front().number, 2u);
    // Number 1 is absent here, yet nothing is reported: the list of gaps is filled for MultiPart
    // items, while a lone part leaves it empty.
    EXPECT_TRUE(items[0].missing_parts.empty());
  }
}

TEST(GroupTitles, FolderKeyIsPartOfEveryId) {
  // Both folders hold identical file names, so the folder is the only input that can keep the item
  // and part identifiers apart.
  const auto items =
      group_titles(std::vector{file("Movie CD1.avi", {}, "/a"), file("Movie CD2.avi", {}, "/a"),
                               file("Movie CD1.avi", {}, "/b"), file("Movie CD2.avi", {}, "/b")},
                   false, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[0].id, items[1].id);
  EXPECT_NE(items[0].parts[0].id, items[1].parts[0].id);
}

// The folder name and the file names reduce to the same key, so the title can take the folder's
// capitals and parentheses. The key itself stays in the reduced form, without them.
TEST(GroupTitles, FolderNameTitlesAGroup) {
  const std::string dir = "/lib/The Movie (2019)";
  const auto items = group_titles(std::vector{file("the.movie.2019.part1.mkv", {}, dir),
                                              file("the.movie.2019.part2.mkv", {}, dir)},
                                  false, 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "The Movie (2019)");
  EXPECT_EQ(items[0].group_key, "the movie 2019");
}

// Chapter suffixes are weaker evidence than part words, so the rule is stricter: a run must start
// at 1 and have no gap. GOPR0001-1 and GOPR0001-3 stay single files, whereas CD1 and CD3 would be
// grouped with 2 missing.
TEST(GroupTitles, ChaptersNeedAnUnbrokenRun) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> titles;
    bool grouped;
  };
  const std::vector<Case> cases = {
      {{"GOPR0001-3.mp4", "GOPR0001-1.mp4", "GOPR0001-2.mp4"}, {"GOPR0001"}, true},
      {{"GOPR0001-1.mp4", "GOPR0001-3.mp4"}, {"GOPR0001-1", "GOPR0001-3"}, false},
      {{"GOPR0001-2.mp4"}, {"GOPR0001-2"}, false},
      // Chapters join the part-marked files of the same key.
      {{"GOPR0001-1.mp4", "GOPR0001-2.mp4", "GOPR0001 part3.mp4"}, {"GOPR0001"}, true},
      // Letters and digits are separate runs.
      {{"GOPR0001-a.mp4", "GOPR0001-1.mp4"}, {"GOPR0001-1", "GOPR0001-a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    std::vector<GroupFile> files;
    for (const auto& n : c.names) files.push_back(file(n));
    const auto items = group_titles(files, false, 0);
    EXPECT_EQ(titles_of(items), c.titles);
    if (c.grouped) {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].kind, GroupKind::MultiPart);
      EXPECT_EQ(items[0].parts.size(), c.names.size());
      // An unbroken run from 1 means that number and position always differ by exactly one,
      // including where the third part comes from a "part3" marker.
      for (std::size_t i = 0; i < items[0].parts.size(); ++i)
        EXPECT_EQ(items[0].parts[i].number, i + 1);
    }
  }
}

TEST(GroupTitles, ShortClips) {
  {
    // A short chapter leaves its run, which then breaks.
    const auto items =
        group_titles(std::vector{file("GOPR0001-1.mp4", 60), file("GOPR0001-2.mp4", 10),
                                 file("GOPR0001-3.mp4", 60)},
                     false, 30);
    // With a threshold of 30 the 10 second chapter is taken out first. That leaves 1 and 3, which
    // is no longer a run, so all three files are listed separately and only the middle one is
    // flagged.
    ASSERT_EQ(titles_of(items),
              (std::vector<std::string>{"GOPR0001-1", "GOPR0001-2", "GOPR0001-3"}));
    EXPECT_TRUE(find_title(items, "GOPR0001-2")->short_clip);
    EXPECT_FALSE(find_title(items, "GOPR0001-1")->short_clip);
  }
  {
    // A threshold of 0 switches the short clip rule off, so the same three files stay together and
    // their durations add up to 60 + 10 + 60 = 130.
    const auto items =
        group_titles(std::vector{file("GOPR0001-1.mp4", 60), file("GOPR0001-2.mp4", 10),
                                 file("GOPR0001-3.mp4", 60)},
                     false, 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].short_clip);
    EXPECT_TRUE(items[0].durations_known);
    EXPECT_EQ(items[0].duration_sec, 130);
  }
  struct Case {
    std::optional<double> first;
    std::optional<double> second;
    double threshold;
    bool short_clip;
  };
  // The sum of the parts is compared, and it must be strictly below the threshold: 10 + 10 = 20 is
  // short of 30, but 10 + 20 = 30 is not. One unknown, NaN or negative duration makes the total
  // unknown, which is never short. Zero, even negative zero, counts as known.
  const std::vector<Case> cases = {
      {10, 10, 30, true},
      {10, 20, 30, false},
      {10, std::nullopt, 30, false},
      {10, std::numeric_limits<double>::quiet_NaN(), 30, false},
      {10, -1, 30, false},
      {10, 10, 0, false},
      {10, 10, -5, false},
      {-0.0, 0, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threshold);
    // Part markers stay in their bucket however short.
    const auto items =
        group_titles(std::vector{file("Movie CD1.avi", c.first), file("Movie CD2.avi", c.second)},
                     false, c.threshold);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, GroupKind::MultiPart);
    EXPECT_EQ(items[0].short_clip, c.short_clip);
  }
}

TEST(GroupTitles, DurationsStayFinite) {
  const double big = std::numeric_limits<double>::max();
  // Adding the two largest doubles would overflow to infinity. The total is held at the largest
  // finite value instead and still counts as known.
  auto items =
      group_titles(std::vector{file("Movie CD1.avi", big), file("Movie CD2.avi", big)}, false, 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].durations_known);
  EXPECT_EQ(items[0].duration_sec, big);

  // Infinity and NaN are treated as unknown and must not be stored as they came, whereas negative
  // zero is a valid duration. Only "c" therefore reports known durations.
  items = group_titles(
      std::vector{file("a.mkv", std::numeric_limits<double>::infinity()),
                  file("b.mkv", std::numeric_limits<double>::quiet_NaN()), file("c.mkv", -0.0)},
      false, 0);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    SCOPED_TRACE(item.title);
    EXPECT_TRUE(std::isfinite(item.duration_sec));
    EXPECT_TRUE(std::isfinite(item.parts[0].duration_sec));
    EXPECT_EQ(item.durations_known, item.title == "c");
  }
}

// Entries with the same folder and name are one file listed twice, and only one may survive. The
// criteria apply in order: modified time, size, having a duration at all, then the longer
// duration.
TEST(GroupTitles, DuplicateEntriesKeepTheBest) {
  const auto with = [](std::int64_t modified, std::uint64_t size, std::optional<double> duration,
                       bool hidden) {
    GroupFile f = file("Movie.mkv", duration);
    f.modified_ms = modified;
    f.size = size;
    f.hidden = hidden;
    return f;
  };
  struct Case {
    const char* what;
    GroupFile winner;
    GroupFile loser;
  };
  // Each winner ties on the criteria before the one under test, and in the first two cases loses
  // on later ones. The newer file wins although it is smaller and has no duration, which fixes the
  // order of the comparisons.
  const std::vector<Case> cases = {
      {"newer wins", with(2000, 10, {}, false), with(1000, 20, 9, false)},
      {"then larger", with(1000, 20, {}, false), with(1000, 10, 9, false)},
      {"then with a duration", with(1000, 10, 0, false), with(1000, 10, {}, false)},
      {"then the longer", with(1000, 10, 6, false), with(1000, 10, 5, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both input orders are tried, so keeping simply the first or the last entry would fail.
    for (const bool winner_first : {false, true}) {
      const auto items = group_titles(
          winner_first ? std::vector{c.winner, c.loser} : std::vector{c.loser, c.winner}, false, 0);
      ASSERT_EQ(items.size(), 1u);
      const GroupedPart& kept = items[0].parts[0];
      EXPECT_EQ(kept.size, c.winner.size);
      EXPECT_EQ(kept.modified_ms, c.winner.modified_ms);
      // In the third case the winner's duration is 0. It must be kept as known, since value_or(0)
      // alone could not tell it from a missing one.
      EXPECT_EQ(kept.duration_known, c.winner.duration_sec.has_value());
      EXPECT_EQ(kept.duration_sec, c.winner.duration_sec.value_or(0));
    }
  }
  // The visible copy wins over a hidden one, which would not be listed at all.
  for (const bool hidden_first : {false, true}) {
    // Exactly one of the two copies is hidden and all else ties. If the hidden copy were kept, it
    // would be filtered out and the result would be empty, so a count of 1 shows that the visible
    // one was chosen.
    const auto items = group_titles(
        std::vector{with(1000, 10, 5, hidden_first), with(1000, 10, 5, !hidden_first)}, false, 0);
    EXPECT_EQ(items.size(), 1u) << hidden_first;
  }
}

TEST(GroupTitles, NewestFirstThenNaturalTitleOrder) {
  GroupFile newest = file("Zebra.mkv");
  newest.modified_ms = 5000;
  // These four share one modified time, so only the title orders them. Natural order ignores case
  // and compares digits as numbers, which puts "part 2" before "Part 10"; plain byte order would
  // reverse them.
  const auto items = group_titles(std::vector{file("Part 10.mkv"), file("part 2.mkv"), newest,
                                              file("\xC3\x89lan.mkv"), file("Apple.mkv")},
                                  false, 0);
  EXPECT_EQ(titles_of(items),
            (std::vector<std::string>{"Zebra", "Apple", "\xC3\x89lan", "part 2", "Part 10"}));
  EXPECT_EQ(items[0].newest_modified_ms, 5000);
  // The accent is folded away in the sort key, so the title falls between "Apple" and "part 2"
  // instead of after all ASCII names.
  EXPECT_EQ(items[2].sort_key, "elan");
}

// When identifiers collide, every member of the clash gets a counter starting at 1, and none keeps
// the plain counter 0 form. Numbering by path makes the result independent of the input order.
TEST(GroupTitles, CollidingIdsAreRenumberedInPathOrder) {
  // Two folders whose names fold alike, holding the same names.
  const auto items =
      group_titles(std::vector{file("a.mkv", {}, "/lib"), file("a.mkv", {}, "/Lib"),
                               file("M CD1.avi", {}, "/lib"), file("M CD2.avi", {}, "/lib"),
                               file("M CD1.avi", {}, "/Lib"), file("M CD2.avi", {}, "/Lib")},
                   false, 0);
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) {
    SCOPED_TRACE(item.dir + " " + item.title);
    const std::uint32_t counter = item.dir == "/Lib" ? 1 : 2;  // "/Lib" sorts before "/lib"
    EXPECT_EQ(item.key_text, "/lib");
    if (item.kind == GroupKind::SingleFile) {
      EXPECT_EQ(item.id, item_id_for_file("/lib", "a.mkv", counter));
    } else {
      EXPECT_EQ(item.id, item_id_for_group("/lib", "m", "avi", counter));
    }
    for (const auto& part : item.parts)
      EXPECT_EQ(part.id, part_id_for("/lib", part.file_name, counter));
  }
}

// The two names look the same but differ in bytes, so they are separate files and not duplicates.
// Identifiers hash the composed form of the name, which makes both collide and forces counters 1
// and 2.
TEST(GroupTitles, NormalisationTwinsInOneFolderGetDistinctIds) {
  const std::string composed = "\xC3\xA9t\xC3\xA9.mkv";
  const std::string decomposed = "e\xCC\x81te\xCC\x81.mkv";
  const auto items = group_titles(std::vector{file(composed), file(decomposed)}, false, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[0].id, items[1].id);
  for (const auto& item : items) {
    // The decomposed name's bytes sort first.
    const std::uint32_t counter = item.parts[0].file_name == decomposed ? 1 : 2;
    // The composed name is the expected input for both items, because the stored file_name keeps
    // its own bytes while the hash does not.
    EXPECT_EQ(item.id, item_id_for_file(item.key_text, composed, counter));
    EXPECT_EQ(item.parts[0].id, part_id_for(item.key_text, composed, counter));
  }
}

TEST(GroupTitles, SitePrefixesFollowTheSetting) {
  const std::vector files{file("www.site.com@Movie.mkv")};
  // With the setting on, everything up to and including "@" is removed. With it off the prefix
  // stays, and its dots become spaces like any others in a name.
  EXPECT_EQ(titles_of(group_titles(files, true, 0)), (std::vector<std::string>{"Movie"}));
  EXPECT_EQ(titles_of(group_titles(files, false, 0)),
            (std::vector<std::string>{"www site com@Movie"}));
}

// The whole result is compared, including identifiers and order, so any dependence on the input
// sequence shows up, be it in grouping, in the choice of duplicates or in renumbering.
TEST(GroupTitles, InputOrderDoesNotMatter) {
  std::vector<GroupFile> files;
  // "/lib/A" and "/lib/a" fold alike, so their identifiers collide and are renumbered.
  const std::vector<std::string> dirs = {"/lib/A",   "/lib/a", "/lib/B",
                                         "/lib/A/X", "/lib/b", "/lib/C"};
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const std::string& dir = dirs[d];
    for (const char* name : {"Movie CD1.avi", "Movie CD2.avi", "GOPR0007-1.mp4", "GOPR0007-2.mp4",
                             "Single.mkv", "Other part 3.mkv", "clip.mkv"}) {
      GroupFile f = file(name, 40, dir);
      // The times alternate between 1000 and 1001 from folder to folder, so the sort meets both
      // differences and ties, and ties need a further rule to stay stable under shuffling.
      f.modified_ms = 1000 + static_cast<std::int64_t>(d % 2);
      files.push_back(f);
    }
  }
  // A second entry for a file that already exists in /lib/A. The copy from the loop is newer and
  // must win each time; keeping this one would also change the duration from 40 to 10, which is
  // below the threshold of 30.
  GroupFile older = file("Single.mkv", 10, "/lib/A");
  older.modified_ms = 10;
  files.push_back(older);
  const auto expected = group_titles(files, false, 30);
  // The fixed seed makes a failing shuffle repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::ranges::shuffle(files, rng);
    EXPECT_EQ(group_titles(files, false, 30), expected);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::group_test
