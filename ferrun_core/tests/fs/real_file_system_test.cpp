/*
 * Drives a RealFileSystem against a real temporary folder and checks each outcome through the
 * standard library or plain file helpers rather than through the object under test. Replacing
 * tests follow bytes into a ".tmp" sibling and then onto the target, and look for leftovers after
 * success and failure. Reading tests cover size limits, offsets and files that change after
 * opening. Identity tests compare what a path resolves to with what an open descriptor refers to,
 * so the order of their renames and rewrites matters. The retry and time-rounding tests touch no
 * file.
 */
#include "ferrun_core/fs/real_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "ferrun_core/fs/file_times.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::fs::real_file_system_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// The iterators cannot convert to char, so the braces select the string's range constructor and
// copy the bytes, zeros included.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// googletest builds a new fixture for each test, so short names such as "f" can be reused between
// tests without one seeing another's files.
class RealFs : public ::testing::Test {
 protected:
  TempDir dir;
  RealFileSystem fs;
};

TEST_F(RealFs, WriteAtomicCreatesAndReplaces) {
  const auto target = dir / "settings.json";
  // The target does not exist yet, so this call covers creation; the next two calls replace a file
  // that is already there.
  ASSERT_TRUE(fs.write_atomic(target, as_byte_span("first")));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(fs.write_atomic(target, as_byte_span("second, longer")));
  EXPECT_EQ(read_file(target), "second, longer");
  // Empty contents are a valid write: the target becomes a zero-length file and is not removed or
  // left with its former text.
  ASSERT_TRUE(fs.write_atomic(target, {}));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // The temporary sits beside the target under the target's full name plus ".tmp", and a finished
  // write must leave none.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST_F(RealFs, WriteAtomicOverwritesAStaleTemporary) {
  // The stale text is longer than "new" on purpose. If the leftover were opened without being
  // emptied, its tail would follow the three new bytes and the comparison below would fail.
  write_file(dir / "a.json.tmp", "left by a crash, and longer than the new contents");
  ASSERT_TRUE(fs.write_atomic(dir / "a.json", as_byte_span("new")));
  EXPECT_EQ(read_file(dir / "a.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
}

TEST_F(RealFs, WriteAtomicWithoutAFileNameTouchesNothing) {
  // The first two paths end in a separator, so their file name is empty. For ".." and "."
  // std::filesystem reports a non-empty file name, so a test for emptiness alone would let them
  // through.
  for (const auto& p :
       std::vector<std::filesystem::path>{dir.path() / "", dir / "sub/", dir / "..", dir / "."}) {
    SCOPED_TRACE(p.string());
    auto r = fs.write_atomic(p, as_byte_span("x"));
    ASSERT_FALSE(r);
    // The refusal has its own kind and text because it is decided from the path's form, before the
    // file system is asked for anything.
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "a file path needs a file name");
  }
  // An empty folder shows that neither a ".tmp" file nor the folder "sub" was created on the way
  // to the error.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RealFs, FailedReplaceLeavesTargetAndRemovesTemporary) {
  // A folder with contents cannot be replaced by a file.
  const auto target = dir / "busy";
  // Writing to "busy/inside" makes "busy" a folder with contents, which is the state that the
  // replace step cannot overwrite.
  write_file(target / "inside", "keep");
  auto r = fs.write_atomic(target, as_byte_span("new"));
  ASSERT_FALSE(r);
  // This failure comes from the operating system, so the error must still carry its code for
  // callers that report or test it.
  EXPECT_TRUE(r.error().os_code().has_value());
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
}

// The pieces land in order; the file is replaced only by a source that finished, and the
// temporary of one that failed after writing some pieces is gone.
TEST_F(RealFs, WriteAtomicFromReplacesOnlyWithAFinishedSource) {
  const auto target = dir / "state.json";
  write_file(target, "old");
  // Builds a source that sends "a-", "b-" and "c-" and fails just before the piece numbered
  // failing_after. With 0 nothing is sent, with 2 the sink has already received "a-b-", and with
  // -1 the index never matches, so the source finishes.
  const auto pieces = [](int failing_after) {
    return [failing_after](const ByteSink& sink) -> IoResult<void> {
      for (int i = 0; i < 3; ++i) {
        if (i == failing_after) return std::unexpected(IoError::from_errno(ENOSPC));
        // The string exists only until this call ends, so the sink must use the bytes before it
        // returns. A failed put is passed on unchanged, which stops the source at the first write
        // error.
        if (auto put = sink(as_byte_span(std::string(1, static_cast<char>('a' + i)) + "-")); !put)
          return put;
      }
      return {};
    };
  };
  // Both failures must look alike from outside: the source's own ENOSPC comes back as StorageFull,
  // and the target still holds "old" whether or not any piece was written.
  for (int failing_after : {0, 2}) {
    SCOPED_TRACE(failing_after);
    auto r = fs.write_atomic_from(target, pieces(failing_after));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::StorageFull);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
  }
  // The same target is used after two failures, so this also shows that they left nothing that
  // blocks a later write.
  ASSERT_TRUE(fs.write_atomic_from(target, pieces(-1)));
  EXPECT_EQ(read_file(target), "a-b-c-");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

TEST_F(RealFs, WriteAtomicDoesNotFollowALinkAtTheTemporaryName) {
  write_file(dir / "victim", "untouched");
  // A link waits where the temporary would be created. Opening that name in the ordinary way would
  // follow it and overwrite "victim".
  std::filesystem::create_symlink(dir / "victim", dir / "a.json.tmp");
  // The write has to fail here instead of going through the link; the next check shows that the
  // link's target kept its text.
  EXPECT_FALSE(fs.write_atomic(dir / "a.json", as_byte_span("x")));
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
  // The failed attempt cleared the way for the next one.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "a.json.tmp"));
  // Repeating the identical call succeeds because the first attempt removed the link itself, not
  // the file it pointed to.
  ASSERT_TRUE(fs.write_atomic(dir / "a.json", as_byte_span("x")));
  EXPECT_EQ(read_file(dir / "a.json"), "x");
}

TEST_F(RealFs, ReadersNeverSeeAPartialFile) {
  const auto target = dir / "state.json";
  // The two contents differ in both length and letter, so a truncated file or a mix of old and new
  // bytes equals neither of them.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  ASSERT_TRUE(fs.write_atomic(target, as_byte_span(a)));
  // These three are shared by the writing thread and the reader, hence atomic: done ends the loop,
  // bad counts wrong results and reads counts completed ones.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The limit of 1 MiB is well above the larger content of 256 KiB, so a "file too large"
      // error cannot be the cause of a failed read.
      auto bytes = fs.read_limited(target, 1 << 20);
      // A failed read counts as bad as well, because the name must lead to a complete file at
      // every moment, including during a replacement.
      if (!bytes) {
        ++bad;
        continue;
      }
      const auto text = as_text(*bytes);
      if (text != a && text != b) ++bad;
      ++reads;
    }
  });
  // The file starts with a, so even rounds write b and odd rounds write a: each of the 40 writes
  // really changes both the size and the contents.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(fs.write_atomic(target, as_byte_span(i % 2 == 0 ? b : a)));
  }
  // At least one read overlaps the writes' end, however the threads are scheduled.
  while (reads.load() == 0) std::this_thread::yield();
  done = true;
  // The reader may still be in its last round when done is set, so bad is examined only after the
  // join.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ReplaceWithRetries, RetriesOnlyPermissionDenied) {
  // EACCES stands for the kind that is worth another attempt; EXDEV maps to a different kind, so
  // it must end the loop at once.
  const auto denied = IoError::from_errno(EACCES);
  const auto busy = IoError::from_errno(EXDEV);
  struct Case {
    const char* name;
    std::vector<std::optional<IoError>> outcomes;  // nullopt: the attempt succeeds
    int attempts;
    bool ok;
  };
  // Each list scripts the result of successive attempts. "denied always" holds a success in sixth
  // place, so a loop that tried once too often would return success and be noticed, not just stop
  // for lack of outcomes.
  const std::vector<Case> cases = {
      {"first try", {std::nullopt}, 1, true},
      {"denied twice", {denied, denied, std::nullopt}, 3, true},
      {"denied on the fifth", {denied, denied, denied, denied, std::nullopt}, 5, true},
      {"denied always", {denied, denied, denied, denied, denied, std::nullopt}, 5, false},
      {"other kind", {busy, std::nullopt}, 1, false},
      {"denied then other", {denied, busy, std::nullopt}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<std::chrono::milliseconds> waits;
    auto r = replace_with_retries(
        [&]() -> IoResult<void> {
          // The counter selects the outcome and then moves on. An attempt beyond the script makes
          // at() throw instead of reading past the vector.
          const auto& o = c.outcomes.at(static_cast<std::size_t>(attempts++));
          if (o) return std::unexpected(*o);
          return {};
        },
        [&](std::chrono::milliseconds w) { waits.push_back(w); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(r.has_value(), c.ok);
    // Waits lie between attempts, never after the last one. Five attempts give four waits of 20
    // ms, and a first-try success or a different error gives none.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(
                         static_cast<std::size_t>(c.attempts - 1), std::chrono::milliseconds(20)));
  }
}

TEST_F(RealFs, ReadLimitedBounds) {
  write_file(dir / "ten", "0123456789");
  struct Case {
    std::uint64_t limit;
    bool ok;
  };
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. The largest limit is there
  // because adding one to it, to detect an extra byte, would wrap to 0.
  const Case cases[] = {
      {10, true}, {9, false}, {11, true}, {std::numeric_limits<std::uint64_t>::max(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = fs.read_limited(dir / "ten", c.limit);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(as_text(*r), "0123456789");
    } else {
      EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
      EXPECT_EQ(r.error().text(), "file too large");
    }
  }
  write_file(dir / "empty", "");
  // A limit of 0 still admits a file with no bytes, and the result is an empty vector rather than
  // an error.
  EXPECT_EQ(fs.read_limited(dir / "empty", 0).value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(fs.read_limited(dir / "missing", 10).error().kind(), IoKind::NotFound);
}

TEST_F(RealFs, ReadLimitedCatchesMoreBytesThanTheSizeSaid) {
  // Files under /proc report size 0 and then deliver text: like a file that grew after the
  // size check.
  auto small = fs.read_limited("/proc/self/status", 16);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "file too large");
  // With enough room the whole text must arrive even though the reported size was 0, so that size
  // cannot be used as the amount to read.
  auto whole = fs.read_limited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(as_text(*whole).starts_with("Name:"));
}

TEST_F(RealFs, ReadExactAt) {
  write_file(dir / "f", "abcdefgh");
  auto file = fs.open_random_access(dir / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->len(), 8u);
  EXPECT_FALSE((*file)->is_empty());

  std::array<std::uint8_t, 3> three{};
  // Offset 5 plus 3 bytes ends exactly at 8, the last position where three bytes still fit.
  ASSERT_TRUE((*file)->read_exact_at(5, three));
  EXPECT_EQ(std::string(three.begin(), three.end()), "fgh");
  ASSERT_TRUE((*file)->read_exact_at(0, three));
  EXPECT_EQ(std::string(three.begin(), three.end()), "abc");
  // Reading nothing at the very end is allowed: 8 + 0 does not go beyond the length.
  EXPECT_TRUE((*file)->read_exact_at(8, {}));

  std::array<std::uint8_t, 1> one{};
  struct Case {
    std::uint64_t offset;
    std::span<std::uint8_t> buffer;
  };
  // The first two end at 9, one past the length of 8. For the last, offset plus size wraps around
  // to 0, so a bounds check that simply adds the two would accept it.
  const Case past[] = {{8, one}, {6, three}, {std::numeric_limits<std::uint64_t>::max(), one}};
  for (const auto& c : past) {
    SCOPED_TRACE(c.offset);
    auto r = (*file)->read_exact_at(c.offset, c.buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(r.error().text(), "read past the end of the file");
  }

  // The range 2 to 5 fits the length of 8 noted at opening but not the 4 bytes left now. The
  // request passes the bounds check and fails in the read itself, which explains the different
  // message.
  std::filesystem::resize_file(dir / "f", 4);
  auto shorter = (*file)->read_exact_at(2, three);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(shorter.error().text(), "the file is shorter than when it was opened");
  // The length is fixed at opening and does not follow the file.
  EXPECT_EQ((*file)->len(), 8u);
}

TEST_F(RealFs, OpeningNeedsARegularFile) {
  write_file(dir / "real", "data");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The open below must therefore not wait, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  for (const char* name : {"folder", "pipe"}) {
    SCOPED_TRACE(name);
    auto opened = fs.open_random_access(dir / name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "not a regular file");
    // The check by path gives the same verdict as opening, so a caller can use it without holding
    // a descriptor.
    auto checked = fs.check_regular_file(dir / name);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(checked.error().text(), "not a regular file");
  }
  // Links are followed: the length of 4 is that of "data" in the target, not the length of the
  // link's own text.
  auto through_link = fs.open_random_access(dir / "link");
  ASSERT_TRUE(through_link);
  EXPECT_EQ((*through_link)->len(), 4u);
  EXPECT_TRUE(fs.check_regular_file(dir / "link"));
  EXPECT_EQ(fs.check_regular_file(dir / "missing").error().kind(), IoKind::NotFound);
}

TEST_F(RealFs, FileMetaRoundsTimesToTheNearestMillisecond) {
  write_file(dir / "f", "12345");
  struct Case {
    long ns;
    std::int64_t ms;
  };
  // Halves go up: 500,000 ns is 0.5 ms and becomes 1, while 1,499,999 ns stays just under 1.5 ms
  // and becomes 1.
  const Case cases[] = {{500'000, 1}, {499'900, 0}, {0, 0}, {1'499'999, 1}, {1'500'000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    // utimensat takes the access time first and the modification time second, so only the second
    // entry carries the value under test.
    const timespec times[2] = {{0, 0}, {0, c.ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    auto meta = fs.file_meta(dir / "f");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->modified_ms, c.ms);
    EXPECT_EQ(meta->size, 5u);
    EXPECT_EQ(meta->kind, FileKind::File);
    // utimensat cannot set the creation time, so its presence is all that can be checked here.
    EXPECT_TRUE(meta->created_ms.has_value());
  }
}

TEST_F(RealFs, FileMetaDescribesThePathItself) {
  write_file(dir / "f", "x");
  write_file(dir / ".hidden", "x");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "d", dir / "link-to-dir");
  // The target never exists. Metadata must still be returned, which works only if the link itself
  // is examined.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    const char* name;
    FileKind kind;
    bool hidden;
  };
  // "link-to-dir" must be reported as Link and not as Dir, so a caller that walks folders does not
  // enter it by mistake. The hidden flag follows the leading dot of the name.
  const Case cases[] = {{"f", FileKind::File, false},
                        {".hidden", FileKind::File, true},
                        {"d", FileKind::Dir, false},
                        {"link-to-dir", FileKind::Link, false},
                        {"dangling", FileKind::Link, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = fs.file_meta(dir / c.name);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->kind, c.kind);
    EXPECT_EQ(meta->hidden, c.hidden);
  }
  EXPECT_EQ(fs.file_meta(dir / "missing").error().kind(), IoKind::NotFound);
}

TEST_F(RealFs, ReadDirListsEntriesAsThemselves) {
  write_file(dir / "a.mp4", "abc");
  write_file(dir / ".b", "");
  std::filesystem::create_directory(dir / "c");
  std::filesystem::create_symlink(dir / "a.mp4", dir / "d");
  auto entries = fs.read_dir(dir.path());
  ASSERT_TRUE(entries);
  // A directory delivers its entries in no fixed order, so they are sorted first; '.' sorts before
  // letters, giving ".b", "a.mp4", "c", "d".
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, ".b");
  EXPECT_TRUE((*entries)[0].hidden);
  EXPECT_EQ((*entries)[1].name, "a.mp4");
  EXPECT_EQ((*entries)[1].size, 3u);
  EXPECT_EQ((*entries)[1].kind, FileKind::File);
  EXPECT_FALSE((*entries)[1].hidden);
  EXPECT_TRUE((*entries)[1].modified_ms.has_value());
  EXPECT_TRUE((*entries)[1].created_ms.has_value());
  EXPECT_EQ((*entries)[2].kind, FileKind::Dir);
  // "d" points to a regular file, yet its entry is a link: listing does not follow links either.
  EXPECT_EQ((*entries)[3].kind, FileKind::Link);

  EXPECT_EQ(fs.read_dir(dir / "missing").error().kind(), IoKind::NotFound);
  EXPECT_EQ(fs.read_dir(dir / "a.mp4").error().kind(), IoKind::NotADirectory);
}

TEST_F(RealFs, CanonicalizeResolvesLinksAndDots) {
  write_file(dir / "real/f", "x");
  std::filesystem::create_symlink(dir / "real", dir / "alias");
  // The expected folder is made canonical as well, because the temporary folder may itself lie
  // below a link.
  const auto real = std::filesystem::canonical(dir / "real");
  EXPECT_EQ(fs.canonicalize(dir / "alias/f").value(), real / "f");
  EXPECT_EQ(fs.canonicalize(dir / "real/../alias/./f").value(), real / "f");
  EXPECT_EQ(fs.canonicalize(dir / "alias").value(), real);
  EXPECT_EQ(fs.canonicalize(dir / "nothing").error().kind(), IoKind::NotFound);
  // "f" is a file, so a path that continues below it fails as NotADirectory, not as NotFound.
  EXPECT_EQ(fs.canonicalize(dir / "alias/f/x").error().kind(), IoKind::NotADirectory);
  // A name that looks like the kernel's mark of an unlinked file is still its own.
  write_file(dir / "real/g (deleted)", "x");
  EXPECT_EQ(fs.canonicalize(dir / "alias/g (deleted)").value(), real / "g (deleted)");
  // A link to itself can never be resolved; the call has to give up with an error instead of going
  // round.
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  EXPECT_FALSE(fs.canonicalize(dir / "loop").has_value());
}

TEST_F(RealFs, ResolveIdentityTellsTheOpenedFileFromAChangedOne) {
  write_file(dir / "real/f", "abc");
  std::filesystem::create_symlink(dir / "real", dir / "alias");
  const auto real = std::filesystem::canonical(dir / "real");
  auto file = fs.open_random_access(dir / "real/f").value();
  // One identity comes from the open descriptor and the other from a path through the link. They
  // can be equal only if both describe the same file in the same state.
  const auto opened = fs.identity_of(*file).value();
  auto resolved = fs.resolve_identity(dir / "alias/f").value();
  EXPECT_EQ(resolved.canonical, real / "f");
  EXPECT_EQ(resolved.identity, opened);
  EXPECT_TRUE(opened.regular);
  EXPECT_EQ(opened.size, 3u);
  // Rewritten in place at the same size: still the same inode, but no longer unchanged.
  // (The write's time is moved on: two writes within one clock tick share their times.)
  write_file(dir / "real/f", "xyz");
  std::filesystem::last_write_time(
      dir / "real/f", std::filesystem::last_write_time(dir / "real/f") + std::chrono::seconds(1));
  EXPECT_NE(fs.resolve_identity(dir / "real/f").value().identity, opened);
  // Another file renamed onto the name.
  write_file(dir / "real/g", "abc");
  // Taken before the rename, and only the inode is compared afterwards, since a rename can move
  // the change time that belongs to the full identity.
  const auto g = fs.resolve_identity(dir / "real/g").value().identity;
  std::filesystem::rename(dir / "real/g", dir / "real/f");
  const auto now = fs.resolve_identity(dir / "real/f").value().identity;
  EXPECT_EQ(now.inode, g.inode);
  EXPECT_NE(now.inode, opened.inode);
  EXPECT_EQ(fs.resolve_identity(dir / "nothing").error().kind(), IoKind::NotFound);
  // A folder resolves without an error, so callers that need a file must look at the regular flag
  // themselves.
  EXPECT_FALSE(fs.resolve_identity(dir / "real").value().identity.regular);
}

TEST_F(RealFs, CurrentIdentityFollowsTheOpenFileNotItsPath) {
  write_file(dir / "real/f", "abc");
  const auto real = std::filesystem::canonical(dir / "real");
  auto file = fs.open_random_access(dir / "real/f").value();
  const auto opened = fs.identity_of(*file).value();
  auto now = fs.current_identity(*file).value();
  EXPECT_EQ(now.canonical, real / "f");
  EXPECT_EQ(now.identity, opened);
  // Renamed: the descriptor is named by where the file is now.
  std::filesystem::rename(dir / "real/f", dir / "real/g");
  now = fs.current_identity(*file).value();
  EXPECT_EQ(now.canonical, real / "g");
  // Another file in its old place leaves the open one as it was.
  write_file(dir / "real/f", "xyz");
  // The rename freed the name "f", so this write creates a new file there and cannot disturb the
  // open one.
  EXPECT_EQ(fs.current_identity(*file).value().canonical, real / "g");
  // Rewritten in place: the same name, no longer the same identity.
  write_file(dir / "real/g", "abcd");
  now = fs.current_identity(*file).value();
  EXPECT_NE(now.identity, opened);
  EXPECT_EQ(now.identity.size, 4u);
  // Removed: it has no name left to be served by.
  std::filesystem::remove(dir / "real/g");
  // The descriptor still works after the removal, but without a name there is no canonical path to
  // return, so the whole lookup fails.
  EXPECT_FALSE(fs.current_identity(*file).has_value());
}

// The per-request look says yes exactly for the name and identity the descriptor has now.
TEST_F(RealFs, StillIsHoldsOnlyForTheCurrentNameAndIdentity) {
  write_file(dir / "real/f", "abc");
  const auto real = std::filesystem::canonical(dir / "real");
  auto file = fs.open_random_access(dir / "real/f").value();
  // Not const: it is read again after the rename, and the lambda below captures it by reference so
  // that later checks use the new value.
  auto identity = fs.identity_of(*file).value();
  const auto f = (real / "f").native();
  const auto g = (real / "g").native();
  // Each step asks still_is and then works out the same answer from current_identity, so the quick
  // check and the full one cannot drift apart.
  const auto check = [&](std::string_view step, std::string_view name, bool expected) {
    SCOPED_TRACE(step);
    EXPECT_EQ(fs.still_is(*file, name, identity), expected);
    // As current_identity tells it.
    const auto now = fs.current_identity(*file);
    EXPECT_EQ(now && now->canonical.native() == name && now->identity == identity, expected);
  };
  check("as opened", f, true);
  // The folder's path is the start of the file's path, and the next step adds a letter. Together
  // they catch a comparison that stops at the shorter of two names.
  check("a prefix of its name", real.native(), false);
  check("its name and more", f + "x", false);
  std::filesystem::rename(dir / "real/f", dir / "real/g");
  check("renamed: the old name", f, false);
  check("renamed: its change time moved", g, false);
  // The rename left the contents alone but changed the identity, so g is accepted only once the
  // identity has been taken again.
  identity = fs.current_identity(*file).value().identity;
  check("renamed: the new name as it is now", g, true);
  // Renaming the folder changes the file's path but not the file's own identity, which is why the
  // same pair holds again after the folder is moved back.
  std::filesystem::rename(dir / "real", dir / "moved");
  check("its folder renamed", g, false);
  std::filesystem::rename(dir / "moved", dir / "real");
  check("its folder back", g, true);
  write_file(dir / "real/g", "abcd");
  check("rewritten in place", g, false);
  std::filesystem::remove(dir / "real/g");
  check("removed", g, false);
}

// A child forked after the parent has looked descriptors up reads its own table: the kept
// handle on the parent's would name the parent's descriptors, or none.
TEST_F(RealFs, AForkedChildTellsItsOwnDescriptorsApart) {
  write_file(dir / "a", "abc");
  write_file(dir / "b", "defg");
  auto a = fs.open_random_access(dir / "a").value();
  const auto a_identity = fs.identity_of(*a).value();
  const auto a_name = std::filesystem::canonical(dir / "a").native();
  ASSERT_TRUE(fs.still_is(*a, a_name, a_identity)) << "the lookup is set up before the fork";
  const auto b_name = std::filesystem::canonical(dir / "b").native();

  // The still_is call above has to come first, since this test is about lookup state that already
  // exists when the process is copied.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it neither runs the rest of the test program a second
  // time nor cleans up what the parent still uses. Codes 3 and 4 mean that its own file could not
  // be opened or identified.
  if (child == 0) {
    // A descriptor the parent does not have.
    auto b = fs.open_random_access(dir / "b");
    if (!b) ::_exit(3);
    const auto b_identity = fs.identity_of(**b);
    if (!b_identity) ::_exit(4);
    const bool own = fs.still_is(**b, b_name, *b_identity);
    // The descriptor inherited from the parent must also still be recognised, so the child's
    // lookup has to cover old and new descriptors alike.
    const bool inherited = fs.still_is(*a, a_name, a_identity);
    ::_exit(own && inherited ? 0 : own ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally, so a child killed by a signal
  // is caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: an inherited descriptor was not told; 2: its own was not";
}

TEST_F(RealFs, ReadIfReadyGivesCachedBytesOrNothing) {
  write_file(dir / "f", "0123456789");
  auto file = fs.open_random_access(dir / "f").value();
  // Just written, the bytes are in the page cache.
  std::array<std::uint8_t, 4> buffer{};
  // There are two layers: the outer value says whether an answer was available without waiting,
  // and the inner one whether the read succeeded. Offset 3 with four bytes gives "3456".
  const auto read = file->read_exact_at_if_ready(3, buffer);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "3456");
  // 8 + 4 goes beyond the ten bytes. That is known without reading, so the outer value is present
  // and holds an error instead of reporting "not ready".
  const auto past = file->read_exact_at_if_ready(8, buffer);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->error().kind(), IoKind::UnexpectedEof);
}

TEST_F(RealFs, CreateDirAllAndRemoveFile) {
  ASSERT_TRUE(fs.create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  // Creating a folder that already exists succeeds, so callers need no check beforehand; a
  // trailing slash makes no difference.
  EXPECT_TRUE(fs.create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(fs.create_dir_all(dir / "a/b/"));
  write_file(dir / "file", "x");
  // An existing path is accepted only if it is a folder; here the name belongs to a file.
  EXPECT_FALSE(fs.create_dir_all(dir / "file"));
  EXPECT_EQ(fs.create_dir_all(dir / "file/sub").error().kind(), IoKind::NotADirectory);

  ASSERT_TRUE(fs.remove_file(dir / "file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  EXPECT_EQ(fs.remove_file(dir / "file").error().kind(), IoKind::NotFound);
  // Removing is for files only: a folder is refused and stays in place.
  EXPECT_FALSE(fs.remove_file(dir / "a"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
}

TEST(FileTimes, RoundToTheNearestMillisecondHalvesUp) {
  struct Case {
    std::int64_t s;
    std::int64_t ns;
    std::int64_t ms;
  };
  // The nanoseconds count forward from the second, also before 1970. For -1 s and 499,499,999 ns
  // that is -1000 + 499.499999 = -500.500001 ms, which is nearest to -501. The last two rows
  // overflow when multiplied by 1000 and are held at the ends of the range.
  const Case cases[] = {
      {0, 500'000, 1},
      {0, 499'999, 0},
      {1, 0, 1000},
      {-1, 500'000'000, -500},  // -0.5 s exactly
      {-1, 499'500'000, -500},  // -500.5 ms: the half goes upward
      {-1, 499'499'999, -501},
      {-1, 999'999'999, 0},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s << "s " << c.ns << "ns");
    EXPECT_EQ(ms_from_unix_time(c.s, c.ns), c.ms);
  }
}

}  // namespace
}  // namespace ferrun_core::fs::real_file_system_test
