// The server part of the composition: the server id, the connection registry and the
// server state, the settings channel, the folder resolver, the live-enhancer environment,
// the API and its router, the certificate for "localhost", and the engine with its first
// bind, advertisement and publication; last the handle the hosts keep. Listener,
// advertising and folder problems do not fail it: the engine shows them in its state.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/memory_upkeep.hpp"
#include "ferrun_gui/compose/error.hpp"
#include "ferrun_server/engine/handle.hpp"

namespace ferrun_gui::compose {

struct ServerInputs {
  ferrun_core::settings::AppDirs dirs;
  ferrun_core::settings::SettingsSnapshot settings;
  std::string default_device_name;
  std::optional<boost::asio::ip::address> listen_address;
  std::filesystem::path cache_dir;  // the one the cache was made with
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs;
  std::shared_ptr<const ferrun_core::Clock> clock;
  std::shared_ptr<ferrun_core::EventSink> events;
  ferrun_core::EventSender event_channel;
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  std::shared_ptr<ferrun_core::library::JobQueue> jobs;
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache;
  std::shared_ptr<ferrun_core::runtime::LibraryRuntime> library_runtime;
  boost::asio::any_io_executor runtime;
  ferrun_core::sync::BlockingExecutor pool;
  std::shared_ptr<const ferrun_core::sync::MemoryUpkeep> memory;
};

struct StartedServer {
  ferrun_server::engine::ServerHandle handle;
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
};

boost::asio::awaitable<std::expected<StartedServer, ComposeError>> compose_server(ServerInputs in);

}  // namespace ferrun_gui::compose
