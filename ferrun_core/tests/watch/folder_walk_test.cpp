/*
 * Runs the folder walk over file trees held in memory and compares the parts of its listing:
 * files, keys per root, sidecar names, problems and readable roots. Each test builds the tree and
 * sets its failures by operation and path, then makes the call and checks the result. Where the
 * number of directory reads matters, a forwarding wrapper stands between the walk and the tree,
 * either to count them or to answer with folders that have no end. The last test goes one level
 * up, to the task that walks new and known folders in one call and maps each usable root to its
 * canonical form.
 */
#include "ferrun_core/watch/folder_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "ferrun_core/testing/forwarding_file_system.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/watch/folder_depth.hpp"

namespace ferrun_core::watch::folder_walk_test {
namespace {

using fs::MemoryFileSystem;
using library::FileRecord;
using library::ListingOrigin;
using Op = MemoryFileSystem::Op;
using Paths = std::vector<std::filesystem::path>;

// The in-memory file system, counting how often each folder is listed.
class CountingFs final : public ferrun_core::test::ForwardingFileSystem {
 public:
  explicit CountingFs(const MemoryFileSystem& inner) : ForwardingFileSystem(inner) {}
  // The count is raised before the call is forwarded, so a read that fails counts too. The key is
  // the path text as the walk passes it: one folder read under two spellings would show as two
  // entries, which the check on the number of entries would then catch.
  fs::IoResult<std::vector<fs::DirEntry>> read_dir(const std::filesystem::path& p) const override {
    std::lock_guard lock(mutex_);
    ++reads_[p.string()];
    return ForwardingFileSystem::read_dir(p);
  }

  // Returns a copy made under the lock, so a test can loop over it without holding the mutex.
  std::map<std::string, int> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  // Both members are mutable because read_dir is const in the interface and still has to count.
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> reads_;
};

// Keeps the order of the listing, so comparing the result with a literal also checks the order in
// which files are reported.
std::vector<std::string> paths_of(const FolderListing& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing.files) out.push_back(f.path.string());
  return out;
}

TEST(FolderStatusCheck, TextsForUnusableFolders) {
  MemoryFileSystem fs;
  fs.add_dir("/lib");
  fs.add_dir("/locked");
  fs.fail("/locked", Op::Canonicalize, IoError::from_errno(EACCES));
  fs.add_link("/loop", "/loop");
  struct Case {
    std::filesystem::path folder;
    std::string text;
  };
  // A relative path is refused, a missing or forbidden folder gets a fixed text, and a link to
  // itself gets the text of the error. The last path needs its explicit length of 9 (4 + 1 + 4
  // bytes): without it the string would end at the zero byte and become "/lib", which exists and
  // would pass the check.
  const std::vector<Case> cases = {
      {"lib", std::string(kFolderPathNotUsable)},
      {"/missing", std::string(kFolderNotFound)},
      {"/locked", std::string(kFolderAccessDenied)},
      {"/loop", IoError::from_errno(ELOOP).text()},
      // The system would read "/lib" and the walk would append names to the whole text.
      {std::filesystem::path(std::string("/lib\0/etc", 9)), std::string(kFolderPathNotUsable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto check = folder_status_check(fs, c.folder);
    // An assertion, because error() may be read only when the check has failed.
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), c.text);
  }
  fs.add_link("/alias", "/lib");
  // The link is resolved and the doubled slash dropped, so both values of the result are the
  // canonical "/lib".
  EXPECT_EQ(folder_status_check(fs, "/alias//"), (FolderCheck{"/lib", "/lib"}));
}

TEST(FolderWalk, ListsCandidatesWithTheirFacts) {
  MemoryFileSystem fs;
  fs.add_file("/media/b/z.mp4", "zz", {.modified_ms = 20, .created_ms = 10});
  fs.add_file("/media/a.mkv", "a", {.modified_ms = 5, .created_ms = {}});
  fs.add_file("/media/notes.txt", "text");
  fs.add_file("/media/empty.mp4", "");
  fs.add_file("/media/.hidden.mp4", "h");
  fs.add_file("/media/part.mp4", "p");
  fs.add_file("/media/part.mp4.part", "p");  // a download in progress beside it
  fs.add_file("/media/.git/x.mp4", "x");
  fs.add_link("/media/link.mp4", "/media/a.mkv");
  fs.add_link("/lib", "/media");

  const Paths roots{"/lib"};
  // Two of the files remain. The text file, the empty file and the dot file are not candidates,
  // part.mp4 is held back by the part.mp4.part beside it, and .git is not entered.
  auto listing = folder_walk_list(fs, roots, ListingOrigin::NewFolder);
  // The canonical form is walked; the link to a file and the skipped folder are not taken.
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{"/media/a.mkv", "/media/b/z.mp4"}));
  // Index 1 because "/media/a.mkv" comes before "/media/b/z.mp4". The size 2 is the length of
  // "zz", and both times come through unchanged.
  EXPECT_EQ(listing.files[1], (FileRecord{.created_ms = 10,
                                          .dir = "/media/b",
                                          .name = "z.mp4",
                                          .path = "/media/b/z.mp4",
                                          .size = 2,
                                          .mtime_ms = 20,
                                          .hidden = false,
                                          .origin = ListingOrigin::NewFolder}));
  // Keys and listed roots use the canonical "/media", while readable_roots keeps "/lib" as it was
  // passed in. A caller has to match each against the right form.
  EXPECT_EQ(listing.listed,
            (std::vector<ListedRoot>{{"/media", {{"/media", "a.mkv"}, {"/media/b", "z.mp4"}}}}));
  EXPECT_EQ(listing.readable_roots, roots);
  EXPECT_TRUE(listing.problems.empty());
}

// Every folder the walk lists comes with the names in it that can be sidecar subtitles,
// the ones without any too, so that the library need not list them again.
TEST(FolderWalk, ReportsEachListedFoldersSidecarNames) {
  MemoryFileSystem fs;
  fs.add_file("/lib/a.mkv", "a");
  fs.add_file("/lib/a.en.srt", "1");
  fs.add_file("/lib/A.VTT", "1");
  fs.add_file("/lib/notes.txt", "t");
  fs.add_file("/lib/b/z.mp4", "z");
  fs.add_file("/lib/c/.git/x.srt", "x");
  // A directory with a subtitle's extension: it must not appear among the names of "/lib", yet it
  // is walked and so gets an entry of its own.
  fs.add_dir("/lib/d.srt");
  auto listing = folder_walk_list(fs, Paths{"/lib"}, ListingOrigin::KnownFolder);
  std::map<std::string, std::vector<std::string>> sidecars;
  // Names are sorted because their order within a folder is not part of what is checked. emplace
  // returns false for a folder already in the map, which exposes a double report that the map
  // alone would hide.
  for (auto& [dir, names] : listing.sidecars) {
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(sidecars.emplace(dir, names).second) << dir << " reported twice";
  }
  EXPECT_EQ(
      sidecars,
      (std::map<std::string, std::vector<std::string>>{
          {"/lib", {"A.VTT", "a.en.srt"}}, {"/lib/b", {}}, {"/lib/c", {}}, {"/lib/d.srt", {}}}));
}

TEST(FolderWalk, RootsWithProblems) {
  MemoryFileSystem fs;
  fs.add_file("/shut/a.mp4", "a");
  fs.fail("/shut", Op::ReadDir, IoError::from_errno(EACCES));
  fs.add_file("/part/ok.mp4", "o");
  fs.add_file("/part/locked/x.mp4", "x");
  fs.fail("/part/locked", Op::ReadDir, IoError::from_errno(EACCES));
  // Both subfolders fail with different errors, so the root has two candidate texts for its single
  // problem.
  fs.add_file("/two/a/x.mp4", "x");
  fs.add_file("/two/b/y.mp4", "y");
  fs.fail("/two/a", Op::ReadDir, IoError::from_errno(EACCES));
  fs.fail("/two/b", Op::ReadDir, IoError::from_errno(ENOENT));

  const Paths roots{"relative", "/gone", "/shut", "/part", "/two"};
  auto listing = folder_walk_list(fs, roots, ListingOrigin::KnownFolder);
  // One problem for each root, in the order of the roots, which the indexes below rely on.
  ASSERT_EQ(listing.problems.size(), 5u);
  const std::string denied(kFolderAccessDenied), not_found(kFolderNotFound);
  const std::string sub(kSubfolderUnreadable);
  EXPECT_EQ(listing.problems[0], (FolderProblem{"relative", std::string(kFolderPathNotUsable)}));
  EXPECT_EQ(listing.problems[1], (FolderProblem{"/gone", not_found}));
  // The root's own folder keeps its plain text; a subfolder says so.
  EXPECT_EQ(listing.problems[2], (FolderProblem{"/shut", denied}));
  EXPECT_EQ(listing.problems[3], (FolderProblem{"/part", sub + denied}));
  // Of two unreadable subfolders only one text is kept.
  EXPECT_EQ(listing.problems[4].root, "/two");
  // Either text is accepted, since the test does not fix which subfolder's error is kept.
  EXPECT_TRUE(listing.problems[4].message == sub + denied ||
              listing.problems[4].message == sub + not_found)
      << listing.problems[4].message;

  // One unreadable subfolder is enough to keep a root out of listed, even though "/part" gave a
  // file. Readable roots ask for less: the root's own folder could be read, which holds for
  // "/part" and "/two" but not for "/shut".
  EXPECT_TRUE(listing.listed.empty());
  EXPECT_EQ(listing.readable_roots, (Paths{"/part", "/two"}));
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{"/part/ok.mp4"}));
}

// Every folder below "/loop" holds a clip and a folder "sub": a folder mounted inside
// itself, or a path read differently by the system and by the walk.
class EndlessFs final : public ferrun_core::test::ForwardingFileSystem {
 public:
  explicit EndlessFs(const MemoryFileSystem& inner) : ForwardingFileSystem(inner) {}
  // Each path that begins with "/loop" gets the same two entries, so every "sub" leads to another
  // one. The clip has size 1 because an empty file is no candidate and would not be counted.
  fs::IoResult<std::vector<fs::DirEntry>> read_dir(const std::filesystem::path& p) const override {
    ++reads;
    if (!p.string().starts_with("/loop")) return ForwardingFileSystem::read_dir(p);
    fs::DirEntry clip;
    clip.name = "a.mp4";
    clip.size = 1;
    fs::DirEntry sub;
    sub.name = "sub";
    sub.kind = fs::FileKind::Dir;
    return std::vector<fs::DirEntry>{clip, sub};
  }
  mutable std::size_t reads = 0;
};

TEST(FolderWalk, EndlessTreeEndsAtTheDepthBound) {
  MemoryFileSystem memory;
  // Only read_dir is invented. Other lookups go to the memory file system, so the root has to
  // exist there to pass its check.
  memory.add_dir("/loop");
  EndlessFs fs(memory);
  auto listing = folder_walk_list(fs, Paths{"/loop"}, ListingOrigin::NewFolder);
  // The root and the folders down to the bound, each read once.
  EXPECT_EQ(fs.reads, kMaxFolderDepth + 1);
  EXPECT_EQ(listing.files.size(), kMaxFolderDepth + 1);
  ASSERT_EQ(listing.problems.size(), 1u);
  EXPECT_EQ(listing.problems[0], (FolderProblem{"/loop", subfolder_too_deep_text()}));
  EXPECT_EQ(subfolder_too_deep_text(),
            "a subfolder could not be read: it lies more than 64 folders below the library folder");
  // Not listed in full, so nothing it did not reach is taken for gone.
  EXPECT_TRUE(listing.listed.empty());
  EXPECT_EQ(listing.readable_roots, Paths{"/loop"});
}

TEST(FolderWalk, StopTestEndsTheWalkBetweenFolders) {
  MemoryFileSystem memory;
  memory.add_dir("/loop");
  memory.add_file("/other/b.mp4", "b");
  EndlessFs fs(memory);
  std::size_t asked = 0;
  // The test answers no three times and yes the fourth time: once for the root, then before
  // "/loop", before "/loop/sub", and the stop before the next folder. That leaves two reads.
  auto listing = folder_walk_list(fs, Paths{"/loop", "/other"}, ListingOrigin::NewFolder, {},
                                  [&] { return ++asked > 3; });
  EXPECT_EQ(fs.reads, 2u);  // the first question is the root's, before its check
  // A stopped walk is neither a complete listing nor a problem. "/other" is not listed either, so
  // the stop ends the whole walk and not just the current root.
  EXPECT_TRUE(listing.listed.empty());
  EXPECT_TRUE(listing.problems.empty());
}

TEST(FolderWalk, NestedAndRepeatedRootsReadEachFolderOnce) {
  MemoryFileSystem memory;
  memory.add_file("/lib/a.mp4", "a");
  memory.add_file("/lib/sub/b.mp4", "b");
  memory.add_file("/lib/sub/deep/c.mp4", "c");
  memory.add_file("/.private/d.mp4", "d");  // a root is entered whatever its name
  CountingFs fs(memory);

  // The child comes before its parent and is repeated with a trailing slash, so the walk of "/lib"
  // meets a folder that was already read.
  const Paths roots{"/lib/sub", "/lib", "/lib/sub/", "/.private"};
  auto listing = folder_walk_list(fs, roots, ListingOrigin::NewFolder);
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{"/.private/d.mp4", "/lib/a.mp4",
                                                         "/lib/sub/b.mp4", "/lib/sub/deep/c.mp4"}));
  for (const auto& [dir, count] : fs.reads()) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(count, 1);
  }
  // The four are "/lib", "/lib/sub", "/lib/sub/deep" and "/.private". The count of 1 for each
  // shows that later roots reuse what was read earlier.
  EXPECT_EQ(fs.reads().size(), 4u);
  // A file reported for an earlier root still counts as found under the later ones.
  const std::vector<library::FileKey> sub_keys{{"/lib/sub", "b.mp4"}, {"/lib/sub/deep", "c.mp4"}};
  std::vector<library::FileKey> lib_keys{{"/lib", "a.mp4"}};
  lib_keys.insert(lib_keys.end(), sub_keys.begin(), sub_keys.end());
  // Each root passed in has its own entry, repeats included, with the full set of keys below it.
  // Leaving out keys found under an earlier root would make those files look missing from the
  // later one.
  EXPECT_EQ(listing.listed, (std::vector<ListedRoot>{{"/lib/sub", sub_keys},
                                                     {"/lib", lib_keys},
                                                     {"/lib/sub", sub_keys},
                                                     {"/.private", {{"/.private", "d.mp4"}}}}));
  EXPECT_EQ(listing.readable_roots, roots);
}

TEST(FolderWalk, NamesThatAreNotTextStayInvisible) {
  MemoryFileSystem fs;
  fs.add_file("/lib/ok.mp4", "o");
  // The bytes 0xff and 0xfe never occur in UTF-8. One bad name is a folder and the other a file,
  // so both kinds of entry are covered.
  fs.add_file("/lib/bad\xff/x.mp4", "x");
  fs.add_file("/lib/bad\xfe.mp4", "y");
  auto listing = folder_walk_list(fs, Paths{"/lib"}, ListingOrigin::NewFolder);
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{"/lib/ok.mp4"}));
  EXPECT_TRUE(listing.problems.empty());
}

TEST(FolderListingTask, ListsBothSetsAndRecordsTheirRoots) {
  MemoryFileSystem fs;
  fs.add_file("/new/a.mp4", "a");
  fs.add_file("/known/b.mp4", "b");
  fs.add_link("/alias", "/known");
  const Paths fresh{"/new", "/missing"};
  // Two configured paths for one folder: b.mp4 is reported once, but both paths get an entry in
  // the roots.
  const Paths known{"/known", "/alias"};
  auto result = folder_listing_task(fs, fresh, known);
  ASSERT_EQ(result.new_listing.files.size(), 1u);
  EXPECT_EQ(result.new_listing.files[0].origin, ListingOrigin::NewFolder);
  ASSERT_EQ(result.known_listing.files.size(), 1u);
  EXPECT_EQ(result.known_listing.files[0].origin, ListingOrigin::KnownFolder);
  // Maps the path as configured to its canonical form. "/missing" has no canonical form and
  // therefore no entry.
  EXPECT_EQ(result.roots,
            (FolderStatusMap{{"/new", "/new"}, {"/known", "/known"}, {"/alias", "/known"}}));
}

}  // namespace
}  // namespace ferrun_core::watch::folder_walk_test
