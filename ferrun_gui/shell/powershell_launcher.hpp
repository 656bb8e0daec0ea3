// What the firewall fix asks of the system: a PowerShell run. The platform gives this
// system's launcher, the tests a recording one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/io_error.hpp"

namespace ferrun_gui {

// Starts the outer PowerShell with its arguments, waits for it without a time-out and
// returns its exit code (none when the system reports none).
class PowerShellLauncher {
 public:
  virtual ~PowerShellLauncher() = default;
  virtual std::expected<std::optional<std::int32_t>, ferrun_core::IoError> run(
      const std::vector<std::string>& args) = 0;
};

}  // namespace ferrun_gui
