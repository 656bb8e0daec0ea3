// The whole road of a wanted job: the library asks for a probe, the queue runs it, the
// sink hands the result to the library through its observer, and the next snapshot shows
// the probed file.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_jobs/job_sink.hpp"
#include "ferrun_jobs/queue.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"
#include "ferrun_jobs/tests/support/queue_harness.hpp"

namespace ferrun_jobs::library_jobs_test {
namespace {

namespace library = ferrun_core::library;
using Obs = LibraryObservation;

// The mutex is needed because the queue and library emit from the runtime's and pool's threads
// while the test thread reads. jobs() hands out a copy made under the lock, so the test can index
// it while later events still arrive.
class CollectedEvents final : public ferrun_core::EventSink {
 public:
  void emit(ferrun_core::LibraryEvent event) override {
    std::lock_guard lock(mutex_);
    // Events of other kinds are dropped, so the indexes 0, 1 and 2 used below count job events
    // alone.
    if (const auto* job = std::get_if<ferrun_core::JobEvent>(&event.value)) jobs_.push_back(*job);
  }
  std::vector<ferrun_core::JobEvent> jobs() {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  std::mutex mutex_;
  std::vector<ferrun_core::JobEvent> jobs_;
};

// Probes every file as a ten-minute HEVC video, reporting half way first.
class ProbeAnything final : public JobExecutor {
 public:
  asio::awaitable<JobResult> execute(const JobRequest&, JobProgress& progress,
                                     ShutdownSignal) override {
    // Lands between the start and the end of the job, which makes it the second job event the test
    // looks at.
    progress.report(0.5F);
    ferrun_core::probe::ProbeResult probe;
    probe.duration_sec = 600;
    probe.video = ferrun_core::probe::VideoInfo{};
    probe.video->codec = "hevc";
    probe.video->width = 1920;
    probe.video->height = 1080;
    co_return JobResult::Probe{std::move(probe)};
  }
};

TEST(LibraryJobs, AProbeResultReachesTheLibrary) {
  ferrun_core::sync::BlockingPool pool(2);
  ferrun_core::testing::ThreadedRuntime rt(pool, 4);
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  auto events = std::make_shared<CollectedEvents>();
  library::LibraryState state = library::fixture::test_state();
  // The manual clock is never advanced in this test, so a settle time above zero could not run
  // out.
  state.policy.settle_ms = 0;
  auto handle = library::library_handle_new(
      std::move(state), clock, events,
      [](const std::filesystem::path&) { return std::vector<std::string>{}; });
  auto observer = std::make_shared<library::LibraryObserver>(handle, pool.get_executor());
  auto sink = std::make_shared<LibraryJobSink>(library_intake(observer), events);
  auto queue = job_queue_new(job_limits_from_settings({}),
                             {{PipelineStage::Probe, std::make_shared<ProbeAnything>()}}, sink,
                             clock, nullptr);
  // Closes a circle that the constructors cannot: the queue needs the sink, the sink needs the
  // library's observer, and the library needs the queue. It has to happen before the batch below,
  // which is what makes the library ask for a probe.
  library::library_set_job_queue(*handle, queue);
  asio::co_spawn(rt.io(), queue->run_dispatcher(), asio::detached);

  ASSERT_TRUE(library::library_observe_batch(
                  *handle,
                  {Obs::FileSeen{library::FileRecord{
                       .dir = "/v", .name = "a.mkv", .path = "/v/a.mkv", .size = 5, .mtime_ms = 5}},
                   Obs::FileChecked{true, 5, 5, {"/v", "a.mkv"}, true}})
                  .has_value());

  const auto probed = [&] {
    // Held in a local so that the size check and the item read look at the same snapshot; the size
    // check comes first to guard the index.
    const auto snapshot = library::library_snapshot_current(*handle);
    return snapshot->items.size() == 1 && snapshot->items[0].duration_sec == 600.0;
  };
  EXPECT_TRUE(testing::wait_for(probed));
  // The wait above is only an EXPECT, so the test goes on after a timeout; at() then throws where
  // [] would read past the end.
  const auto part = library::library_snapshot_current(*handle)->items.at(0).parts.at(0).id;
  const auto jobs = events->jobs();
  ASSERT_GE(jobs.size(), 3U);
  // The item id is taken from the event itself, so this line pins down the part, kind, state and
  // the starting progress of 0.
  EXPECT_EQ(jobs[0], (ferrun_core::JobEvent{jobs[0].item_id, part, ferrun_core::JobKind::Probe,
                                            ferrun_core::JobState::Running, 0.0F}));
  EXPECT_EQ(jobs[1].progress, 0.5F);
  EXPECT_EQ(jobs[2].state, ferrun_core::JobState::Done);

  // Shutdown has to come before the wait, as the dispatcher would otherwise keep running on the
  // runtime's threads.
  queue->shutdown();
  EXPECT_TRUE(rt.block_on(queue->wait_stopped()));
}

}  // namespace
}  // namespace ferrun_jobs::library_jobs_test
