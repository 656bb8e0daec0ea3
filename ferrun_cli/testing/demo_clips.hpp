// Test helper: the five demo clips, made once per build folder by the program's own clip
// maker. Test processes run in parallel, so the making is serialized with a lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "ferrun_cli/demo.hpp"
#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_cli::testing {

// The folder holding the five clips, or why they could not be made.
inline std::expected<std::filesystem::path, std::string> demo_clips_folder() {
  const auto base = std::filesystem::path(FERRUN_TEST_BUILD_DIR) / "fixtures";
  std::filesystem::create_directories(base);
  const auto folder = base / "demo";
  const int lock = open((base / "demo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::unexpected(std::string("cannot open the fixture lock"));
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  boost::asio::thread_pool pool(2);
  ferrun_core::testing::ThreadedRuntime runtime(pool, 2);
  CliContext context{runtime.executor(), pool.get_executor(), nullptr, nullptr};
  auto made =
      runtime.block_on(demo_library_prepare(ferrun_core::settings::Settings{},
                                            ferrun_core::settings::AppDirs{}, folder, context),
                       ferrun_core::testing::kSlowDeadline);
  flock(lock, LOCK_UN);
  close(lock);
  if (!made) return std::unexpected(std::string("the demo clips took too long"));
  if (!*made) return std::unexpected(cli_error_display(made->error()));
  return folder;
}

}  // namespace ferrun_cli::testing
