// The launcher that reports the firewall fix as unavailable.
#include "ferrun_gui/shell/platform/powershell.hpp"

namespace ferrun_gui::platform {

std::expected<std::optional<std::int32_t>, ferrun_core::IoError> NoPowerShell::run(
    const std::vector<std::string>&) {
  return std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::Unsupported,
                                                    std::string(kFirewallFixUnavailable)));
}

}  // namespace ferrun_gui::platform
