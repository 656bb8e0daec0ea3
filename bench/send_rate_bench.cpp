// What the Connections page shows of a steady, slow download: curl reading one MP4 at
// 4 Mbit/s (--limit-rate) from the server's real TCP serving on 127.0.0.1, the registry's
// send rates sampled once a second as the engine samples them, and the device read every
// 250 ms as the window reads it. Prints each reading, how many read 0 after the buffers
// have filled, their spread, and the device's sent total before and after the connection
// ends; beside them the same readings of a rate made from the bytes written to the
// socket in each second, as they were counted.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/downloads.hpp"
#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

constexpr std::string_view kHelp =
    "send_rate_bench [--seconds N]\n"
    "  curl downloads a 64 MiB MP4 at 4 Mbit/s for N seconds (20 by default) while the\n"
    "  registry is sampled once a second and read every 250 ms: prints each displayed rate,\n"
    "  the count of zero readings, min and max, and the sent total after the close.\n";

struct Reading {
  double bps = 0;
  std::uint64_t sent = 0;
};

Reading device(ferrun_transport::ConnectionRegistry& registry) {
  Reading r;
  for (const auto& client : registry.snapshot()) {
    for (const auto& row : client.rows) r.bps += row.send_rate_bps;
    r.sent += client.bytes_sent;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int seconds = ferrun_bench::int_option(argc, argv, "seconds", 20);

  ferrun_bench::TempDir dir;
  const auto lib = dir.path() / "lib";
  std::filesystem::create_directories(lib);
  const auto movie = lib / "movie.mp4";
  ferrun_bench::write_movie(movie, 64ull << 20);

  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  state->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  state->plan_cache = ferrun_core::mp4::mp4_plan_cache_new();
  app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
      ferrun_core::AllowedRoots{{lib}, dir.path() / "cache"}));
  const auto snapshot = ferrun_server::testing::one_file_snapshot(
      movie, {ferrun_core::ServingMode::Direct, ferrun_core::ServingMode::Patched});
  ferrun_server::testing::ServerRuntime server(
      ferrun_server::serve::ServeContext{
          ferrun_server::testing::fixed_media_router(state, snapshot), app.registry,
          app.settings->subscribe()},
      *app.settings->borrow(), 4);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + ferrun_server::testing::media_target(0);

  std::thread client([&] {
    (void)ferrun_core::test::run_child({"curl", "-sS", "-o", "/dev/null", "--limit-rate", "500k",
                                        "--max-time", std::to_string(seconds), url});
  });
  std::vector<double> readings;
  std::vector<double> written_readings;
  std::uint64_t written_before = 0;
  double written_bps = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next_sample = start + 1s;
  for (auto at = start + 250ms; at < start + std::chrono::seconds(seconds) - 250ms; at += 250ms) {
    std::this_thread::sleep_until(at);
    if (at >= next_sample) {
      app.clock->advance_ms(1000);  // the registry's clock, moved as the wall clock moved
      app.registry->sample_quic_windows();
      next_sample += 1s;
      const auto now_sent = device(*app.registry).sent;
      written_bps = static_cast<double>(now_sent - written_before) * 8.0;
      written_before = now_sent;
    }
    readings.push_back(device(*app.registry).bps);
    written_readings.push_back(written_bps);
  }
  const auto during = device(*app.registry);
  client.join();
  std::this_thread::sleep_for(200ms);
  const auto after = device(*app.registry);

  fmt::print("curl --limit-rate 500k (4.1 Mbit/s) over 127.0.0.1, read every 250 ms, Mbit/s\n");
  // The peer's buffers fill at first; the last readings span the end of the transfer.
  const std::size_t skip = std::min<std::size_t>(readings.size(), 4 * 8);
  for (const auto* series : {&readings, &written_readings}) {
    fmt::print("  {}:",
               series == &readings ? "received by the peer (shown)" : "written, per second");
    for (double r : *series) fmt::print(" {:.1f}", r / 1e6);
    const std::vector<double> steady(series->begin() + skip, series->end());
    const auto zeros = std::count(steady.begin(), steady.end(), 0.0);
    const auto [lo, hi] = std::minmax_element(steady.begin(), steady.end());
    fmt::print("\n    after the first 8 s: {} of {} at 0, min {:.2f}, max {:.2f}\n", zeros,
               steady.size(), steady.empty() ? 0.0 : *lo / 1e6, steady.empty() ? 0.0 : *hi / 1e6);
  }
  fmt::print("  sent to the device: {} bytes while open, {} after the close (never less)\n",
             during.sent, after.sent);
  state->shutdown.trigger();
  server.stop_and_wait();
  server.finish();
  return after.sent >= during.sent ? 0 : 1;
}
