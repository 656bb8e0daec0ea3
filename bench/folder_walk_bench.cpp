// Walking a library folder of 100,000 candidate files in 5,000 folders, on the real file
// system with a warm cache and on the in-memory one (our own cost without the kernel's).
// Reports files per second.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/watch/folder_walk.hpp"

namespace {

namespace stdfs = std::filesystem;
using ferrun_core::library::ListingOrigin;

constexpr int kTop = 100;
constexpr int kSub = 50;             // 100 × 50 = 5,000 folders holding files
constexpr int kFilesPerFolder = 20;  // 100,000 files

std::string file_name(int i) {
  return fmt::format("Show.S01E{:02}.1080p.WEB-DL.x264.mkv", i);
}

// The generated tree on disk, removed when the program ends.
class DiskTree {
 public:
  DiskTree() {
    std::string pattern = (stdfs::temp_directory_path() / "ferrun-walk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        const auto dir = root_ / fmt::format("Collection {:03}", t) / fmt::format("Title {:02}", s);
        stdfs::create_directories(dir);
        for (int f = 0; f < kFilesPerFolder; ++f) {
          std::FILE* out = std::fopen((dir / file_name(f)).c_str(), "wb");
          if (out == nullptr) std::abort();
          std::fputc('x', out);
          std::fclose(out);
        }
      }
    }
  }
  ~DiskTree() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
};

const DiskTree& disk_tree() {
  static const DiskTree tree;
  return tree;
}

void run_walk(benchmark::State& state, const ferrun_core::fs::FileSystem& fs,
              const stdfs::path& root) {
  const std::array roots{root};
  std::size_t files = 0;
  // One walk first, so the kernel's caches are warm for the measured ones.
  files = ferrun_core::watch::folder_walk_list(fs, roots, ListingOrigin::KnownFolder).files.size();
  if (files != static_cast<std::size_t>(kTop * kSub * kFilesPerFolder)) {
    state.SkipWithError("the walk did not find every file");
    return;
  }
  for (auto _ : state) {
    auto listing = ferrun_core::watch::folder_walk_list(fs, roots, ListingOrigin::KnownFolder);
    benchmark::DoNotOptimize(listing.files.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
  state.counters["files"] = static_cast<double>(files);
}

void BM_WalkRealWarm(benchmark::State& state) {
  ferrun_core::fs::RealFileSystem fs;
  run_walk(state, fs, disk_tree().root());
}
BENCHMARK(BM_WalkRealWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WalkInMemory(benchmark::State& state) {
  ferrun_core::fs::MemoryFileSystem fs;
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      const auto dir =
          stdfs::path("/lib") / fmt::format("Collection {:03}", t) / fmt::format("Title {:02}", s);
      for (int f = 0; f < kFilesPerFolder; ++f) fs.add_file(dir / file_name(f), "x");
    }
  }
  run_walk(state, fs, "/lib");
}
BENCHMARK(BM_WalkInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
