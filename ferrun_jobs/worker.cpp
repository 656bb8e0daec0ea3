// The job task and the reporter that carries a job's progress to the queue and the sink.
#include "ferrun_jobs/worker.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_jobs/progress.hpp"
#include "ferrun_jobs/queue.hpp"

namespace ferrun_jobs {

namespace {

constexpr std::string_view kWorkerLog = "ferrun_jobs::queue";

class QueueReporter final : public ProgressReporter {
 public:
  explicit QueueReporter(std::shared_ptr<JobQueueShared> queue) : queue_(std::move(queue)) {}
  void progress(const JobRequest& request, float fraction) override {
    queue_->record_progress(request, fraction);
    queue_->sink()->progress(request, fraction);
  }

 private:
  std::shared_ptr<JobQueueShared> queue_;
};

JobResult contained_failure(const JobRequest& request, std::string_view what) {
  ferrun_core::log::error(kWorkerLog, fmt::format("a job executor panicked: {}", what),
                          {{"kind", std::string(ferrun_core::library::pipeline_stage_name(
                                        ferrun_core::library::job_request_stage(request)))},
                           {"file", request.file_name}});
  return JobResult::Failed{std::string(kInternalErrorMessage)};
}

}  // namespace

asio::awaitable<void> job_task_run(std::shared_ptr<JobQueueShared> queue, JobRequest request,
                                   ShutdownSignal cancel) {
  queue->sink()->started(request);
  JobResult result = JobResult::Failed{std::string(kNoWorkerMessage)};
  if (auto executor = queue->executor_for(ferrun_core::library::job_request_stage(request))) {
    ThrottledProgress progress(request, std::make_shared<QueueReporter>(queue), queue->clock());
    try {
      result = co_await executor->execute(request, progress, cancel);
    } catch (const boost::system::system_error& e) {
      // The runtime cancelled the task (it is shutting down): the job did not end by itself.
      if (e.code() == asio::error::operation_aborted) {
        result = JobResult::Cancelled{};
      } else {
        result = contained_failure(request, e.what());
      }
    } catch (const std::exception& e) {
      result = contained_failure(request, e.what());
    } catch (...) {
      result = contained_failure(request, "no message");
    }
  }
  // An abort leaves the task's cancellation state set, which would throw out of the
  // awaits of finish and leave the job counted as running for good.
  co_await asio::this_coro::reset_cancellation_state();
  co_await queue->finish(std::move(request), std::move(result));
}

}  // namespace ferrun_jobs
