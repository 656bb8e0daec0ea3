// Small requests on many kept-alive connections: wrk with 200 connections doing
// `GET /v1/ping` against the server's real TCP listener and API router, and against
// nginx-light answering `return 204` with one worker per processor, in the same run and
// on the same processors (run it under `taskset`; wrk runs there too, alike for both).
// Our runtime has one thread per processor, as the program's own. Prints requests/s,
// latency percentiles and wrk's socket errors per round, the medians and the ratio of
// ours to nginx.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/wrk.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

constexpr std::string_view kHelp =
    "tcp_ping_bench [--seconds N] [--rounds N] [--connections N] [--threads N] [--lanes N]\n"
    "  wrk, 200 kept-alive connections (--connections) doing GET /v1/ping for N seconds per\n"
    "  round (10 by default, 3 rounds), against ours and against nginx-light `return 204`,\n"
    "  one runtime thread / worker per processor; run it under taskset to choose the\n"
    "  processors. --threads sets our runtime threads, --lanes the serving lanes (the\n"
    "  programs' count by default; 0: connections on the runtime's threads).\n"
    "  Prints requests/s, p50/p90/p99, socket errors, medians and ratios.\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int seconds = ferrun_bench::int_option(argc, argv, "seconds", 10);
  const int rounds = ferrun_bench::int_option(argc, argv, "rounds", 3);
  const int connections = ferrun_bench::int_option(argc, argv, "connections", 200);
  const int processors = ferrun_bench::usable_processors();
  const int threads = ferrun_bench::int_option(argc, argv, "threads", processors);
  const std::size_t lanes = ferrun_bench::count_option(argc, argv, "lanes")
                                .value_or(ferrun_server::serve::serving_lane_count());
  const int wrk_threads = std::min(4, processors);

  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  ferrun_server::testing::ServerRuntime server(
      ferrun_server::serve::ServeContext{ferrun_server::api::api_router(state), app.registry,
                                         app.settings->subscribe()},
      *app.settings->borrow(), threads, {}, lanes);

  std::vector<ferrun_bench::WrkCase> cases;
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
      "processors: ours {} runtime threads and {} lanes{}\n",
      connections, wrk_threads, seconds, processors, threads, lanes,
      nginx ? fmt::format(", nginx-light `return 204` {} workers", processors)
            : std::string("; nginx not found, ours alone"));
  const bool ok = ferrun_bench::wrk_compare(cases, nginx.has_value(), connections, wrk_threads,
                                            seconds, rounds);
  fmt::print("goal: ours >= 0.5 x nginx, p99 < 10 ms\n");
  state->shutdown.trigger();
  server.stop_and_wait();
  server.finish();
  return ok ? 0 : 1;
}
