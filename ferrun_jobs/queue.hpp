// The job queue: at most one queued and one running job per (part id, stage); repeated
// requests merged; waiting jobs ordered by priority, then arrival; jobs started under a
// limit per stage and one on all stages together, a pause switch, and a rule that holds
// remux jobs back while a headset streams; the latest failures kept for the window.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/sync/wake_flag.hpp"
#include "ferrun_jobs/executor.hpp"
#include "ferrun_jobs/streaming.hpp"

namespace ferrun_jobs {

using ferrun_core::library::JobCancel;
using ferrun_core::library::JobQueue;
using ferrun_core::library::JobQueueStatus;
using ferrun_core::library::JobRecord;

inline constexpr std::size_t kStageCount = ferrun_core::library::kPipelineStages.size();
inline constexpr std::size_t kStatusQueuedMax = 50;
inline constexpr std::size_t kFailuresMax = 20;

// The executor of each stage; a stage without one fails its jobs.
using StageExecutors = std::map<PipelineStage, std::shared_ptr<JobExecutor>>;

struct JobLimits {
  std::array<std::uint64_t, kStageCount> stages{};  // most running jobs per stage, stage order
  std::uint64_t total = 0;                          // most running jobs of all stages
  bool pause_while_streaming = false;
  bool operator==(const JobLimits&) const = default;
};

// Each stage's limit from its row of the stage table, 6 in all.
JobLimits job_limits_from_settings(const ferrun_core::settings::JobSettings& jobs);

// The identity of a job.
struct JobKey {
  ferrun_core::PartId part_id;
  PipelineStage stage = PipelineStage::Plan;
  auto operator<=>(const JobKey&) const = default;
};
JobKey job_key_of(const JobRequest& request);

// A waiting request as the queue keeps it: the parameters boxed and the path as its text, since a
// first listing queues two requests per file and most of them are plans and probes, which carry
// none.
struct QueuedJob {
  ferrun_core::ItemId item_id;
  ferrun_core::PartId part_id;
  std::string path;
  std::string file_name;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  ferrun_core::library::PayloadBox payload;
  std::optional<ferrun_core::library::StereoGeometry> geometry;
  std::uint8_t priority = 0;
};
QueuedJob queued_job_of(JobRequest request);
JobRequest queued_job_request(const QueuedJob& job);

struct RunningJob {
  JobRequest request;
  std::int64_t started_ms = 0;  // wall clock
  float progress = 0.0F;
};

struct QueueTimings {
  // How often the dispatcher looks again without being woken (so that the end of a stream
  // lets remux jobs start).
  std::chrono::milliseconds tick{1000};
};

class JobQueueShared final : public JobQueue, public std::enable_shared_from_this<JobQueueShared> {
 public:
  static std::shared_ptr<JobQueueShared> create(JobLimits limits, StageExecutors executors,
                                                std::shared_ptr<JobSink> sink,
                                                std::shared_ptr<const ferrun_core::Clock> clock,
                                                StreamingCheck streaming,
                                                QueueTimings timings = {});

  void submit(JobRequest request) override;
  void reprioritize(const PartId& part_id, PipelineStage stage, std::uint8_t priority) override;
  void cancel(const JobCancel& cancel) override;
  void set_paused(bool paused) override;
  JobQueueStatus status() override;

  void set_limits(const JobLimits& limits);
  // One dispatch pass: reports the dropped requests, then starts what may start, each job
  // as a task on the calling executor.
  asio::awaitable<void> dispatch();
  // Dispatch passes until the queue is shut down.
  asio::awaitable<void> run_dispatcher();
  // Called by a job's task when the job has ended.
  asio::awaitable<void> finish(JobRequest request, JobResult result);
  // Queued jobs are dropped unreported; running ones are told to stop.
  void shutdown();
  // Completes once no job runs any more; the caller bounds it.
  asio::awaitable<void> wait_stopped();
  // Cancels what every running job's task awaits, for jobs that did not heed their stop
  // signal in time; each still ends through finish, as Cancelled.
  void abort_running();

  // The running job's recorded progress rises to `fraction`.
  void record_progress(const JobRequest& request, float fraction);
  std::shared_ptr<JobExecutor> executor_for(PipelineStage stage) const;
  const std::shared_ptr<JobSink>& sink() const { return sink_; }
  const std::shared_ptr<const ferrun_core::Clock>& clock() const { return clock_; }
  std::uint64_t in_flight() const;

  JobQueueShared(JobLimits limits, std::shared_ptr<JobSink> sink,
                 std::shared_ptr<const ferrun_core::Clock> clock, StreamingCheck streaming,
                 QueueTimings timings);

 private:
  using QueuePosition = std::pair<std::uint8_t, std::uint64_t>;  // priority, sequence

  using StageQueue = std::map<QueuePosition, QueuedJob>;

  struct QueueState {
    std::deque<JobRecord> failures;  // newest first
    std::vector<JobRequest> dropped;
    std::map<JobKey, QueuePosition> queued_index;
    std::map<JobKey, RunningJob> running;
    std::array<std::uint64_t, kStageCount> stage_limits{};
    std::uint64_t total_limit = 0;
    std::array<std::uint64_t, kStageCount> running_counts{};
    std::uint64_t next_sequence = 0;
    // One line per stage, so that a full stage is passed over without walking its jobs; the
    // next job is the first by position among the heads of the stages that may start one.
    std::array<StageQueue, kStageCount> queues;
    std::size_t queued_total = 0;
  };

  StageQueue& stage_queue_locked(PipelineStage stage);

  void enqueue_new_locked(JobRequest request);
  void move_locked(const JobKey& key, std::uint8_t priority);
  std::optional<JobRequest> take_next_locked(bool paused, bool streaming, std::int64_t now_ms);
  void wake_dispatcher();
  asio::awaitable<void> wait_for_work();
  asio::awaitable<void> dispatcher_loop();

  ShutdownSignal stop_;
  StageExecutors executors_;
  std::shared_ptr<JobSink> sink_;
  StreamingCheck streaming_;
  std::shared_ptr<const ferrun_core::Clock> clock_;
  QueueTimings timings_;

  mutable std::mutex state_mutex_;
  QueueState state_;

  // One stored wake-up for the dispatcher.
  ferrun_core::sync::WakeFlag work_;

  // The running jobs; made by the dispatcher on the runtime, under `state_mutex_`.
  std::shared_ptr<ferrun_core::sync::TaskSet> jobs_;

  std::mutex cancel_mutex_;  // taken only while the state lock is held
  std::map<JobKey, ShutdownSignal> cancel_handles_;

  std::mutex limits_mutex_;  // never held with another lock
  JobLimits limits_;

  std::atomic<bool> paused_{false};
};

std::shared_ptr<JobQueueShared> job_queue_new(JobLimits limits, StageExecutors executors,
                                              std::shared_ptr<JobSink> sink,
                                              std::shared_ptr<const ferrun_core::Clock> clock,
                                              StreamingCheck streaming, QueueTimings timings = {});

}  // namespace ferrun_jobs
