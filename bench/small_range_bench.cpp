// Small ranges on kept-alive connections, as a player asks when it opens or seeks a file:
// wrk sending `Range: bytes=...` for 16 KiB of one MP4 over 200, 8 and 1 connections,
// against the server's real TCP serving and media route (as stored, and patched while
// sent) and against nginx-light serving the same file with one worker per processor, in
// the same run and on the same processors (run it under `taskset`; wrk runs there too).
// Our runtime has one thread per processor, as the program's own. Prints requests/s,
// latency percentiles and errors per round, the medians and the ratio of ours to nginx.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/downloads.hpp"
#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/wrk.hpp"

namespace {

constexpr std::string_view kHelp =
    "small_range_bench [--kib N] [--seconds N] [--rounds N] [--connections N] [--threads N]\n"
    "          [--lanes N]\n"
    "  wrk asking 16 KiB ranges (--kib) of one 64 MiB MP4 on 200, 8 and 1 kept-alive\n"
    "  connections (--connections: that count only) for N seconds per round (5 by default,\n"
    "  3 rounds), from ours (as stored, and patched while sent) and from nginx-light, one\n"
    "  runtime thread / worker per processor; run it under taskset to choose the processors.\n"
    "  --threads sets our runtime threads, --lanes the serving lanes (the programs' count by\n"
    "  default; 0: connections on the runtime's threads). Prints requests/s, p50/p90/p99,\n"
    "  errors, medians and ratios. --serve-for N: no wrk; prints ours' URLs and serves N\n"
    "  seconds, for a profiler or strace beside a client of one's own.\n";

constexpr std::uint64_t kFileSize = 64ull << 20;

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const std::uint64_t range_bytes =
      static_cast<std::uint64_t>(ferrun_bench::int_option(argc, argv, "kib", 16)) << 10;
  const int seconds = ferrun_bench::int_option(argc, argv, "seconds", 5);
  const int rounds = ferrun_bench::int_option(argc, argv, "rounds", 3);
  const int only = ferrun_bench::int_option(argc, argv, "connections", 0);
  const int serve_for = ferrun_bench::int_option(argc, argv, "serve-for", 0);
  const int processors = ferrun_bench::usable_processors();
  const int threads = ferrun_bench::int_option(argc, argv, "threads", processors);
  const std::size_t lanes = ferrun_bench::count_option(argc, argv, "lanes")
                                .value_or(ferrun_server::serve::serving_lane_count());

  ferrun_bench::TempDir dir;
  const auto patched = ferrun_bench::patched_movie(dir.path(), kFileSize);
  if (!patched) return 1;
  const auto& movie = *patched;
  const auto lib = movie.parent_path();
  ferrun_bench::MediaServer server(lib, movie, dir.path() / "cache", threads, {}, true, lanes);

  // Past the patched head, so that both of ours send stored bytes.
  const std::uint64_t first = kFileSize / 2;
  const std::vector<std::string> range{
      fmt::format("Range: bytes={}-{}", first, first + range_bytes - 1)};
  std::vector<ferrun_bench::WrkCase> cases;
  std::optional<ferrun_bench::Nginx> nginx;
#ifdef FERRUN_NGINX
  ferrun_bench::start_nginx(nginx, FERRUN_NGINX, dir.path() / "nginx", "root " + lib.string() + ";",
                            processors);
#endif
  if (nginx) {
    cases.push_back(
        {"nginx", "http://127.0.0.1:" + std::to_string(nginx->port()) + "/movie.mp4", range});
  }
  cases.push_back({"stored", server.url(0), range});
  cases.push_back({"patched", server.url(1), range});
  (void)ferrun_bench::curl_download(cases.back().url, std::nullopt, kFileSize);  // page cache

  if (serve_for > 0) {
    fmt::print("stored {}\npatched {}\n{}\n", server.url(0), server.url(1), range.front());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve_for));
    return 0;
  }
  fmt::print(
      "{} KiB ranges of a {} MiB MP4, {} s per round; {} processors: ours {} runtime threads "
      "and {} lanes{}\n",
      range_bytes >> 10, kFileSize >> 20, seconds, processors, threads, lanes,
      nginx ? fmt::format(", nginx-light {} workers", processors)
            : std::string("; nginx not found, ours alone"));
  bool ok = true;
  const std::vector<int> counts = only > 0 ? std::vector<int>{only} : std::vector<int>{200, 8, 1};
  for (const int connections : counts) {
    const int wrk_threads = std::min({4, processors, connections});
    fmt::print("  {} kept-alive connections (wrk, {} threads)\n", connections, wrk_threads);
    ok = ferrun_bench::wrk_compare(cases, nginx.has_value(), connections, wrk_threads, seconds,
                                   rounds, static_cast<double>(range_bytes)) &&
         ok;
  }
  fmt::print("goal: ours >= 0.5 x nginx at 200 connections, >= 0.9 x at one\n");
  return ok ? 0 : 1;
}
