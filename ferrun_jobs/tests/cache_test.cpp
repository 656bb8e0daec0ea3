/*
 * Drives the cache against a real temporary folder with a hand-moved clock. A file enters in three
 * steps: reserve hands out a temporary and a final path, the caller writes the temporary file, and
 * commit moves it into place, indexes it, replaces older output of the same part and kind, and
 * evicts down to the limit. The tests compare three views after each operation: the files on disk,
 * the index with its usage totals, and the paths the listener heard. Which deletions are reported
 * and which stay silent is part of the tested behaviour.
 */
#include "ferrun_jobs/cache.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/forwarding_file_system.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_jobs::cache_test {
namespace {

namespace fs = ferrun_core::fs;
using ferrun_core::testing::LogCapture;
using ferrun_core::testing::ManualClock;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using Path = std::filesystem::path;

// Both ids are dereferenced unchecked, so the literals must parse.
const PartId kPart = *ferrun_core::part_id_parse("p_abcdefghijklmnop");
const PartId kOther = *ferrun_core::part_id_parse("p_bbbbbbbbbbbbbbbb");

// The real disk, except that deleting the chosen paths is refused.
class RefusingRemoves final : public ferrun_core::test::ForwardingFileSystem {
 public:
  fs::IoResult<void> remove_file(const Path& p) const override {
    // The match is on the exact path as the cache passes it. The file itself stays on disk, just
    // as after a real permission error.
    if (refused.contains(p)) return std::unexpected(ferrun_core::IoError::from_errno(EACCES));
    return ForwardingFileSystem::remove_file(p);
  }

  // Tests change this between calls to make a deletion fail first and succeed later.
  std::set<Path> refused;
};

class CacheTest : public ::testing::Test {
 protected:
  // The limit is 1 << 20 = 1048576 bytes, far above what the tests store, so nothing is evicted
  // until a test lowers it.
  CacheTest() {
    cache = cache_new(tmp / "cache", 1 << 20, disk, clock);
    // Deletions the cache reports land in heard in the order they happen; an empty heard after a
    // deletion proves that it was silent.
    cache->set_listener([this](const Path& p) { heard.push_back(p); });
  }

  // Makes a file through a reservation, as a job does.
  std::expected<CacheAsset, ToolError> store(const PartId& part, CacheKind kind, std::size_t bytes,
                                             std::string tag = "t1", std::int64_t mtime = 100) {
    // The key's size is fixed at 1000 and has nothing to do with bytes, the length of the file
    // written. Only the latter shows up in usage and eviction.
    auto reservation = cache->reserve(CacheKey{part, std::move(tag), 1000, mtime, kind});
    if (!reservation) return std::unexpected(reservation.error());
    write_file(reservation->temp_path, std::string(bytes, 'x'));
    // Gives each commit a later stored time than the one before. Without it entries would tie on
    // age and eviction would fall back to path order.
    clock->advance_ms(1);
    return cache->commit(*reservation);
  }

  // Declared first and so destroyed last: the folder outlives the disk and the cache that work in
  // it.
  TempDir tmp;
  std::shared_ptr<RefusingRemoves> disk = std::make_shared<RefusingRemoves>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Cache> cache;
  std::vector<Path> heard;
};

TEST_F(CacheTest, CommitAdmitsTheTemporaryFileUnderItsName) {
  auto reservation =
      cache->reserve(CacheKey{kPart, "rmx-v1", 1000, 1'700'000'000'000, CacheKind::Remux});
  ASSERT_TRUE(reservation.has_value());
  const Path folder = tmp / "cache" / "remux";
  EXPECT_EQ(reservation->final_path, folder / "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4");
  // The temporary file lies in the same folder as the final one and adds a number, here 0, and
  // ".tmp" to its name. That is the pattern by which a later scan recognises leftovers.
  EXPECT_EQ(reservation->temp_path,
            folder / "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4.0.tmp");
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // The same key again gets a temporary name of its own.
  auto again = cache->reserve(CacheKey{kPart, "rmx-v1", 1000, 1'700'000'000'000, CacheKind::Remux});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->temp_path, reservation->temp_path);
  EXPECT_EQ(again->final_path, reservation->final_path);

  write_file(reservation->temp_path, "12345");
  auto asset = cache->commit(*reservation);
  ASSERT_TRUE(asset.has_value()) << asset.error().message();
  // The size is that of the file written, 5 bytes, not the 1000 in the key.
  EXPECT_EQ(*asset, (CacheAsset{reservation->final_path, 5}));
  EXPECT_FALSE(std::filesystem::exists(reservation->temp_path));
  // The stored time is the clock's current time, not the 1700000000000 of the key. The clock
  // stands still in this test, so the two readings agree.
  EXPECT_EQ(
      cache->index(),
      (CacheIndex{{reservation->final_path, CacheEntry{std::string(kPart.as_str()), 5,
                                                       clock->now_unix_ms(), CacheKind::Remux}}}));
}

TEST_F(CacheTest, ANewOutputReplacesTheOlderOnesOfItsPartAndKindSilently) {
  auto first = store(kPart, CacheKind::Thumb, 10, "w640");
  auto other_kind = store(kPart, CacheKind::Remux, 10, "rmx-v1");
  auto other_part = store(kOther, CacheKind::Thumb, 10, "w640");
  // Tag and time both differ from the first thumbnail, so its file name does too. Part and kind
  // alone decide what is replaced.
  auto second = store(kPart, CacheKind::Thumb, 20, "w320", 200);
  ASSERT_TRUE(first && other_kind && other_part && second);
  EXPECT_FALSE(std::filesystem::exists(first->path));
  EXPECT_TRUE(std::filesystem::exists(second->path));
  EXPECT_TRUE(std::filesystem::exists(other_kind->path));
  EXPECT_TRUE(std::filesystem::exists(other_part->path));
  EXPECT_TRUE(heard.empty());
  // The kinds are listed as remux, audio, thumb: 10 + 0 + (10 + 20) = 40 bytes in 3 entries. The
  // first thumbnail's 10 bytes are no longer counted.
  EXPECT_EQ(cache->usage(), (CacheUsage{1 << 20, 40, {10, 0, 30}, 3}));
}

TEST_F(CacheTest, CommitEvictsOldestVideosFirstAndTellsTheListener) {
  // Lowered while the cache is still empty, so the evictions below come from the commits
  // themselves.
  cache->set_limit(10);
  auto remux = store(kPart, CacheKind::Remux, 6);
  auto thumb = store(kOther, CacheKind::Thumb, 5);  // over the limit (11): the remux file goes
  ASSERT_TRUE(remux && thumb);
  ASSERT_EQ(heard, std::vector<Path>{remux->path});
  heard.clear();

  auto remux2 = store(*ferrun_core::part_id_parse("p_cccccccccccccccc"), CacheKind::Remux, 1);
  auto audio = store(kPart, CacheKind::Audio, 4);  // 10 in all: exactly the limit, nothing goes
  ASSERT_TRUE(remux2 && audio);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(cache->usage().total_bytes, 10U);

  // Replacement comes before the limit check: 1 + 4 + 5 becomes 1 + 4 + 6 = 11. Removing the
  // single byte of remux2 brings it back to 10, so the audio file stays.
  auto thumb2 = store(kOther, CacheKind::Thumb, 6, "w320");  // replaces thumb; 11: remux2 goes
  ASSERT_TRUE(thumb2);
  EXPECT_EQ(heard, std::vector<Path>{remux2->path});
  // The old thumbnail is gone from disk yet missing from heard: replaced files are not reported,
  // evicted ones are.
  EXPECT_FALSE(std::filesystem::exists(thumb->path));
  EXPECT_EQ(cache->usage(), (CacheUsage{10, 10, {0, 4, 6}, 2}));
}

// Tests the choice of victims alone. The index is made up and no such files exist, since
// cache_evict only returns what should go.
TEST(CacheEvict, ChoosesByKindThenAgeThenPath) {
  const auto entry = [](CacheKind kind, std::uint64_t size, std::int64_t stored) {
    return CacheEntry{"p_abcdefghijklmnop", size, stored, kind};
  };
  struct Case {
    std::string name;
    CacheIndex index;
    std::optional<Path> excluded;
    std::uint64_t limit;
    std::vector<Path> victims;
  };
  // The path order case tells component order from plain string order. As strings "a-" sorts
  // before "a/z", because "-" is below "/"; by components "a" sorts before "a-", so "a/z" goes
  // first. The total falls from 9 to 6 to 3, which is under 4, and "b" stays.
  const std::vector<Case> cases = {
      {"the example: remux 6 oldest, thumb 5, new audio 4",
       {{"/c/remux/a", entry(CacheKind::Remux, 6, 1)},
        {"/c/thumbs/b", entry(CacheKind::Thumb, 5, 2)},
        {"/c/audio/new", entry(CacheKind::Audio, 4, 3)}},
       Path("/c/audio/new"),
       10,
       {"/c/remux/a"}},
      {"a total equal to the limit evicts nothing",
       {{"/c/remux/a", entry(CacheKind::Remux, 6, 1)},
        {"/c/thumbs/b", entry(CacheKind::Thumb, 4, 2)}},
       std::nullopt,
       10,
       {}},
      {"videos go before older thumbnails",
       {{"/c/thumbs/old", entry(CacheKind::Thumb, 5, 1)},
        {"/c/remux/new", entry(CacheKind::Remux, 5, 9)}},
       std::nullopt,
       5,
       {"/c/remux/new"}},
      {"equal times go in path order, component by component",
       {{"/c/remux/b", entry(CacheKind::Remux, 3, 5)},
        {"/c/remux/a/z", entry(CacheKind::Remux, 3, 5)},
        {"/c/remux/a-", entry(CacheKind::Remux, 3, 5)}},
       std::nullopt,
       4,
       {"/c/remux/a/z", "/c/remux/a-"}},
      {"oldest first within a kind, then the next kind",
       {{"/c/remux/x", entry(CacheKind::Remux, 2, 7)},
        {"/c/remux/y", entry(CacheKind::Remux, 2, 3)},
        {"/c/audio/z", entry(CacheKind::Audio, 2, 1)},
        {"/c/thumbs/w", entry(CacheKind::Thumb, 2, 0)}},
       std::nullopt,
       1,
       {"/c/remux/y", "/c/remux/x", "/c/audio/z", "/c/thumbs/w"}},
      {"the excluded file stays even when the total cannot fit",
       {{"/c/remux/new", entry(CacheKind::Remux, 50, 9)},
        {"/c/thumbs/t", entry(CacheKind::Thumb, 1, 1)}},
       Path("/c/remux/new"),
       10,
       {"/c/thumbs/t"}},
  };
  // Kind outranks age: in the four-entry case the thumbnail has the oldest time, 0, and still goes
  // last. Choosing stops as soon as the total fits, so the first case removes 6 of 15 bytes and
  // keeps the rest. An excluded file still counts towards the total, which is why 50 + 1 against a
  // limit of 10 costs the thumbnail although 50 remains too much.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer means that nothing is excluded. Otherwise the pointer refers into the case,
    // which outlives the call.
    const auto victims = cache_evict(c.index, c.excluded ? &*c.excluded : nullptr, c.limit);
    std::vector<Path> paths;
    for (const auto& [path, e] : victims) paths.push_back(path);
    EXPECT_EQ(paths, c.victims);
  }
}

TEST_F(CacheTest, LimitChangesTakeEffectOnEnforce) {
  auto a = store(kPart, CacheKind::Remux, 30);
  auto b = store(kOther, CacheKind::Audio, 20);
  auto c = store(*ferrun_core::part_id_parse("p_cccccccccccccccc"), CacheKind::Thumb, 10);
  ASSERT_TRUE(a && b && c);
  cache->set_limit(1000);
  EXPECT_EQ(cache->enforce_limit(), 0U);
  EXPECT_TRUE(heard.empty());

  // Setting the limit deletes nothing by itself: all 60 bytes are still there for enforce_limit to
  // count. Its result is the number of bytes freed, not of files.
  cache->set_limit(25);
  EXPECT_EQ(cache->limit_bytes(), 25U);
  EXPECT_EQ(cache->enforce_limit(), 50U);  // the video (60 → 30), then the sound (→ 10)
  EXPECT_EQ(heard, (std::vector<Path>{a->path, b->path}));
  EXPECT_FALSE(std::filesystem::exists(a->path));
  EXPECT_TRUE(std::filesystem::exists(c->path));
  EXPECT_EQ(cache->usage(), (CacheUsage{25, 10, {0, 0, 10}, 1}));
}

TEST_F(CacheTest, CommitAfterTheFolderMovedFailsAndCleansUp) {
  auto reservation = cache->reserve(CacheKey{kPart, "rmx-v1", 1, 2, CacheKind::Remux});
  ASSERT_TRUE(reservation.has_value());
  write_file(reservation->temp_path, "abc");
  // The reservation still holds paths in the old folder. Committing it there would index a file
  // outside the current folder, so commit must refuse.
  ASSERT_TRUE(cache->set_dir(tmp / "moved").has_value());
  auto asset = cache->commit(*reservation);
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error().message(),
            "i/o error: the cache folder was changed while the file was made");
  // Neither name may be left behind in the old folder once commit has returned.
  EXPECT_FALSE(std::filesystem::exists(reservation->temp_path));
  EXPECT_FALSE(std::filesystem::exists(reservation->final_path));
  EXPECT_EQ(cache->usage().entries, 0U);
}

TEST_F(CacheTest, CommitOfAMissingTemporaryFileFails) {
  auto reservation = cache->reserve(CacheKey{kPart, "rmx-v1", 1, 2, CacheKind::Remux});
  ASSERT_TRUE(reservation.has_value());
  // Nothing was written to temp_path, so the system's own error comes through and no entry is
  // added.
  auto asset = cache->commit(*reservation);
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error().message(), "i/o error: No such file or directory (os error 2)");
  EXPECT_EQ(cache->usage().entries, 0U);
}

TEST_F(CacheTest, ReserveFailsWhenTheFolderCannotBeMade) {
  write_file(tmp / "blocker", "a file where the cache folder would be");
  // Creating the cache object does not report the blocked path; the error appears when reserve
  // needs the folder.
  auto blocked = cache_new(tmp / "blocker", 100, disk, clock);
  auto reservation = blocked->reserve(CacheKey{kPart, "w640", 1, 2, CacheKind::Thumb});
  ASSERT_FALSE(reservation.has_value());
  EXPECT_TRUE(reservation.error().is<ToolError::Io>());
}

TEST_F(CacheTest, ScanAdoptsCacheFilesAndRemovesUnfinishedOnes) {
  const Path dir = tmp / "cache";
  const Path adopted = dir / "remux" / "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4";
  const Path unfinished = dir / "remux" / "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4.3.tmp";
  const Path notes = dir / "remux" / "notes.txt";
  // A valid Remux name in the folder for thumbnails. Each folder is read with its own kind, so
  // this file is not adopted, but it is not deleted either.
  const Path wrong_kind = dir / "thumbs" / "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4";
  const Path thumb = dir / "thumbs" / "p_abcdefghijklmnop-5--20-w640.jpg";
  const Path track = dir / "tracks" / "p_x.vfct";
  const Path track_tmp = dir / "tracks" / "p_x.vfct.7.tmp";
  const Path track_keep1 = dir / "tracks" / "p_x.txt";
  const Path track_keep2 = dir / "tracks" / "x.vfct";
  for (const auto& p : {adopted, unfinished, notes, wrong_kind, thumb, track, track_tmp,
                        track_keep1, track_keep2}) {
    write_file(p, "1234567");
  }
  // A folder with a perfectly valid cache name; the index below must not contain it.
  std::filesystem::create_directories(dir / "remux" / "p_abcdefghijklmnop-1-2-folder.mp4");
  const auto mtime = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  // Moves the time a day back, so that an index entry holding it must have taken it from the file
  // and not from a clock.
  std::filesystem::last_write_time(adopted, mtime);
  // Read back through the same file system the cache uses, so that both sides of the comparison
  // are converted to milliseconds in the same way.
  const auto listed_ms = disk->file_meta(adopted)->modified_ms;

  ASSERT_TRUE(cache->scan().has_value());
  EXPECT_EQ(cache->index(),
            (CacheIndex{
                {adopted, CacheEntry{std::string(kPart.as_str()), 7, listed_ms, CacheKind::Remux}},
                {thumb, CacheEntry{std::string(kPart.as_str()), 7,
                                   disk->file_meta(thumb)->modified_ms, CacheKind::Thumb}}}));
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  EXPECT_FALSE(std::filesystem::exists(track));
  EXPECT_FALSE(std::filesystem::exists(track_tmp));
  // Files that fit no known pattern are left alone, even inside the cache's folders.
  for (const auto& p : {adopted, notes, wrong_kind, thumb, track_keep1, track_keep2}) {
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
  }
  EXPECT_TRUE(heard.empty());
}

TEST_F(CacheTest, ScanErrorLeavesTheIndexAsItWas) {
  auto kept = store(kPart, CacheKind::Thumb, 3);
  ASSERT_TRUE(kept);
  // Listing this path as a folder fails. The thumbnail stored earlier must stay indexed, so a scan
  // that breaks off may not leave a partly rebuilt index.
  write_file(tmp / "cache" / "audio", "a file where a folder belongs");
  auto scanned = cache->scan();
  ASSERT_FALSE(scanned.has_value());
  EXPECT_TRUE(scanned.error().is<ToolError::Io>());
  EXPECT_EQ(cache->usage().entries, 1U);
}

TEST_F(CacheTest, MovingTheFolder) {
  auto old_file = store(kPart, CacheKind::Remux, 4);
  ASSERT_TRUE(old_file);

  // The same folder, written differently: nothing happens.
  ASSERT_TRUE(cache->set_dir(tmp.path() / "cache" / "").has_value());
  EXPECT_TRUE(std::filesystem::exists(old_file->path));
  EXPECT_EQ(cache->usage().entries, 1U);

  const Path target = tmp / "new-cache";
  const Path waiting = target / "thumbs" / "p_bbbbbbbbbbbbbbbb-1-2-w640.jpg";
  // Put there before the move, to show that set_dir also takes in cache files already waiting in
  // the new folder.
  write_file(waiting, "jpeg");
  ASSERT_TRUE(cache->set_dir(target).has_value());
  EXPECT_EQ(cache->dir_current(), target);
  EXPECT_FALSE(std::filesystem::exists(old_file->path));
  // Files lost through a move are reported, unlike those replaced by a commit.
  EXPECT_EQ(heard, std::vector<Path>{old_file->path});
  const auto index = cache->index();
  ASSERT_EQ(index.size(), 1U);
  EXPECT_EQ(index.begin()->first, waiting);

  // A folder that cannot be made changes nothing.
  write_file(tmp / "file", "x");
  // The parent is a regular file, so the folder cannot be created. This has to be found out before
  // the old folder is given up.
  auto failed = cache->set_dir(tmp / "file" / "cache");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<ToolError::Io>());
  EXPECT_EQ(cache->dir_current(), target);
  EXPECT_EQ(cache->index(), index);
}

TEST_F(CacheTest, AFileThatCannotBeDeletedStaysIndexed) {
  auto stuck = store(kPart, CacheKind::Remux, 4);
  auto gone = store(kOther, CacheKind::Remux, 6);
  ASSERT_TRUE(stuck && gone);
  disk->refused.insert(stuck->path);
  // Removed behind the cache's back, so the index still lists it. Its 6 indexed bytes count as
  // freed and the listener hears of it.
  std::filesystem::remove(gone->path);  // already gone counts as deleted

  LogCapture log;
  EXPECT_EQ(cache->clear(std::nullopt), 6U);
  EXPECT_EQ(heard, std::vector<Path>{gone->path});
  const auto index = cache->index();
  ASSERT_EQ(index.size(), 1U);
  EXPECT_EQ(index.begin()->first, stuck->path);
  bool warned = false;
  for (const auto& line : log.lines()) {
    // Searching backwards from position 0 matches only at the start of the line, so whatever
    // follows the message does not matter.
    warned |=
        line.rfind("warning ferrun_jobs::cache: could not delete a cache file; it stays indexed",
                   0) == 0;
  }
  EXPECT_TRUE(warned);

  disk->refused.clear();
  EXPECT_EQ(cache->clear(CacheKind::Remux), 4U);  // tried again by the next deletion
  EXPECT_EQ(cache->usage().entries, 0U);
}

TEST_F(CacheTest, ClearByKindAndForgetOneAsset) {
  auto remux = store(kPart, CacheKind::Remux, 4);
  auto audio = store(kPart, CacheKind::Audio, 5);
  auto thumb = store(kPart, CacheKind::Thumb, 6);
  ASSERT_TRUE(remux && audio && thumb);

  // Returns the bytes freed, and 0 for a path that is not in the index.
  EXPECT_EQ(cache->forget_assets(audio->path), 5U);
  EXPECT_EQ(cache->forget_assets(audio->path), 0U);  // not indexed any more
  EXPECT_TRUE(heard.empty());                        // a withdrawn asset is not reported
  EXPECT_FALSE(std::filesystem::exists(audio->path));

  EXPECT_EQ(cache->clear(CacheKind::Thumb), 6U);
  EXPECT_EQ(heard, std::vector<Path>{thumb->path});
  // Only the remux file is left: 15 bytes less 5 for the audio and 6 for the thumbnail.
  EXPECT_EQ(cache->usage(), (CacheUsage{1 << 20, 4, {4, 0, 0}, 1}));
}

TEST_F(CacheTest, RemoveTempToleratesAMissingFile) {
  LogCapture log;
  // No reservation was made for this path; a file that is already absent is the wanted result and
  // must not cause a warning.
  cache->remove_temp(tmp / "cache" / "remux" / "never-made.0.tmp");
  EXPECT_TRUE(log.lines().empty());
  write_file(tmp / "cache" / "remux" / "made.0.tmp", "x");
  cache->remove_temp(tmp / "cache" / "remux" / "made.0.tmp");
  EXPECT_FALSE(std::filesystem::exists(tmp / "cache" / "remux" / "made.0.tmp"));
}

}  // namespace
}  // namespace ferrun_jobs::cache_test
