// The platform's side of a child process: start a program from an argument vector (never
// through a shell) with standard input from /dev/null, standard output and standard error
// on pipes and no other inherited descriptor; optionally at a lower priority; reap it
// without blocking; kill it. A child still running when its owner lets go is killed, and
// every child dies with the program, however the program ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/fs/unique_fd.hpp"
#include "ferrun_core/process/exit_status.hpp"

namespace ferrun_core::process {

using ferrun_core::fs::IoResult;
using ferrun_core::fs::UniqueFd;

struct SpawnRequest {
  std::filesystem::path program;  // started as given: no search path is consulted
  std::vector<std::string> args;  // after the program
  bool low_priority = false;
  // The child's current folder; the server's own when none.
  std::optional<std::filesystem::path> working_dir = std::nullopt;
  // Standard output and standard error on /dev/null instead of pipes: for a child whose
  // output nobody reads, which must never stall on a full pipe.
  bool null_output = false;
};

// How much lower than the server a low-priority child runs (added to the nice value).
inline constexpr int kLowPriorityNiceStep = 10;

class ChildProcess {
 public:
  static IoResult<ChildProcess> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet reaped is killed; reaping finishes off this thread if it takes time.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The read ends of the child's standard output and standard error.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // A descriptor that turns readable when the child exits; -1 where the system has none.
  UniqueFd take_exit_fd() { return std::move(exit_fd_); }

  // The exit status once the child has ended (it is reaped then), none while it runs.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended and reaps it.
  IoResult<ExitStatus> wait();
  // Sends SIGKILL; fails when the child was reaped already or the system refuses.
  IoResult<void> kill();

 private:
  ChildProcess() = default;
  void release();
  // waitpid with `flags`: none while the child runs (WNOHANG), else its reaped status.
  IoResult<std::optional<ExitStatus>> reap(int flags);

  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd exit_fd_;
};

ExitStatus exit_status_from_wait(int wait_status);

// Sends SIGKILL to every child spawned and not yet reaped: the last act of a program that
// is stopping, so that no tool outlives it.
void kill_all_children();

}  // namespace ferrun_core::process
