// Served files kept open: handed out again while nothing changed, and otherwise the same
// answer a fresh open gives, whatever changed on the way to the file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/opened_files.hpp"

namespace ferrun_server::api::opened_files_test {
namespace {

namespace fs = ferrun_core::fs;
namespace stdfs = std::filesystem;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// The real file system, counting the opens that walk down from a root.
class CountingFs final : public fs::FileSystem,
                         public fs::OpensBeneath,
                         public fs::IdentifiesFiles {
 public:
  mutable int opens = 0;
  mutable int walks = 0;  // paths resolved again to check a kept file

  fs::IoResult<std::vector<fs::DirEntry>> read_dir(const stdfs::path& p) const override {
    return real_.read_dir(p);
  }
  fs::IoResult<fs::FileMeta> file_meta(const stdfs::path& p) const override {
    return real_.file_meta(p);
  }
  fs::IoResult<stdfs::path> canonicalize(const stdfs::path& p) const override {
    return real_.canonicalize(p);
  }
  fs::IoResult<std::shared_ptr<fs::RandomAccessFile>> open_random_access(
      const stdfs::path& p) const override {
    return real_.open_random_access(p);
  }
  fs::IoResult<std::shared_ptr<fs::RandomAccessFile>> open_random_access_beneath(
      const stdfs::path& root, std::span<const std::string> names) const override {
    ++opens;
    return real_.open_random_access_beneath(root, names);
  }
  fs::IoResult<void> check_regular_file(const stdfs::path& p) const override {
    return real_.check_regular_file(p);
  }
  fs::IoResult<std::vector<std::uint8_t>> read_limited(const stdfs::path& p,
                                                       std::uint64_t limit) const override {
    return real_.read_limited(p, limit);
  }
  fs::IoResult<void> write_atomic(const stdfs::path& p,
                                  std::span<const std::uint8_t> bytes) const override {
    return real_.write_atomic(p, bytes);
  }
  fs::IoResult<void> create_dir_all(const stdfs::path& p) const override {
    return real_.create_dir_all(p);
  }
  fs::IoResult<void> remove_file(const stdfs::path& p) const override {
    return real_.remove_file(p);
  }
  fs::IoResult<fs::ResolvedIdentity> resolve_identity(const stdfs::path& p) const override {
    ++walks;
    return real_.resolve_identity(p);
  }
  fs::IoResult<fs::ResolvedIdentity> current_identity(
      const fs::RandomAccessFile& file) const override {
    return real_.current_identity(file);
  }
  std::optional<fs::FileIdentity> identity_of(const fs::RandomAccessFile& file) const override {
    return real_.identity_of(file);
  }
  using fs::IdentifiesFiles::still_is;
  bool still_is(const fs::RandomAccessFile& file, std::string_view canonical,
                const fs::FileIdentity& identity,
                const fs::NameWatch::Guard* names) const override {
    return real_.still_is(file, canonical, identity, names);
  }
  std::unique_ptr<fs::NameWatch::Guard> guard_names(const fs::RandomAccessFile& file,
                                                    std::string_view canonical,
                                                    fs::NameWatch& watch) const override {
    return real_.guard_names(file, canonical, watch);
  }

 private:
  fs::RealFileSystem real_;
};

std::string read_all(const fs::RandomAccessFile& file) {
  std::string out(file.len(), '\0');
  auto read = file.read_exact_at(0, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_TRUE(read.has_value());
  return out;
}

class OpenedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::RealFileSystem().canonicalize(dir.path()).value();
    write_file(base / "lib/show/ep1.mp4", "episode one");
    write_file(base / "outside/ep1.mp4", "secret bytes");
    roots.library_roots = {base / "lib"};
    roots.cache_root = base / "cache";
  }

  TempDir dir;
  stdfs::path base;
  ferrun_core::AllowedRoots roots;
  CountingFs fs;
};

TEST_F(OpenedFilesTest, AnUnchangedFileIsHandedOutAgain) {
  OpenedFiles files;
  const auto path = base / "lib/show/ep1.mp4";
  auto first = files.open(roots, fs, path);
  ASSERT_TRUE(first.has_value());
  auto again = files.open(roots, fs, path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->file, first->file);
  EXPECT_EQ(fs.opens, 1);
  EXPECT_EQ(files.opens(), 1u);
  // A canonical path is checked by the kept descriptor, with no walk of the path.
  EXPECT_EQ(fs.walks, 0);
  auto reused = files.reuse(roots, fs, path.native());
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->file, first->file);
  EXPECT_EQ(again->path, path);
  EXPECT_EQ(again->meta, first->meta);
  EXPECT_EQ(read_all(*again->file), "episode one");
}

// After each change, the kept file's answer is the fresh open's: same outcome, same path,
// same bytes.
TEST_F(OpenedFilesTest, AnyChangeGivesTheFreshOpensAnswer) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const auto file = base / "lib/show/ep1.mp4";
  const Case cases[] = {
      // Moved a second on: two writes within one clock tick share their times.
      {"rewritten in place, same size",
       [&] {
         write_file(file, "EPISODE ONE");
         stdfs::last_write_time(file, stdfs::last_write_time(file) + std::chrono::seconds(1));
       }},
      {"replaced by a rename",
       [&] {
         write_file(base / "lib/show/new.tmp", "a new episode");
         stdfs::rename(base / "lib/show/new.tmp", file);
       }},
      // Only the inode tells this one apart.
      {"replaced by a rename, same size and time",
       [&] {
         write_file(base / "lib/show/new.tmp", "EPISODE ONE");
         stdfs::last_write_time(base / "lib/show/new.tmp", stdfs::last_write_time(file));
         stdfs::rename(base / "lib/show/new.tmp", file);
       }},
      {"moved away and another put in its place",
       [&] {
         stdfs::rename(file, base / "lib/show/ep1.old");
         write_file(file, "EPISODE ONE");
         stdfs::last_write_time(file, stdfs::last_write_time(base / "lib/show/ep1.old"));
       }},
      {"its folder moved out of the library",
       [&] {
         stdfs::rename(base / "lib/show", base / "outside/show");
         write_file(file, "EPISODE ONE");
       }},
      {"removed", [&] { stdfs::remove(file); }},
      {"turned into a link out",
       [&] {
         stdfs::remove(file);
         stdfs::create_symlink(base / "outside/ep1.mp4", file);
       }},
      {"its folder turned into a link out",
       [&] {
         stdfs::rename(base / "lib/show", base / "lib/show.old");
         stdfs::create_directory_symlink(base / "outside", base / "lib/show");
       }},
      // The same file, now reached through a link: the canonical path is another.
      {"its folder renamed and linked back",
       [&] {
         stdfs::rename(base / "lib/show", base / "lib/show.old");
         stdfs::create_directory_symlink(base / "lib/show.old", base / "lib/show");
       }},
      {"its root no longer served", [&] { roots.library_roots = {base / "outside"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(base);
    stdfs::create_directories(base);
    SetUp();
    OpenedFiles files;
    auto first = files.open(roots, fs, file);
    ASSERT_TRUE(first.has_value());
    // Looked at twice before the change: the second look no longer reads the name.
    ASSERT_NE(files.reuse(roots, fs, file.native()), nullptr);
    ASSERT_NE(files.reuse(roots, fs, file.native()), nullptr);
    c.change();
    // The look at the descriptor alone never hands out the old file.
    EXPECT_EQ(files.reuse(roots, fs, file.native()), nullptr);
    auto kept = files.open(roots, fs, file);
    auto fresh = safe_open_file(roots, fs, file);
    ASSERT_EQ(kept.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(kept.error().kind, fresh.error().kind);
      EXPECT_EQ(files.size(), 0u);
      continue;
    }
    // Whatever changed, the file is reached again: its length and times are its own now.
    EXPECT_NE(kept->file, first->file);
    EXPECT_EQ(kept->path, fresh->path);
    EXPECT_EQ(kept->meta, fresh->meta);
    EXPECT_EQ(read_all(*kept->file), read_all(*fresh->file));
    // Kept again as it is now.
    const int opens = fs.opens;
    auto next = files.open(roots, fs, file);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->file, kept->file);
    EXPECT_EQ(fs.opens, opens);
  }
}

// A link can be pointed elsewhere without touching the file it led to: a path through
// one is walked again each time, and follows the link where it leads now.
TEST_F(OpenedFilesTest, APathThroughALinkIsWalkedEachTime) {
  write_file(base / "lib/other/ep1.mp4", "EPISODE ONE");
  stdfs::create_directory_symlink(base / "lib/show", base / "lib/alias");
  const auto path = base / "lib/alias/ep1.mp4";
  OpenedFiles files;
  auto first = files.open(roots, fs, path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, base / "lib/show/ep1.mp4");
  EXPECT_EQ(files.reuse(roots, fs, path.native()), nullptr);
  auto again = files.open(roots, fs, path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->file, first->file);
  EXPECT_EQ(fs.walks, 1);
  EXPECT_EQ(files.opens(), 1u);

  stdfs::remove(base / "lib/alias");
  stdfs::create_directory_symlink(base / "lib/other", base / "lib/alias");
  stdfs::last_write_time(base / "lib/other/ep1.mp4",
                         stdfs::last_write_time(base / "lib/show/ep1.mp4"));
  auto moved = files.open(roots, fs, path);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->path, base / "lib/other/ep1.mp4");
  EXPECT_EQ(read_all(*moved->file), "EPISODE ONE");
  EXPECT_EQ(files.opens(), 2u);
}

TEST_F(OpenedFilesTest, KeepsAtMostItsCapacity) {
  OpenedFiles files;
  for (std::size_t i = 0; i <= OpenedFiles::kCapacity; ++i) {
    const auto path = base / ("lib/f" + std::to_string(i) + ".mp4");
    write_file(path, "x");
    ASSERT_TRUE(files.open(roots, fs, path).has_value());
  }
  EXPECT_EQ(files.size(), OpenedFiles::kCapacity);
  // The least recently used went first: the newest is still kept.
  const int opens = fs.opens;
  const auto newest = base / ("lib/f" + std::to_string(OpenedFiles::kCapacity) + ".mp4");
  ASSERT_TRUE(files.open(roots, fs, newest).has_value());
  EXPECT_EQ(fs.opens, opens);
  ASSERT_TRUE(files.open(roots, fs, base / "lib/f0.mp4").has_value());
  EXPECT_EQ(fs.opens, opens + 1);
}

}  // namespace
}  // namespace ferrun_server::api::opened_files_test
