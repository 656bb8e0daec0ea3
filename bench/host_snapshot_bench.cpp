// The cost of a host snapshot with a large library: a real composed backend on a folder
// of the bench's own (loopback, no DNS-SD), whose library handle is swapped for a
// synthetic one of 20,000 probed titles (--titles N to change), so that what is measured
// is what the window pays every 250 ms: the pieces copied under their locks, the library,
// the settings and the log tail shared. The empty-state snapshot (while starting) is the
// baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/titles_library.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/compose/host.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"

namespace {

namespace compose = ferrun_gui::compose;
namespace asio = boost::asio;

std::size_t g_titles = 20'000;

struct Swapped {
  std::size_t titles;
  asio::awaitable<std::expected<compose::ComposedBackend, compose::ComposeError>> operator()(
      compose::BackendConfig config, ferrun_core::sync::BlockingExecutor pool) const {
    const std::size_t n = titles;  // read before the frame suspends
    auto backend = co_await compose::compose_backend(std::move(config), pool);
    if (backend)
      backend->library = ferrun_bench::titles_library(n, backend->clock, backend->events);
    co_return backend;
  }
};

compose::HostConfig host_config(const ferrun_core::testing::TempDir& tmp) {
  std::filesystem::create_directories(tmp / "videos");
  compose::HostConfig config;
  config.backend.dirs = ferrun_gui::compose::testing::dirs_under(tmp / "app");
  config.backend.settings = ferrun_gui::compose::testing::loopback_settings(tmp / "videos");
  config.backend.default_device_name = "Bench PC";
  config.backend.listen_address = asio::ip::make_address("127.0.0.1");
  // A tail as long as the window's.
  auto tail = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 200; ++i) {
    tail->push_back("2026-01-01T00:00:00.000000Z  INFO ferrun_gui::host: a line of the log " +
                    std::to_string(i));
  }
  config.log_tail = [tail = compose::LogTail(tail)] { return tail; };
  config.refresh_checks_at_start = false;
  return config;
}

std::unique_ptr<compose::HostRuntime> bench_runtime() {
  return std::make_unique<compose::HostRuntime>(compose::window_runtime_options());
}

void BM_SnapshotRunning(benchmark::State& state) {
  ferrun_core::testing::TempDir tmp;
  auto config = host_config(tmp);
  config.compose = Swapped{g_titles};
  compose::BackendHost host(std::move(config), bench_runtime());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (compose::host_running(*host.shared()) == nullptr) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the backend did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::size_t items = 0;
  for (auto _ : state) {
    auto snapshot = host.snapshot();
    items = snapshot.library->items.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["titles"] = static_cast<double>(items);
}
BENCHMARK(BM_SnapshotRunning)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

asio::awaitable<std::expected<compose::ComposedBackend, compose::ComposeError>> never_composes(
    ferrun_core::sync::ShutdownSignal gate, compose::BackendConfig,
    ferrun_core::sync::BlockingExecutor) {
  co_await gate.wait();
  co_return std::unexpected(compose::ComposeError::task_failed("stopped"));
}

void BM_SnapshotStarting(benchmark::State& state) {
  ferrun_core::testing::TempDir tmp;
  auto config = host_config(tmp);
  const ferrun_core::sync::ShutdownSignal gate;
  config.compose = [gate](compose::BackendConfig c, ferrun_core::sync::BlockingExecutor pool) {
    return never_composes(gate, std::move(c), pool);
  };
  compose::BackendHost host(std::move(config), bench_runtime());
  for (auto _ : state) {
    auto snapshot = host.snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
  gate.trigger();
}
BENCHMARK(BM_SnapshotStarting)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--titles") == 0) g_titles = std::strtoull(argv[i + 1], nullptr, 10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
