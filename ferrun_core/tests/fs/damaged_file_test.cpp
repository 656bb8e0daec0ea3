/*
 * Tests moving a damaged file out of the way: its bytes go to a ".bad" copy beside it, an older
 * copy is renumbered first, and the original is deleted last. Cases that need real files, a FIFO
 * or a folder run on disk in a TempDir; numbering and failures run on MemoryFileSystem, which can
 * be told to fail one operation on one path.
 */
#include "ferrun_core/fs/damaged_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::fs::damaged_file_test {
namespace {

using Op = MemoryFileSystem::Op;

TEST(SetAside, KeepsTheBytesAndRemovesTheOriginal) {
  ferrun_core::testing::TempDir dir;
  RealFileSystem fs;
  const auto path = dir / "settings.json";
  ferrun_core::testing::write_file(path, "{broken");
  ferrun_core::testing::write_file(dir / "settings.json.bad", "an older one");
  // The caller hands over the bytes it has already read, and those are what the copy is expected
  // to hold.
  auto bad = set_aside_damaged_file(fs, path, as_byte_span("{broken"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, dir / "settings.json.bad");
  EXPECT_EQ(ferrun_core::testing::read_file(*bad), "{broken");
  EXPECT_EQ(ferrun_core::testing::read_file(dir / "settings.json.bad.1"), "an older one");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The newest damage is found under plain ".bad", and the copy that was there moves to the lowest
// unused number. With .bad and .bad.2 present the old copy becomes .bad.1; with .1 and .2 taken it
// becomes .3. Numbered copies are not moved again, so a higher number does not mean an older copy.
TEST(SetAside, OlderCopiesMoveToTheFirstFreeNumber) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // files there already
    std::vector<std::pair<std::string, std::string>> after;
  };
  const std::vector<Case> cases = {
      {"first", {}, {{"/c/s.json.bad", "new"}}},
      {"second",
       {{"/c/s.json.bad", "old"}},
       {{"/c/s.json.bad", "new"}, {"/c/s.json.bad.1", "old"}}},
      {"a gap is filled",
       {{"/c/s.json.bad", "old"}, {"/c/s.json.bad.2", "older"}},
       {{"/c/s.json.bad", "new"}, {"/c/s.json.bad.1", "old"}, {"/c/s.json.bad.2", "older"}}},
      {"numbers taken",
       {{"/c/s.json.bad", "old"}, {"/c/s.json.bad.1", "a"}, {"/c/s.json.bad.2", "b"}},
       {{"/c/s.json.bad", "new"},
        {"/c/s.json.bad.1", "a"},
        {"/c/s.json.bad.2", "b"},
        {"/c/s.json.bad.3", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    fs.add_file("/c/s.json", "new");
    for (const auto& [path, text] : c.before) fs.add_file(path, text);
    auto bad = set_aside_damaged_file(fs, "/c/s.json", as_byte_span("new"));
    ASSERT_TRUE(bad) << bad.error().text();
    EXPECT_EQ(*bad, "/c/s.json.bad");
    EXPECT_FALSE(fs.exists("/c/s.json"));
    for (const auto& [path, text] : c.after) {
      // The limit of 100 bytes is far above these short texts, so it plays no part in the result.
      auto held = fs.read_limited(path, 100);
      ASSERT_TRUE(held) << path;
      EXPECT_EQ(std::string(held->begin(), held->end()), text) << path;
    }
  }
}

TEST(SetAside, OnlyRegularFilesAreReadWhole) {
  ferrun_core::testing::TempDir dir;
  RealFileSystem fs;
  // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none here:
  // read_limited has to refuse it without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");
  auto fifo = fs.read_limited(dir / "fifo", 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "not a regular file");
  auto folder = fs.read_limited(dir / "folder", 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code(), EISDIR);
}

// The two cases fix the order of steps. When writing the copy fails, the original must still be
// there and no copy; when deleting the original fails, both are left. Either way the damaged bytes
// remain on disk, and the EIO comes back to the caller.
TEST(SetAside, FirstFailureIsReturned) {
  const IoError eio = IoError::from_errno(EIO);
  struct Case {
    const char* name;
    std::filesystem::path failing;
    Op op;
    bool original_left;
    bool copy_left;
  };
  const Case cases[] = {
      {"copy fails", "/c/s.json.bad", Op::WriteAtomic, true, false},
      {"deletion fails", "/c/s.json", Op::RemoveFile, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    fs.add_file("/c/s.json", "damaged");
    fs.fail(c.failing, c.op, eio);
    auto r = set_aside_damaged_file(fs, "/c/s.json", as_byte_span("damaged"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_EQ(fs.exists("/c/s.json"), c.original_left);
    EXPECT_EQ(fs.exists("/c/s.json.bad"), c.copy_left);
  }
  MemoryFileSystem fs;
  // "/c/" has an empty file name, so appending the suffix would give "/c/.bad". The call has to
  // fail before it writes anything.
  EXPECT_EQ(set_aside_damaged_file(fs, "/c/", as_byte_span("x")).error().text(),
            "a file path needs a file name");
  EXPECT_FALSE(fs.exists("/c/.bad"));
}

}  // namespace
}  // namespace ferrun_core::fs::damaged_file_test
