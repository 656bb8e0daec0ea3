// wrk, the load generator the request-rate benchmarks run against ours and nginx alike:
// one run of it as a child, the figures of its report (--latency), and rounds of it over
// several servers with their medians and ratios.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/downloads.hpp"
#include "ferrun_core/testing/child_run.hpp"

namespace ferrun_bench {

struct WrkRun {
  double requests_per_s = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0;
  long errors = 0;  // connect, read, write and time-out errors, and non-2xx answers
};

inline double wrk_duration_ms(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("m")) return v * 60'000;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

// wrk's report, in its own words ("Requests/sec:", "99%", "Socket errors: ...").
inline std::optional<WrkRun> parse_wrk(const std::string& out) {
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
      run.p50_ms = wrk_duration_ms(value);
    } else if (first == "90%" && (words >> value)) {
      run.p90_ms = wrk_duration_ms(value);
    } else if (first == "99%" && (words >> value)) {
      run.p99_ms = wrk_duration_ms(value);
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

// `connections` kept-alive connections over `threads` for `seconds`; an answer slower
// than `timeout_s` counts as a time-out error.
// `headers` ("Name: value") go with every request.
inline std::optional<WrkRun> wrk(const std::string& url, int connections, int threads, int seconds,
                                 int timeout_s = 2, const std::vector<std::string>& headers = {}) {
  std::vector<std::string> argv{"wrk",
                                "-t",
                                std::to_string(threads),
                                "-c",
                                std::to_string(connections),
                                "-d",
                                std::to_string(seconds) + "s",
                                "--timeout",
                                std::to_string(timeout_s) + "s",
                                "--latency"};
  for (const auto& header : headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(url);
  const auto run = ferrun_core::test::run_child(argv);
  if (run.exit_code != 0) {
    std::fprintf(stderr, "wrk failed (%s%s)\n", run.start_error.c_str(), run.err.c_str());
    return std::nullopt;
  }
  return parse_wrk(run.out);
}

struct WrkCase {
  std::string name;
  std::string url;
  std::vector<std::string> headers = {};
};

// A warm-up second, then `rounds` runs of each case in turn, printed as they end; then
// per case the medians and, when the first case is the reference (nginx), the ratio of
// its median rate to the reference's. With `body_bytes`, rates are also shown in MB/s.
// False when a run failed.
inline bool wrk_compare(const std::vector<WrkCase>& cases, bool first_is_reference, int connections,
                        int threads, int seconds, int rounds, double body_bytes = 0,
                        int timeout_s = 2) {
  const auto mb_per_s = [&](double rate) {
    return body_bytes > 0 ? fmt::format("   {:7.0f} MB/s", rate * body_bytes / 1e6) : std::string();
  };
  for (const auto& c : cases) (void)wrk(c.url, connections, threads, 1, timeout_s, c.headers);
  bool ok = true;
  std::vector<std::vector<WrkRun>> runs(cases.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const auto run =
          wrk(cases[c].url, connections, threads, seconds, timeout_s, cases[c].headers);
      if (!run) {
        ok = false;
        continue;
      }
      fmt::print(
          "  {:6} round {}: {:9.0f} req/s{}   p50 {:7.2f} ms   p90 {:7.2f} ms   p99 {:7.2f} "
          "ms   errors {}\n",
          cases[c].name, round + 1, run->requests_per_s, mb_per_s(run->requests_per_s), run->p50_ms,
          run->p90_ms, run->p99_ms, run->errors);
      runs[c].push_back(*run);
    }
  }
  const auto median_of = [&](std::size_t c, double WrkRun::*field) {
    std::vector<double> v;
    for (const auto& r : runs[c]) v.push_back(r.*field);
    return median(v);
  };
  const double reference = first_is_reference ? median_of(0, &WrkRun::requests_per_s) : 0;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const double rate = median_of(c, &WrkRun::requests_per_s);
    fmt::print("  {:6} median {:9.0f} req/s{}   p99 {:7.2f} ms{}\n", cases[c].name, rate,
               mb_per_s(rate), median_of(c, &WrkRun::p99_ms),
               first_is_reference && c != 0 && reference > 0
                   ? fmt::format("   ratio to nginx {:.2f}", rate / reference)
                   : "");
  }
  return ok;
}

}  // namespace ferrun_bench
