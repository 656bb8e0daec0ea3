// A window backend over a real composed backend for the action and self-test tests: its
// own folders, served on 127.0.0.1 only and never advertised, with the window's action
// handler behind it; built once the start's checks are done.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/host/action_tasks.hpp"
#include "ferrun_gui/host/link.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"

namespace ferrun_gui::testing {

// Builds a complete backend in its constructor and blocks there until a snapshot shows the server
// running, a firewall result present and no checks in progress, so a test body starts from a
// settled state. Settings pass through the optional edit callback before they move into the host
// config; the finished host then goes to the link, through which the accessors read. Declaration
// order matters: the folders derive from tmp, and backend comes last, so it is destroyed before
// the temporary folder it works in.
struct RunningHost {
  ferrun_core::testing::TempDir tmp;
  std::filesystem::path videos = tmp / "videos";
  ferrun_core::settings::AppDirs dirs = compose::testing::dirs_under(tmp / "app");
  // The repaint callback holds its own reference to this counter, so a late call cannot reach a
  // freed one.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<LiveHostLink> backend;

  explicit RunningHost(ActionServices services = {},
                       std::function<void(ferrun_core::settings::Settings&)> edit = {}) {
    std::filesystem::create_directories(videos);
    auto settings = compose::testing::loopback_settings(videos);
    // An empty function tests false and leaves the loopback settings as built. The edit has to run
    // before the settings are moved away below.
    if (edit) edit(settings);
    compose::HostConfig config;
    config.backend.dirs = dirs;
    config.backend.settings = std::move(settings);
    config.backend.default_device_name = "Test PC";
    config.backend.listen_address = boost::asio::ip::make_address("127.0.0.1");
    config.repaint = [counter = repaints] { counter->fetch_add(1); };
    auto host = std::make_unique<compose::BackendHost>(
        std::move(config), std::make_unique<compose::HostRuntime>(compose::RuntimeOptions{
                               .workers = 2, .blocking_threads = 4, .thread_name = "server-rt"}));
    backend = std::make_unique<LiveHostLink>(std::move(host), std::move(services));
    const bool up = compose::testing::wait_long([&] {
      const auto s = backend->snapshot();
      return std::holds_alternative<ferrun_core::ServerStatus::Running>(s.server.status.value) &&
             s.firewall && !s.checks_running;
    });
    // A timeout records a failure without stopping: the constructor still returns and the test
    // body runs on.
    EXPECT_TRUE(up) << "the backend did not come up";
  }

  const compose::HostHandle& host() const { return backend->host(); }
  std::shared_ptr<const compose::RunningStack> stack() const {
    return compose::host_running(*host());
  }
  compose::HostSnapshot snapshot() const { return backend->snapshot(); }
};

}  // namespace ferrun_gui::testing
