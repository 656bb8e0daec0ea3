// A job queue on a single-threaded runtime that the test turns by hand, with executors
// that hold every job until the test releases it (or its cancel signal fires) and a sink
// that writes down what the queue reported. Jobs are named "<part letter>.<stage>@<mtime>".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_jobs/queue.hpp"

namespace ferrun_jobs::testing {

namespace asio = boost::asio;
using ferrun_core::ItemId;
using ferrun_core::library::JobPayload;
using ferrun_core::library::pipeline_stage_name;
using Stage = ferrun_core::library::PipelineStage;

// Repeats the letter 16 times, so 'a' gives "p_aaaaaaaaaaaaaaaa". The parse result is dereferenced
// unchecked, so the letter must be one that the id parser accepts.
inline PartId part(char c) {
  return *ferrun_core::part_id_parse("p_" + std::string(16, c));
}
inline ItemId item(char c) {
  return *ferrun_core::item_id_parse("i_" + std::string(16, c));
}

// The payload's type decides a request's stage, so default parameters are enough here.
inline JobPayload payload_for(Stage stage) {
  using namespace ferrun_core::library;
  switch (stage) {
    case Stage::Plan:
      return PlanParams{};
    case Stage::Probe:
      return ProbeParams{};
    case Stage::Detect:
      return DetectParams{};
    case Stage::Thumb:
      return ThumbParams{};
    case Stage::Remux:
      return RemuxParams{};
    case Stage::Audio:
      return AudioParams{};
  }
  // Reached only for a value that has no case above.
  return PlanParams{};
}

// The same letter gives the item, the part and the path, so two calls with one letter describe the
// same file. Pass another mtime to make a newer version of it.
inline JobRequest request(char p, Stage stage, std::uint8_t priority = 1, std::int64_t mtime = 100,
                          std::uint64_t size = 10) {
  return JobRequest{.payload = payload_for(stage),
                    .item_id = item(p),
                    .part_id = part(p),
                    .path = std::string("/videos/") + p + ".mkv",
                    .file_name = std::string(1, p) + ".mkv",
                    .size = size,
                    .mtime_ms = mtime,
                    .priority = priority};
}

// Skips the "p_" prefix and takes one letter, which is enough because `part` repeats a single
// letter.
inline std::string name_of(const PartId& id, Stage stage) {
  return fmt::format("{}.{}", id.as_str().substr(2, 1), pipeline_stage_name(stage));
}
inline std::string name_of(const JobRequest& r) {
  return fmt::format("{}@{}", name_of(r.part_id, ferrun_core::library::job_request_stage(r)),
                     r.mtime_ms);
}

// The results are empty, and Plan even holds a null pointer, so a sink used with these executors
// must not look inside them.
inline JobResult success_of(Stage stage) {
  switch (stage) {
    case Stage::Plan:
      return JobResult::Plan{nullptr};
    case Stage::Probe:
      return JobResult::Probe{};
    case Stage::Detect:
      return JobResult::Detect{};
    case Stage::Thumb:
      return JobResult::Thumb{};
    case Stage::Remux:
      return JobResult::Remux{};
    case Stage::Audio:
      return JobResult::Audio{};
  }
  return JobResult::Cancelled{};
}

// Whatever is neither a failure nor a cancellation counts as done, whichever stage it came from.
inline std::string result_text(const JobResult& result) {
  if (const auto* failed = result.get_if<JobResult::Failed>()) return "failed: " + failed->message;
  if (result.get_if<JobResult::Cancelled>()) return "cancelled";
  return "done";
}

// All three kinds of report go into one list, so tests can check their order across jobs as well
// as within one.
class RecordingSink final : public JobSink {
 public:
  void started(const JobRequest& r) override { log("started " + name_of(r)); }
  void progress(const JobRequest& r, float f) override {
    log(fmt::format("progress {} {}", name_of(r), f));
  }
  // The arguments are taken by value because a coroutine's frame must own what it uses. The body
  // runs only once the returned awaitable is awaited, so the event marks that moment and not the
  // call.
  asio::awaitable<void> finished(JobRequest r, JobResult result) override {
    log(fmt::format("finished {} {}", name_of(r), result_text(result)));
    co_return;
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events that begin with `prefix`, without it.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // rfind with position 0 matches at the start only. With the prefix "started ", the event
      // "started X" yields "X".
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }

 private:
  void log(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Holds each job until released; a cancelled job answers Cancelled.
class GatedExecutor final : public JobExecutor {
 public:
  explicit GatedExecutor(Stage stage) : stage_(stage) {}

  asio::awaitable<JobResult> execute(const JobRequest& r, JobProgress& progress,
                                     ShutdownSignal cancel) override {
    using namespace boost::asio::experimental::awaitable_operators;
    // Gates are keyed by part alone, without the mtime, so a release reaches whichever version of
    // the part is waiting here.
    ShutdownSignal release = gate(std::string(r.part_id.as_str()));
    // The first wait to finish cancels the other one. Index 0 means released, index 1 means the
    // cancel signal fired.
    auto race = release.wait() || cancel.wait();
    const auto which = co_await std::move(race);
    if (which.index() == 1) co_return JobResult::Cancelled{};
    // Locked only after the wait, so the mutex is not held while the job is suspended. It is held
    // during `report`, which therefore must not call back into this executor.
    std::lock_guard lock(mutex_);
    if (auto p = progress_.find(std::string(r.part_id.as_str())); p != progress_.end())
      progress.report(p->second);
    if (auto f = failures_.find(std::string(r.part_id.as_str())); f != failures_.end()) {
      co_return JobResult::Failed{f->second};
    }
    co_return success_of(stage_);
  }

  // Call this only once the job is waiting. Otherwise the gate is made, triggered and forgotten
  // here, and a job that starts later waits on a new one.
  void release(const PartId& id, std::optional<std::string> failure = std::nullopt,
               std::optional<float> report = std::nullopt) {
    ShutdownSignal signal;
    {
      std::lock_guard lock(mutex_);
      // Both maps are set or cleared on every release, so a failure or progress value from an
      // earlier one cannot leak into this job.
      if (failure)
        failures_[std::string(id.as_str())] = *failure;
      else
        failures_.erase(std::string(id.as_str()));
      if (report)
        progress_[std::string(id.as_str())] = *report;
      else
        progress_.erase(std::string(id.as_str()));
      signal = gate_locked(std::string(id.as_str()));
      gates_.erase(std::string(id.as_str()));  // the next version waits on a gate of its own
    }
    // Triggered after the outcome is stored and the lock is dropped: the resumed job reads both
    // maps and needs the same mutex.
    signal.trigger();
  }

 private:
  ShutdownSignal gate(const std::string& id) {
    std::lock_guard lock(mutex_);
    return gate_locked(id);
  }
  // The caller must hold `mutex_`. The first caller creates the gate and later ones get a copy
  // that shares its state, which is how a trigger in `release` wakes `execute`.
  ShutdownSignal gate_locked(const std::string& id) { return gates_.try_emplace(id).first->second; }

  Stage stage_;
  std::mutex mutex_;
  std::map<std::string, ShutdownSignal> gates_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, float> progress_;
};

// Every stage gets the same limit, while `total` caps all stages together.
inline JobLimits limits_of(std::uint64_t per_stage, std::uint64_t total,
                           bool pause_while_streaming = false) {
  JobLimits limits;
  limits.stages.fill(per_stage);
  limits.total = total;
  limits.pause_while_streaming = pause_while_streaming;
  return limits;
}

struct QueueHarness {
  explicit QueueHarness(JobLimits limits, QueueTimings timings = {}) {
    StageExecutors list;
    // Each executor is kept twice: the queue gets it through `list`, and the harness holds it so
    // that a test can release its jobs.
    for (const Stage stage : ferrun_core::library::kPipelineStages) {
      executors[static_cast<std::size_t>(stage)] = std::make_shared<GatedExecutor>(stage);
      list[stage] = executors[static_cast<std::size_t>(stage)];
    }
    queue = job_queue_new(
        limits, list, sink, clock,
        [this] {
          // Counts how often the queue asks, so a test can check that as well as the answer. The
          // callback holds `this`, so the harness must stay where it was built.
          ++streaming_checks;
          return streaming.load();
        },
        timings);
  }

  // Runs whatever is ready until nothing is.
  void settle() {
    // An io_context that runs out of work stops, and poll then does nothing until restart. The
    // loop ends when a poll runs no handler; jobs waiting at a gate stay suspended and do not keep
    // it going.
    io.restart();
    while (io.poll() > 0) io.restart();
  }
  // Starts one dispatch and runs it as far as it can go without a release, a cancel or a clock
  // change.
  void pass() {
    asio::co_spawn(io, queue->dispatch(), asio::detached);
    settle();
  }
  void release(char p, Stage stage, std::optional<std::string> failure = std::nullopt,
               std::optional<float> report = std::nullopt) {
    executors[static_cast<std::size_t>(stage)]->release(part(p), std::move(failure), report);
    // Lets the released job finish and the queue report it before this returns, so tests can check
    // the sink right away.
    settle();
  }

  std::vector<std::string> running() {
    std::vector<std::string> out;
    for (const auto& r : queue->status().running) out.push_back(name_of(r.part_id, r.stage));
    return out;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& r : queue->status().queued) {
      // Adds the priority after a colon, so a job queued with the default one ends in ":1".
      out.push_back(fmt::format("{}:{}", name_of(r.part_id, r.stage), r.priority));
    }
    return out;
  }

  // Declared first and so destroyed last, after the queue and the executors whose coroutines run
  // on it.
  asio::io_context io;
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::array<std::shared_ptr<GatedExecutor>, kStageCount> executors;
  std::atomic<bool> streaming{false};
  std::atomic<int> streaming_checks{0};
  std::shared_ptr<JobQueueShared> queue;
};

}  // namespace ferrun_jobs::testing
