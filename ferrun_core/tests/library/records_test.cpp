// The library policy taken from the settings, its equality, a file's extension and the
// error conversion the API's file opening uses.
#include "ferrun_core/library/records.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::library::records_test {
namespace {

// The two largest 32-bit settings make any multiplication done in 32 bits visible, and the
// switches are set so that a field left out of the copy is likely to show.
TEST(LibraryPolicy, FromSettings) {
  settings::Settings s;
  s.library.settle_seconds = 4'294'967'295u;
  s.library.hide_short_clips_under_sec = 60;
  s.library.strip_site_prefix = false;
  s.cache.limit_gib = 4'294'967'295u;
  s.remux.max_cache_fill_percent = 50;
  s.remux.transcode_audio = false;
  s.jobs.thumbnails = false;
  s.jobs.detect_vr_content = true;
  // The second argument is the cache folder to use when the settings name none, which is why both
  // folder fields are equal here.
  const LibraryPolicy p = library_policy_from_settings(s, "/data/cache");
  EXPECT_EQ(p.settle_ms, 4'294'967'295'000u);                  // no 32-bit overflow
  EXPECT_EQ(p.cache_limit_bytes, 4'611'686'017'353'646'080u);  // (2^32 - 1) * 2^30
  EXPECT_EQ(p.hide_short_clips_under_sec, 60u);
  EXPECT_FALSE(p.strip_site_prefix);
  EXPECT_EQ(p.remux, s.remux);
  EXPECT_EQ(p.thumb_width, 640u);
  EXPECT_FALSE(p.thumbnails);
  EXPECT_TRUE(p.detect_vr_content);
  EXPECT_EQ(p.cache_dir, "/data/cache");
  EXPECT_EQ(p.default_cache_dir, "/data/cache");

  // A folder in the settings replaces the one in use, while the default is still kept beside it.
  s.cache.dir = "/big/cache";
  const LibraryPolicy moved = library_policy_from_settings(s, "/data/cache");
  EXPECT_EQ(moved.cache_dir, "/big/cache");
  EXPECT_EQ(moved.default_cache_dir, "/data/cache");
  EXPECT_FALSE(moved == p);
}

TEST(LibraryPolicy, EqualityComparesFoldersAsPaths) {
  LibraryPolicy a;
  a.cache_dir = "/data/cache";
  LibraryPolicy b = a;
  // A plain path comparison would see the trailing slash as one more, empty element and call the
  // two different, so the policy's equality has to look past it.
  b.cache_dir = "/data//cache/";
  EXPECT_TRUE(a == b);
  b.cache_dir = "/data/Cache";  // letter case counts on this platform
  EXPECT_FALSE(a == b);
  // Starting again from a leaves the remux switch as the one difference.
  b = a;
  b.remux.patched_serving = !a.remux.patched_serving;
  EXPECT_FALSE(a == b);
}

// The extension is what follows the last dot, in small letters, once trailing dots and blanks are
// gone. A name that begins with its one dot counts as having an extension, unlike in
// std::filesystem.
TEST(FileRecords, ExtensionOfName) {
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {{"Movie.MKV", "mkv"},
               {"a.b.Mp4", "mp4"},
               {"noext", ""},
               {"trail.", ""},
               {".hidden", "hidden"},
               {"Été.MOV", "mov"},
               // Trailing dots and blanks, as the candidate rule drops them.
               {"Movie.MP4.  ", "mp4"},
               {"clip.mkv. . ", "mkv"},
               {"a.mov ", "mov"},
               {"dots...", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_extension_of(c.name), c.ext);
  }
}

TEST(FileRecords, CoreErrorIntoIoError) {
  // A system error keeps both its kind and its code on the way through CoreError. One without a
  // system error behind it becomes Other and keeps its message.
  const IoError denied = IoError::from_errno(EACCES);
  const IoError kept = core_error_into_io_error(CoreError(denied));
  EXPECT_EQ(kept.kind(), IoKind::PermissionDenied);
  EXPECT_EQ(kept.os_code(), EACCES);

  const CoreError state = CoreError::state("the library is gone");
  const IoError other = core_error_into_io_error(state);
  EXPECT_EQ(other.kind(), IoKind::Other);
  EXPECT_EQ(other.text(), state.message());
}

TEST(FileRecords, EnabledFoldersInSettingsOrder) {
  // The disabled folder is left out and the others are not sorted.
  const std::vector<settings::LibraryFolder> folders{{"/b", true}, {"/a", false}, {"/c", true}};
  EXPECT_EQ(enabled_folders_collect(folders), (std::vector<std::filesystem::path>{"/b", "/c"}));
}

}  // namespace
}  // namespace ferrun_core::library::records_test
