// The firewall fix: the elevated PowerShell run that replaces the program's three inbound
// allow rules through netsh, its two scripts in the encoded form PowerShell takes, and the
// outcome read from the outer process's exit code. Starting the process goes through a
// launcher, so that the outcome mapping runs the same on a system without PowerShell.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrun_core/io_error.hpp"
#include "ferrun_gui/shell/powershell_launcher.hpp"

namespace ferrun_gui {

// The exit code of an operation the user cancelled (a declined elevation prompt).
inline constexpr std::int32_t kExitCancelled = 1223;

struct FirewallFixOutcome {
  struct Applied {
    bool operator==(const Applied&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Failed {
    std::optional<std::int32_t> code;  // none when the system reports none
    bool operator==(const Failed&) const = default;
  };
  std::variant<Applied, Cancelled, Failed> value;
  bool operator==(const FirewallFixOutcome&) const = default;
};

// How the window's firewall action starts the fix (header-only, so that the backend host
// can take it without the shell); the program passes firewall_fix_run.
using FirewallFixRun =
    std::function<std::expected<FirewallFixOutcome, ferrun_core::IoError>(std::uint16_t port)>;

// UTF-16LE of the text (invalid UTF-8 as U+FFFD), in standard padded Base64 without line
// breaks: the form of "-EncodedCommand".
std::string powershell_encode(std::string_view script);

// The inner script for netsh add-rule commands: per command with a quoted rule name, a
// delete by that name, the add, and a stop on a failed add; then "exit 0".
std::string firewall_fix_script_for(std::span<const std::string> commands);
// The inner script for the server's rules on `port`.
std::string firewall_fix_script(std::uint16_t port);

// The six arguments of the outer PowerShell, which starts the inner script elevated,
// waits for it and passes its exit code on (1223 when the elevated start throws).
std::vector<std::string> firewall_fix_args(std::uint16_t port);

FirewallFixOutcome firewall_fix_outcome(std::optional<std::int32_t> exit_code);

// Runs the fix through `launcher`; blocks until the outer process ends.
std::expected<FirewallFixOutcome, ferrun_core::IoError> firewall_fix_run_with(
    PowerShellLauncher& launcher, std::uint16_t port);

// Runs the fix through this system's launcher.
std::expected<FirewallFixOutcome, ferrun_core::IoError> firewall_fix_run(std::uint16_t port);

}  // namespace ferrun_gui
