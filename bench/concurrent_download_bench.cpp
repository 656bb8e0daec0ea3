// Many curls downloading one MP4 at once over 127.0.0.1: 8, then 32 at the same time,
// from the server's real TCP serving and media route (as stored, and with its header
// patched while sent) and from nginx-light with as many workers as our runtime has
// threads, in the same run. Both have the processors this process may use (run it under
// `taskset`), our runtime one thread per processor as the program's own, nginx one worker
// per processor. The file is read once first, so that both send from the page cache.
// Prints the aggregate MB/s (10^6 bytes per second: all bytes over the time from the first
// start to the last end) per round, the median per case and its ratio to nginx.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/downloads.hpp"
#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

constexpr std::string_view kHelp =
    "concurrent_download_bench [--mib N] [--rounds N] [--threads N] [--lanes N]\n"
    "  8, then 32 curls downloading one N MiB MP4 (256 by default) at the same time, from\n"
    "  ours (as stored, and patched while sent) and from nginx-light with one worker per\n"
    "  processor, ours with one runtime thread per processor; run it under taskset to choose\n"
    "  the processors (--threads sets ours, --lanes the serving lanes: the programs' count\n"
    "  by default, 0 serves on the runtime's threads). Prints aggregate MB/s per round\n"
    "  (3 by default), medians and ratios.\n";

// `clients` downloads of `url` at once; the aggregate MB/s, or none when one failed.
std::optional<double> concurrent_downloads(const std::string& url, int clients,
                                           std::uint64_t bytes) {
  std::vector<ferrun_bench::Transfer> transfers(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      transfers[static_cast<std::size_t>(i)] =
          ferrun_bench::curl_download(url, std::nullopt, bytes);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& t : transfers) {
    if (!t.ok) {
      std::fprintf(stderr, "%s: %s\n", url.c_str(), t.note.c_str());
      return std::nullopt;
    }
  }
  return static_cast<double>(bytes) * clients / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const std::uint64_t size =
      static_cast<std::uint64_t>(ferrun_bench::int_option(argc, argv, "mib", 256)) << 20;
  const int rounds = ferrun_bench::int_option(argc, argv, "rounds", 3);
  const int processors = ferrun_bench::usable_processors();
  const int threads = ferrun_bench::int_option(argc, argv, "threads", processors);
  const std::size_t lanes = ferrun_bench::count_option(argc, argv, "lanes")
                                .value_or(ferrun_server::serve::serving_lane_count());

  ferrun_bench::TempDir dir;
  const auto patched = ferrun_bench::patched_movie(dir.path(), size);
  if (!patched) return 1;
  const auto& movie = *patched;
  const auto lib = movie.parent_path();

  ferrun_bench::MediaServer server(lib, movie, dir.path() / "cache", threads, {}, true, lanes);

  struct Case {
    std::string name;
    std::string url;
  };
  std::vector<Case> cases;
  std::optional<ferrun_bench::Nginx> nginx;
#ifdef FERRUN_NGINX
  ferrun_bench::start_nginx(nginx, FERRUN_NGINX, dir.path() / "nginx", "root " + lib.string() + ";",
                            processors);
#endif
  if (nginx)
    cases.push_back({"nginx", "http://127.0.0.1:" + std::to_string(nginx->port()) + "/movie.mp4"});
  cases.push_back({"ours, as stored", server.url(0)});
  cases.push_back({"ours, patched", server.url(1)});

  (void)ferrun_bench::curl_download(cases.back().url, std::nullopt, size);  // the page cache
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);

  bool ok = true;
  fmt::print(
      "{} MiB MP4 over 127.0.0.1, curls at once; {} processors: ours {} runtime threads and {} "
      "lanes{}\n",
      size >> 20, processors, threads, lanes,
      nginx ? fmt::format(", nginx-light {} workers (sendfile on)", processors)
            : std::string("; nginx not found, ours alone"));
  for (const int clients : {8, 32}) {
    fmt::print("  {} at once\n", clients);
    std::vector<std::vector<double>> figures(cases.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto mb = concurrent_downloads(cases[c].url, clients, size);
        if (!mb) {
          ok = false;
          continue;
        }
        figures[c].push_back(*mb);
      }
    }
    ferrun_bench::print_medians(names, figures, nginx.has_value(), "rounds");
  }
  fmt::print("goal: ours >= 0.9 x nginx\n");
  return ok ? 0 : 1;
}
