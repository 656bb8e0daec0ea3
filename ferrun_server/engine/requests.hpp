// What the engine loop is asked to do: apply a settings change or shut down. The channel
// is unbounded with the loop as its one receiver; once every sender is gone the loop
// takes that as a shutdown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/unbounded_channel.hpp"

namespace ferrun_server::engine {

// Success, or the text of why the listeners could not be rebound.
using ApplyReply = std::expected<void, std::string>;

struct EngineRequest {
  struct ApplySettings {
    std::optional<ferrun_core::sync::OneshotSender<ApplyReply>> reply;
    ferrun_core::settings::SettingsSnapshot settings;
  };
  struct Shutdown {
    std::optional<ferrun_core::sync::OneshotSender<std::monostate>> reply;
  };
  std::variant<ApplySettings, Shutdown> value;
};

using EngineRequestSender = ferrun_core::sync::UnboundedSender<EngineRequest>;
using EngineRequestReceiver = ferrun_core::sync::UnboundedReceiver<EngineRequest>;

inline std::pair<EngineRequestSender, EngineRequestReceiver> engine_request_channel() {
  return ferrun_core::sync::unbounded_channel<EngineRequest>();
}

}  // namespace ferrun_server::engine
