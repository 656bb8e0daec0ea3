// Small requests on many kept-alive connections: wrk with 200 connections doing
// `GET /v1/ping` against the server's real TCP listener and API router, and against
// nginx-light answering `return 204` with one worker per processor, in the same run and
// on the same processors (run it under `taskset`; wrk runs there too, alike for both).
// Our runtime has one thread per processor, as the program's own. Prints requests/s,
// latency percentiles and wrk's socket errors per round, the medians and the ratio of
// ours to nginx.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/downloads.hpp"
#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

constexpr std::string_view kHelp =
    "tcp_ping_bench [--seconds N] [--rounds N] [--connections N]\n"
    "  wrk, 200 kept-alive connections (--connections) doing GET /v1/ping for N seconds per\n"
    "  round (10 by default, 3 rounds), against ours and against nginx-light `return 204`,\n"
    "  one runtime thread / worker per processor; run it under taskset to choose the\n"
    "  processors. Prints requests/s, p50/p90/p99, socket errors, medians and ratios.\n";

struct WrkRun {
  double requests_per_s = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0;
  long errors = 0;  // connect, read, write and time-out errors, and non-2xx answers
};

double duration_ms(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("m")) return v * 60'000;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

// wrk's report, in its own words ("Requests/sec:", "99%", "Socket errors: ...").
std::optional<WrkRun> parse_wrk(const std::string& out) {
  WrkRun run;
  bool rate = false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    std::string value;
    if (first == "Requests/sec:") {
      words >> run.requests_per_s;
      rate = true;
    } else if (first == "50%" && (words >> value)) {
      run.p50_ms = duration_ms(value);
    } else if (first == "90%" && (words >> value)) {
      run.p90_ms = duration_ms(value);
    } else if (first == "99%" && (words >> value)) {
      run.p99_ms = duration_ms(value);
    } else if (first == "Socket") {
      long c = 0, r = 0, w = 0, t = 0;
      if (std::sscanf(line.c_str(), " Socket errors: connect %ld, read %ld, write %ld, timeout %ld",
                      &c, &r, &w, &t) == 4)
        run.errors += c + r + w + t;
    } else if (first == "Non-2xx") {
      const auto colon = line.find(':');
      if (colon != std::string::npos) run.errors += std::atol(line.c_str() + colon + 1);
    }
  }
  if (!rate) return std::nullopt;
  return run;
}

std::optional<WrkRun> wrk(const std::string& url, int connections, int threads, int seconds) {
  const auto run = ferrun_core::test::run_child(
      {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
       std::to_string(seconds) + "s", "--timeout", "2s", "--latency", url});
  if (run.exit_code != 0) {
    std::fprintf(stderr, "wrk failed (%s%s)\n", run.start_error.c_str(), run.err.c_str());
    return std::nullopt;
  }
  return parse_wrk(run.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int seconds = ferrun_bench::int_option(argc, argv, "seconds", 10);
  const int rounds = ferrun_bench::int_option(argc, argv, "rounds", 3);
  const int connections = ferrun_bench::int_option(argc, argv, "connections", 200);
  const int processors = ferrun_bench::usable_processors();
  const int wrk_threads = std::min(4, processors);

  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  ferrun_server::testing::ServerRuntime server(
      ferrun_server::serve::ServeContext{ferrun_server::api::api_router(state), app.registry,
                                         app.settings->subscribe()},
      *app.settings->borrow(), processors);

  struct Case {
    std::string name;
    std::string url;
  };
  std::vector<Case> cases;
  ferrun_bench::TempDir dir;
  std::optional<ferrun_bench::Nginx> nginx;
#ifdef FERRUN_NGINX
  ferrun_bench::start_nginx(nginx, FERRUN_NGINX, dir.path() / "nginx", "location / { return 204; }",
                            processors);
#endif
  if (nginx)
    cases.push_back({"nginx", "http://127.0.0.1:" + std::to_string(nginx->port()) + "/v1/ping"});
  cases.push_back({"ours", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/ping"});

  fmt::print(
      "GET /v1/ping, {} kept-alive connections (wrk, {} threads), {} s per round; {} "
      "processors: ours {} runtime threads{}\n",
      connections, wrk_threads, seconds, processors, processors,
      nginx ? fmt::format(", nginx-light `return 204` {} workers", processors)
            : std::string("; nginx not found, ours alone"));
  for (const auto& c : cases) (void)wrk(c.url, connections, wrk_threads, 1);  // warm up
  bool ok = true;
  std::vector<std::vector<WrkRun>> runs(cases.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const auto run = wrk(cases[c].url, connections, wrk_threads, seconds);
      if (!run) {
        ok = false;
        continue;
      }
      fmt::print(
          "  {:6} round {}: {:9.0f} req/s   p50 {:7.2f} ms   p90 {:7.2f} ms   p99 {:7.2f} "
          "ms   errors {}\n",
          cases[c].name, round + 1, run->requests_per_s, run->p50_ms, run->p90_ms, run->p99_ms,
          run->errors);
      runs[c].push_back(*run);
    }
  }
  const auto median_of = [&](std::size_t c, double WrkRun::*field) {
    std::vector<double> v;
    for (const auto& r : runs[c]) v.push_back(r.*field);
    return ferrun_bench::median(v);
  };
  const double reference = nginx ? median_of(0, &WrkRun::requests_per_s) : 0;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const double rate = median_of(c, &WrkRun::requests_per_s);
    fmt::print("  {:6} median {:9.0f} req/s   p99 {:7.2f} ms{}\n", cases[c].name, rate,
               median_of(c, &WrkRun::p99_ms),
               nginx && c != 0 && reference > 0
                   ? fmt::format("   ratio to nginx {:.2f}", rate / reference)
                   : "");
  }
  fmt::print("goal: ours >= 0.5 x nginx, p99 < 10 ms\n");
  state->shutdown.trigger();
  server.stop_and_wait();
  server.finish();
  return ok ? 0 : 1;
}
