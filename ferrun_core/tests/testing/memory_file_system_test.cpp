/*
 * Exercises an in-memory file system through paths, links, listings, open readers, writes and
 * injected errors. Each test builds a small tree with the add calls, then compares results and
 * error kinds from the file operations. Open readers matter most: they outlive later changes to
 * the path they came from, and what they return depends on how the file was changed.
 */
#include "ferrun_core/testing/memory_file_system.hpp"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace ferrun_core::fs::memory_file_system_test {
namespace {

// Folds both outcomes into one string, the bytes read or "error: " with the error's text, so that
// a test can compare either with a single check.
std::string read_at(const RandomAccessFile& file, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto r = file.read_exact_at(offset, buf);
  if (!r) return "error: " + r.error().text();
  return {buf.begin(), buf.end()};
}

TEST(MemoryFs, LinksResolveLikeTheRealOne) {
  MemoryFileSystem fs;
  fs.add_file("/lib/movies/a.mp4", "abc", {.modified_ms = 5, .created_ms = 3});
  fs.add_link("/lib/alias", "movies");
  fs.add_link("/elsewhere/out", "/lib/movies/a.mp4");
  fs.add_link("/loop/a", "b");
  fs.add_link("/loop/b", "a");

  EXPECT_EQ(fs.canonicalize("/lib/alias/a.mp4").value(), "/lib/movies/a.mp4");
  EXPECT_EQ(fs.canonicalize("/elsewhere/out").value(), "/lib/movies/a.mp4");
  // The link is resolved before ".." applies: alias leads to /lib/movies, its parent is /lib, and
  // movies/a.mp4 follows from there.
  EXPECT_EQ(fs.canonicalize("/lib/alias/../movies/./a.mp4").value(), "/lib/movies/a.mp4");
  // Names are case-sensitive, so Movies does not match movies.
  EXPECT_EQ(fs.canonicalize("/lib/Movies/a.mp4").error().kind(), IoKind::NotFound);
  EXPECT_EQ(fs.canonicalize("/loop/a").error().os_code(), ELOOP);
  EXPECT_EQ(fs.canonicalize("/lib/movies/a.mp4/x").error().kind(), IoKind::NotADirectory);

  // file_meta does not follow a link in the last position, but the next check shows that it does
  // follow one earlier in the path.
  EXPECT_EQ(fs.file_meta("/elsewhere/out")->kind, FileKind::Link);
  // The 5 is the modified time; the two 3s are the length of "abc" and the created time.
  EXPECT_EQ(fs.file_meta("/lib/alias/a.mp4").value(), (FileMeta{5, 3, 3, false, FileKind::File}));
  EXPECT_EQ(fs.file_meta("/lib")->kind, FileKind::Dir);
  EXPECT_TRUE(fs.check_regular_file("/elsewhere/out"));
  EXPECT_EQ(fs.check_regular_file("/lib").error().text(), "not a regular file");
}

TEST(MemoryFs, ReadDirListsOneLevelSorted) {
  MemoryFileSystem fs;
  fs.add_file("/d/b.mkv", "12");
  fs.add_file("/d/.a", "");
  fs.add_file("/d/sub/deep.mp4", "");
  fs.add_link("/d/l", "/d/b.mkv");
  auto entries = fs.read_dir("/d");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The folder sub exists only because a file was added below it, and deep.mp4 stays out of the
  // listing.
  EXPECT_EQ(names, (std::vector<std::string>{".a", "b.mkv", "l", "sub"}));
  EXPECT_TRUE((*entries)[0].hidden);
  EXPECT_EQ((*entries)[1].size, 2u);
  EXPECT_EQ((*entries)[2].kind, FileKind::Link);
  EXPECT_EQ((*entries)[3].kind, FileKind::Dir);
  EXPECT_EQ(fs.read_dir("/d/b.mkv").error().kind(), IoKind::NotADirectory);
}

TEST(MemoryFs, OpenReadersKeepReplacedBytesAndSeeInPlaceChanges) {
  MemoryFileSystem fs;
  fs.add_file("/f", "abcdef");
  auto before = fs.open_random_access("/f");
  ASSERT_TRUE(before);
  // An atomic write puts new content at the path, while the reader opened earlier keeps "abcdef":
  // three bytes from offset 2 are "cde".
  ASSERT_TRUE(fs.write_atomic("/f", as_byte_span("XY")));
  EXPECT_EQ(read_at(**before, 2, 3), "cde");
  EXPECT_EQ(fs.contents("/f"), "XY");

  auto after = fs.open_random_access("/f");
  ASSERT_TRUE(after);
  // This changes the opened file itself, from two bytes to one. Reading 0 to 2 fits the length at
  // opening but not the present one; reading at 2 lies beyond even the length at opening.
  fs.set_contents("/f", "X");
  EXPECT_EQ(read_at(**after, 0, 2), "error: the file is shorter than when it was opened");
  EXPECT_EQ(read_at(**after, 2, 1), "error: read past the end of the file");
}

TEST(MemoryFs, WriteAtomicNeedsAParentFolder) {
  MemoryFileSystem fs;
  // Sets the clock that stamps the write below with modified time 42.
  fs.set_now_ms(42);
  EXPECT_EQ(fs.write_atomic("/missing/f", as_byte_span("x")).error().kind(), IoKind::NotFound);
  EXPECT_EQ(fs.write_atomic("/", as_byte_span("x")).error().text(),
            "a file path needs a file name");
  ASSERT_TRUE(fs.create_dir_all("/a/b"));
  ASSERT_TRUE(fs.write_atomic("/a/b/f", as_byte_span("x")));
  EXPECT_EQ(fs.file_meta("/a/b/f")->modified_ms, 42);
  EXPECT_FALSE(fs.exists("/a/b/f.tmp"));
  EXPECT_EQ(fs.create_dir_all("/a/b/f/g").error().kind(), IoKind::NotADirectory);
  EXPECT_EQ(fs.read_limited("/a/b/f", 0).error().text(), "file too large");
  ASSERT_TRUE(fs.remove_file("/a/b/f"));
  EXPECT_FALSE(fs.exists("/a/b/f"));
  EXPECT_EQ(fs.remove_file("/a/b").error().kind(), IoKind::IsADirectory);
}

TEST(MemoryFs, InjectedFailuresHitOnlyTheirPathAndOperation) {
  MemoryFileSystem fs;
  fs.add_file("/x/a", "abc");
  fs.add_file("/x/b", "abc");
  fs.fail("/x/a", MemoryFileSystem::Op::ReadLimited, IoError::from_errno(EIO));
  // The path is normalised before it is stored, so this rule matches /x/b.
  fs.fail("/x/./b/", MemoryFileSystem::Op::ReadAt, IoError::from_errno(EIO));
  EXPECT_EQ(fs.read_limited("/x/a", 10).error().os_code(), EIO);
  EXPECT_TRUE(fs.read_limited("/x/b", 10));
  EXPECT_TRUE(fs.open_random_access("/x/a"));
  // Only ReadAt is set to fail for this path, so opening succeeds. The rule is looked up at each
  // read: the same reader works again after clear_failures.
  auto b = fs.open_random_access("/x/b");
  ASSERT_TRUE(b);
  EXPECT_EQ(read_at(**b, 0, 1), "error: " + IoError::from_errno(EIO).text());
  fs.clear_failures();
  EXPECT_TRUE(fs.read_limited("/x/a", 10));
  EXPECT_EQ(read_at(**b, 0, 1), "a");
}

TEST(MemoryFs, ConcurrentWritersAndReaders) {
  MemoryFileSystem fs;
  fs.add_dir("/d");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fs, t] {
      const auto path = "/d/f" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(fs.write_atomic(path, as_byte_span(std::to_string(i))));
        ASSERT_TRUE(fs.read_dir("/d"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Exactly four entries means that no temporary names are left behind by the 800 writes.
  EXPECT_EQ(fs.read_dir("/d")->size(), 4u);
  EXPECT_EQ(fs.contents("/d/f3"), "199");
}

}  // namespace
}  // namespace ferrun_core::fs::memory_file_system_test
