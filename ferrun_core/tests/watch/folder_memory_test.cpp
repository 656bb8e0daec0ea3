#include "ferrun_core/watch/folder_memory.hpp"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/tests/watch/observation_lines.hpp"

namespace ferrun_core::watch::folder_memory_test {
namespace {

using fs::MemoryFileSystem;
using Op = MemoryFileSystem::Op;
using Paths = std::vector<std::filesystem::path>;
using Lines = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000'000;

Lines lines_of(const Observations& observations) {
  return testing::observation_lines(observations);
}

// The pipeline's walk: a poll skips the records of the files the memory holds unchanged.
FolderListingResult walk(const MemoryFileSystem& fs, FolderMemory& memory,
                         const FolderPartition& partition) {
  KnownFileTest unchanged;
  if (!partition.full) {
    unchanged = [&memory](const library::FileKey& key, std::uint64_t size, std::int64_t mtime_ms,
                          std::string_view path) {
      return folder_memory_holds(memory, key, size, mtime_ms, path);
    };
  }
  return folder_listing_task(fs, partition.new_folders, partition.known_folders, unchanged);
}

class FolderMemoryTest : public ::testing::Test {
 protected:
  // The pipeline's listing step without the pipeline.
  ObservationsAndStatuses list(const Paths& folders, bool full = false) {
    auto partition = folder_memory_partition(memory_, folders, full);
    return listing_diff(memory_, folders, walk(fs_, memory_, partition), partition,
                        kNow + listings_++);
  }
  Lines list_lines(const Paths& folders, bool full = false) {
    return lines_of(list(folders, full).observations);
  }
  Lines observe(const Paths& folders, const Paths& due) {
    std::vector<PipelineFolder> pipeline;
    for (const auto& f : folders) {
      auto root = fs_.canonicalize(f);
      pipeline.push_back({f, root ? std::optional(*root) : std::nullopt});
    }
    auto observed = path_observe(fs_, pipeline, due);
    return lines_of(path_observations_merge(memory_, observed));
  }
  std::size_t remembered() { return memory_.lock()->files.size(); }

  MemoryFileSystem fs_;
  FolderMemory memory_;
  std::int64_t listings_ = 0;
};

TEST_F(FolderMemoryTest, FirstListingThenPollsThenFullRescan) {
  fs_.add_file("/lib/a.mp4", "a", {.modified_ms = 1, .created_ms = {}});
  fs_.add_file("/lib/sub/b.mp4", "b", {.modified_ms = 1, .created_ms = {}});
  const Paths folders{"/lib"};

  EXPECT_EQ(list_lines(folders), (Lines{"seen /lib/a.mp4 o0", "seen /lib/sub/b.mp4 o0",
                                        "listed /lib [/lib|a.mp4 /lib/sub|b.mp4]"}));
  EXPECT_EQ(folder_memory_partition(memory_, folders, false).known_folders, folders);
  // Nothing changed: no file is sent, the folder is still confirmed.
  EXPECT_EQ(list_lines(folders), (Lines{"listed /lib [/lib|a.mp4 /lib/sub|b.mp4]"}));
  // Only the modification time moves: sent again. A deleted file is left out of the set.
  fs_.set_times("/lib/a.mp4", {.modified_ms = 2, .created_ms = {}});
  ASSERT_TRUE(fs_.remove_file("/lib/sub/b.mp4"));
  EXPECT_EQ(list_lines(folders), (Lines{"seen /lib/a.mp4 o1", "listed /lib [/lib|a.mp4]"}));
  EXPECT_EQ(remembered(), 1u);
  // A full rescan resends every file.
  EXPECT_EQ(list_lines(folders, true), (Lines{"seen /lib/a.mp4 o1", "listed /lib [/lib|a.mp4]"}));
}

// A poll builds records only for files it will send; the keys of the others still confirm
// the folder.
TEST(FolderMemoryPoll, BuildsRecordsOnlyForWhatChanged) {
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> change;
    bool full;
    std::vector<std::string> records;  // the names the known folder's listing holds
    std::size_t keys;
  };
  const std::vector<Case> cases{
      {"nothing changed", [](MemoryFileSystem&) {}, false, {}, 2},
      {"a modification time moved",
       [](MemoryFileSystem& fs) {
         fs.set_times("/lib/a.mp4", {.modified_ms = 5, .created_ms = {}});
       },
       false,
       {"a.mp4"},
       2},
      {"a size changed",
       [](MemoryFileSystem& fs) {
         ASSERT_TRUE(fs.remove_file("/lib/sub/b.mp4"));
         fs.add_file("/lib/sub/b.mp4", "longer", {.modified_ms = 1, .created_ms = {}});
       },
       false,
       {"b.mp4"},
       2},
      {"a file was added",
       [](MemoryFileSystem& fs) {
         fs.add_file("/lib/c.mp4", "c", {.modified_ms = 1, .created_ms = {}});
       },
       false,
       {"c.mp4"},
       3},
      {"a full rescan", [](MemoryFileSystem&) {}, true, {"a.mp4", "b.mp4"}, 2},
  };
  const Paths folders{"/lib"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    FolderMemory memory;
    fs.add_file("/lib/a.mp4", "a", {.modified_ms = 1, .created_ms = {}});
    fs.add_file("/lib/sub/b.mp4", "b", {.modified_ms = 1, .created_ms = {}});
    const auto first = folder_memory_partition(memory, folders, false);
    listing_diff(memory, folders, walk(fs, memory, first), first, kNow);
    c.change(fs);
    const auto partition = folder_memory_partition(memory, folders, c.full);
    const auto result = walk(fs, memory, partition);
    std::vector<std::string> records;
    for (const auto& record : result.known_listing.files) records.push_back(record.name);
    EXPECT_EQ(records, c.records);
    ASSERT_EQ(result.known_listing.listed.size(), 1u);
    EXPECT_EQ(result.known_listing.listed[0].keys.size(), c.keys);
  }
}

TEST_F(FolderMemoryTest, StatusesOfListedAndUnreadableFolders) {
  fs_.add_file("/lib/a.mp4", "a");
  fs_.add_file("/lib/b.mp4", "b");
  fs_.add_file("/lib/locked/c.mp4", "c");
  fs_.add_file("/usb/d.mp4", "d");
  const Paths folders{"/lib", "/usb"};

  auto start = folder_memory_start_pass(memory_, folders);
  EXPECT_TRUE(start.observations.empty());
  EXPECT_EQ(start.statuses, (std::vector<FolderWatchStatus>{{.path = "/lib"}, {.path = "/usb"}}));

  auto first = list(folders);
  EXPECT_EQ(first.statuses, (std::vector<FolderWatchStatus>{
                                {kNow, "/lib", FolderWatchStatus::Listed{}, 3},
                                {kNow, "/usb", FolderWatchStatus::Listed{}, 1},
                            }));

  // One subfolder refuses: the folder shows why, keeps its time and count, and nothing
  // is forgotten for it, while its readable files are compared as usual.
  fs_.fail("/lib/locked", Op::ReadDir, IoError::from_errno(EACCES));
  fs_.set_times("/lib/a.mp4", {.modified_ms = 9, .created_ms = {}});
  // The drive holding the other folder goes away.
  fs_.fail("/usb", Op::Canonicalize, IoError::from_errno(ENOENT));
  auto second = list(folders);
  EXPECT_EQ(lines_of(second.observations), (Lines{"seen /lib/a.mp4 o1"}));
  const std::string sub_denied =
      std::string(kSubfolderUnreadable) + std::string(kFolderAccessDenied);
  EXPECT_EQ(second.statuses,
            (std::vector<FolderWatchStatus>{
                {kNow, "/lib", FolderWatchStatus::Unreadable{sub_denied}, 3},
                {kNow, "/usb", FolderWatchStatus::Unreadable{std::string(kFolderNotFound)}, 1},
            }));
  EXPECT_EQ(remembered(), 4u);
  // A restarted pipeline shows the last statuses first.
  EXPECT_EQ(folder_memory_start_pass(memory_, folders).statuses, second.statuses);
}

// Nested roots and neighbours whose texts share a beginning: each root counts and forgets
// only the files at or below it.
TEST_F(FolderMemoryTest, NestedRootsAndNeighboursCountAndForgetOnlyTheirOwn) {
  for (const char* file :
       {"/lib/a.mp4", "/lib/sub/b.mp4", "/lib/sub/deep/c.mp4", "/lib2/d.mp4", "/lib-x/e.mp4"}) {
    fs_.add_file(file, "x");
  }
  const Paths folders{"/lib", "/lib/sub", "/lib2", "/lib-x"};
  auto counts = [](const ObservationsAndStatuses& listed) {
    std::vector<std::uint32_t> out;
    for (const auto& status : listed.statuses) out.push_back(status.files);
    return out;
  };
  EXPECT_EQ(counts(list(folders)), (std::vector<std::uint32_t>{3, 2, 1, 1}));
  ASSERT_TRUE(fs_.remove_file("/lib/sub/deep/c.mp4"));
  ASSERT_TRUE(fs_.remove_file("/lib2/d.mp4"));
  EXPECT_EQ(counts(list(folders)), (std::vector<std::uint32_t>{2, 1, 0, 1}));
  EXPECT_EQ(remembered(), 3u);
  // The root of the file system holds them all.
  EXPECT_EQ(counts(list({"/"})), (std::vector<std::uint32_t>{3}));
  ASSERT_TRUE(fs_.remove_file("/lib-x/e.mp4"));
  EXPECT_EQ(counts(list({"/"})), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(remembered(), 2u);
}

TEST_F(FolderMemoryTest, FolderWhoseOwnDirectoryFailsStaysNew) {
  fs_.add_file("/lib/a.mp4", "a");
  fs_.add_file("/lib/sub/b.mp4", "b");
  const Paths folders{"/lib"};
  fs_.fail("/lib", Op::ReadDir, IoError::from_errno(EACCES));
  auto failed = list(folders);
  EXPECT_TRUE(failed.observations.empty());
  EXPECT_EQ(
      failed.statuses[0].state,
      FolderWatchStatus::State(FolderWatchStatus::Unreadable{std::string(kFolderAccessDenied)}));
  EXPECT_EQ(folder_memory_partition(memory_, folders, false).new_folders, folders);

  // A partly readable folder becomes known all the same.
  fs_.clear_failures();
  fs_.fail("/lib/sub", Op::ReadDir, IoError::from_errno(EACCES));
  EXPECT_EQ(list_lines(folders), (Lines{"seen /lib/a.mp4 o0"}));
  EXPECT_EQ(folder_memory_partition(memory_, folders, false).known_folders, folders);
}

TEST_F(FolderMemoryTest, NewlyAddedFolderSendsEverythingEvenWhenKnown) {
  fs_.add_file("/lib/a.mp4", "a");
  fs_.add_file("/lib/sub/b.mp4", "b");
  list({"/lib"});
  EXPECT_EQ(list_lines({"/lib", "/lib/sub"}),
            (Lines{"seen /lib/sub/b.mp4 o0", "listed /lib/sub [/lib/sub|b.mp4]",
                   "listed /lib [/lib|a.mp4 /lib/sub|b.mp4]"}));
}

TEST_F(FolderMemoryTest, SamePathInAnotherSpellingIsSentAgain) {
  fs_.add_file("/media/a.mp4", "a");
  fs_.add_link("/alias", "/media");
  const Paths folders{"/alias"};
  list(folders);
  // An event reported under the configured form records that form.
  EXPECT_EQ(observe(folders, {"/alias/a.mp4"}), (Lines{"seen /alias/a.mp4 o2"}));
  // The listing walks the canonical form: a different path, so it is sent again and the
  // old path leaves the reverse index.
  EXPECT_EQ(list_lines(folders), (Lines{"seen /media/a.mp4 o1", "listed /media [/media|a.mp4]"}));
  auto t = memory_.lock();
  ASSERT_EQ(t->paths.size(), 1u);
  EXPECT_EQ(t->paths.begin()->second, (library::FileKey{"/media", "a.mp4"}));
  EXPECT_EQ(t->files.at(library::FileKey{"/media", "a.mp4"}).path, "/media/a.mp4");
}

TEST_F(FolderMemoryTest, StartPassDropsRemovedFoldersButKeepsNestedOnes) {
  fs_.add_file("/a/x.mp4", "x");
  fs_.add_file("/a/b/y.mp4", "y");
  struct Case {
    const char* name;
    Paths listed_first;
    Lines start;
    std::size_t remembered_after;
  };
  const std::vector<Case> cases = {
      {"the nested folder was listed", {"/a", "/a/b"}, {"listed /a [/a/b|y.mp4]"}, 1},
      {"the nested folder never was", {"/a"}, {"listed /a []"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderMemory memory;
    auto partition = folder_memory_partition(memory, c.listed_first, false);
    auto result = folder_listing_task(fs_, partition.new_folders, partition.known_folders);
    listing_diff(memory, c.listed_first, result, partition, kNow);
    const Paths now_configured{"/a/b"};
    auto start = folder_memory_start_pass(memory, now_configured);
    EXPECT_EQ(lines_of(start.observations), c.start);
    EXPECT_EQ(memory.lock()->files.size(), c.remembered_after);
    EXPECT_FALSE(memory.lock()->listed_folders.contains("/a"));
  }
}

TEST_F(FolderMemoryTest, ObservedPaths) {
  fs_.add_file("/lib/keep.mp4", "k");
  fs_.add_file("/lib/sub/a.mp4", "a");
  fs_.add_file("/lib/sub/deep/b.mp4", "b");
  fs_.add_file("/lib/soon.mp4", "s");
  fs_.add_file("/elsewhere/c.mp4", "c");
  const Paths folders{"/lib"};
  list(folders);

  // A folder walked; a path outside every folder ignored.
  fs_.add_file("/lib/new/n.mp4", "n");
  EXPECT_EQ(observe(folders, {"/elsewhere/c.mp4", "/lib/new"}), (Lines{"seen /lib/new/n.mp4 o2"}));
  // A folder gone while its parent is there: each remembered file below it is gone.
  fs_.clear_failures();
  MemoryFileSystem& m = fs_;
  ASSERT_TRUE(m.remove_file("/lib/sub/deep/b.mp4"));
  ASSERT_TRUE(m.remove_file("/lib/sub/a.mp4"));
  // The memory file system has no folder removal; a failing lookup stands in for it.
  fs_.fail("/lib/sub", Op::FileMeta, IoError::from_errno(ENOENT));
  EXPECT_EQ(observe(folders, {"/lib/sub"}),
            (Lines{"gone /lib/sub|a.mp4", "gone /lib/sub/deep|b.mp4"}));
  // With the parent unreadable too (the drive is away) nothing is said.
  fs_.fail("/lib/keep.mp4", Op::FileMeta, IoError::from_errno(ENOENT));
  fs_.fail("/lib", Op::FileMeta, IoError::from_errno(EIO));
  EXPECT_EQ(observe(folders, {"/lib/keep.mp4"}), Lines{});
  fs_.clear_failures();
  // A file the candidate rules now refuse leaves the library.
  fs_.add_file("/lib/soon.mp4.crdownload", "");
  EXPECT_EQ(observe(folders, {"/lib/soon.mp4"}), (Lines{"gone /lib|soon.mp4"}));
  // A link is never a candidate.
  fs_.add_link("/lib/link.mp4", "/elsewhere/c.mp4");
  EXPECT_EQ(observe(folders, {"/lib/link.mp4"}), Lines{});
  EXPECT_EQ(remembered(), 2u);  // keep.mp4 and new/n.mp4
}

// A listing hands the library every listed folder's subtitle names before its files; a
// due subtitle, come or gone, tells the library its folder changed and is no file for it.
TEST_F(FolderMemoryTest, SubtitlesReachTheLibraryAsTheirFolders) {
  fs_.add_file("/lib/a.mp4", "a");
  fs_.add_file("/lib/a.en.srt", "1");
  fs_.add_file("/lib/sub/b.mp4", "b");
  const Paths folders{"/lib"};
  const auto listed = list(folders).observations;
  ASSERT_FALSE(listed.empty());
  EXPECT_TRUE(std::holds_alternative<library::LibraryObservation::SidecarsListed>(listed[0].value));
  EXPECT_EQ(testing::sidecar_lines(listed), (Lines{"/lib [a.en.srt]", "/lib/sub []"}));

  fs_.add_file("/lib/sub/b.vtt", "1");
  EXPECT_EQ(observe(folders, {"/lib/sub/b.vtt", "/lib/gone.SRT"}),
            (Lines{"subtitles changed /lib/sub", "subtitles changed /lib"}));
  EXPECT_EQ(remembered(), 2u);
  // A folder named like a subtitle is walked as a folder.
  fs_.add_file("/lib/x.srt/c.mp4", "c");
  EXPECT_EQ(observe(folders, {"/lib/x.srt"}), (Lines{"seen /lib/x.srt/c.mp4 o2"}));
}

TEST_F(FolderMemoryTest, CanonicalFormOfADueIsObservedUnderTheConfiguredOne) {
  fs_.add_file("/media/a.mp4", "a");
  fs_.add_file("/media/.a.mp4", "hidden");
  fs_.add_link("/alias", "/media");
  std::vector<PipelineFolder> folders{{"/alias", std::filesystem::path("/media")}};
  const Paths due{"/media/a.mp4", "/media/.a.mp4", "/media/gone.mp4"};
  auto observed = path_observe(fs_, folders, due);
  ASSERT_EQ(observed.size(), 3u);
  const auto* file = std::get_if<PathObservation::File>(&observed[0].value);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->record.path, "/alias/a.mp4");
  EXPECT_EQ(file->record.dir, "/media");
  EXPECT_EQ(observed[1], (PathObservation{PathObservation::NotCandidate{"/alias/.a.mp4"}}));
  EXPECT_EQ(observed[2], (PathObservation{PathObservation::Gone{"/alias/gone.mp4"}}));
}

}  // namespace
}  // namespace ferrun_core::watch::folder_memory_test
