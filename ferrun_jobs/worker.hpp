// The worker of one admitted job: it announces the start, runs the stage's executor with
// a throttled progress handle, contains a body that throws, and hands the result back to
// the queue.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs {

class JobQueueShared;

inline constexpr std::string_view kNoWorkerMessage = "no worker for this kind of job";
inline constexpr std::string_view kInternalErrorMessage =
    "internal error while processing this file";

asio::awaitable<void> job_task_run(std::shared_ptr<JobQueueShared> queue, JobRequest request,
                                   ShutdownSignal cancel);

}  // namespace ferrun_jobs
