// GET /v1/library of a 20,000-title library over the server's real TCP serving on
// loopback: the first request after a start (cold: the body is joined, and compressed
// for a gzip client) and the requests after it (warm: the cached bytes), gzip and
// identity alike. Prints milliseconds per request from the client's side: a kept-alive
// connection of our own, and curl on a new connection per request. Then identity requests
// from wrk on kept-alive connections, against ours and against nginx-light serving a file
// of the same bytes in the same run, on the same processors (run it under `taskset`), ours
// with one runtime thread per processor and nginx one worker per processor; prints
// requests/s, MB/s, latency percentiles and the ratio of ours to nginx. Before that, the
// same listing asked for while the library keeps changing (a new revision every few ms):
// milliseconds per request and how many revisions the served body was behind.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/help.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/titles_library.hpp"
#include "bench/support/wrk.hpp"
#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_server/api/gzip_listing.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

using ferrun_bench::Answer;
using ferrun_bench::BlockingClient;
using ferrun_bench::millis;

constexpr std::size_t kTitles = 20'000;
constexpr int kColdRounds = 3;
constexpr int kWarmRequests = 200;
constexpr int kCurlRequests = 20;
constexpr int kServerThreads = 4;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Encoding {
  const char* name;
  Fields fields;
  const char* expected_encoding;
};

// One server over its own freshly built library.
struct Served {
  ferrun_server::testing::AppFixture app;
  std::shared_ptr<ferrun_server::api::AppState> state;
  std::unique_ptr<ferrun_server::testing::ServerRuntime> server;

  explicit Served(int threads = kServerThreads) {
    state = app.make_state();
    state->library = ferrun_bench::titles_library(kTitles, app.clock);
    server = std::make_unique<ferrun_server::testing::ServerRuntime>(
        ferrun_server::serve::ServeContext{ferrun_server::api::api_router(state), app.registry,
                                           app.settings->subscribe()},
        *app.settings->borrow(), threads);
  }
  ~Served() {
    state->shutdown.trigger();
    server.reset();
  }
};

// A fresh connection per request from an independent client: curl's own total time.
std::optional<double> curl_ms(std::uint16_t port, const Encoding& e, std::size_t bytes) {
  std::vector<std::string> argv{
      "curl",       "-sS", "-o", "/dev/null",
      "--max-time", "30",  "-w", "%{http_code} %{size_download} %{time_total}"};
  for (const auto& [name, value] : e.fields) {
    argv.push_back("-H");
    argv.push_back(name + ": " + value);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/v1/library");
  const auto run = ferrun_core::test::run_child(argv);
  unsigned status = 0;
  double size = 0;
  double seconds = 0;
  if (run.exit_code != 0 ||
      std::sscanf(run.out.c_str(), "%u %lf %lf", &status, &size, &seconds) != 3 || status != 200 ||
      size != static_cast<double>(bytes)) {
    std::fprintf(stderr, "curl: %s %s\n", run.out.c_str(), run.err.c_str());
    return std::nullopt;
  }
  return seconds * 1000.0;
}

bool checked(const Answer& a, const Encoding& e) {
  if (a.status == 200 && a.content_encoding == e.expected_encoding && !a.body.empty()) return true;
  std::fprintf(stderr, "unexpected answer: status %u, encoding \"%s\", %zu bytes\n", a.status,
               a.content_encoding.c_str(), a.body.size());
  return false;
}

std::string summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  return fmt::format("median {:8.3f} ms   p99 {:8.3f} ms   mean {:8.3f} ms   (n={})",
                     ferrun_bench::percentile(ms, 0.5), ferrun_bench::percentile(ms, 0.99),
                     sum / static_cast<double>(ms.size()), ms.size());
}

// The revision an identity body names: {"revision":N,...
std::uint64_t body_revision(const std::string& body) {
  constexpr std::string_view kPrefix = "{\"revision\":";
  std::uint64_t revision = 0;
  if (body.starts_with(kPrefix)) {
    std::from_chars(body.data() + kPrefix.size(), body.data() + body.size(), revision);
  }
  return revision;
}

// GET /v1/library, gzip and identity from a kept-alive client each, while another thread
// renames a title every `pause_ms` (each a new revision, rebuilt over all titles).
bool listing_while_changing(int seconds, int pause_ms) {
  namespace library = ferrun_core::library;
  Served served;
  const auto first = library::library_snapshot_current(*served.state->library);
  std::vector<ferrun_core::ItemId> ids;
  for (const auto& item : first->items) ids.push_back(item.id);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (std::size_t n = 0; !done.load(); ++n) {
      ferrun_core::Overrides overrides;
      overrides.title = fmt::format("Renamed {}", n);
      (void)library::library_observe(
          *served.state->library,
          library::LibraryObservation::OverridesSet{ids[(n * 7919) % ids.size()], overrides});
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  });
  const Encoding gzip{"gzip", {{"Accept-Encoding", "gzip"}}, "gzip"};
  const Encoding identity{"identity", {}, ""};
  std::vector<double> ms[2];
  double opening_ms[2] = {0, 0};
  std::vector<double> behind;
  std::atomic<bool> ok{true};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int which = 0; which < 2; ++which) {
    clients.emplace_back([&, which] {
      const Encoding& e = which == 0 ? gzip : identity;
      BlockingClient client(served.server->port());
      // The first ask of a form may wait for its first body; it is reported on its own.
      const Answer opening = client.get("/v1/library", e.fields);
      if (!checked(opening, e)) ok = false;
      opening_ms[which] = millis(opening.took);
      while (std::chrono::steady_clock::now() < until) {
        const Answer a = client.get("/v1/library", e.fields);
        if (!checked(a, e)) ok = false;
        ms[which].push_back(millis(a.took));
        if (which == 1) {
          const auto current = library::library_snapshot_current(*served.state->library)->revision;
          behind.push_back(static_cast<double>(current - std::min(current, body_revision(a.body))));
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  changer.join();
  const auto last = library::library_snapshot_current(*served.state->library)->revision;
  fmt::print(
      "  while the library changes: {} revisions in {} s (one every {:.1f} ms), {} titles\n",
      last - first->revision, seconds,
      1000.0 * seconds / static_cast<double>(std::max<std::uint64_t>(1, last - first->revision)),
      first->item_count);
  fmt::print("    first ask: gzip {:.3f} ms, identity {:.3f} ms; then:\n", opening_ms[0],
             opening_ms[1]);
  fmt::print("    gzip      {}   max {:.3f} ms\n", summary(ms[0]),
             *std::max_element(ms[0].begin(), ms[0].end()));
  fmt::print("    identity  {}   max {:.3f} ms\n", summary(ms[1]),
             *std::max_element(ms[1].begin(), ms[1].end()));
  std::sort(behind.begin(), behind.end());
  fmt::print("    identity body behind the current revision when answered: median {} p99 {}\n",
             ferrun_bench::percentile(behind, 0.5), ferrun_bench::percentile(behind, 0.99));
  fmt::print("goal: p99 < 50 ms\n");
  return ok;
}

constexpr std::string_view kHelp =
    "library_listing_bench [--seconds N] [--rounds N] [--connections N] [--change-seconds N]\n"
    "                      [--change-pause-ms N]\n"
    "  GET /v1/library of 20,000 titles over 127.0.0.1, cold and warm, gzip and identity, from\n"
    "  a kept-alive client of ours and from curl: milliseconds per request. Then wrk with 8\n"
    "  kept-alive connections (--connections) asking for the identity body for N seconds per\n"
    "  round (5 by default, 3 rounds), against ours and against nginx-light serving a file of\n"
    "  the same bytes, one runtime thread / worker per processor; run it under taskset to\n"
    "  choose the processors. Prints requests/s, MB/s, p50/p90/p99, medians and the ratio.\n"
    "  Between the two, gzip and identity asked for while a title is renamed every\n"
    "  --change-pause-ms (2) for --change-seconds (10): p50/p99/max and revisions behind.\n";

// wrk against ours and against nginx sending a file of the bytes ours answered.
bool compare_with_nginx(int seconds, int rounds, int connections) {
  const int processors = ferrun_bench::usable_processors();
  const int wrk_threads = std::min({4, processors, connections});
  Served served(processors);
  const std::string ours = "http://127.0.0.1:" + std::to_string(served.server->port());
  const Answer first = BlockingClient(served.server->port()).get("/v1/library");
  if (!checked(first, Encoding{"identity", {}, ""})) return false;
  ferrun_bench::TempDir dir;
  std::filesystem::create_directories(dir.path() / "root/v1");
  std::ofstream(dir.path() / "root/v1/library", std::ios::binary) << first.body;
  std::optional<ferrun_bench::Nginx> nginx;
#ifdef FERRUN_NGINX
  ferrun_bench::start_nginx(
      nginx, FERRUN_NGINX, dir.path() / "nginx",
      fmt::format("root {}; default_type application/json;", (dir.path() / "root").string()),
      processors);
#endif
  std::vector<ferrun_bench::WrkCase> cases;
  if (nginx)
    cases.push_back({"nginx", "http://127.0.0.1:" + std::to_string(nginx->port()) + "/v1/library"});
  cases.push_back({"ours", ours + "/v1/library"});
  fmt::print(
      "identity body ({} bytes), {} kept-alive connections (wrk, {} threads), {} s per round; {} "
      "processors: ours {} runtime threads{}\n",
      first.body.size(), connections, wrk_threads, seconds, processors, processors,
      nginx ? fmt::format(", nginx-light {} workers sending the same bytes from a file", processors)
            : std::string("; nginx not found, ours alone"));
  const bool ok =
      ferrun_bench::wrk_compare(cases, nginx.has_value(), connections, wrk_threads, seconds, rounds,
                                static_cast<double>(first.body.size()), 10);
  fmt::print("goal: ours >= 0.8 x nginx\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const std::vector<Encoding> encodings{
      {"gzip", {{"Accept-Encoding", "gzip"}}, "gzip"},
      {"identity", {}, ""},
  };
  bool ok = true;
  std::size_t items = 0;
  double join_ms = 0;
  double gzip_ms = 0;
  {
    // The two steps of a cold answer on their own, in process, for reading the figures.
    Served probe;
    const auto snapshot = ferrun_core::library::library_snapshot_current(*probe.state->library);
    items = snapshot->item_count;
    auto start = std::chrono::steady_clock::now();
    const auto body = ferrun_core::library::library_snapshot_json(*snapshot);
    join_ms = millis(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    ok = body && ferrun_server::api::gzip_library_body(**body).has_value();
    gzip_ms = millis(std::chrono::steady_clock::now() - start);
  }
  fmt::print("GET /v1/library, {} titles, server with {} runtime threads, 127.0.0.1\n", items,
             kServerThreads);
  fmt::print("  in process: first body write {:.1f} ms, its gzip {:.1f} ms\n", join_ms, gzip_ms);
  for (const auto& encoding : encodings) {
    std::vector<double> cold;
    std::vector<double> warm;
    std::vector<double> warm_curl;
    std::size_t bytes = 0;
    for (int round = 0; round < kColdRounds; ++round) {
      Served served;
      BlockingClient client(served.server->port());
      const Answer first = client.get("/v1/library", encoding.fields);
      ok = checked(first, encoding) && ok;
      cold.push_back(millis(first.took));
      bytes = first.body.size();
      if (round != 0) continue;
      for (int i = 0; i < kWarmRequests; ++i) {
        const Answer next = client.get("/v1/library", encoding.fields);
        ok = checked(next, encoding) && ok && next.body.size() == bytes;
        warm.push_back(millis(next.took));
      }
      for (int i = 0; i < kCurlRequests; ++i) {
        const auto ms = curl_ms(served.server->port(), encoding, bytes);
        ok = ms.has_value() && ok;
        if (ms) warm_curl.push_back(*ms);
      }
    }
    fmt::print("  {:8}  body {:>10} bytes\n", encoding.name, bytes);
    fmt::print("    cold (first after start)  {}\n", summary(cold));
    fmt::print("    warm (cached)             {}\n", summary(warm));
    fmt::print("    warm, curl, new conn.     {}\n", summary(warm_curl));
  }
  fmt::print("goal: warm < 5 ms\n");
  ok = listing_while_changing(ferrun_bench::int_option(argc, argv, "change-seconds", 10),
                              ferrun_bench::int_option(argc, argv, "change-pause-ms", 2)) &&
       ok;
  ok = compare_with_nginx(ferrun_bench::int_option(argc, argv, "seconds", 5),
                          ferrun_bench::int_option(argc, argv, "rounds", 3),
                          ferrun_bench::int_option(argc, argv, "connections", 8)) &&
       ok;
  if (!ok) {
    std::fprintf(stderr, "some answers were not the listing\n");
    return 1;
  }
  return 0;
}
