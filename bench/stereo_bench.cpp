// The per-item stereo decision, which runs for every item on every library rebuild, and
// the content analysis of one small luma frame, which the detection job runs per sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ferrun_core/rules/content.hpp"
#include "ferrun_core/rules/stereo.hpp"

namespace {

using namespace ferrun_core::rules;

struct Named {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
};

// The names mix explicit stereo marks, a fisheye mark, an ordinary release name and one with no
// hint at all, so that differing inputs are timed.
const std::vector<Named> kNames = {
    {"Trip.180.SBS.mp4", 5760, 2880},
    {"The.Show.S01E02.1080p.WEB-DL.DDP5.1.x264-GRP.mkv", 1920, 1080},
    {"www.site.com@Film CD1 Full Side By Side.avi", 3840, 1080},
    {"VRBangers.Scene.Name.fisheye190.mp4", 8192, 4096},
    {"Cross.Eyed.Movie.3D.HSBS.mkv", 1920, 1080},
    {"abc.mp4", 2048, 2048},
};

void BM_StereoClassify(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // Takes the names in turn, so the time per item is an average over all six, not the cost of
    // one.
    const Named& n = kNames[i++ % kNames.size()];
    StereoInputs in{.width = n.width,
                    .height = n.height,
                    .file_name = n.name,
                    .folder_name = "VR Collection 2021"};
    benchmark::DoNotOptimize(stereo_classify(in, true));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StereoClassify);

// A textured 2:1 frame at the size the detection job cuts (256 x 128).
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h);
  // A fixed seed gives the same frame on every run; the unsigned multiplication below wraps, which
  // is well defined.
  std::uint32_t s = 12345;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      // Both halves carry the same ramp, with noise of 0 to 60 on top. At width 512 the peak is 40
      // + 127 + 60 = 227, so the cast to a byte loses nothing.
      px[y * w + x] = static_cast<std::uint8_t>(40 + (x % (w / 2)) / 2 + (s >> 28) * 4);
    }
  }
  return px;
}

void BM_ContentFrameMetrics(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  // Both widths get 128 rows: 256 makes a 2:1 frame and 512 a 4:1 one, and the class passed on
  // must agree with that shape.
  const std::uint32_t h = w == 512 ? 128 : w / 2;
  const AspectClass cls = w == 512 ? AspectClass::Wide4x1 : AspectClass::Wide2x1;
  const auto plane = frame(w, h);
  for (auto _ : state) benchmark::DoNotOptimize(content_frame_metrics(plane, w, h, cls));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plane.size()));
}
BENCHMARK(BM_ContentFrameMetrics)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
