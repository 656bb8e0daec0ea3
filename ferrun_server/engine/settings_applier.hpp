// The "server" settings applier: hands a settings change to the engine loop and waits
// until the loop has rebound the listeners, re-resolved the folders, re-advertised and
// republished, so the controller learns whether the server took the change before it
// touches the library or the jobs.
#pragma once

#include <memory>

#include "ferrun_core/settings/controller.hpp"
#include "ferrun_server/engine/handle.hpp"

namespace ferrun_server::engine {

class ServerSettingsApplier final : public ferrun_core::settings::SettingsSubsystem {
 public:
  explicit ServerSettingsApplier(ServerHandle handle) : handle_(std::move(handle)) {}

  const char* name() const override { return "server"; }
  // `old` is not consulted: the engine compares with what it runs.
  boost::asio::awaitable<std::expected<void, ferrun_core::CoreError>> apply(
      ferrun_core::settings::SettingsSnapshot old,
      ferrun_core::settings::SettingsSnapshot next) override;

 private:
  ServerHandle handle_;
};

std::shared_ptr<ferrun_core::settings::SettingsSubsystem> server_settings_applier(
    ServerHandle handle);

}  // namespace ferrun_server::engine
