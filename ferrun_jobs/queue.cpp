// The job queue's state, its dispatcher and the end of a job. Lock order: the state lock,
// and inside it the cancel-handle lock; the limits lock alone. The sink, the streaming
// check and the executors are never called under a lock.
#include "ferrun_jobs/queue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/until_stopped.hpp"
#include "ferrun_core/sync/within.hpp"
#include "ferrun_jobs/worker.hpp"

namespace ferrun_jobs {

using namespace boost::asio::experimental::awaitable_operators;
using ferrun_core::library::job_request_stage;
using ferrun_core::library::JobRecordState;

namespace {

// Holds jobs per stage, ordered by priority and arrival, and starts them as the limits allow.
// submit, cancel and the setters change the state under its lock and wake the dispatcher; dispatch
// then reports dropped jobs to the sink and spawns the jobs that may start. A job's end comes back
// through finish, which frees its slot, wakes the dispatcher again and hands the result to the
// sink. For shutdown, stop_ ends the dispatcher, the running jobs get their cancel signals, and
// wait_stopped joins them.
constexpr std::string_view kQueueLog = "ferrun_jobs::queue";

// The enum value indexes the queues, the running counts and the stage limits, so each stage's
// value must stay below kStageCount.
std::size_t stage_index(PipelineStage stage) {
  return static_cast<std::size_t>(stage);
}

// Size and modification time together identify a version of the file; a difference in either makes
// it another version.
template <class Job>
bool same_version(const Job& a, std::uint64_t size, std::int64_t mtime_ms) {
  return a.size == size && a.mtime_ms == mtime_ms;
}

// These two overloads let record_of build a record from a JobRequest as well as from a QueuedJob.
PipelineStage stage_of(const JobRequest& request) {
  return job_request_stage(request);
}
PipelineStage stage_of(const QueuedJob& job) {
  return job.payload.stage();
}

template <class Job>
JobRecord record_of(const Job& request, JobRecordState state,
                    std::optional<std::int64_t> started_ms, float progress) {
  return JobRecord{.started_ms = started_ms,
                   .part_id = request.part_id,
                   .stage = stage_of(request),
                   .item_id = request.item_id,
                   .file_name = request.file_name,
                   .error = std::nullopt,
                   .progress = progress,
                   .state = state,
                   .priority = request.priority};
}

}  // namespace

// The total is fixed at 6 whatever the settings say. A stage absent from kJobStages keeps the zero
// it starts with, and take_next_locked never starts a stage whose limit is zero.
JobLimits job_limits_from_settings(const ferrun_core::settings::JobSettings& jobs) {
  JobLimits limits{.stages = {}, .total = 6, .pause_while_streaming = jobs.pause_while_streaming};
  for (const auto& stage : ferrun_core::library::kJobStages) {
    limits.stages[stage_index(stage.stage)] = ferrun_core::library::job_stage_limit(stage, jobs);
  }
  return limits;
}

JobKey job_key_of(const JobRequest& request) {
  return JobKey{request.part_id, job_request_stage(request)};
}

QueuedJob queued_job_of(JobRequest request) {
  return QueuedJob{.item_id = request.item_id,
                   .part_id = request.part_id,
                   .path = request.path.native(),
                   .file_name = std::move(request.file_name),
                   .size = request.size,
                   .mtime_ms = request.mtime_ms,
                   .payload = ferrun_core::library::PayloadBox(std::move(request.payload)),
                   .geometry = request.geometry,
                   .priority = request.priority};
}

// Copies every field, so the queued job stays intact until the caller erases it from its queue.
JobRequest queued_job_request(const QueuedJob& job) {
  return JobRequest{.payload = job.payload.payload(),
                    .item_id = job.item_id,
                    .part_id = job.part_id,
                    .path = job.path,
                    .file_name = job.file_name,
                    .size = job.size,
                    .mtime_ms = job.mtime_ms,
                    .priority = job.priority,
                    .geometry = job.geometry};
}

JobQueueShared::JobQueueShared(JobLimits limits, std::shared_ptr<JobSink> sink,
                               std::shared_ptr<const ferrun_core::Clock> clock,
                               StreamingCheck streaming, QueueTimings timings)
    : sink_(std::move(sink)),
      streaming_(std::move(streaming)),
      clock_(std::move(clock)),
      timings_(timings),
      limits_(limits) {
  // The limits are held twice: these copies are read under the state lock while choosing a job,
  // and limits_ gives dispatch the streaming setting under its own lock. set_limits must update
  // both.
  state_.stage_limits = limits.stages;
  state_.total_limit = limits.total;
}

std::shared_ptr<JobQueueShared> JobQueueShared::create(
    JobLimits limits, StageExecutors executors, std::shared_ptr<JobSink> sink,
    std::shared_ptr<const ferrun_core::Clock> clock, StreamingCheck streaming,
    QueueTimings timings) {
  auto queue = std::make_shared<JobQueueShared>(limits, std::move(sink), std::move(clock),
                                                std::move(streaming), timings);
  // Filled in before the queue is handed out. executor_for reads this map without a lock, so it
  // must not change afterwards.
  queue->executors_ = std::move(executors);
  return queue;
}

std::shared_ptr<JobQueueShared> job_queue_new(JobLimits limits, StageExecutors executors,
                                              std::shared_ptr<JobSink> sink,
                                              std::shared_ptr<const ferrun_core::Clock> clock,
                                              StreamingCheck streaming, QueueTimings timings) {
  return JobQueueShared::create(limits, std::move(executors), std::move(sink), std::move(clock),
                                std::move(streaming), timings);
}

// Gives null for a stage that has no executor; the caller has to check.
std::shared_ptr<JobExecutor> JobQueueShared::executor_for(PipelineStage stage) const {
  auto it = executors_.find(stage);
  return it == executors_.end() ? nullptr : it->second;
}

void JobQueueShared::wake_dispatcher() {
  work_.set();
}

asio::awaitable<void> JobQueueShared::wait_for_work() {
  // Holding a shared pointer in the coroutine frame keeps the queue alive while the wait is
  // suspended.
  auto self = shared_from_this();
  co_await self->work_.wait_and_clear();
}

JobQueueShared::StageQueue& JobQueueShared::stage_queue_locked(PipelineStage stage) {
  return state_.queues[stage_index(stage)];
}

// The caller holds the state lock and has made sure that the key is not queued yet. A new job also
// clears the earlier failure of the same part and stage, so status() does not list both.
void JobQueueShared::enqueue_new_locked(JobRequest request) {
  const JobKey key = job_key_of(request);
  std::erase_if(state_.failures, [&](const JobRecord& r) {
    return r.part_id == key.part_id && r.stage == key.stage;
  });
  // A lower priority number comes first, and the sequence number keeps arrival order among equals:
  // (2, 7) runs before (2, 9), and both before (3, 1).
  const QueuePosition position{request.priority, state_.next_sequence++};
  state_.queued_index[key] = position;
  stage_queue_locked(key.stage).emplace(position, queued_job_of(std::move(request)));
  ++state_.queued_total;
}

// The sequence number is kept, so a job moved from (5, 12) to priority 2 becomes (2, 12), ahead of
// a later (2, 15). A key that is not queued, or already has this priority, changes nothing.
void JobQueueShared::move_locked(const JobKey& key, std::uint8_t priority) {
  auto index = state_.queued_index.find(key);
  if (index == state_.queued_index.end() || index->second.first == priority) return;
  StageQueue& queue = stage_queue_locked(key.stage);
  // A map key cannot be changed in place, so the node is taken out, given its new key and put
  // back. The index must get the same position, because later lookups go through it straight to
  // the queue entry.
  auto node = queue.extract(index->second);
  node.key().first = priority;
  node.mapped().priority = priority;
  index->second = node.key();
  queue.insert(std::move(node));
}

// A key has at most one queued job, and beside it at most one running job. A submission that is
// older than the one already held is ignored without a result, and after the stop signal all
// submissions are ignored.
void JobQueueShared::submit(JobRequest request) {
  if (stop_.is_triggered()) return;
  {
    std::lock_guard lock(state_mutex_);
    const JobKey key = job_key_of(request);
    if (auto index = state_.queued_index.find(key); index != state_.queued_index.end()) {
      StageQueue& queue = stage_queue_locked(key.stage);
      auto queued = queue.find(index->second);
      const QueuedJob& old = queued->second;
      if (same_version(old, request.size, request.mtime_ms)) {
        // The same version submitted again can only move the job forward; a higher number leaves
        // it where it is.
        if (request.priority < index->second.first) move_locked(key, request.priority);
      } else if (request.mtime_ms >= old.mtime_ms) {
        // A newer version (or one equally old but different) keeps the old one's place.
        const QueuePosition position{std::min(request.priority, index->second.first),
                                     index->second.second};
        // The job's own priority must match its position, since records and requests are built
        // from the job. With (5, 12) queued, a newer version at priority 7 stays at (5, 12), and
        // one at priority 3 goes to (3, 12).
        request.priority = position.first;
        // The replaced job is copied out before the erase, which ends the life of what `old`
        // refers to. dispatch later reports it as cancelled. One job leaves and one enters, so
        // queued_total stays the same.
        state_.dropped.push_back(queued_job_request(queued->second));
        queue.erase(queued);
        index->second = position;
        queue.emplace(position, queued_job_of(std::move(request)));
      }
    } else if (auto running = state_.running.find(key); running != state_.running.end()) {
      const JobRequest& current = running->second.request;
      if (!same_version(current, request.size, request.mtime_ms) &&
          request.mtime_ms >= current.mtime_ms) {
        enqueue_new_locked(std::move(request));  // waits until the running one has ended
      }
    } else {
      enqueue_new_locked(std::move(request));
    }
  }
  wake_dispatcher();
}

// Can move a job either way, unlike a repeated submit. A running job is not affected.
void JobQueueShared::reprioritize(const PartId& part_id, PipelineStage stage,
                                  std::uint8_t priority) {
  {
    std::lock_guard lock(state_mutex_);
    move_locked(JobKey{part_id, stage}, priority);
  }
  wake_dispatcher();
}

// Cancels only the exact version named, so a late cancel for an old file does not hit its newer
// version. When the queued job is another version, the running one is still tried, since both can
// exist under one key.
void JobQueueShared::cancel(const JobCancel& cancel) {
  {
    std::lock_guard lock(state_mutex_);
    const JobKey key{cancel.part_id, cancel.stage};
    StageQueue& queue = stage_queue_locked(key.stage);
    auto index = state_.queued_index.find(key);
    if (index != state_.queued_index.end() &&
        same_version(queue.at(index->second), cancel.size, cancel.mtime_ms)) {
      // The node keeps the job alive after it has left the queue, until its request is copied into
      // the dropped list. The index entry is erased only after its position has been used.
      auto node = queue.extract(index->second);
      --state_.queued_total;
      state_.queued_index.erase(index);
      state_.dropped.push_back(queued_job_request(node.mapped()));
    } else if (auto running = state_.running.find(key);
               running != state_.running.end() &&
               same_version(running->second.request, cancel.size, cancel.mtime_ms)) {
      // This only signals the job. It stays in the running map and keeps its slot until finish is
      // called for it.
      std::lock_guard cancel_lock(cancel_mutex_);
      if (auto handle = cancel_handles_.find(key); handle != cancel_handles_.end()) {
        handle->second.trigger();
      }
    }
  }
  wake_dispatcher();
}

// Pausing stops new starts only; running jobs go on. dispatch reads the flag once per pass.
void JobQueueShared::set_paused(bool paused) {
  paused_.store(paused);
  wake_dispatcher();
}

// The two locks are taken one after the other, never nested. Lowering a limit stops no running
// job: new starts wait until the count has fallen below the new limit.
void JobQueueShared::set_limits(const JobLimits& limits) {
  {
    std::lock_guard lock(state_mutex_);
    state_.stage_limits = limits.stages;
    state_.total_limit = limits.total;
  }
  {
    std::lock_guard lock(limits_mutex_);
    limits_ = limits;
  }
  wake_dispatcher();
}

JobQueueStatus JobQueueShared::status() {
  JobQueueStatus status;
  std::lock_guard lock(state_mutex_);
  for (const auto& [key, job] : state_.running) {
    status.running.push_back(
        record_of(job.request, JobRecordState::Running, job.started_ms, job.progress));
  }
  // Jobs started in the same millisecond are ordered by stage and part, so the list does not
  // depend on the running map's order.
  std::sort(status.running.begin(), status.running.end(),
            [](const JobRecord& a, const JobRecord& b) {
              return std::tie(a.started_ms, a.stage, a.part_id) <
                     std::tie(b.started_ms, b.stage, b.part_id);
            });
  // The stages' lines merged by position, as far as the list goes.
  std::array<StageQueue::const_iterator, kStageCount> heads{};
  // Each stage's queue is already sorted, so the smallest of the heads is the next job overall.
  // With heads (2, 3) and (1, 9), the second goes first and only its iterator advances.
  for (std::size_t s = 0; s < kStageCount; ++s) heads[s] = state_.queues[s].begin();
  while (status.queued.size() < kStatusQueuedMax) {
    std::optional<std::size_t> first;
    for (std::size_t s = 0; s < kStageCount; ++s) {
      if (heads[s] == state_.queues[s].end()) continue;
      if (!first || heads[s]->first < heads[*first]->first) first = s;
    }
    if (!first) break;
    status.queued.push_back(
        record_of(heads[*first]->second, JobRecordState::Queued, std::nullopt, 0.0F));
    ++heads[*first];
  }
  status.failures.assign(state_.failures.begin(), state_.failures.end());
  // Counts all queued jobs, also those beyond the kStatusQueuedMax listed, and saturates rather
  // than wrapping in the narrower type.
  status.queued_total = static_cast<std::uint32_t>(
      std::min<std::size_t>(state_.queued_total, std::numeric_limits<std::uint32_t>::max()));
  status.paused = paused_.load();
  return status;
}

// Needs the state lock. Picks the startable job with the lowest position across the stages and
// moves it from queued to running in one step, so no other caller sees it in both places or in
// neither.
std::optional<JobRequest> JobQueueShared::take_next_locked(bool paused, bool streaming,
                                                           std::int64_t now_ms) {
  if (paused) return std::nullopt;
  std::uint64_t running_total = 0;
  for (const auto count : state_.running_counts) running_total += count;
  if (running_total >= state_.total_limit) return std::nullopt;
  // A job that may not start is passed over: a full stage never blocks the others.
  std::optional<StageQueue::iterator> next;
  for (const PipelineStage stage : ferrun_core::library::kPipelineStages) {
    const std::size_t s = stage_index(stage);
    if (state_.running_counts[s] >= state_.stage_limits[s]) continue;
    // Only Remux is held back while streaming; the other stages go on.
    if (stage == PipelineStage::Remux && streaming) continue;
    StageQueue& queue = state_.queues[s];
    // Skips only jobs whose earlier version still runs: a few at most.
    auto it = queue.begin();
    while (it != queue.end() && state_.running.contains(JobKey{it->second.part_id, stage})) ++it;
    // With Remux held back at (1, 4) and another stage offering (3, 2), the latter is taken
    // although its position is higher.
    if (it != queue.end() && (!next || it->first < (*next)->first)) next = it;
  }
  if (!next) return std::nullopt;
  const auto it = *next;
  // Both the key and the request are copied out before the erase, which invalidates the iterator.
  const JobKey key{it->second.part_id, it->second.payload.stage()};
  JobRequest request = queued_job_request(it->second);
  state_.queues[stage_index(key.stage)].erase(it);
  --state_.queued_total;
  state_.queued_index.erase(key);
  // The count and the running map change together here and in finish; the count is what the limits
  // are checked against.
  ++state_.running_counts[stage_index(key.stage)];
  state_.running.emplace(key,
                         RunningJob{.request = request, .started_ms = now_ms, .progress = 0.0F});
  return request;
}

// One pass: dropped jobs are reported first, then jobs are started until none may start. Once the
// stop signal is set it does neither.
asio::awaitable<void> JobQueueShared::dispatch() {
  if (stop_.is_triggered()) co_return;
  auto self = shared_from_this();
  std::vector<JobRequest> dropped;
  {
    std::lock_guard lock(state_mutex_);
    // The list is taken over under the lock and reported after it is released, since the sink is
    // awaited and may take long.
    dropped.swap(state_.dropped);
  }
  for (auto& request : dropped) {
    JobResult cancelled = JobResult::Cancelled{};
    co_await sink_->finished(std::move(request), std::move(cancelled));
  }

  const bool paused = paused_.load();
  bool pause_while_streaming = false;
  {
    std::lock_guard lock(limits_mutex_);
    pause_while_streaming = limits_.pause_while_streaming;
  }
  // The check is called only when the setting is on and a callback was given. Its answer holds for
  // the whole pass.
  const bool streaming = pause_while_streaming && streaming_ && streaming_();

  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<JobRequest> next;
    ShutdownSignal cancel;
    // Taken afresh for each job and released at the end of each round, so other callers get in
    // between. Nothing in this loop may suspend after this point, or the lock would be held across
    // the suspension.
    std::lock_guard lock(state_mutex_);
    // Covers a dispatch that runs before run_dispatcher has set up the task set.
    if (!jobs_) jobs_ = std::make_shared<ferrun_core::sync::TaskSet>(ex);
    next = take_next_locked(paused, streaming, clock_->now_unix_ms());
    if (!next) break;
    {
      std::lock_guard cancel_lock(cancel_mutex_);
      // The map and the job get the same signal, which is how cancel and shutdown reach a running
      // job. It is registered before the spawn, so a job has its entry from the start.
      cancel_handles_.insert_or_assign(job_key_of(*next), cancel);
    }
    // Under the state lock, so that a job taken is already one that wait_stopped waits for
    // (the job itself starts only after the lock is let go).
    jobs_->spawn(job_task_run(self, std::move(*next), cancel), "job");
  }
}

asio::awaitable<void> JobQueueShared::run_dispatcher() {
  // Each job on a strand of its own, apart from the dispatcher's.
  auto jobs = std::make_shared<ferrun_core::sync::TaskSet>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state_mutex_);
    // A set made by an earlier dispatch is kept: replacing it would hide its jobs from
    // wait_stopped.
    if (!jobs_) jobs_ = std::move(jobs);
  }
  co_await ferrun_core::sync::run_on_own_strand(dispatcher_loop());
}

// Dispatches before the first wait, so jobs submitted earlier start at once.
asio::awaitable<void> JobQueueShared::dispatcher_loop() {
  auto self = shared_from_this();
  for (;;) {
    co_await dispatch();
    if (stop_.is_triggered()) co_return;
    // The tick is needed because the end of streaming wakes nobody; the next timed pass notices
    // it. Whichever of the two finishes first cancels the other.
    auto woken = wait_for_work() || ferrun_core::sync::sleep_for(timings_.tick);
    if (!co_await ferrun_core::sync::until_stopped(stop_, std::move(woken))) co_return;
  }
}

// Frees the slot under the lock and only then awaits the sink, so a newer version of the same job
// can start before this result has been taken.
asio::awaitable<void> JobQueueShared::finish(JobRequest request, JobResult result) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(state_mutex_);
    // Read now, because the request is moved into the sink call further down.
    const JobKey key = job_key_of(request);
    std::optional<std::int64_t> started_ms;
    if (auto running = state_.running.find(key); running != state_.running.end()) {
      started_ms = running->second.started_ms;
      state_.running.erase(running);
    }
    auto& count = state_.running_counts[stage_index(key.stage)];
    // The count is unsigned, so a finish without a matching start must not take it below zero.
    if (count > 0) --count;
    if (const auto* failed = result.get_if<JobResult::Failed>()) {
      // Keeps one failure per part and stage, newest first; past kFailuresMax the oldest goes.
      std::erase_if(state_.failures, [&](const JobRecord& r) {
        return r.part_id == key.part_id && r.stage == key.stage;
      });
      JobRecord record = record_of(request, JobRecordState::Failed, started_ms, 0.0F);
      record.error = failed->message;
      state_.failures.push_front(std::move(record));
      if (state_.failures.size() > kFailuresMax) state_.failures.pop_back();
    }
    std::lock_guard cancel_lock(cancel_mutex_);
    // Must happen under the same state lock that freed the key. A newer version taken in between
    // would have registered its own signal here, and this erase would remove it.
    cancel_handles_.erase(key);
  }
  // The slot is free now: the next job starts while the library takes this result, so
  // the tools run at their own pace however long the library takes.
  wake_dispatcher();
  try {
    co_await sink_->finished(std::move(request), std::move(result));
  } catch (const std::exception& e) {
    // The job still counts as ended, or shutdown would wait for it forever.
    ferrun_core::log::error(kQueueLog, "the job sink failed", {{"error", e.what()}});
  }
  wake_dispatcher();
}

// The recorded value only rises, and a report for a job no longer running is ignored. A NaN
// fraction fails the comparison, and a recorded NaN is replaced by the next report.
void JobQueueShared::record_progress(const JobRequest& request, float fraction) {
  std::lock_guard lock(state_mutex_);
  auto running = state_.running.find(job_key_of(request));
  if (running == state_.running.end()) return;
  float& recorded = running->second.progress;
  if (fraction > recorded || std::isnan(recorded)) recorded = fraction;
}

void JobQueueShared::shutdown() {
  // Triggered before the queues are emptied, so that submit refuses new jobs and the dispatcher
  // starts no more.
  stop_.trigger();
  std::lock_guard lock(state_mutex_);
  state_.queued_index.clear();
  // Queued jobs are discarded without entering the dropped list, so the sink gets no result for
  // them. Running jobs keep their entries until finish removes them.
  for (auto& queue : state_.queues) queue.clear();
  state_.queued_total = 0;
  std::lock_guard cancel_lock(cancel_mutex_);
  for (auto& [key, signal] : cancel_handles_) signal.trigger();
}

// Zero as long as no task set has been created.
std::uint64_t JobQueueShared::in_flight() const {
  std::lock_guard lock(state_mutex_);
  return jobs_ ? jobs_->size() : 0;
}

void JobQueueShared::abort_running() {
  std::lock_guard lock(state_mutex_);
  if (jobs_) jobs_->abort_all();
}

// Call it after shutdown: until the stop signal is set, the dispatcher can still add jobs to the
// set.
asio::awaitable<void> JobQueueShared::wait_stopped() {
  auto self = shared_from_this();
  std::shared_ptr<ferrun_core::sync::TaskSet> jobs;
  {
    std::lock_guard lock(state_mutex_);
    // The pointer is copied so that the lock is released before the join; finish needs that lock
    // for the very jobs being waited for.
    jobs = jobs_;
  }
  if (jobs) co_await jobs->join();
}

}  // namespace ferrun_jobs
