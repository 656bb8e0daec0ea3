/*
 * Checks the order and the time limits of the backend's shutdown. The sequence under test drives a
 * set of recording parts, which write down each call with its limit and move a manual clock on, so
 * no real time passes. What the server stage leaves of the overall budget sets the grace for the
 * jobs, and what is then left sets the limit for the library write. The outcome of that write
 * becomes the result, while jobs that never stop cause a warning but no error. The split of the
 * remaining time is also checked on its own, as plain arithmetic.
 */
#include "ferrun_gui/compose/shutdown.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_gui::compose::shutdown_test {
namespace {

using ferrun_core::runtime::ShutdownWriteOutcome;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Stands in for the backend: each step is written down with the limit it was given, the
// server stop and the waits move the clock on as a real one would.
class RecordingParts final : public ShutdownParts {
 public:
  RecordingParts(std::shared_ptr<ferrun_core::testing::ManualClock> clock, milliseconds server,
                 int jobs_stop_in_wait, ShutdownWriteOutcome outcome)
      : clock_(std::move(clock)),
        server_(server),
        stop_in_wait_(jobs_stop_in_wait),
        outcome_(outcome) {}

  void jobs_pause() override { note("pause"); }
  asio::awaitable<void> server_stop() override {
    note("server");
    // The server stage spends its time on the shared clock, which is how the later limits come to
    // shrink.
    clock_->advance_ms(server_.count());
    co_return;
  }
  void jobs_stop() override { note("stop"); }
  asio::awaitable<bool> jobs_wait_stopped(nanoseconds limit) override {
    ++waits_;
    note("wait " + std::to_string(limit.count()));
    // Jobs that end in this wait return at once and leave the clock alone, so the next stage sees
    // the time unspent.
    if (waits_ == stop_in_wait_) co_return true;
    // The clock counts whole milliseconds and the limits are finer, so a wait that runs out is
    // rounded up. At 525.75 ms and 175.25 ms the clock moves 526 + 176 = 702 ms.
    clock_->advance_ms(std::chrono::ceil<milliseconds>(limit).count());
    co_return false;
  }
  void jobs_abort() override { note("abort"); }
  asio::awaitable<void> jobs_task_wait(milliseconds limit) override {
    note("task " + std::to_string(limit.count()));
    co_return;
  }
  asio::awaitable<ShutdownWriteOutcome> library_write(milliseconds limit) override {
    note("write " + std::to_string(limit.count()));
    co_return outcome_;
  }

  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  // Steps are noted while the runtime runs the coroutine and read from the test's side, so both go
  // through the mutex.
  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::shared_ptr<ferrun_core::testing::ManualClock> clock_;
  milliseconds server_;
  int stop_in_wait_;
  int waits_ = 0;
  ShutdownWriteOutcome outcome_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

struct BudgetCase {
  std::string name;
  milliseconds server;    // how long the server stage takes
  int jobs_stop_in_wait;  // 1 or 2: the wait in which the jobs end; 0: never
  ShutdownWriteOutcome outcome;
  std::vector<std::string> steps;  // limits in nanoseconds for the job waits, else ms
  std::string error;               // empty for success
  bool stuck_warning;
};

// The whole budget is 6 s. The jobs get what is left beyond a second kept for the write, 3 s at
// most, and the abort comes between two waits that share this grace. It is skipped when the first
// wait succeeds.
TEST(BackendShutdown, BudgetsFollowWhatTheServerStageLeft) {
  // The 4299 ms row shows the rounding: 1701 ms are left, the grace is 701 ms, and the waits take
  // 525.75 and 175.25 ms. The clock then stands at 4299 + 702 = 5001 ms, so the write gets 999 ms.
  // A server stage of 7000 ms overruns the budget, and the limits stop at zero instead of going
  // negative.
  const std::vector<BudgetCase> cases = {
      {"6 s left: 3 s grace, jobs end when told",
       0ms,
       1,
       ShutdownWriteOutcome::Done,
       {"pause", "server", "stop", "wait 2250000000", "task 1000", "write 1000"},
       "",
       false},
      {"6 s left: jobs end after the abort",
       0ms,
       2,
       ShutdownWriteOutcome::Done,
       {"pause", "server", "stop", "wait 2250000000", "abort", "wait 750000000", "task 1000",
        "write 1000"},
       "",
       false},
      {"2.5 s left: 1.5 s grace, the write gets the last second",
       3500ms,
       0,
       ShutdownWriteOutcome::Done,
       {"pause", "server", "stop", "wait 1125000000", "abort", "wait 375000000", "task 1000",
        "write 1000"},
       "",
       true},
      {"1.7 s left: 0.7 s grace, split to the nanosecond",
       4299ms,
       0,
       ShutdownWriteOutcome::Done,
       {"pause", "server", "stop", "wait 525750000", "abort", "wait 175250000", "task 1000",
        "write 999"},
       "",
       true},
      {"below 1 s left: no grace, the write gets what is left",
       5200ms,
       0,
       ShutdownWriteOutcome::Done,
       {"pause", "server", "stop", "wait 0", "abort", "wait 0", "task 1000", "write 800"},
       "",
       true},
      {"deadline passed: a zero budget that runs out",
       7000ms,
       1,
       ShutdownWriteOutcome::TimedOut,
       {"pause", "server", "stop", "wait 0", "task 1000", "write 0"},
       "state file: the library state was not written in time at shutdown",
       false},
      {"a write that fails",
       0ms,
       1,
       ShutdownWriteOutcome::Failed,
       {"pause", "server", "stop", "wait 2250000000", "task 1000", "write 1000"},
       "state file: the library state could not be written at shutdown",
       false},
  };
  ferrun_core::testing::ThreadedRuntime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
    // A start other than zero, so that a deadline taken as an absolute time instead of start plus
    // budget would show.
    clock->mono_ms = 1'000;
    auto parts = std::make_shared<RecordingParts>(clock, c.server, c.jobs_stop_in_wait, c.outcome);
    ferrun_core::testing::LogCapture logs;
    auto result = rt.block_on(shutdown_run(parts, clock, "ferrun_gui::compose"));
    // The outer value belongs to block_on; the inner one is the shutdown's own result.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(parts->steps(), c.steps);
    if (c.error.empty()) {
      EXPECT_TRUE(result->has_value()) << result->error().message();
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().message(), c.error);
    }
    bool warned = false;
    bool stage_failed = false;
    for (const auto& line : logs.lines()) {
      if (line ==
          "warning ferrun_jobs::queue: some jobs did not stop within the shutdown grace period")
        warned = true;
      if (line.find("ferrun_gui::compose: shutdown stage failed") != std::string::npos)
        stage_failed = true;
    }
    // The warning depends on the second wait failing too, so the row in which the jobs end after
    // the abort expects none.
    EXPECT_EQ(warned, c.stuck_warning) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(stage_failed, !c.error.empty());
  }
}

// The grace is the remaining time less 1 s, held between 0 and 3 s, and is split 3:1 into the
// waits before and after the abort. From 2500 ms come 1500 ms, then 1125 and 375. The library gets
// the remaining time up to 1 s.
TEST(BackendShutdown, GraceIsThreeQuartersThenTheRest) {
  struct Case {
    milliseconds remaining;
    JobGrace grace;
    milliseconds library;
  };
  // The 1001 ms row leaves a grace of 1 ms, whose parts are 750 and 250 microseconds; whole
  // milliseconds would lose them. At exactly 1000 ms the grace is zero.
  const std::vector<Case> cases = {
      {6000ms, {3s, 2250ms, 750ms}, 1000ms},
      {9000ms, {3s, 2250ms, 750ms}, 1000ms},
      {2500ms, {1500ms, 1125ms, 375ms}, 1000ms},
      {1001ms, {1ms, 750us, 250us}, 1000ms},
      {1000ms, {0ns, 0ns, 0ns}, 1000ms},
      {400ms, {0ns, 0ns, 0ns}, 400ms},
      {0ms, {0ns, 0ns, 0ns}, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining.count());
    EXPECT_EQ(job_grace_from_remaining(c.remaining), c.grace);
    EXPECT_EQ(library_budget_from_remaining(c.remaining), c.library);
  }
}

}  // namespace
}  // namespace ferrun_gui::compose::shutdown_test
