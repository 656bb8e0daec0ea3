// What the download benchmarks share: a generated MP4, the server's real TCP serving and
// media route serving it as stored and patched, curl downloads timed one by one, medians.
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
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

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

// `folder`/lib/movie.mp4 of `size` bytes, which the server must patch while it sends it (the
// benches compare stored and patched answers); none, with the reason on standard error,
// when the file was not planned as patched.
inline std::optional<std::filesystem::path> patched_movie(const std::filesystem::path& folder,
                                                          std::uint64_t size) {
  const auto lib = folder / "lib";
  std::filesystem::create_directories(lib);
  const auto movie = lib / "movie.mp4";
  write_movie(movie, size);
  if (!planned_patched(movie)) {
    std::fprintf(stderr, "the benchmark file was not planned as patched\n");
    return std::nullopt;
  }
  return movie;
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

// Per case its figures, their median and, when the first case is the reference (nginx),
// the median's ratio to the reference's.
inline void print_medians(const std::vector<std::string>& names,
                          const std::vector<std::vector<double>>& figures, bool first_is_reference,
                          const char* label) {
  const double reference = first_is_reference ? median(figures[0]) : 0;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::string runs;
    for (double f : figures[c]) runs += fmt::format(" {:7.0f}", f);
    const double m = median(figures[c]);
    fmt::print("    {:16} median {:7.0f} MB/s   {}:{}{}\n", names[c], m, label, runs,
               first_is_reference && c != 0 && reference > 0
                   ? fmt::format("   ratio to nginx {:.2f}", m / reference)
                   : "");
  }
}

// The server serving `movie` (in the allowed folder `lib`) as part 0 (as stored) and
// part 1 (patched) on `threads` runtime threads, over TCP or QUIC as `Listen` binds;
// stopped as the server stops when it goes. Without `keep_files_open` each answer opens
// its file afresh.
template <class Listen>
class BasicMediaServer {
 public:
  BasicMediaServer(const std::filesystem::path& lib, const std::filesystem::path& movie,
                   const std::filesystem::path& cache, int threads, const Listen& listen = {},
                   bool keep_files_open = true, std::optional<std::size_t> lanes = std::nullopt)
      : state_(app_.make_state()) {
    state_->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
    if (!keep_files_open) state_->opened_files.reset();
    state_->plan_cache = mp4::mp4_plan_cache_new();
    app_.roots->send(
        std::make_shared<const ferrun_core::AllowedRoots>(ferrun_core::AllowedRoots{{lib}, cache}));
    const auto snapshot = ferrun_server::testing::one_file_snapshot(
        movie, {ferrun_core::ServingMode::Direct, ferrun_core::ServingMode::Patched});
    server_.emplace(ferrun_server::serve::ServeContext{ferrun_server::testing::fixed_media_router(
                                                           state_, snapshot),
                                                       app_.registry, app_.settings->subscribe()},
                    *app_.settings->borrow(), threads, listen, lanes);
  }
  BasicMediaServer(const BasicMediaServer&) = delete;
  BasicMediaServer& operator=(const BasicMediaServer&) = delete;
  ~BasicMediaServer() {
    state_->shutdown.trigger();
    server_->stop_and_wait();
    server_->finish();
  }
  std::string url(std::size_t part) const {
    return "http://127.0.0.1:" + std::to_string(port()) +
           ferrun_server::testing::media_target(part);
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  ferrun_server::testing::AppFixture app_;
  std::shared_ptr<ferrun_server::api::AppState> state_;
  std::optional<ferrun_server::testing::BasicServerRuntime<Listen>> server_;
};

using MediaServer = BasicMediaServer<ferrun_server::testing::TcpListen>;

}  // namespace ferrun_bench
