// Serving a 1 GiB MP4 over loopback to curl through the server's real TCP serving and
// media route, as it is and with its header patched while sent, beside nginx serving the
// same file to the same client in the same run. The file is read once first, so that
// both servers send from the page cache. Prints MB/s (10^6 bytes per second) of each
// run, the median per case and the ratio to nginx.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/support/downloads.hpp"
#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

extern char** environ;

namespace {

namespace mp4 = ferrun_core::mp4;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 1ULL << 30;
constexpr int kRounds = 3;
constexpr int kServerThreads = 4;
constexpr std::string_view kHelp =
    "media_body_bench: a 1 GiB MP4 to one curl at a time over 127.0.0.1, as stored and\n"
    "patched while sent, whole and in ranges, beside nginx-light serving the same file.\n"
    "Prints MB/s per run, medians and the ratio to nginx. No options.\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  ferrun_bench::TempDir dir;
  const auto patched = ferrun_bench::patched_movie(dir.path(), kFileSize);
  if (!patched) return 1;
  const auto& movie = *patched;
  const auto lib = movie.parent_path();

  ferrun_bench::MediaServer server(lib, movie, dir.path() / "cache", kServerThreads);

  std::optional<ferrun_bench::Nginx> nginx;
#ifdef FERRUN_NGINX
  ferrun_bench::start_nginx(nginx, FERRUN_NGINX, dir.path() / "nginx",
                            "root " + lib.string() + ";");
#endif

  struct Case {
    std::string name;
    std::string url;
  };
  std::vector<Case> cases;
  if (nginx)
    cases.push_back({"nginx", "http://127.0.0.1:" + std::to_string(nginx->port()) + "/movie.mp4"});
  cases.push_back({"ours, as stored", server.url(0)});
  cases.push_back({"ours, patched", server.url(1)});

  struct Shape {
    std::string name;
    std::optional<std::string> range;
    std::uint64_t bytes;
  };
  const std::vector<Shape> shapes{
      {"whole file (200)", std::nullopt, kFileSize},
      {"range 0-536870911 (206)", "0-536870911", kFileSize / 2},
      {"range 268435456- (206)", "268435456-", kFileSize - kFileSize / 4},
  };

  // Into the page cache before anything is timed.
  (void)ferrun_bench::curl_download(cases.back().url, std::nullopt, kFileSize);
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);

  bool ok = true;
  fmt::print("1 GiB MP4 over 127.0.0.1 to curl; ours with {} runtime threads{}\n", kServerThreads,
             nginx ? ", nginx-light (sendfile on) beside it" : "; nginx not found, ours alone");
  for (const auto& shape : shapes) {
    fmt::print("  {}\n", shape.name);
    std::vector<std::vector<double>> figures(cases.size());
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto t = ferrun_bench::curl_download(cases[c].url, shape.range, shape.bytes);
        if (!t.ok) {
          std::fprintf(stderr, "%s, %s: %s\n", cases[c].name.c_str(), shape.name.c_str(),
                       t.note.c_str());
          ok = false;
          continue;
        }
        figures[c].push_back(t.mb_per_s);
      }
    }
    ferrun_bench::print_medians(names, figures, nginx.has_value(), "runs");
  }
  fmt::print("goal: ours >= 0.9 x nginx\n");
  return ok ? 0 : 1;
}
