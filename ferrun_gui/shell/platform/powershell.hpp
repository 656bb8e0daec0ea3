// The PowerShell launcher of this system. Linux has neither PowerShell's elevation prompt
// nor Windows Firewall, so the launcher starts nothing and says the fix is unavailable.
#pragma once

#include <string_view>

#include "ferrun_gui/shell/powershell_launcher.hpp"

namespace ferrun_gui::platform {

inline constexpr std::string_view kFirewallFixUnavailable =
    "the firewall fix is not available on this system";

class NoPowerShell final : public PowerShellLauncher {
 public:
  std::expected<std::optional<std::int32_t>, ferrun_core::IoError> run(
      const std::vector<std::string>& args) override;
};

}  // namespace ferrun_gui::platform
