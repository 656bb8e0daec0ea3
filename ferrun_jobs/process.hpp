// Children on the runtime: a started program whose pipes and exit are awaited without
// blocking a runtime thread; run-to-the-end with the collected output (optionally within a
// time limit); killing a child and waiting for it; waiting for an optional moment.
// A child whose owner lets go of it (a run dropped or cancelled) is killed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/process/child_process.hpp"
#include "ferrun_jobs/tool_error.hpp"

namespace ferrun_jobs {

namespace asio = boost::asio;

using ferrun_core::fs::IoResult;
using MonotonicTime = std::chrono::steady_clock::time_point;

// The program with no arguments yet, standard input from /dev/null.
ferrun_core::process::SpawnRequest command_new(const std::filesystem::path& program,
                                               bool low_priority);

// A started child with its output pipes on the runtime. Not movable: runs refer to it.
class Child {
 public:
  static IoResult<std::unique_ptr<Child>> start(asio::any_io_executor ex,
                                                const ferrun_core::process::SpawnRequest& request);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  asio::posix::stream_descriptor& stdout_pipe() { return out_; }
  asio::posix::stream_descriptor& stderr_pipe() { return err_; }
  ferrun_core::process::ChildProcess& process() { return process_; }

  // Completes once the child has exited, and reaps it; at once when it was reaped already.
  asio::awaitable<IoResult<ExitStatus>> wait();

  Child(asio::any_io_executor ex, ferrun_core::process::ChildProcess process);

 private:
  ferrun_core::process::ChildProcess process_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  std::optional<asio::posix::stream_descriptor> exit_watch_;
  asio::steady_timer poll_timer_;
  std::optional<ExitStatus> status_;
};

// Kills the child unless it was reaped, then waits for its exit. A failure of either step
// only means the child was gone already; it is logged at debug level.
asio::awaitable<void> child_kill(Child& child);

// Completes at the moment; never for none (only cancellation ends it then).
asio::awaitable<void> deadline_wait(std::optional<MonotonicTime> moment);

// Ends a coroutine as a cancelled Asio operation would, for reads that take their error as
// a value.
[[noreturn]] void throw_aborted();

// Runs the program to its end, reading both pipes meanwhile. Exit code 0 gives the standard
// output, which must be UTF-8; any other code gives Exited with the trimmed standard error.
asio::awaitable<std::expected<std::string, ToolError>> run_output(std::filesystem::path program,
                                                                  std::vector<std::string> args);
// The same, given up with TimedOut (whole seconds of the limit) once the limit passes;
// the child is killed then.
asio::awaitable<std::expected<std::string, ToolError>> run_output_within(
    std::filesystem::path program, std::vector<std::string> args, std::chrono::milliseconds limit);

}  // namespace ferrun_jobs
