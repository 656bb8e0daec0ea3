/*
 * These tests pin down which files may be served: path_within_root compares paths by component,
 * resolve_allowed_roots turns the configured folders into AllowedRoots, and check_path_allowed
 * tests one path against those roots. The roots must be resolved first, because the check takes
 * them as input and reports a library match by its index in them. Most tests work on real files
 * and symlinks in a temporary directory, while the cache failures are staged in a
 * MemoryFileSystem.
 */
#include "ferrun_core/safe_path.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::safe_path_test {
namespace {

using ferrun_core::testing::LogCapture;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// A path must lie strictly below the root, so the root itself is not inside. A text prefix is not
// enough: "/srv/videos2/a.mp4" begins with "/srv/videos", but its second component differs.
// Doubled slashes, "." and a trailing slash on the root make no difference, while letter case
// does.
TEST(PathWithinRoot, ComparesWholeComponentsByteForByte) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  const Case cases[] = {
      {"/srv/videos/a.mp4", "/srv/videos", true},
      {"/srv/videos/sub/a.mp4", "/srv/videos/", true},
      {"/srv//videos/./a.mp4", "/srv/videos", true},
      {"/srv/videos", "/srv/videos", false},
      {"/srv/videos/", "/srv/videos", false},
      {"/srv/videos2/a.mp4", "/srv/videos", false},
      {"/srv/Videos/a.mp4", "/srv/videos", false},
      {"/srv/videos/a.mp4", "/srv/Videos", false},
      {"/srv", "/srv/videos", false},
      {"/other/a.mp4", "/srv/videos", false},
      {"/a.mp4", "/", true},
      {"srv/videos/a.mp4", "/srv/videos", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " in " << c.root);
    EXPECT_EQ(path_within_root(c.path, c.root), c.inside);
  }
}

class ServedPaths : public ::testing::Test {
 protected:
  // lib/inner is nested in lib so that one file lies under two roots. The lib and Lib pair needs a
  // file system that tells case apart; otherwise both names would mean one folder.
  void SetUp() override {
    write_file(dir / "lib/a.mp4", "a");
    write_file(dir / "lib/sub/b.mp4", "b");
    write_file(dir / "lib/inner/c.mp4", "c");
    write_file(dir / "Lib/upper.mp4", "u");
    write_file(dir / "outside/secret.txt", "s");
    write_file(dir / "cache/remux.mp4", "r");
    // One link leaves the library as a file, one stays inside it, and one leaves it as a
    // directory.
    std::filesystem::create_symlink(dir / "outside/secret.txt", dir / "lib/escape.mp4");
    std::filesystem::create_symlink(dir / "lib/a.mp4", dir / "lib/sub/alias.mp4");
    std::filesystem::create_symlink(dir / "outside", dir / "lib/out-dir");
    auto roots = resolve_allowed_roots(fs, {dir / "lib", dir / "lib/inner"}, dir / "cache");
    ASSERT_TRUE(roots) << roots.error().message();
    roots_ = *roots;
  }

  TempDir dir;
  fs::RealFileSystem fs;
  AllowedRoots roots_;
};

TEST_F(ServedPaths, Table) {
  // Accepted paths come back with symlinks resolved, so the expected ones are built on the
  // canonical base in case the temporary directory is itself reached through a link.
  const auto base = std::filesystem::canonical(dir.path());
  struct Case {
    std::filesystem::path path;
    std::optional<AllowedPath> expected;
  };
  // The resolved target decides, not the spelling: lib/sub/alias.mp4 is accepted as lib/a.mp4,
  // while lib/escape.mp4 lands in outside and is refused. Directories are refused even inside a
  // root.
  const std::vector<Case> cases = {
      {dir / "lib/a.mp4", AllowedPath{base / "lib/a.mp4", InLibraryRoot{0}}},
      {dir / "lib/sub/b.mp4", AllowedPath{base / "lib/sub/b.mp4", InLibraryRoot{0}}},
      // The first root that holds the file wins, even when a later one is closer.
      {dir / "lib/inner/c.mp4", AllowedPath{base / "lib/inner/c.mp4", InLibraryRoot{0}}},
      {dir / "lib/sub/alias.mp4", AllowedPath{base / "lib/a.mp4", InLibraryRoot{0}}},
      {dir / "lib/sub/../a.mp4", AllowedPath{base / "lib/a.mp4", InLibraryRoot{0}}},
      {dir / "cache/remux.mp4", AllowedPath{base / "cache/remux.mp4", InCache{}}},
      {dir / "outside/secret.txt", std::nullopt},
      {dir / "lib/../outside/secret.txt", std::nullopt},
      {dir / "lib/escape.mp4", std::nullopt},
      {dir / "lib/out-dir/secret.txt", std::nullopt},
      {dir / "Lib/upper.mp4", std::nullopt},
      {dir / "lib/sub", std::nullopt},
      {dir / "lib", std::nullopt},
      {dir / "cache", std::nullopt},
      {dir / "lib/missing.mp4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = check_path_allowed(roots_, fs, c.path);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
    } else {
      // A missing file gets the same error as one outside the roots, so the answer does not reveal
      // which it was.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().get_if<CoreError::PathNotAllowed>(), nullptr);
      EXPECT_EQ(r.error().message(), "path is outside the library folders and the cache");
    }
  }
}

TEST(AllowedRoots, UnreachableFolderIsLoggedAndLeftOut) {
  TempDir dir;
  write_file(dir / "b/x.mp4", "x");
  fs::RealFileSystem fs;
  LogCapture logs;
  // The index counts the roots that were kept: b is second in this list but becomes
  // InLibraryRoot{0} once the missing folder is dropped. The cache folder is created here, parent
  // included.
  auto roots = resolve_allowed_roots(fs, {dir / "missing", dir / "b"}, dir / "new/cache");
  ASSERT_TRUE(roots) << roots.error().message();
  const auto base = std::filesystem::canonical(dir.path());
  EXPECT_EQ(roots->library_roots, std::vector<std::filesystem::path>{base / "b"});
  EXPECT_EQ(roots->cache_root, base / "new/cache");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new/cache"));
  EXPECT_EQ(check_path_allowed(*roots, fs, dir / "b/x.mp4")->place, AllowedPlace{InLibraryRoot{0}});

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "warning ferrun_core::safe_path: library folder is not reachable; nothing "
            "below it is served root=" +
                (dir / "missing").string() + " err=\"" + IoError::from_errno(ENOENT).text() + "\"");
}

TEST(AllowedRoots, CacheThatCannotBeMadeFailsTheResolution) {
  fs::MemoryFileSystem fs;
  fs.add_dir("/lib");
  // A regular file occupies the cache path, so no directory can be made there.
  fs.add_file("/data/cache", "a file in the way");
  auto r = resolve_allowed_roots(fs, {"/lib"}, "/data/cache");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_source(), nullptr);

  // Here the cache directory exists and only resolving its canonical path fails. With no library
  // folders given, the error can come only from the cache.
  fs::MemoryFileSystem unreadable;
  unreadable.add_dir("/data/cache");
  unreadable.fail("/data/cache", fs::MemoryFileSystem::Op::Canonicalize,
                  IoError::from_errno(EACCES));
  auto r2 = resolve_allowed_roots(unreadable, {}, "/data/cache");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().io_source()->kind(), IoKind::PermissionDenied);
}

}  // namespace
}  // namespace ferrun_core::safe_path_test
