/*
 * Checks how cache files that have vanished from disk are found and then reported for re-queueing.
 * An in-memory file system decides which paths exist, a library snapshot supplies the paths that
 * serving records and thumbnails point to, and the search returns the missing ones as a sorted
 * list. The re-queue step takes such a list and logs a warning for each path, under a target that
 * the caller names. The two steps are tested apart, so the list given to the second is written by
 * hand.
 */
#include "ferrun_gui/compose/missing_cache.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/recording_sink.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_gui::compose::missing_cache_test {
namespace {

namespace library = ferrun_core::library;
using ferrun_core::IoError;
using ferrun_core::IoKind;
using ferrun_core::fs::MemoryFileSystem;
using library::MediaSource;
using library::MediaSourceKind;
using library::fixture::iid;
using library::fixture::pid;
using Paths = std::vector<std::filesystem::path>;

MediaSource source(MediaSourceKind kind, std::filesystem::path path) {
  return MediaSource{.kind = kind, .path = path.native()};
}

// A path counts as missing when the lookup says not found. Any other failure leaves the file's
// state unknown, and treating it as gone would redo work for a file that may still be there.
TEST(MissingCacheFiles, OnlyNotFoundCounts) {
  MemoryFileSystem fs;
  fs.add_file("/cache/there.mp4", "x");
  // The failure is planted on the metadata lookup, so the check has to tell PermissionDenied from
  // an absent file by the error's kind.
  fs.fail("/cache/denied.mp4", MemoryFileSystem::Op::FileMeta,
          IoError::make(IoKind::PermissionDenied, "denied"));
  EXPECT_TRUE(cache_file_is_missing(fs, "/cache/gone.mp4"));
  EXPECT_FALSE(cache_file_is_missing(fs, "/cache/there.mp4"));
  EXPECT_FALSE(cache_file_is_missing(fs, "/cache/denied.mp4"));
}

// Videos and sound served from the cache and the thumbnails are looked at; library files
// are not the cache's business. Each missing path comes once, in order.
TEST(MissingCacheFiles, CacheServedPartsAndThumbnailsSortedOnce) {
  MemoryFileSystem fs;
  fs.add_file("/videos/a.mkv", "x");
  fs.add_file("/cache/remux/kept.mp4", "x");
  fs.add_file("/cache/thumbs/kept.jpg", "x");

  std::unordered_map<ferrun_core::PartId, library::PartServing> serving;
  serving[pid('a')].video = source(MediaSourceKind::CacheAsset, "/cache/remux/z.mp4");
  serving[pid('a')].audio = source(MediaSourceKind::CacheAsset, "/cache/audio/a.m4a");
  // The same path as part a's video, and thumbnail c names it a third time, yet it must come out
  // once.
  serving[pid('b')].video = source(MediaSourceKind::CacheAsset, "/cache/remux/z.mp4");
  // Absent from disk as well, but a SourceFile, so it must stay out of the result.
  serving[pid('c')].video = source(MediaSourceKind::SourceFile, "/videos/gone.mkv");
  serving[pid('d')].video = source(MediaSourceKind::CacheAsset, "/cache/remux/kept.mp4");
  // A source of kind None has an empty path, which must not be looked up and reported as missing.
  serving[pid('e')].video = source(MediaSourceKind::None, "");
  std::unordered_map<ferrun_core::ItemId, library::ItemThumbnail> thumbs;
  thumbs[iid('a')].path = "/cache/thumbs/b.jpg";
  thumbs[iid('b')].path = "/cache/thumbs/kept.jpg";
  thumbs[iid('c')].path = "/cache/remux/z.mp4";
  // Serving records and thumbnails travel with the items that list them.
  const auto item_of = [](char id, std::vector<char> parts) {
    library::LibraryItem item{.id = iid(id)};
    for (const char p : parts) item.parts.push_back(library::LibraryPart{.id = pid(p)});
    return item;
  };
  const auto snapshot = library::library_snapshot_from_items(
      1, 0, {item_of('a', {'a', 'b'}), item_of('b', {'c', 'd'}), item_of('c', {'e'})},
      std::move(serving), std::move(thumbs));

  // Three paths are left from five distinct cache paths, since the two "kept" files exist. The
  // order is that of the paths, not of the items: audio, remux, thumbs.
  EXPECT_EQ(missing_cache_files(fs, *snapshot),
            (Paths{"/cache/audio/a.m4a", "/cache/remux/z.mp4", "/cache/thumbs/b.jpg"}));
}

TEST(MissingCacheFiles, EachPathIsLoggedUnderTheProgramsTarget) {
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  auto sink = std::make_shared<ferrun_core::testing::RecordingSink>();
  auto handle = library::library_handle_new(library::fixture::test_state(), clock, sink);
  // The capture has to be in place before the call, or the warnings would be lost.
  ferrun_core::testing::LogCapture logs;
  requeue_missing_cache_files(*handle, {"/cache/a.mp4", "/cache/b.jpg"}, "ferrun_cli::compose");
  std::vector<std::string> warnings;
  // The capture may hold other lines, so the warnings are picked by their text before they are
  // counted.
  for (const auto& line : logs.lines()) {
    if (line.find("cache file missing on disk; re-queueing") != std::string::npos) {
      warnings.push_back(line);
    }
  }
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_NE(warnings[0].find("ferrun_cli::compose"), std::string::npos);
  EXPECT_NE(warnings[0].find("/cache/a.mp4"), std::string::npos);
  EXPECT_NE(warnings[1].find("/cache/b.jpg"), std::string::npos);
}

}  // namespace
}  // namespace ferrun_gui::compose::missing_cache_test
