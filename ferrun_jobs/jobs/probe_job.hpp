// The two jobs that read a file without writing anything: the probe (ffprobe's view of
// the file) and the plan (how an MP4 file can be served).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/probe/records.hpp"
#include "ferrun_jobs/executor.hpp"
#include "ferrun_jobs/runner.hpp"

namespace ferrun_jobs::jobs {

inline constexpr std::string_view kProbeFallback = "ffprobe could not read this file";
inline constexpr std::string_view kPlanFallback = "unknown error";
inline constexpr std::string_view kPlanInternalError = "internal error while reading the file";

// "reading the file took longer than 60 s (is its drive reachable?)"
std::string probe_timeout_message(std::chrono::milliseconds limit);

// ffprobe's parsed view of a file outside the job queue (the console), under the probe
// job's time limit. A tool that cannot be started is CoreError Io (see ffprobe_run_within);
// every failure of the file itself is CoreError Probe.
asio::awaitable<std::expected<ferrun_core::probe::ProbeResult, CoreError>> probe_file_within(
    const ToolProgram& tool, std::filesystem::path path,
    std::chrono::milliseconds limit = kProbeTimeLimit);

asio::awaitable<JobResult> probe_job_run(const JobContext& context, const JobRequest& request,
                                         ShutdownSignal cancel);
asio::awaitable<JobResult> plan_job_run(const JobContext& context, const JobRequest& request,
                                        ShutdownSignal cancel);

class ProbeExecutor final : public JobExecutor {
 public:
  explicit ProbeExecutor(JobContext context) : context_(std::move(context)) {}
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

class PlanExecutor final : public JobExecutor {
 public:
  explicit PlanExecutor(JobContext context) : context_(std::move(context)) {}
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

}  // namespace ferrun_jobs::jobs
