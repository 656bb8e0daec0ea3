// The backend shutdown: within one deadline of 6 s from its start, first the server (so
// that no client starts new work; this stage takes as long as the server's own stop),
// then the job system (so that no ffmpeg or ffprobe run outlives the program), last the
// library's state files, so that everything learned until the end is written. The job and
// library budgets come from what the server stage left; the job queue is paused before it
// all, so that no queued job starts while the server stops.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/error.hpp"

namespace ferrun_gui::compose {

inline constexpr std::chrono::milliseconds kShutdownDeadline{6'000};
// Kept back from the jobs for the library stage.
inline constexpr std::chrono::milliseconds kLibraryReserve{1'000};
inline constexpr std::chrono::milliseconds kJobGraceMax{3'000};
inline constexpr std::chrono::milliseconds kLibraryWriteMax{1'000};
// The best-effort wait for the job system's own task.
inline constexpr std::chrono::milliseconds kJobTaskWait{1'000};

inline constexpr std::string_view kJobsStuckWarning =
    "some jobs did not stop within the shutdown grace period";
inline constexpr std::string_view kJobsLogTarget = "ferrun_jobs::queue";
inline constexpr std::string_view kStateNotWrittenInTime =
    "the library state was not written in time at shutdown";
inline constexpr std::string_view kStateNotWritten =
    "the library state could not be written at shutdown";

// The job stage's grace: three quarters of it for the jobs to end when told, the rest
// after their tasks were aborted.
struct JobGrace {
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds first_wait{0};
  std::chrono::nanoseconds second_wait{0};
  bool operator==(const JobGrace&) const = default;
};

// From the time left when the job stage begins: that time less the library's reserve, at
// most kJobGraceMax.
JobGrace job_grace_from_remaining(std::chrono::milliseconds remaining);
// The library write's budget from the time left when it begins.
std::chrono::milliseconds library_budget_from_remaining(std::chrono::milliseconds remaining);

// The first stage error is kept; every failure is logged.
void shutdown_stage_note_error(std::optional<ComposeError>& first,
                               std::expected<void, ComposeError> result,
                               std::string_view log_target);

// What the shutdown acts on, one operation per step: the backend's parts in production,
// a double in tests.
class ShutdownParts {
 public:
  virtual ~ShutdownParts() = default;
  virtual void jobs_pause() = 0;
  virtual asio::awaitable<void> server_stop() = 0;
  // The queue takes no more jobs, drops the queued ones and tells the running ones to stop.
  virtual void jobs_stop() = 0;
  // True when no job runs any more within the limit.
  virtual asio::awaitable<bool> jobs_wait_stopped(std::chrono::nanoseconds limit) = 0;
  virtual void jobs_abort() = 0;
  // The job system's own task; its end and a time-out are the same to the caller.
  virtual asio::awaitable<void> jobs_task_wait(std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<ferrun_core::runtime::ShutdownWriteOutcome> library_write(
      std::chrono::milliseconds limit) = 0;
};

// The stages in order against `clock`'s monotonic time.
asio::awaitable<std::expected<void, ComposeError>> shutdown_run(
    std::shared_ptr<ShutdownParts> parts, std::shared_ptr<const ferrun_core::Clock> clock,
    std::string log_target);

// Stops what compose_backend built; the host keeps the backend afterwards. A second call
// finds every stage done and writes nothing.
asio::awaitable<std::expected<void, ComposeError>> backend_shutdown(ComposedBackend backend);

}  // namespace ferrun_gui::compose
