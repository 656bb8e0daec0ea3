// The process entry of the console program: the runtime on which the one command runs,
// terminal logging, the parse of the command line, the command dispatch, and the exit
// status with the failure line "error: " on standard error.
#pragma once

#include <chrono>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ferrun_cli/cli_error.hpp"
#include "ferrun_cli/command_line.hpp"
#include "ferrun_cli/ctrl_c.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_jobs/executor.hpp"

namespace ferrun_cli {

namespace asio = boost::asio;

// What a command runs with: the runtime, its blocking pool, the two output streams and the
// program's Ctrl+C. The streams outlive the command (the process's own, or a test's).
struct CliContext {
  asio::any_io_executor executor;
  ferrun_core::sync::BlockingExecutor pool;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  bool err_is_terminal = false;  // progress lines are shown only to a person
  std::chrono::milliseconds probe_limit = ferrun_jobs::kProbeTimeLimit;  // per ffprobe run
  CtrlC ctrl_c{};
};

// Builds the runtime, runs the asynchronous main on it and returns its exit status.
int cli_main(int argc, char** argv);

// Logging, parse, command, exit status (0, 1, or the parser's 0 and 2).
asio::awaitable<int> cli_async_main(std::vector<std::string> args, CliContext context);

// Runs the one command to its end.
asio::awaitable<std::expected<void, CliError>> cli_run(CliCommand command, CliContext context);

}  // namespace ferrun_cli
