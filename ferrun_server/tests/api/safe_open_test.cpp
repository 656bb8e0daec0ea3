// Opening served files on the real file system: roots, links, folders and a file or a
// folder swapped for a link between the check and the open.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/safe_open.hpp"

namespace ferrun_server::api::safe_open_test {
namespace {

namespace fs = ferrun_core::fs;
namespace stdfs = std::filesystem;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using Kind = SafeOpenError::Kind;

// The real file system with a hook run just before the open, where a racing change lands.
class RacingFs final : public fs::FileSystem, public fs::OpensBeneath {
 public:
  // Left empty, no change is made. It runs on each open of either kind, so a change that cannot be
  // repeated, such as renaming a folder away, relies on a single open while it is set.
  std::function<void()> before_open;
  // Mutable because the opens are const. Opens by full path are not counted, which lets a test
  // tell the two ways apart.
  mutable int beneath_opens = 0;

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
    if (before_open) before_open();
    return real_.open_random_access(p);
  }
  fs::IoResult<std::shared_ptr<fs::RandomAccessFile>> open_random_access_beneath(
      const stdfs::path& root, std::span<const std::string> names) const override {
    // The hook comes before the real walk down the names, so the change is already on disk when
    // the walk starts, but after whatever was checked through the other calls.
    if (before_open) before_open();
    ++beneath_opens;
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

 private:
  fs::RealFileSystem real_;
};

// The buffer takes its size from the open file, and one read from offset 0 must fill it. The check
// is an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::string read_all(const fs::RandomAccessFile& file) {
  std::string out(file.len(), '\0');
  auto read = file.read_exact_at(0, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_TRUE(read.has_value());
  return out;
}

// The tree has two library roots, a cache folder inside the first one, and an outside folder that
// the roots reach only through links. Tests change the tree freely, since each has its own
// fixture.
class SafeOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link. Roots and expected paths are built from
    // the canonical form, so that they compare equal to the canonical paths that come back.
    base = fs::RealFileSystem().canonicalize(dir.path()).value();
    write_file(base / "lib1/show/ep1.mp4", "episode one");
    write_file(base / "lib2/film.mkv", "film bytes");
    write_file(base / "lib1/.cache/remux.mp4", "cached remux");
    write_file(base / "outside/secret.txt", "secret");
    // One file link leaves the roots, the next crosses from the first root into the second, and
    // the folder link leaves the roots one level higher up. Only the crossing one may be served.
    stdfs::create_symlink(base / "outside/secret.txt", base / "lib1/leak.mp4");
    stdfs::create_symlink(base / "lib2/film.mkv", base / "lib1/alias.mkv");
    stdfs::create_directory_symlink(base / "outside", base / "lib1/outdir");
    roots.library_roots = {base / "lib1", base / "lib2"};
    // Files here lie below both the cache root and the first library root. The table expects them
    // to be reported as cache files.
    roots.cache_root = base / "lib1/.cache";
  }

  TempDir dir;
  stdfs::path base;
  ferrun_core::AllowedRoots roots;
  RacingFs fs;
};

TEST_F(SafeOpen, Table) {
  struct Case {
    std::string name;
    stdfs::path path;
    std::optional<Kind> error;  // none: opened
    bool in_cache = false;
    // Position in library_roots of the root that holds the resolved file, not the link:
    // lib1/alias.mkv leads to lib2/film.mkv and so gives 1.
    std::size_t root_index = 0;
    std::string bytes = {};
  };
  // Single dots and doubled separators are accepted, but a dot-dot is refused even where it leads
  // back inside. A file already missing at the check gives NotAllowed, not NotFound.
  const Case cases[] = {
      {"inside first root", base / "lib1/show/ep1.mp4", {}, false, 0, "episode one"},
      {"dot components", base / "lib1/./show/./ep1.mp4", {}, false, 0, "episode one"},
      {"doubled separators", base / "lib1//show//ep1.mp4", {}, false, 0, "episode one"},
      {"second root", base / "lib2/film.mkv", {}, false, 1, "film bytes"},
      {"cache inside a library root", base / "lib1/.cache/remux.mp4", {}, true, 0, "cached remux"},
      {"link inside the roots", base / "lib1/alias.mkv", {}, false, 1, "film bytes"},
      {"dot-dot resolving inside", base / "lib1/show/../show/ep1.mp4", Kind::NotAllowed},
      {"dot-dot leaving", base / "lib1/../outside/secret.txt", Kind::NotAllowed},
      {"relative", "lib1/show/ep1.mp4", Kind::NotAllowed},
      {"nul byte", stdfs::path(std::string(base / "lib1/show/ep1.mp4") + std::string(1, '\0')),
       Kind::NotAllowed},
      {"link out of the roots", base / "lib1/leak.mp4", Kind::NotAllowed},
      {"folder link out of the roots", base / "lib1/outdir/secret.txt", Kind::NotAllowed},
      {"outside every root", base / "outside/secret.txt", Kind::NotAllowed},
      {"a folder", base / "lib1/show", Kind::NotAllowed},
      {"a root itself", base / "lib2", Kind::NotAllowed},
      {"the cache folder", base / "lib1/.cache", Kind::NotAllowed},
      {"missing file", base / "lib1/show/ep2.mp4", Kind::NotAllowed},
      {"case differs", base / "LIB1/show/ep1.mp4", Kind::NotAllowed},
      {"root name prefix", base / "lib1x/film.mkv", Kind::NotAllowed},
  };
  // The near miss has to exist. Otherwise its row would be refused as a missing file and prove
  // nothing about lib1 being compared as a whole name.
  write_file(base / "lib1x/film.mkv", "near miss");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = safe_open_file(roots, fs, c.path);
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, *c.error);
      // The check without an open must refuse the same paths, so the two entry points cannot drift
      // apart.
      EXPECT_FALSE(safe_open_check(roots, fs, c.path).has_value());
      continue;
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->in_cache, c.in_cache);
    EXPECT_EQ(opened->root_index, c.root_index);
    EXPECT_EQ(opened->meta.size, c.bytes.size());
    EXPECT_EQ(opened->meta.kind, fs::FileKind::File);
    EXPECT_EQ(read_all(*opened->file), c.bytes);
    // The returned path is the canonical one, with links resolved and dots removed, whatever
    // spelling was asked for.
    EXPECT_EQ(opened->path, fs.canonicalize(c.path).value());
  }
  // Every open went down from its root rather than through the path.
  EXPECT_GT(fs.beneath_opens, 0);
}

// The file passes the check and vanishes before the open, which gives NotFound. The table's
// missing file, absent from the start, gives NotAllowed.
TEST_F(SafeOpen, FileDeletedBetweenCheckAndOpenIsNotFound) {
  const auto path = base / "lib1/show/ep1.mp4";
  fs.before_open = [&] { stdfs::remove(path); };
  auto opened = safe_open_file(roots, fs, path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::NotFound);
}

TEST_F(SafeOpen, LinkSwappedInAfterTheCheckIsRefused) {
  struct Case {
    std::string name;
    std::function<void()> swap;
  };
  const auto file = base / "lib1/show/ep1.mp4";
  const Case cases[] = {
      {"the file becomes a link out",
       [&] {
         stdfs::remove(file);
         stdfs::create_symlink(base / "outside/secret.txt", file);
       }},
      {"its folder becomes a link out",
       [&] {
         stdfs::rename(base / "lib1/show", base / "lib1/show.old");
         // The link must lead to a real file of the same name. Following it would then succeed, so
         // the refusal can only come from noticing the link.
         write_file(base / "outside/ep1.mp4", "secret");
         stdfs::create_directory_symlink(base / "outside", base / "lib1/show");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each swap leaves the tree changed, and SetUp cannot create its links over existing ones. The
    // folder itself is removed too, so it must be made again before SetUp canonicalizes it.
    stdfs::remove_all(base);
    stdfs::create_directories(base);
    SetUp();
    fs.before_open = c.swap;
    auto opened = safe_open_file(roots, fs, file);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, Kind::NotAllowed);
    fs.before_open = nullptr;
  }
}

TEST(PathStripRoot, Table) {
  struct Case {
    std::string path;
    std::string root;
    // An empty list means the path is the root itself, while nullopt means it does not lie below
    // the root.
    std::optional<std::vector<std::string>> expected;
  };
  using Names = std::vector<std::string>;
  // Whole components are compared, so /srv/videos2 is not below /srv/videos. A trailing separator
  // on either side changes nothing, and a dot-dot after a matching root still gives nullopt.
  const Case cases[] = {
      {"/srv/videos/a/b.mp4", "/srv/videos", Names{"a", "b.mp4"}},
      {"/srv/videos", "/srv/videos", Names{}},
      {"/srv/videos/", "/srv/videos", Names{}},
      {"/srv/videos/a", "/srv/videos/", Names{"a"}},
      {"/srv/videos2/a", "/srv/videos", std::nullopt},
      {"/srv/Videos/a", "/srv/videos", std::nullopt},
      {"/srv", "/srv/videos", std::nullopt},
      {"/srv/videos/../x", "/srv/videos", std::nullopt},
      {"srv/videos/a", "/srv/videos", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " below " + c.root);
    EXPECT_EQ(path_strip_root(c.path, c.root), c.expected);
  }
}

TEST(PathComponentIsReserved, Table) {
  struct Case {
    std::string name;
    bool reserved;
  };
  // The name with a NUL is built with an explicit length of 3, as a plain literal would end at the
  // NUL and test just "a". The highest refused control character is 0x1F.
  const std::vector<Case> cases = {
      {"clip.mp4", false},
      {"", true},
      {".", true},
      {"..", true},
      {std::string("a\0b", 3), true},
      {"a/b", true},
      {"tab\there.mp4", true},
      {"bell\x07.mp4", true},
      {"unit\x1f.mp4", true},
      {"line\nbreak.mp4", true},
      {"del\x7f.mp4", false},  // only characters below U+0020 are control characters here
      // Names other systems reserve are ordinary file names here.
      {"...", false},
      {"x:y.mp4", false},
      {"a\\b.mp4", false},
      {"what?.mp4", false},
      {"\"quoted\" <tag> | star*.mp4", false},
      {"trailing ", false},
      {"a.b.", false},
      {"CON.mp4", false},
      {"nul", false},
      {"Com1.srt", false},
      {"LPT\u00B2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_component_is_reserved(c.name), c.reserved);
  }
}

TEST_F(SafeOpen, OnlyNamesWithControlCharactersBelowTheRootAreRefused) {
  struct Case {
    stdfs::path relative;
    bool served;
  };
  // Each component below the root is tested, so a tab in a folder name refuses the clean file name
  // beneath it.
  const std::vector<Case> cases = {
      {"ctl\x01.mp4", false},   {"tab\t/clip.mp4", false},  // a folder's name counts like a file's
      {"Com1.srt", true},       {"Star Wars: A New Hope.mkv", true},
      {"trailing .mp4 ", true}, {"CON/clip.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto path = base / "lib2" / c.relative;
    write_file(path, "x");
    auto opened = safe_open_file(roots, fs, path);
    EXPECT_EQ(opened.has_value(), c.served);
    if (!c.served) {
      EXPECT_EQ(opened.error().kind, Kind::NotAllowed);
      // With the last argument false, names are not checked. The same path then opens, which shows
      // that the file exists and is otherwise allowed.
      EXPECT_TRUE(safe_open_file(roots, fs, path, false).has_value())
          << "the name alone refuses it";
    }
  }
}

// The byte 0xFF never occurs in valid UTF-8, yet a file system that treats names as plain bytes
// can hold it. The name contains no control character, so its encoding is what gets it refused.
TEST_F(SafeOpen, InvalidUtf8NameIsRefusedWhenNamesAreChecked) {
  const auto path = base / "lib1" / std::string("bad\xff.mp4");
  write_file(path, "x");
  EXPECT_EQ(safe_open_file(roots, fs, path).error().kind, Kind::NotAllowed);
  EXPECT_TRUE(safe_open_file(roots, fs, path, false).has_value());
}

}  // namespace
}  // namespace ferrun_server::api::safe_open_test
