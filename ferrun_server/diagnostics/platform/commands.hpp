// The diagnostics' side of the operating system: running a command and reading its output,
// the provider that asks the Windows tools (the firewall listing of "netsh", the network
// category of "powershell.exe"), and the provider this build uses, which has neither: on
// Linux the firewall and the category stay undetermined.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"

namespace ferrun_server::diagnostics {

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const CommandLine&) const = default;
};

CommandLine firewall_listing_command();
CommandLine network_category_command();

inline constexpr std::string_view kFirewallUnavailable =
    "the Windows Firewall is not available on this system";
inline constexpr std::string_view kCategoryUnavailable =
    "the network category is not available on this system";

// Runs the program (a bare name is looked up on PATH) and returns its standard output,
// invalid UTF-8 replaced, whatever its exit code, unless it failed with no output at all:
// then "<name> exited with <status>". Blocks; run it on the blocking pool.
DiagnosticsResult<std::string> diagnostics_run_command(const std::string& program,
                                                       const std::vector<std::string>& args);

using CommandRunner =
    std::function<boost::asio::awaitable<DiagnosticsResult<std::string>>(CommandLine)>;

// diagnostics_run_command on the pool.
CommandRunner blocking_command_runner(ferrun_core::sync::BlockingExecutor pool);

// Asks the firewall and the category through `runner`.
std::shared_ptr<DiagnosticsProvider> command_diagnostics_provider(CommandRunner runner);

}  // namespace ferrun_server::diagnostics
