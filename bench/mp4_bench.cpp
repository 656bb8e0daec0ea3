// MP4 serving costs on a real, sparse 8 GiB file whose movie box is about 200 MiB (big
// sample tables, left as holes): planning it with the movie box before and after the
// media data, a plan cache hit, and patched reads against plain reads of the same ranges.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/testing/box_builder.hpp"

namespace {

using namespace ferrun_core;
using namespace ferrun_core::mp4;
using namespace ferrun_core::mp4::test;

constexpr std::uint64_t kFileSize = 8ULL << 30;
constexpr std::uint64_t kTableHole = 48ULL << 20;  // sample size table bytes per track
constexpr int kTracks = 4;

// A box whose declared size also counts `hole` bytes after its payload, left unwritten.
Bytes box_with_hole(std::string_view type, const Bytes& payload, std::uint64_t hole) {
  return cat({be32(8 + payload.size() + hole), text(type), payload});
}

// The written part of one video track (an avc3 entry that gets patched) and its hole.
Bytes track_prefix() {
  const Bytes stsd_box = stsd({visual_entry("avc3", {avcc({Bytes{0x67, 0x64}}, {Bytes{0x68}})})});
  const Bytes stbl =
      box_with_hole("stbl", cat({stsd_box, box_with_hole("stsz", {}, kTableHole)}), kTableHole);
  const Bytes minf = box_with_hole("minf", cat({box("vmhd", Bytes(12, 0)), stbl}), kTableHole);
  const Bytes mdia =
      box_with_hole("mdia", cat({box("mdhd", Bytes(24, 0)), hdlr("vide"), minf}), kTableHole);
  return box_with_hole("trak", cat({box("tkhd", Bytes(84, 0)), mdia}), kTableHole);
}

void pwrite_all(int fd, const Bytes& bytes, std::uint64_t at) {
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
      static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("pwrite failed");
  }
}

// Writes ftyp, then the movie box and the media data in the order asked for.
void write_sparse_mp4(const std::filesystem::path& path, bool moov_first) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
    throw std::runtime_error("cannot make " + path.string());
  }
  const Bytes head = ftyp();
  const Bytes mvhd = box("mvhd", Bytes(100, 0));
  const Bytes track = track_prefix();
  const std::uint64_t track_size = track.size() + kTableHole;
  const std::uint64_t moov_size = 8 + mvhd.size() + kTracks * track_size;
  const std::uint64_t mdat_size = kFileSize - head.size() - moov_size;
  const std::uint64_t moov_at = moov_first ? head.size() : head.size() + mdat_size;
  const std::uint64_t mdat_at = moov_first ? head.size() + moov_size : head.size();
  pwrite_all(fd, head, 0);
  pwrite_all(fd, cat({be32(moov_size), text("moov"), mvhd}), moov_at);
  for (int t = 0; t < kTracks; ++t) {
    pwrite_all(fd, track, moov_at + 8 + mvhd.size() + t * track_size);
  }
  pwrite_all(fd, cat({be32(1), text("mdat"), be64(mdat_size)}), mdat_at);
  ::close(fd);
}

struct Files {
  std::filesystem::path dir;
  std::filesystem::path moov_first;
  std::filesystem::path moov_last;
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ferrun-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    moov_first = dir / "moov_first.mp4";
    moov_last = dir / "moov_last.mp4";
    write_sparse_mp4(moov_first, true);
    write_sparse_mp4(moov_last, false);
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_PlanSparseFile(benchmark::State& state) {
  const auto& path = state.range(0) == 0 ? files().moov_first : files().moov_last;
  fs::RealFileSystem real;
  auto file = real.open_random_access(path);
  if (!file) throw std::runtime_error(file.error().text());
  for (auto _ : state) {
    auto plan = mp4_plan_file(**file, kMp4Limits);
    if (!plan || plan->kind != PlanKind::Patched) state.SkipWithError("unexpected plan");
    benchmark::DoNotOptimize(plan);
  }
  state.SetLabel(state.range(0) == 0 ? "moov before the media data" : "moov after the media data");
}
BENCHMARK(BM_PlanSparseFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PlanCacheHit(benchmark::State& state) {
  fs::RealFileSystem real;
  Mp4PlanCache cache;
  if (!cache.get_or_plan(real, files().moov_last)) throw std::runtime_error("planning failed");
  for (auto _ : state) {
    auto plan = cache.get_or_plan(real, files().moov_last);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanCacheHit)->Unit(benchmark::kMicrosecond);

// Reads of state.range(0) bytes stepping through the first 64 MiB of the moov-first file,
// whose movie box (with every patch window) lies there; range(1) selects the patched reader.
void BM_Read(benchmark::State& state) {
  fs::RealFileSystem real;
  auto opened = real.open_random_access(files().moov_first);
  if (!opened) throw std::runtime_error(opened.error().text());
  std::shared_ptr<const fs::RandomAccessFile> file = *opened;
  auto plan = mp4_plan_file(*file, kMp4Limits);
  if (!plan || plan->patches.size() != kTracks) throw std::runtime_error("unexpected plan");
  const PatchedFile patched(file, std::make_shared<const PatchPlan>(*plan));
  const fs::RandomAccessFile& reader = state.range(1) ? patched : *file;
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes buffer(size);
  // Start inside the first patch window's neighbourhood so that windows are crossed.
  const std::uint64_t first = plan->patches.front().offset & ~std::uint64_t{4095};
  std::uint64_t at = first;
  for (auto _ : state) {
    if (!reader.read_exact_at(at, buffer)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.data());
    at += size;
    if (at + size > first + (64ULL << 20)) at = first;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(state.range(1) ? "patched" : "plain");
}
BENCHMARK(BM_Read)->ArgsProduct({{4096, 65536, 1 << 20}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
