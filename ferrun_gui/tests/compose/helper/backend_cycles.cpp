// A child for the kill tests: composes a backend on the data folder it is given, then
// forever adds a file to the library folder, waits until the library knows it, moves one
// title's progress on, shuts the backend down (which writes both state files) and composes
// it again, printing "cycle <n>" after each shutdown. It ends only when it is killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/shutdown.hpp"

namespace compose = ferrun_gui::compose;
namespace library = ferrun_core::library;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backend_cycles <root> <videos>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path videos = argv[2];

  compose::BackendConfig config;
  config.dirs = {.config_dir = root / "config",
                 .data_dir = root / "data",
                 .cache_dir = root / "data" / "cache",
                 .logs_dir = root / "data" / "logs"};
  config.settings.folders = {ferrun_core::settings::LibraryFolder{.path = videos, .enabled = true}};
  config.settings.network.advertise_bonjour = false;
  config.settings.network.enable_quic = false;
  config.settings.network.port = 0;
  config.settings.library.settle_seconds = 0;
  config.settings.library.hide_short_clips_under_sec = 0;
  config.default_device_name = "Test PC";
  config.listen_address = boost::asio::ip::make_address("127.0.0.1");

  boost::asio::thread_pool pool(4);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  for (std::uint64_t cycle = 1;; ++cycle) {
    auto composed = boost::asio::co_spawn(io, compose::compose_backend(config, pool.get_executor()),
                                          boost::asio::use_future)
                        .get();
    if (!composed) {
      std::fprintf(stderr, "compose failed: %s\n", composed.error().message().c_str());
      return 1;
    }
    const std::string name =
        "added-" + std::to_string(::getpid()) + "-" + std::to_string(cycle) + ".mp4";
    std::ofstream(videos / name) << "not a video " << cycle;
    // Wait for this very file: a count could be met by the first scan's files instead.
    auto knows_it = [&] {
      for (const auto& key : library::library_known_file_keys(*composed->library)) {
        if (key.name == name) return true;
      }
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!knows_it()) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "the library never listed %s\n", name.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto snapshot = library::library_snapshot_current(*composed->library);
    if (!snapshot->items.empty()) {
      const auto& item = snapshot->items.front();
      ferrun_core::ProgressRecord progress{.position_sec = static_cast<double>(cycle),
                                           .part_ids = {item.parts.front().id}};
      (void)library::library_observe(*composed->library,
                                     library::LibraryObservation::ProgressSet{progress, item.id});
    }
    auto stopped =
        boost::asio::co_spawn(io, compose::backend_shutdown(*composed), boost::asio::use_future)
            .get();
    if (!stopped) {
      std::fprintf(stderr, "shutdown failed: %s\n", stopped.error().message().c_str());
      return 1;
    }
    std::printf("cycle %llu\n", static_cast<unsigned long long>(cycle));
    std::fflush(stdout);
  }
}
