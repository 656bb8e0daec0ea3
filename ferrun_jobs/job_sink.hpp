// LibraryJobSink: a job's start, progress and end as job events for the window and the
// clients, and as observations for the library. The library takes them on the blocking
// pool (an observation may rebuild the snapshot), one at a time and in the order they were
// made, so progress never overtakes the result of its job and results arrive in the order
// the jobs ended: the library's own observer sees to that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/events.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/observation.hpp"
#include "ferrun_jobs/executor.hpp"
#include "ferrun_jobs/stage_name.hpp"

namespace ferrun_jobs {

using ferrun_core::library::LibraryObservation;
using ferrun_core::library::ObserveResult;

// How the sink reaches the library; both roads keep the order of the calls.
class LibraryIntake {
 public:
  virtual ~LibraryIntake() = default;
  // A job's result; completes once the library has taken (or refused) it.
  virtual asio::awaitable<ObserveResult> take(LibraryObservation observation) = 0;
  // A progress report, not waited for; `done` gets the library's answer.
  virtual void post(LibraryObservation observation,
                    std::function<void(const ObserveResult&)> done) = 0;
};

// Through the library's own observer.
std::shared_ptr<LibraryIntake> library_intake(
    std::shared_ptr<ferrun_core::library::LibraryObserver> observer);

// Plan jobs have no kind: they send no events.
std::optional<ferrun_core::JobKind> job_kind_of(PipelineStage stage);
// The window's notice when the library refused a job's result.
std::string result_refused_notice(std::string_view file_name, PipelineStage stage);

class LibraryJobSink final : public JobSink {
 public:
  LibraryJobSink(std::shared_ptr<LibraryIntake> library,
                 std::shared_ptr<ferrun_core::EventSink> events);

  void started(const JobRequest& request) override;
  void progress(const JobRequest& request, float fraction) override;
  asio::awaitable<void> finished(JobRequest request, JobResult result) override;

 private:
  void emit(const JobRequest& request, ferrun_core::JobState state, float progress);

  std::shared_ptr<LibraryIntake> library_;
  std::shared_ptr<ferrun_core::EventSink> events_;
};

}  // namespace ferrun_jobs
