// The backend shutdown's stages and budgets.
#include "ferrun_gui/compose/shutdown.hpp"

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/deadline.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/within.hpp"

namespace ferrun_gui::compose {

namespace {

namespace log = ferrun_core::log;
namespace sync = ferrun_core::sync;
using ferrun_core::runtime::ShutdownWriteOutcome;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// True when `work` ended within the limit; a zero limit still lets work that is already
// done count.
asio::awaitable<bool> within(asio::awaitable<void> work, nanoseconds limit) {
  co_return co_await sync::run_on_own_strand(sync::within(std::move(work), limit));
}

class BackendParts final : public ShutdownParts {
 public:
  explicit BackendParts(ComposedBackend backend) : b_(std::move(backend)) {}

  void jobs_pause() override { b_.jobs->queue()->set_paused(true); }
  asio::awaitable<void> server_stop() override {
    // A server that cannot be stopped makes this stage finish at once, and the shutdown goes on to
    // the jobs.
    if (b_.server.can_stop()) co_await ferrun_server::engine::server_handle_shutdown(b_.server);
  }
  void jobs_stop() override { b_.jobs->queue()->shutdown(); }
  asio::awaitable<bool> jobs_wait_stopped(nanoseconds limit) override {
    // The result decides the next step in shutdown_run: false after the first wait leads to the
    // abort, false after the second only to a warning.
    co_return co_await within(b_.jobs->queue()->wait_stopped(), limit);
  }
  void jobs_abort() override { b_.jobs->queue()->abort_running(); }
  asio::awaitable<void> jobs_task_wait(milliseconds limit) override {
    co_await within(b_.jobs->dispatcher_ended(), limit);
  }
  asio::awaitable<ShutdownWriteOutcome> library_write(milliseconds limit) override {
    co_return co_await ferrun_core::runtime::library_write_state_at_shutdown(b_.library_runtime,
                                                                             limit);
  }

 private:
  ComposedBackend b_;
};

milliseconds remaining_of(sync::Deadline deadline, const ferrun_core::Clock& clock) {
  return sync::deadline_remaining(deadline, clock, milliseconds::max(), milliseconds::zero());
}

}  // namespace

// With 5000 ms left, taking off the reserve gives 4000, the cap makes it 3000, and the waits are
// 2250 and 750 ms. With 2000 ms left they are 750 and 250 ms. At 1000 ms or less all three values
// are zero.
JobGrace job_grace_from_remaining(milliseconds remaining) {
  const milliseconds left =
      remaining > kLibraryReserve ? remaining - kLibraryReserve : milliseconds::zero();
  // Converted to nanoseconds before the split, so that the integer division below does not round
  // to whole milliseconds: a total of 1 ms gives a first wait of 750,000 ns.
  const nanoseconds total = std::min(left, kJobGraceMax);
  const nanoseconds first = total * 3 / 4;
  // The second wait is the remainder rather than a quarter worked out separately, so the two waits
  // add up to the total exactly.
  return JobGrace{.total = total, .first_wait = first, .second_wait = total - first};
}

milliseconds library_budget_from_remaining(milliseconds remaining) {
  // 400 ms left gives 400, 2500 ms gives the 1000 ms cap, and a negative remainder gives zero.
  return std::clamp(remaining, milliseconds::zero(), kLibraryWriteMax);
}

void shutdown_stage_note_error(std::optional<ComposeError>& first,
                               std::expected<void, ComposeError> result,
                               std::string_view log_target) {
  if (result) return;
  // Logged before the error may be moved into `first` below, and also when an earlier error is
  // already held.
  log::warn(log_target, "shutdown stage failed", {{"error", result.error().message()}});
  if (!first) first = std::move(result.error());
}

asio::awaitable<std::expected<void, ComposeError>> shutdown_run(
    std::shared_ptr<ShutdownParts> parts, std::shared_ptr<const ferrun_core::Clock> clock,
    std::string log_target) {
  // Fixed once, before any stage, so a slow server shortens what follows: if its stop takes 4.5 s,
  // 1.5 s remain and the job grace is 500 ms, split into 375 and 125.
  const sync::Deadline deadline = sync::deadline_after(*clock, kShutdownDeadline);
  std::optional<ComposeError> first;

  parts->jobs_pause();

  // The server: as long as its own stop takes.
  co_await parts->server_stop();
  shutdown_stage_note_error(first, {}, log_target);

  // The jobs.
  const JobGrace grace = job_grace_from_remaining(remaining_of(deadline, *clock));
  // The queue is told to stop before the first wait; the wait ends early once no job runs, and
  // then the abort is skipped.
  parts->jobs_stop();
  if (!co_await parts->jobs_wait_stopped(grace.first_wait)) {
    // Aborting only starts the end of the tasks, so a second wait follows. Jobs that outlast it
    // are logged and do not keep the library state from being written.
    parts->jobs_abort();
    if (!co_await parts->jobs_wait_stopped(grace.second_wait)) {
      log::warn(kJobsLogTarget, kJobsStuckWarning);
    }
  }
  co_await parts->jobs_task_wait(kJobTaskWait);
  shutdown_stage_note_error(first, {}, log_target);

  // The state files.
  const milliseconds budget = library_budget_from_remaining(remaining_of(deadline, *clock));
  // The budget is taken from the deadline again after the job waits. If the server stops at once
  // and the jobs use their full 3 s plus 1 s for the task, 2 s remain and the cap allows 1 s.
  const ShutdownWriteOutcome outcome = co_await parts->library_write(budget);
  // Starts as success; only a time-out or a failed write turns it into an error, each with its own
  // text.
  std::expected<void, ComposeError> written{};
  if (outcome == ShutdownWriteOutcome::TimedOut) {
    written = std::unexpected(
        ComposeError::core(ferrun_core::CoreError::state(std::string(kStateNotWrittenInTime))));
  } else if (outcome == ShutdownWriteOutcome::Failed) {
    written = std::unexpected(
        ComposeError::core(ferrun_core::CoreError::state(std::string(kStateNotWritten))));
  }
  shutdown_stage_note_error(first, std::move(written), log_target);

  // Checked only after the last stage, so an error never cuts the sequence short. The closing log
  // line appears only when no error was noted.
  if (first) co_return std::unexpected(std::move(*first));
  log::info(log_target, "backend stopped");
  co_return std::expected<void, ComposeError>{};
}

asio::awaitable<std::expected<void, ComposeError>> backend_shutdown(ComposedBackend backend) {
  // Clock and log target are copied out first, because the call below moves the backend away among
  // its arguments, whose order of evaluation is not fixed.
  auto clock = backend.clock;
  std::string target = backend.log_target;
  co_return co_await shutdown_run(std::make_shared<BackendParts>(std::move(backend)),
                                  std::move(clock), std::move(target));
}

}  // namespace ferrun_gui::compose
