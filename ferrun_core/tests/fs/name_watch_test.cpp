// A guard on a kept file's names: once a look at the name passed, the name is not read
// again until something on the way to the file moves; whatever moved, the guarded look
// answers as reading the name does.
// race check: it starts threads.
#include "ferrun_core/fs/name_watch.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::fs::name_watch_test {
namespace {

namespace stdfs = std::filesystem;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

struct Kept {
  std::shared_ptr<RandomAccessFile> file;
  std::string canonical;
  FileIdentity identity;
  std::unique_ptr<NameWatch::Guard> names;
};

class NameWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { base = stdfs::canonical(dir.path()); }

  Kept keep(const stdfs::path& path) {
    Kept kept;
    kept.file = fs.open_random_access(path).value();
    kept.canonical = stdfs::canonical(path).native();
    kept.identity = fs.identity_of(*kept.file).value();
    kept.names = fs.guard_names(*kept.file, kept.canonical, watch);
    return kept;
  }
  // The guarded look, checked against the look that reads the name.
  bool still_is(const Kept& kept) {
    const bool guarded = fs.still_is(*kept.file, kept.canonical, kept.identity, kept.names.get());
    EXPECT_EQ(guarded, fs.still_is(*kept.file, kept.canonical, kept.identity, nullptr));
    return guarded;
  }

  TempDir dir;
  stdfs::path base;
  RealFileSystem fs;
  NameWatch watch;
};

TEST_F(NameWatchTest, WhateverMovesTheGuardedLookAnswersAsTheName) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& base)> change;
    bool still;  // the file is still named as kept
    bool quiet;  // the name need not be read again
  };
  const Case cases[] = {
      {"nothing", [](const stdfs::path&) {}, true, true},
      {"a file beside renamed",
       [](const stdfs::path& b) { stdfs::rename(b / "lib/show/ep2.mp4", b / "lib/show/x"); }, true,
       true},
      {"a folder beside renamed",
       [](const stdfs::path& b) { stdfs::rename(b / "lib/other", b / "lib/other2"); }, true, true},
      {"its folder renamed",
       [](const stdfs::path& b) { stdfs::rename(b / "lib/show", b / "lib/show2"); }, false, false},
      {"a folder two above renamed",
       [](const stdfs::path& b) { stdfs::rename(b / "lib", b / "lib2"); }, false, false},
      // Only the name tells these apart: the file and its times are as they were.
      {"its folder renamed and linked back",
       [](const stdfs::path& b) {
         stdfs::rename(b / "lib/show", b / "lib/show.old");
         stdfs::create_directory_symlink(b / "lib/show.old", b / "lib/show");
       },
       false, false},
      {"its folder moved away and back",
       [](const stdfs::path& b) {
         stdfs::rename(b / "lib/show", b / "show");
         stdfs::rename(b / "show", b / "lib/show");
       },
       true, false},
      {"the file renamed",
       [](const stdfs::path& b) { stdfs::rename(b / "lib/show/ep1.mp4", b / "lib/show/e.mp4"); },
       false, false},
      {"its name removed, another kept",
       [](const stdfs::path& b) {
         stdfs::create_hard_link(b / "lib/show/ep1.mp4", b / "lib/other/ep1.mp4");
         stdfs::remove(b / "lib/show/ep1.mp4");
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = base / std::to_string(&c - cases);
    write_file(root / "lib/show/ep1.mp4", "episode one");
    write_file(root / "lib/show/ep2.mp4", "episode two");
    write_file(root / "lib/other/ep9.mp4", "episode nine");
    const auto kept = keep(root / "lib/show/ep1.mp4");
    ASSERT_NE(kept.names, nullptr);
    EXPECT_FALSE(kept.names->named()) << "no look at the name has passed yet";
    ASSERT_TRUE(still_is(kept));
    ASSERT_TRUE(kept.names->quiet());
    ASSERT_TRUE(kept.names->named());
    c.change(root);
    EXPECT_EQ(kept.names->quiet(), c.quiet);
    EXPECT_EQ(still_is(kept), c.still);
    EXPECT_EQ(still_is(kept), c.still) << "asked again";
  }
}

// Two files in one folder share its watch: the guard that goes first leaves the other
// watching.
TEST_F(NameWatchTest, AGuardGoneLeavesTheWatchesItSharedWithAnother) {
  write_file(base / "lib/show/ep1.mp4", "episode one");
  write_file(base / "lib/show/ep2.mp4", "episode two");
  auto first = keep(base / "lib/show/ep1.mp4");
  const auto second = keep(base / "lib/show/ep2.mp4");
  ASSERT_NE(first.names, nullptr);
  ASSERT_NE(second.names, nullptr);
  ASSERT_TRUE(still_is(first));
  ASSERT_TRUE(still_is(second));
  first = {};
  ASSERT_TRUE(second.names->quiet());
  stdfs::rename(base / "lib/show", base / "lib/moved");
  EXPECT_FALSE(second.names->quiet());
  EXPECT_FALSE(still_is(second));
}

// Looks from several threads at once, as the serving threads take them: a move made
// before a look is seen by that look, whichever thread drained the kernel's queue.
TEST_F(NameWatchTest, EveryThreadSeesAMoveMadeBeforeItsLook) {
  constexpr int kRounds = 40;
  constexpr int kThreads = 4;
  std::vector<Kept> kept;
  for (int r = 0; r < kRounds; ++r) {
    const auto folder = base / std::to_string(r);
    write_file(folder / "show/ep1.mp4", "episode one");
    kept.push_back(keep(folder / "show/ep1.mp4"));
    ASSERT_NE(kept.back().names, nullptr);
  }
  // Round r: 2r while file r is in place, 2r+1 once its folder has moved.
  std::atomic<int> phase{0};
  std::atomic<int> looked{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int seen = -1;;) {
        const int p = phase.load(std::memory_order_acquire);
        if (p >= 2 * kRounds) return;
        const auto& k = kept[static_cast<std::size_t>(p / 2)];
        const bool still = fs.still_is(*k.file, k.canonical, k.identity, k.names.get());
        // In place, a look may still meet the move that follows its reading of the phase.
        if (still && p % 2 == 1) wrong.fetch_add(1);
        if (p != seen) {
          seen = p;
          looked.fetch_add(1);
        }
      }
    });
  }
  const auto wait_looked = [&](int count) {
    while (looked.load() < count) std::this_thread::yield();
  };
  for (int r = 0; r < kRounds; ++r) {
    wait_looked((2 * r + 1) * kThreads);
    const auto folder = base / std::to_string(r);
    std::filesystem::rename(folder / "show", folder / "moved");
    phase.store(2 * r + 1, std::memory_order_release);
    wait_looked((2 * r + 2) * kThreads);
    phase.store(2 * r + 2, std::memory_order_release);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A guard is made only for the path that names the descriptor's file without a link on
// the way.
TEST_F(NameWatchTest, NoGuardForAPathThatDoesNotNameTheFile) {
  write_file(base / "lib/show/ep1.mp4", "episode one");
  write_file(base / "lib/show/ep2.mp4", "episode two");
  stdfs::create_directory_symlink(base / "lib/show", base / "lib/link");
  const auto file = fs.open_random_access(base / "lib/show/ep1.mp4").value();
  const std::string paths[] = {
      (base / "lib/show/ep2.mp4").native(),  // another file
      (base / "lib/link/ep1.mp4").native(),  // through a link
      (base / "lib/show").native(),          // its folder
      "lib/show/ep1.mp4",                    // not absolute
      "/",
      "",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs.guard_names(*file, path, watch), nullptr);
  }
  EXPECT_NE(fs.guard_names(*file, (base / "lib/show/ep1.mp4").native(), watch), nullptr);
}

}  // namespace
}  // namespace ferrun_core::fs::name_watch_test
