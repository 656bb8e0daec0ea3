// What the download benchmarks share: a generated MP4 that the server serves patched,
// curl downloads timed one by one, and medians.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/child_run.hpp"

namespace ferrun_bench {

namespace mp4 = ferrun_core::mp4;

inline constexpr const char* kCurlSeconds = "120";  // per transfer

// ftyp, a movie box with one avc3 video track (which the plan rewrites to avc1), and media
// data of pseudo-random bytes up to `size` bytes in all.
inline void write_movie(const std::filesystem::path& path, std::uint64_t size) {
  using namespace mp4::test;
  const Bytes head = cat(
      {ftyp(),
       moov({video_track({visual_entry("avc3", {avcc({Bytes{0x67, 0x64}}, {Bytes{0x68}})})})})});
  const std::uint64_t mdat_size = size - head.size();
  const Bytes mdat_head = cat({be32(1), text("mdat"), be64(mdat_size)});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(mdat_head.data()),
            static_cast<std::streamsize>(mdat_head.size()));
  std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
  std::mt19937_64 random(42);
  std::uint64_t left = mdat_size - mdat_head.size();
  while (left > 0) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline bool planned_patched(const std::filesystem::path& movie) {
  ferrun_core::fs::RealFileSystem real;
  auto file = real.open_random_access(movie);
  if (!file) return false;
  const auto plan = mp4::mp4_plan_file(**file, mp4::kMp4Limits);
  return plan && plan->kind == ferrun_core::PlanKind::Patched;
}

struct Transfer {
  bool ok = false;
  double mb_per_s = 0;
  std::string note;
};

// One curl download to /dev/null; a failure, a wrong status or a short body is not a figure.
inline Transfer curl_download(const std::string& url, const std::optional<std::string>& range,
                              std::uint64_t expected_bytes) {
  std::vector<std::string> argv{
      "curl",       "-sS",        "-o", "/dev/null",
      "--max-time", kCurlSeconds, "-w", "%{http_code} %{size_download} %{time_total}"};
  if (range) {
    argv.push_back("-r");
    argv.push_back(*range);
  }
  argv.push_back(url);
  const auto run = ferrun_core::test::run_child(argv);
  Transfer t;
  unsigned status = 0;
  double bytes = 0;
  double seconds = 0;
  if (run.exit_code != 0 ||
      std::sscanf(run.out.c_str(), "%u %lf %lf", &status, &bytes, &seconds) != 3) {
    t.note = "curl failed: " + run.err;
    return t;
  }
  if (status != (range ? 206u : 200u) || bytes != static_cast<double>(expected_bytes) ||
      seconds <= 0) {
    t.note = fmt::format("status {} with {} bytes", status, bytes);
    return t;
  }
  t.ok = true;
  t.mb_per_s = bytes / seconds / 1e6;
  return t;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace ferrun_bench
