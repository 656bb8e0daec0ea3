// race check: it starts threads.
#include "ferrun_jobs/worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_jobs/progress.hpp"
#include "ferrun_jobs/tests/support/queue_harness.hpp"

namespace ferrun_jobs::worker_test {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// Ignores the job and keeps the fractions in the order they arrive.
class ListReporter final : public ProgressReporter {
 public:
  void progress(const JobRequest&, float fraction) override { forwarded.push_back(fraction); }
  std::vector<float> forwarded;
};

// A fraction passes if its whole percent is above the last one sent and 500 ms have gone by since
// then. The first one needs no wait, and 1.0 skips it.
TEST(ThrottledProgress, OnlyRisingWholePercentsAtMostEvery500Ms) {
  struct Report {
    std::int64_t at_ms;
    float fraction;
  };
  struct Case {
    std::string name;
    std::vector<Report> reports;
    std::vector<float> forwarded;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the first row 0.004 is still 0 %, 0.02 is sent, 0.5 comes only 100 ms later and is held,
  // and 1.0 passes at the same moment. In the third row 0.2 is held at 499 ms, and at 500 ms the
  // newer 0.25 is sent in its place. In the last row the wait runs from the send at 1000, so 1499
  // is too early and 1500 is not.
  const std::vector<Case> cases = {
      {"0 % is never sent; the first whole percent is; 1.0 goes at once; nothing after it",
       {{0, 0.004F}, {0, 0.02F}, {100, 0.5F}, {100, 1.0F}, {5000, 1.0F}, {9000, 0.7F}},
       {0.02F, 1.0F}},
      {"lower fractions and not-a-number are ignored",
       {{0, 0.3F}, {600, 0.2F}, {1200, nan}, {1800, 0.3F}, {2400, 0.31F}},
       {0.3F, 0.31F}},
      {"a held-back percent goes with the next report after the interval",
       {{0, 0.1F}, {499, 0.2F}, {500, 0.25F}},
       {0.1F, 0.25F}},
      {"out-of-range fractions are clamped", {{0, -3.0F}, {0, 7.5F}}, {1.0F}},
      {"the clock going back does not open the throttle",
       {{1000, 0.1F}, {200, 0.5F}, {1499, 0.6F}, {1500, 0.7F}},
       {0.1F, 0.7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The throttle remembers its last send, so each row gets a new clock, reporter and throttle.
    auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
    auto reporter = std::make_shared<ListReporter>();
    ThrottledProgress progress(request('a', Stage::Remux), reporter, clock);
    for (const auto& r : c.reports) {
      // Set to an absolute time, which lets a row turn the clock back.
      clock->mono_ms = r.at_ms;
      progress.report(r.fraction);
    }
    EXPECT_EQ(reporter->forwarded, c.forwarded);
  }
}

// With a null clock there is no interval to wait for, so only the repeated 0.2 is dropped.
TEST(ThrottledProgress, WithoutAClockOnlyTheRiseCounts) {
  auto reporter = std::make_shared<ListReporter>();
  ThrottledProgress progress(request('a', Stage::Remux), reporter, nullptr);
  for (const float f : {0.1F, 0.2F, 0.2F, 0.35F}) progress.report(f);
  EXPECT_EQ(reporter->forwarded, (std::vector<float>{0.1F, 0.2F, 0.35F}));
}

TEST(JobWorker, ProgressReachesTheQueueAndTheSink) {
  QueueHarness h(limits_of(1, 6));
  h.queue->submit(request('a', Stage::Audio));
  h.pass();
  // The job reports 0.42 before it ends, so the sink must see the progress between start and
  // finish.
  h.release('a', Stage::Audio, std::nullopt, 0.42F);
  EXPECT_EQ(h.sink->events(), (Names{"started a.audio@100", "progress a.audio@100 0.42",
                                     "finished a.audio@100 done"}));
}

TEST(JobWorker, RecordedProgressOfARunningJobOnlyRises) {
  QueueHarness h(limits_of(1, 6));
  h.queue->submit(request('a', Stage::Audio));
  h.pass();
  // A newly built request, not the submitted object: the queue finds the running job by its value.
  const auto job = request('a', Stage::Audio);
  h.queue->record_progress(job, 0.5F);
  h.queue->record_progress(job, 0.25F);
  h.queue->record_progress(request('b', Stage::Audio), 0.9F);  // not running: skipped
  const auto running = h.queue->status().running;
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running[0].progress, 0.5F);
}

// A stage with no executor fails its jobs with a fixed text.
TEST(JobWorker, AStageWithoutExecutorFailsItsJobs) {
  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  // The executor map is empty, so no stage has a worker.
  auto queue = job_queue_new(limits_of(1, 6), {}, sink, clock, nullptr);
  asio::io_context io;
  queue->submit(request('a', Stage::Detect));
  asio::co_spawn(io, queue->dispatch(), asio::detached);
  // Returns once the dispatch and the failed job have no work left, so the events can be read
  // without waiting.
  io.run();
  EXPECT_EQ(sink->events(),
            (Names{"started a.detect@100",
                   "finished a.detect@100 failed: no worker for this kind of job"}));
  const auto failures = queue->status().failures;
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].error, "no worker for this kind of job");
}

// The co_return is never reached, but it makes execute() a coroutine. The exception then leaves
// the awaited body and not the plain call.
class ThrowingExecutor final : public JobExecutor {
 public:
  asio::awaitable<JobResult> execute(const JobRequest&, JobProgress&, ShutdownSignal) override {
    throw std::runtime_error("boom");
    co_return JobResult::Cancelled{};
  }
};

TEST(JobWorker, AThrowingBodyIsContainedAndTheNextJobStarts) {
  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  // Holds its job until release(), so the probe can be seen running before it finishes.
  auto probe = std::make_shared<GatedExecutor>(Stage::Probe);
  auto queue =
      job_queue_new(limits_of(1, 1),
                    {{Stage::Detect, std::make_shared<ThrowingExecutor>()}, {Stage::Probe, probe}},
                    sink, clock, nullptr);
  ferrun_core::testing::LogCapture log;
  asio::io_context io;
  // Runs one dispatch and then handlers until none is ready. An io_context that runs out of work
  // stops, so it needs a restart before it can poll again.
  const auto pass = [&] {
    asio::co_spawn(io, queue->dispatch(), asio::detached);
    io.restart();
    while (io.poll() > 0) io.restart();
  };
  queue->submit(request('a', Stage::Detect));
  queue->submit(request('b', Stage::Probe));
  pass();
  pass();  // the probe starts once the failed job has left its place
  EXPECT_EQ(sink->with("started "), (Names{"a.detect@100", "b.probe@100"}));
  EXPECT_EQ(sink->with("finished "),
            Names{"a.detect@100 failed: internal error while processing this file"});
  // The failure kept for users has a fixed text; the exception's own text goes only to the log,
  // checked below.
  const auto failures = queue->status().failures;
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].error, "internal error while processing this file");
  EXPECT_EQ(failures[0].stage, Stage::Detect);
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged |=
        line == "error ferrun_jobs::queue: a job executor panicked: boom kind=detect file=a.mkv";
  }
  EXPECT_TRUE(logged);
  // The probe can still finish normally, so the exception has not harmed the queue.
  probe->release(part('b'));
  pass();
  EXPECT_EQ(sink->with("finished ").back(), "b.probe@100 done");
}

}  // namespace
}  // namespace ferrun_jobs::worker_test
