// The two jobs that read a file without writing anything: the probe (ffprobe's view of
// the file) and the plan (how an MP4 file can be served).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs::jobs {

inline constexpr std::string_view kProbeFallback = "ffprobe could not read this file";
inline constexpr std::string_view kPlanFallback = "unknown error";
inline constexpr std::string_view kPlanInternalError = "internal error while reading the file";

// "reading the file took longer than 60 s (is its drive reachable?)"
std::string probe_timeout_message(std::chrono::milliseconds limit);

asio::awaitable<JobResult> probe_job_run(const JobContext& context, const JobRequest& request,
                                         ShutdownSignal cancel);
asio::awaitable<JobResult> plan_job_run(const JobContext& context, const JobRequest& request,
                                        ShutdownSignal cancel);

class ProbeExecutor final : public JobExecutor {
 public:
  explicit ProbeExecutor(JobContext context) : context_(std::move(context)) {}
  PipelineStage stage() const override { return PipelineStage::Probe; }
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

class PlanExecutor final : public JobExecutor {
 public:
  explicit PlanExecutor(JobContext context) : context_(std::move(context)) {}
  PipelineStage stage() const override { return PipelineStage::Plan; }
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

}  // namespace ferrun_jobs::jobs
