// Grouping a synthetic library (ten files a folder: episodes, multi-disc films, camera
// chapters, clutter) into titles, at several sizes to show how the cost grows.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ferrun_core/rules/group.hpp"

namespace {

using ferrun_core::rules::GroupFile;

// Builds the file list once, outside the timed loop, so that the benchmark times only
// group_titles. Each folder repeats the same ten names, numbered by folder, so a larger run adds
// more folders of the same mixture and the cost per file can be compared across sizes.
std::vector<GroupFile> synthetic_library(std::size_t files) {
  std::vector<GroupFile> out;
  out.reserve(files);
  // Rounds up: 2,000 files need 200 folders, while 15 need 2, the second cut after five files by
  // the check in add.
  const std::size_t folders = (files + 9) / 10;
  for (std::size_t f = 0; f < folders && out.size() < files; ++f) {
    const std::string dir =
        fmt::format("/media/library/Collection {}/The Sh\u00f6w {} (20{:02})", f % 37, f, f % 25);
    const auto add = [&](std::string name, double duration) {
      if (out.size() >= files) return;
      // The index is taken before the push, so it counts from 0 and gives each file its own number
      // in the fourth field. 7919 shares no factor with 86,400,000, so the fifth field does not
      // repeat at these sizes either.
      const auto i = static_cast<std::int64_t>(out.size());
      out.push_back(GroupFile{duration, dir, std::move(name),
                              1'000'000 + static_cast<std::uint64_t>(i),
                              1'600'000'000'000 + (i * 7919) % 86'400'000, false});
    };
    add(fmt::format("The.Show.{}.S01E01.1080p.WEB-DL.DDP5.1.x264-GRP.mkv", f), 2400);
    add(fmt::format("The.Show.{}.S01E02.1080p.WEB-DL.DDP5.1.x264-GRP.mkv", f), 2400);
    add(fmt::format("the.show.{}.20{:02}.part1.mkv", f, f % 25), 3600);
    add(fmt::format("the.show.{}.20{:02}.part2.mkv", f, f % 25), 3500);
    add(fmt::format("GOPR{:04}-1.mp4", f), 600);
    add(fmt::format("GOPR{:04}-2.mp4", f), 600);
    add(fmt::format("GOPR{:04}-3.mp4", f), 12);
    add(fmt::format("www.site.com@Film {} CD1 SBS.avi", f), 2000);
    add("Thumbs.db", 0);
    add(fmt::format("Caf\u00e9 {} 3D HSBS.mp4", f), 5000);
  }
  return out;
}

void BM_GroupTitles(benchmark::State& state) {
  const auto files = synthetic_library(static_cast<std::size_t>(state.range(0)));
  std::size_t titles = 0;
  for (auto _ : state) {
    auto items = ferrun_core::rules::group_titles(files, true, 30.0);
    titles = items.size();
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
  state.SetComplexityN(state.range(0));
  state.counters["titles"] = static_cast<double>(titles);
  // Files times iterations over the time, then inverted: the time for one file, which stays flat
  // across the sizes if the cost is linear.
  state.counters["us_per_file"] = benchmark::Counter(
      static_cast<double>(files.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GroupTitles)
    ->Arg(2'000)
    ->Arg(5'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
