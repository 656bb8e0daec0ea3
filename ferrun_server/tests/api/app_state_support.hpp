// A whole AppState for handler tests: real channels with fixed values, a library handle,
// the real file system and a blocking pool.
#pragma once

#include <memory>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::api::test {

// Builds a ready AppState around the caller's library handle and blocking pool. Settings, server
// status and roots each sit in a watch channel to which the state subscribes; the channels are not
// handed back, so a test can't send new values later. blocking must not be null, because its
// executor is taken here.
inline std::shared_ptr<AppState> app_state_for(
    std::shared_ptr<ferrun_core::library::LibraryHandle> library,
    std::shared_ptr<ferrun_core::sync::BlockingPool> blocking, SharedRoots roots = nullptr) {
  using ferrun_core::sync::WatchChannel;
  auto settings = std::make_shared<WatchChannel<ferrun_core::settings::SettingsSnapshot>>(
      ferrun_core::settings::SettingsSnapshot{});
  auto server = std::make_shared<WatchChannel<ServerStatusSnapshot>>(ServerStatusSnapshot{});
  auto root_channel = std::make_shared<WatchChannel<SharedRoots>>(std::move(roots));
  // The values are matched by position, so a reordered or added AppState member has to be followed
  // here. Members given as nullptr are not there for a handler to use.
  return std::make_shared<AppState>(
      AppState{"server-id", "device", std::move(library), nullptr,
               std::make_shared<ferrun_core::fs::RealFileSystem>(),
               std::make_shared<ferrun_core::testing::ManualClock>(), nullptr,
               ferrun_core::event_channel_new(), ferrun_core::mp4::mp4_plan_cache_new(), nullptr,
               settings->subscribe(), server->subscribe(), root_channel->subscribe(), nullptr,
               ferrun_core::sync::ShutdownSignal{}, blocking->get_executor(), std::nullopt});
}

}  // namespace ferrun_server::api::test
