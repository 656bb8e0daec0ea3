// The backend host's own records: the checks it keeps for the window and the backend's
// state with its running stack. What a front end draws is in snapshot.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/settings/controller.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/settings_command.hpp"
#include "ferrun_gui/compose/snapshot.hpp"
#include "ferrun_jobs/cache.hpp"
#include "ferrun_jobs/tools.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"
#include "ferrun_server/server_state.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::compose {

struct HostDiagnostics {
  std::optional<ferrun_jobs::ToolsFound> tools;
  std::optional<SelfTestReport> selftest;
  std::optional<ferrun_server::diagnostics::FirewallReport> firewall;
};

// Made once when the composition succeeded; shared by the host's tasks and snapshots.
struct RunningStack {
  ComposedBackend backend;
  std::shared_ptr<ferrun_core::settings::SettingsController> settings;
  std::shared_ptr<SettingsCommandChannel> commands;
};

struct BackendState {
  struct Starting {};
  struct Running {
    std::shared_ptr<const RunningStack> stack;
  };
  struct Failed {
    std::string text;
    ComposeError error;
  };
  using Variant = std::variant<Starting, Running, Failed>;
  Variant value;
};

}  // namespace ferrun_gui::compose
