// What a job body implements (JobExecutor) and what it shares with the other stages
// (JobContext, with runner handles the settings can swap), and the JobSink through which
// job starts, progress and results leave the queue.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_jobs/cache.hpp"
#include "ferrun_jobs/runner.hpp"

namespace ferrun_jobs {

namespace asio = boost::asio;
using ferrun_core::library::JobProgress;
using ferrun_core::library::JobRequest;
using ferrun_core::library::JobResult;
using ferrun_core::library::PipelineStage;
using ferrun_core::sync::ShutdownSignal;

class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  // The request and the progress handle are lent for the whole run. The cancel signal is
  // set when the library withdraws this job version or the queue shuts down.
  virtual asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                             ShutdownSignal cancel) = 0;
};

class JobSink {
 public:
  virtual ~JobSink() = default;
  virtual void started(const JobRequest& request) = 0;
  // Never blocks for long: it is called from inside a job's progress report.
  virtual void progress(const JobRequest& request, float fraction) = 0;
  // Completes once the result has been handed on; results are handed on in call order.
  virtual asio::awaitable<void> finished(JobRequest request, JobResult result) = 0;
};

// A runner behind a lock, so that the settings can put another tool in its place. Each run
// keeps the runner it started with.
template <class Runner>
class SwappableRunner {
 public:
  explicit SwappableRunner(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}
  std::shared_ptr<Runner> current() const {
    std::lock_guard lock(mutex_);
    return runner_;
  }
  void swap(std::shared_ptr<Runner> runner) {
    std::lock_guard lock(mutex_);
    runner_ = std::move(runner);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Runner> runner_;
};

class SwappableFfmpeg final : public SwappableRunner<FfmpegRunner>, public FfmpegRunner {
 public:
  using SwappableRunner::SwappableRunner;
  asio::awaitable<std::expected<FfmpegOutcome, ToolError>> run(const FfmpegRun& request,
                                                               OutputSink& sink,
                                                               ShutdownSignal cancel) override;
};

class SwappableFfprobe final : public SwappableRunner<FfprobeRunner>, public FfprobeRunner {
 public:
  using SwappableRunner::SwappableRunner;
  asio::awaitable<std::expected<std::string, CoreError>> probe_json(
      std::filesystem::path path) override;
};

// How long one ffprobe run may take, in a job or in a console command.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{60'000};

// What the six executors share. Disk work of the bodies (the cache, file facts, MP4
// reading) goes to `pool`.
struct JobContext {
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs;
  std::shared_ptr<const ferrun_core::Clock> clock;
  std::shared_ptr<SwappableFfprobe> ffprobe;
  std::shared_ptr<SwappableFfmpeg> ffmpeg;
  std::shared_ptr<ferrun_core::mp4::Mp4PlanCache> plan_cache;
  std::shared_ptr<Cache> cache;
  ferrun_core::sync::BlockingExecutor pool;
  // How long a probe may take before the drive counts as unreachable.
  std::chrono::milliseconds probe_limit = kProbeTimeLimit;
};

}  // namespace ferrun_jobs
