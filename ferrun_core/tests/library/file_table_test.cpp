// File table upkeep: what inserting, removing and changing an entry marks, queues and
// counts; the added time; and force_remux cleared by a file change.
#include "ferrun_core/library/file_table.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::file_table_test {
namespace {

using namespace fixture;

constexpr std::int64_t kHour = 3'600'000;
// Unix milliseconds, both far before kNow, so they count as usable past times.
constexpr std::int64_t k2019 = 1'546'300'800'000;
constexpr std::int64_t k2020 = 1'577'836'800'000;
constexpr std::int64_t kNow = 1'700'000'000'000;

// The added time is the latest of birth, modification and first-seen time that does not lie in the
// future. When birth and modification time are both unusable, the current time is noted as first
// seen. A file first seen at kNow - 10 therefore keeps that time instead of moving on with each
// run, and times below 0 count as 0.
TEST(FileAddedTime, LatestUsableTime) {
  const struct {
    const char* name;
    std::optional<std::int64_t> birth, first_seen;
    std::int64_t mtime;
    std::int64_t added;
    std::optional<std::int64_t> first_seen_after;
  } cases[] = {
      {"copied today with an old mtime", kNow - kHour, {}, k2019, kNow - kHour, {}},
      {"birth 2020, mtime 2019", k2020, {}, k2019, k2020, {}},
      {"mtime later than birth", k2019, {}, k2020, k2020, {}},
      {"mtime in the future, no birth", {}, {}, kNow + kHour, kNow, kNow},
      {"both in the future", kNow + 5, {}, kNow + kHour, kNow, kNow},
      {"future mtime, seen before", {}, kNow - 10, kNow + kHour, kNow - 10, kNow - 10},
      {"first seen is the latest", k2019, k2020, k2019, k2020, k2020},
      {"negative times clamp to 0", -500, {}, -100, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileEntry e = file_entry("/v", "a.mkv", 10, c.mtime);
    e.birth_ms = c.birth;
    e.first_seen_ms = c.first_seen;
    // No case expects -1, so the first run has to report a change.
    e.added_ms = -1;
    EXPECT_TRUE(file_added_time_update(e, kNow));
    EXPECT_EQ(e.added_ms, c.added);
    EXPECT_EQ(e.first_seen_ms, c.first_seen_after);
    EXPECT_EQ(e.added_size, 10u);
    EXPECT_FALSE(file_added_time_update(e, kNow)) << "a second run changes nothing";
  }
}

// Each insert raises library_version by one. The folder key is the folder in lower case, so /v/Sub
// is marked and grouped as /v/sub, while the file keys keep the spelling on disk.
TEST(FileTable, InsertMarksFolderAndSettling) {
  LibraryState state = test_state();
  library_insert_file(state, file_entry("/v/Sub", "a.mkv", 1, 2, FileState::Settling));
  library_insert_file(state, file_entry("/v/Sub", "b.mkv", 1, 2, FileState::Ready));
  EXPECT_EQ(state.settling, (std::set<FileKey>{{"/v/Sub", "a.mkv"}}));
  EXPECT_EQ(state.dirty_folders, (std::set<std::string>{"/v/sub"}));
  EXPECT_EQ(state.folder_groups.at("/v/sub").files.size(), 2u);
  EXPECT_EQ(state.status.library_version, 2u);
  EXPECT_TRUE(state.dirty);

  // Replacing a settling entry by a ready one takes its key out of the settling set.
  library_insert_file(state, file_entry("/v/Sub", "a.mkv", 1, 2, FileState::Ready));
  // The settling set mirrors the state of the entries; a key left behind would have the settle
  // check look at a file that is already ready.
  EXPECT_TRUE(state.settling.empty());
}

// The files of one folder hold one folder text and one folder key between them, and each
// file's key is one text shared by the file table and the folder's set; a folder spelt
// otherwise that joins the same group keeps its own spelling.
TEST(FileTable, FilesOfAFolderShareItsTexts) {
  LibraryState state = test_state();
  for (const char* name : {"a.mkv", "b.mkv", "c.mkv"}) {
    library_insert_file(state, file_entry("/v/Sub", name, 1, 2));
  }
  // Spelt in lower case, this folder has the same folder key as /v/Sub and joins its group, but it
  // is another directory text.
  library_insert_file(state, file_entry("/v/sub", "d.mkv", 1, 2));
  const FileEntry& a = state.files.at({"/v/Sub", "a.mkv"});
  const FileEntry& c = state.files.at({"/v/Sub", "c.mkv"});
  const FileEntry& d = state.files.at({"/v/sub", "d.mkv"});
  // Tests for the same stored text, not just equal text; equality alone would hold even if each
  // file kept a copy of its own.
  EXPECT_TRUE(c.key.dir.shares(a.key.dir));
  EXPECT_TRUE(c.folder_key.shares(a.folder_key));
  EXPECT_TRUE(d.folder_key.shares(a.folder_key));
  EXPECT_EQ(d.key.dir, "/v/sub");
  const FolderGroup& group = state.folder_groups.at("/v/sub");
  ASSERT_EQ(group.files.size(), 4u);
  // Looked up by value, then checked for sharing: the key inside the set must be the table's text
  // and not a second copy.
  const auto in_set = group.files.find(c.key);
  ASSERT_NE(in_set, group.files.end());
  EXPECT_TRUE(in_set->name.shares(c.key.name));
  EXPECT_TRUE(in_set->dir.shares(c.key.dir));
}

TEST(FileTable, RemoveQueuesCancelsOnlyForBuiltParts) {
  LibraryState state = test_state();
  FileEntry built = file_entry("/v", "a.mkv", 100, 7);
  // A part id means that a build has put the file into a title. Cancels name their job by part, so
  // without one there is nothing to address.
  built.part_id = pid('a');
  built.in_flight[PipelineStage::Remux] = InFlightJob{};
  built.in_flight[PipelineStage::Thumb] = InFlightJob{};
  put_file(state, std::move(built));
  FileEntry unbuilt = file_entry("/v", "b.mkv", 100, 7, FileState::Settling);
  // A job is noted here too, to show that the missing part id, and not an empty job list, is why
  // no cancel is queued.
  unbuilt.in_flight[PipelineStage::Probe] = InFlightJob{};
  put_file(state, std::move(unbuilt));

  library_remove_file(state, {"/v", "b.mkv"});
  EXPECT_TRUE(state.pending_cancels.empty());
  EXPECT_TRUE(state.settling.empty());

  library_remove_file(state, {"/v", "a.mkv"});
  // The cancels come in stage order, thumbnail before remux, although the jobs were noted the
  // other way round. Each carries the size 100 and modification time 7 the job was started for.
  EXPECT_EQ(state.pending_cancels,
            (std::vector<JobCancel>{{pid('a'), PipelineStage::Thumb, 100, 7},
                                    {pid('a'), PipelineStage::Remux, 100, 7}}));
  EXPECT_TRUE(state.files.empty());
  // The group itself stays when its last file goes, so the lookup by folder key still succeeds.
  EXPECT_TRUE(state.folder_groups.at("/v").files.empty());
  EXPECT_EQ(state.status.library_version, 2u);

  library_remove_file(state, {"/v", "a.mkv"});  // unknown now: nothing happens
  EXPECT_EQ(state.status.library_version, 2u);
}

// Results, failures and running jobs all belong to the old content, so a new size or modification
// time drops them together and the file has to settle again before it is used.
TEST(FileTable, ChangedFileDropsResultsAndCancelsWithTheOldVersion) {
  LibraryState state = test_state();
  FileEntry e = file_entry("/v", "a.mkv", 100, 7);
  e.part_id = pid('a');
  e.probe = probe::ProbeResult{};
  e.remux = RemuxOutput{{"/cache/remux/a.mp4", 90}, "r1"};
  e.failures[PipelineStage::Audio] = "no";
  e.in_flight[PipelineStage::Remux] = InFlightJob{};
  e.in_flight[PipelineStage::Thumb] = InFlightJob{};
  put_file(state, std::move(e));

  // The file grows from 100 to 200 bytes. No listing record is passed, and 5'000 is the moment
  // from which the new quiet time counts.
  library_file_changed(state, {"/v", "a.mkv"}, 200, 9, nullptr, 5'000);
  const FileEntry& after = state.files.at({"/v", "a.mkv"});
  EXPECT_FALSE(after.probe || after.remux);
  EXPECT_TRUE(after.failures.empty());
  EXPECT_TRUE(after.in_flight.empty());
  EXPECT_EQ(after.file_state, FileState::Settling);
  EXPECT_EQ(after.quiet_since_ms, 5'000);
  EXPECT_EQ(after.stable_size, 200u);
  EXPECT_EQ(state.settling.count({"/v", "a.mkv"}), 1u);
  EXPECT_EQ(state.dirty_folders, (std::set<std::string>{"/v"}));
  // The cancels must name the version the jobs were started for, 100 and 7, and not the new 200
  // and 9, so they are made before the entry takes the new values.
  EXPECT_EQ(state.pending_cancels,
            (std::vector<JobCancel>{{pid('a'), PipelineStage::Thumb, 100, 7},
                                    {pid('a'), PipelineStage::Remux, 100, 7}}));
  // Dropping several results in one change counts once.
  EXPECT_EQ(state.status.library_version, 1u);
}

TEST(FileTable, ListingWithTheSettledValuesKeepsTheQuietTime) {
  LibraryState state = test_state();
  FileEntry e = file_entry("/v", "a.mkv", 100, 7, FileState::Settling);
  e.stable_size = 200;  // a settle check already saw the new values
  e.stable_mtime_ms = 9;
  e.quiet_since_ms = 1'000;
  put_file(state, std::move(e));
  library_file_changed(state, {"/v", "a.mkv"}, 200, 9, nullptr, 5'000);
  const FileEntry& after = state.files.at({"/v", "a.mkv"});
  // The listing brings the 200 and 9 that were already seen at 1'000, so the quiet time goes on
  // from there. Starting it again at 5'000 would put off the file for a change already accounted
  // for.
  EXPECT_EQ(after.quiet_since_ms, 1'000);
  EXPECT_EQ(after.file_state, FileState::Settling);
  EXPECT_EQ(state.settling.count({"/v", "a.mkv"}), 1u);
  EXPECT_EQ(state.status.library_version, 0u) << "neither a result nor ready";
}

// A ready file whose listing catches up with what the settle check already accepted stays
// ready; it must not join the settling set, or it would be re-read every second forever.
TEST(FileTable, FileThatStaysReadyDoesNotJoinTheSettlingSet) {
  LibraryState state = test_state();
  FileEntry e = file_entry("/v", "a.mkv", 100, 7, FileState::Ready);
  // The entry still records 100 and 7 while the settled values are 200 and 9, so the listing
  // changes the entry without bringing anything the settle check has not seen.
  e.stable_size = 200;
  e.stable_mtime_ms = 9;
  put_file(state, std::move(e));
  library_file_changed(state, {"/v", "a.mkv"}, 200, 9, nullptr, 5'000);
  EXPECT_EQ(state.files.at({"/v", "a.mkv"}).file_state, FileState::Ready);
  EXPECT_TRUE(state.settling.empty());
}

TEST(FileTable, ChangeTakesTheListingsIdentity) {
  LibraryState state = test_state();
  FileEntry e = file_entry("/v", "a.mkv", 100, 7);
  // Set beforehand to show that a changed file gets a fresh chance to settle.
  e.settle_blocked = true;
  put_file(state, std::move(e));
  // The path is deliberately spelt unlike folder plus name, so the test can tell that it is taken
  // from the listing and not put together from the key.
  const FileRecord listing{.created_ms = 3,
                           .dir = "/v",
                           .name = "a.mkv",
                           .path = "/v/./a.mkv",
                           .size = 200,
                           .mtime_ms = 9,
                           .hidden = true};
  library_file_changed(state, {"/v", "a.mkv"}, 200, 9, &listing, 5'000);
  const FileEntry& after = state.files.at({"/v", "a.mkv"});
  EXPECT_EQ(after.birth_ms, 3);
  EXPECT_EQ(after.path, "/v/./a.mkv");
  EXPECT_TRUE(after.hidden);
  EXPECT_FALSE(after.settle_blocked);
}

TEST(FileTable, ForceRemuxClearedWhenAFileOfTheItemChanges) {
  // The user column is the expected rise of user_version: 1 when force_remux was cleared, 0 when
  // the overrides were left as they were.
  const struct {
    const char* name;
    Overrides before;
    std::optional<Overrides> after;
    std::uint64_t user;
  } cases[] = {
      {"only force_remux: entry removed", {.force_remux = true}, std::nullopt, 1},
      {"other members stay", {.title = "T", .force_remux = true}, Overrides{.title = "T"}, 1},
      {"no force_remux: untouched", {.title = "T"}, Overrides{.title = "T"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryState state = test_state();
    FileEntry e = file_entry("/v", "a.mkv", 100, 7);
    e.part_id = pid('a');
    // The third argument ties the file to item a; through it the change of a file finds the
    // overrides of its title.
    put_file(state, std::move(e), iid('a'));
    state.overrides[iid('a')] = c.before;
    library_file_changed(state, {"/v", "a.mkv"}, 200, 9, nullptr, 0);
    const auto it = state.overrides.find(iid('a'));
    // An entry left with no members must vanish from the map altogether, not stay as empty
    // overrides.
    ASSERT_EQ(it != state.overrides.end(), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(it->second, *c.after);
    }
    EXPECT_EQ(state.status.user_version, c.user);
  }
}

}  // namespace
}  // namespace ferrun_core::library::file_table_test
