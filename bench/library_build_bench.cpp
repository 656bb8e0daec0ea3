// The library's snapshot build on a synthetic library of 20,000 probed files in 2,000
// folders (fewer when asked): a full build with its JSON body, a rebuild after one folder changed,
// and the refresh after one thumbnail job came back. Each runs twice: with the folders' sidecar
// listings answered from memory (the build alone), and with real folders on disk listed
// through the operating system. Each kind has its own set-up, made when its first
// benchmark runs and gone before the other kind's is made.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrun_core/library/build.hpp"
#include "ferrun_core/library/file_table.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace {

using namespace ferrun_core;
using namespace ferrun_core::library;

// LIBRARY_BENCH_FOLDERS takes a smaller library for instruction-counting runs.
std::size_t folder_count() {
  const char* text = std::getenv("LIBRARY_BENCH_FOLDERS");
  const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 2'000;
}

// The peak resident size since the last set-up was made (the kernel's high-water mark,
// reset then), so that each kind's figure is that of one set-up alone; the process-wide
// peak where the mark cannot be reset.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

probe::ProbeResult probe_of(const char* codec, std::uint32_t w, std::uint32_t h, double duration,
                            const char* audio) {
  probe::ProbeResult p;
  p.format_name = "matroska,webm";
  p.duration_sec = duration;
  p.video = probe::VideoInfo{};
  p.video->codec = codec;
  p.video->codec_tag = "avc1";
  p.video->width = w;
  p.video->height = h;
  p.video->fps_num = 30'000;
  p.video->fps_den = 1'001;
  p.video->bit_rate_bps = 8'000'000;
  p.video->pix_fmt = "yuv420p";
  probe::AudioInfo a;
  a.codec = audio;
  a.channels = 6;
  a.language = "eng";
  p.audio.push_back(std::move(a));
  return p;
}

std::shared_ptr<const PatchPlan> plan_of(PlanKind kind, PlanReason reason) {
  PatchPlan plan;
  plan.kind = kind;
  plan.reason = reason;
  return std::make_shared<const PatchPlan>(std::move(plan));
}

struct Synthetic {
  LibraryState state;
  std::unordered_map<std::string, std::vector<std::string>> names;  // per folder path
};

// Ten files a folder: episodes, a two-part film, camera chapters, a side-by-side film, a
// file that needs re-wrapping; every one probed and ready.
Synthetic synthetic_library(const std::filesystem::path& root, bool on_disk) {
  Synthetic lib;
  LibraryPolicy policy;
  policy.cache_dir = "/cache";
  policy.default_cache_dir = "/cache";
  policy.settle_ms = 10'000;
  policy.cache_limit_bytes = std::uint64_t{64} << 30;
  policy.thumbnails = true;
  policy.detect_vr_content = true;
  policy.strip_site_prefix = true;
  policy.hide_short_clips_under_sec = 150;
  lib.state = library_state_new(policy, 1);
  const auto plain = plan_of(PlanKind::None, PlanReason::NoPatchNeeded);
  const auto patched = plan_of(PlanKind::Patched, PlanReason::TagRewrite);
  std::int64_t n = 0;
  for (std::size_t f = 0, folders = folder_count(); f < folders; ++f) {
    const std::filesystem::path dir = root / fmt::format("Collection {}", f % 37) /
                                      fmt::format("The Show {} (20{:02})", f, f % 25);
    if (on_disk) std::filesystem::create_directories(dir);
    const std::string dir_text = dir.string();
    std::vector<std::string> names{
        fmt::format("The.Show.{}.S01E01.1080p.WEB-DL.x264-GRP.mkv", f),
        fmt::format("The.Show.{}.S01E02.1080p.WEB-DL.x264-GRP.mkv", f),
        fmt::format("the.show.{}.20{:02}.part1.mkv", f, f % 25),
        fmt::format("the.show.{}.20{:02}.part2.mkv", f, f % 25),
        fmt::format("GOPR{:04}-1.mp4", f),
        fmt::format("GOPR{:04}-2.mp4", f),
        fmt::format("GOPR{:04}-3.mp4", f),
        fmt::format("Film {} 3D HSBS.mp4", f),
        fmt::format("Old Film {}.avi", f),
        fmt::format("Caf\u00e9 {} 180 VR.mkv", f),
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      FileEntry e;
      e.key = FileKey{dir_text, name};
      e.folder_key = rules::fold_text(dir_text);
      e.extension = file_extension_of(name);
      e.path = (dir / name).native();
      e.size = 1'000'000'000 + static_cast<std::uint64_t>(n);
      e.mtime_ms = 1'600'000'000'000 + (n * 7919) % 86'400'000;
      e.stable_size = e.size;
      e.stable_mtime_ms = e.mtime_ms;
      e.file_state = FileState::Ready;
      e.added_size = e.size;
      e.added_ms = e.mtime_ms;
      const bool vr = i == 7 || i == 9;
      e.probe = probe_of("h264", vr ? 3840 : 1920, vr ? 1920 : 1080, i == 6 ? 12.0 : 2400.0,
                         i == 0 ? "dts" : "aac");
      if (e.extension == "mp4") e.plan = i == 4 ? patched : plain;
      if (vr) e.detect = rules::Detection{};
      e.thumb = ThumbOutput{{fmt::format("/cache/thumbs/{}.jpg", n), 40'000}, std::nullopt};
      if (on_disk) std::ofstream(e.path).put('x');
      // As the watcher's observations put it there (the folder's files share its text).
      library_insert_file(lib.state, std::move(e));
      ++n;
    }
    names.push_back(fmt::format("The.Show.{}.S01E01.1080p.WEB-DL.x264-GRP.en.srt", f));
    if (on_disk) std::ofstream(dir / names.back()).put('x');
    lib.names.emplace(dir_text, std::move(names));
  }
  lib.state.dirty = true;
  return lib;
}

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ferrun-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Built once per kind and kept for the whole run.
struct Setup {
  TempRoot root;
  Synthetic fresh;
  FolderNames lister;
  explicit Setup(bool on_disk) {
    fresh =
        synthetic_library(on_disk ? root.path() : std::filesystem::path("/media/library"), on_disk);
    if (on_disk) {
      lister = folder_entry_names;
    } else {
      const auto* names = &fresh.names;
      lister = [names](const std::filesystem::path& folder) {
        const auto it = names->find(folder.string());
        return it == names->end() ? std::vector<std::string>{} : it->second;
      };
    }
  }
};

// One set-up at a time: the benchmarks of one kind all run before those of the other, and
// the first kind's set-up is gone before the second is made.
Setup& setup_for(bool on_disk) {
  static std::unique_ptr<Setup> setup;
  static bool setup_on_disk = false;
  if (!setup || setup_on_disk != on_disk) {
    setup.reset();
    malloc_trim(0);
    reset_peak_rss();
    setup = std::make_unique<Setup>(on_disk);
    setup_on_disk = on_disk;
  }
  return *setup;
}

void BM_FullBuildWithBody(benchmark::State& state) {
  Setup& s = setup_for(state.range(0) != 0);
  std::size_t items = 0;
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LibraryState lib = s.fresh.state;
    state.ResumeTiming();
    const RefreshOutcome out = library_refresh(lib, 1'700'000'000'000, s.lister);
    const auto body = library_snapshot_json_body(*lib.snapshot);
    items = lib.snapshot->items.size();
    body_bytes = body ? (*body)->size() : 0;
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    lib = LibraryState{};  // freeing the copy is not part of the build
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(s.fresh.state.files.size());
  state.counters["items"] = static_cast<double>(items);
  state.counters["body_MiB"] = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Refreshes until the library asks for no more jobs, as a running server gets to between
// changes: every job asked for is then in flight.
void settle(LibraryState& lib, const FolderNames& lister) {
  for (int i = 0; i < 10; ++i) {
    lib.dirty = true;
    if (library_refresh(lib, 1'700'000'000'000, lister).jobs.empty()) break;
  }
}

// Its own function, so that an instruction count can be taken of the rebuild alone.
__attribute__((noinline)) void timed_rebuild(LibraryState& lib, const FolderNames& lister,
                                             bool with_body) {
  const RefreshOutcome out = library_refresh(lib, 1'700'000'000'000, lister);
  if (with_body) benchmark::DoNotOptimize(library_snapshot_json_body(*lib.snapshot));
  benchmark::DoNotOptimize(out);
}

// One file of one folder changes its added time, so the folder is grouped again and the
// snapshot changes (a new revision each time).
void one_folder_rebuild(benchmark::State& state, bool with_body) {
  Setup& s = setup_for(state.range(0) != 0);
  LibraryState lib = s.fresh.state;
  settle(lib, s.lister);
  std::vector<FileKey> keys;
  for (const auto& [folder, group] : lib.folder_groups) keys.push_back(*group.files.begin());
  std::size_t i = 0;
  std::uint64_t revisions = 0;
  const std::uint64_t first = lib.snapshot->revision;
  for (auto _ : state) {
    FileEntry& file = lib.files.at(keys[i++ % keys.size()]);
    file.added_ms += (i % 2 == 0) ? 1 : -1;
    lib.dirty_folders.insert(file.folder_key);
    lib.dirty = true;
    // The snapshot channel keeps the previous snapshot until the new one is published; the
    // handle lets it go after its lock, so freeing it (and the allocator's tidying up after
    // it) stays off the clock.
    SharedSnapshot published = lib.snapshot;
    timed_rebuild(lib, s.lister, with_body);
    state.PauseTiming();
    published.reset();
    malloc_trim(0);
    state.ResumeTiming();
  }
  revisions = lib.snapshot->revision - first;
  state.counters["new_revisions"] = static_cast<double>(revisions);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_OneFolderRebuild(benchmark::State& state) {
  one_folder_rebuild(state, false);
}
void BM_OneFolderRebuildWithBody(benchmark::State& state) {
  one_folder_rebuild(state, true);
}

// A thumbnail job of one file answers: the observation is applied and the library
// refreshed, with the body that the next listing serves.
void BM_ThumbnailResultWithBody(benchmark::State& state) {
  Setup& s = setup_for(state.range(0) != 0);
  LibraryState lib = s.fresh.state;
  settle(lib, s.lister);
  std::vector<FileKey> keys;
  for (const auto& [folder, group] : lib.folder_groups) keys.push_back(*group.files.begin());
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const FileKey& key = keys[i++ % keys.size()];
    FileEntry& file = lib.files.at(key);
    file.in_flight[PipelineStage::Thumb] = InFlightJob{};  // as the request left it
    const LibraryObservation done{LibraryObservation::JobFinished{
        *file.part_id, PipelineStage::Thumb,
        JobResult::Thumb{CacheAsset{fmt::format("/cache/thumbs/new-{}.jpg", i), 41'000 + i}},
        file.size, file.mtime_ms, std::nullopt}};
    SharedSnapshot published = lib.snapshot;
    state.ResumeTiming();
    const RefreshOutcome out = library_apply_batch_and_refresh(
        lib, std::span(&done, 1), 1'700'000'000'000, 1'000'000, s.lister);
    benchmark::DoNotOptimize(library_snapshot_json_body(*lib.snapshot));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    published.reset();
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

int main(int argc, char** argv) {
  // Registered kind by kind, so that one set-up serves all of a kind's benchmarks.
  const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
      {"BM_FullBuildWithBody", BM_FullBuildWithBody},
      {"BM_OneFolderRebuild", BM_OneFolderRebuild},
      {"BM_OneFolderRebuildWithBody", BM_OneFolderRebuildWithBody},
      {"BM_ThumbnailResultWithBody", BM_ThumbnailResultWithBody},
  };
  for (const int on_disk : {0, 1}) {
    for (const auto& [name, fn] : benchmarks) {
      benchmark::RegisterBenchmark(name, fn)
          ->ArgName("on_disk")
          ->Arg(on_disk)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
