// race check: it starts threads.
#include "ferrun_jobs/job_sink.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_jobs/tests/support/queue_harness.hpp"

namespace ferrun_jobs::job_sink_test {
namespace {

using namespace testing;
using ferrun_core::JobEvent;
using ferrun_core::JobKind;
using ferrun_core::JobState;
using ferrun_core::LibraryEvent;
using ferrun_core::library::StereoGeometry;
using Obs = LibraryObservation;
using ferrun_core::testing::ThreadedRuntime;

// The lock covers events emitted from a runtime thread. The tests read the list without it, and
// only after finished has been waited for.
class RecordingEvents final : public ferrun_core::EventSink {
 public:
  void emit(LibraryEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<LibraryEvent> events;
};

// The library as the sink sees it: it writes down what it is told and can refuse.
class FakeIntake final : public LibraryIntake {
 public:
  asio::awaitable<ObserveResult> take(Obs observation) override {
    co_return record(std::move(observation));
  }
  // Calls done before returning, on the caller's thread, so a posted observation is fully handled
  // once post is back. An empty callback is skipped.
  void post(Obs observation, std::function<void(const ObserveResult&)> done) override {
    const auto result = record(std::move(observation));
    if (done) done(result);
  }

  std::vector<Obs> seen;
  // Makes each later observation fail, progress and results alike.
  bool refuse = false;

 private:
  ObserveResult record(Obs observation) {
    // Recorded before the refusal, so seen also holds the observations that were turned down.
    seen.push_back(std::move(observation));
    if (refuse) return std::unexpected(CoreError::state("refused"));
    return ferrun_core::library::RefreshOutcome{};
  }
};

struct SinkFixture {
  // Waits for the result to be handled, so the events and observations can be checked right after
  // it. A failed ASSERT here leaves only this helper; the calling test goes on.
  void finish(const JobRequest& r, JobResult result) {
    ASSERT_TRUE(rt.block_on(sink->finished(r, std::move(result))));
  }

  ThreadedRuntime rt{1};
  std::shared_ptr<FakeIntake> library = std::make_shared<FakeIntake>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Built from library and events, so it has to be declared after them. The shared pointers let a
  // test inspect what the sink was given.
  std::shared_ptr<LibraryJobSink> sink = std::make_shared<LibraryJobSink>(library, events);
};

TEST(LibraryJobSink, JobEventsByStageAndOutcome) {
  struct Case {
    Stage stage;
    JobResult result;
    std::optional<JobKind> kind;
    std::optional<JobState> end_state;
    float end_progress;
  };
  // A missing kind means that the stage sends no job events at all, as for Plan. Detect has no
  // kind of its own and appears as Probe. A missing end state means that no closing event follows,
  // as for a cancellation.
  const std::vector<Case> cases = {
      {Stage::Plan, JobResult::Plan{nullptr}, std::nullopt, std::nullopt, 0},
      {Stage::Probe, JobResult::Probe{}, JobKind::Probe, JobState::Done, 1.0F},
      {Stage::Detect, JobResult::Failed{"no frames"}, JobKind::Probe, JobState::Failed, 0.0F},
      {Stage::Thumb, JobResult::Thumb{}, JobKind::Thumb, JobState::Done, 1.0F},
      {Stage::Remux, JobResult::Cancelled{}, JobKind::Remux, std::nullopt, 0},
      {Stage::Audio, JobResult::Audio{}, JobKind::Audio, JobState::Done, 1.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pipeline_stage_name(c.stage));
    // A fresh fixture for each case, since the recorded lists are compared as a whole.
    SinkFixture f;
    const auto r = request('a', c.stage);
    f.sink->started(r);
    f.sink->progress(r, 0.25F);
    f.finish(r, c.result);
    std::vector<LibraryEvent> expected;
    if (c.kind) {
      expected.push_back(JobEvent{item('a'), part('a'), *c.kind, JobState::Running, 0.0F});
      expected.push_back(JobEvent{item('a'), part('a'), *c.kind, JobState::Running, 0.25F});
      // A failure reports progress 0, not the 0.25 reached before it; success reports 1.
      if (c.end_state)
        expected.push_back(JobEvent{item('a'), part('a'), *c.kind, *c.end_state, c.end_progress});
    }
    EXPECT_EQ(f.events->events, expected);
    // Every outcome reaches the library, also a cancellation and a plan.
    ASSERT_EQ(f.library->seen.size(), 2U);
    // Three calls give two observations: started only produces an event, and the library hears of
    // progress and the end.
    EXPECT_NE(std::get_if<Obs::JobProgressed>(&f.library->seen[0].value), nullptr);
    EXPECT_NE(std::get_if<Obs::JobFinished>(&f.library->seen[1].value), nullptr);
  }
}

TEST(LibraryJobSink, ObservationsCarryTheRequestsVersionAndGeometry) {
  SinkFixture f;
  // Time and size have values of their own here, so a mix-up or a default would show in the
  // finished observation. They come from the request, as the result does not carry them.
  auto r = request('a', Stage::Thumb, 2, 1'700'000'000'000, 4096);
  r.geometry =
      StereoGeometry{ferrun_core::Projection::Equirect180, ferrun_core::StereoLayout::SbsHalf};
  f.sink->progress(r, 0.5F);
  f.finish(r, JobResult::Failed{"no picture at that position"});
  ASSERT_EQ(f.library->seen.size(), 2U);
  const auto& progressed = std::get<Obs::JobProgressed>(f.library->seen[0].value);
  EXPECT_EQ(progressed.part_id, part('a'));
  EXPECT_EQ(progressed.stage, Stage::Thumb);
  EXPECT_EQ(progressed.progress, 0.5F);
  const auto& finished = std::get<Obs::JobFinished>(f.library->seen[1].value);
  EXPECT_EQ(finished.part_id, part('a'));
  EXPECT_EQ(finished.stage, Stage::Thumb);
  EXPECT_EQ(finished.size, 4096U);
  EXPECT_EQ(finished.mtime_ms, 1'700'000'000'000);
  EXPECT_EQ(finished.geometry, r.geometry);
  ASSERT_NE(finished.result.get_if<JobResult::Failed>(), nullptr);
  EXPECT_EQ(finished.result.get_if<JobResult::Failed>()->message, "no picture at that position");
}

TEST(LibraryJobSink, ARefusedResultIsLoggedAndNoticed) {
  SinkFixture f;
  // Refuses both calls below. A lost progress report is logged at debug level only, while a lost
  // result gets a warning in the log and a notice among the events.
  f.library->refuse = true;
  ferrun_core::testing::LogCapture log;
  const auto r = request('a', Stage::Remux);
  f.sink->progress(r, 0.3F);
  f.finish(r, JobResult::Remux{});
  ASSERT_FALSE(f.events->events.empty());
  // The notice comes last, after the job's own events. It names the file and the stage's display
  // name, "Remuxing", not the internal one.
  EXPECT_EQ(f.events->events.back(),
            LibraryEvent(LibraryEvent::Warning{
                "The result of \"a.mkv\" (Remuxing) could not be applied to the library; Rescan or "
                "\"Retry failed jobs\" repeats it."}));
  // The error text gains the prefix "state file: " from its kind; the fake supplied only
  // "refused".
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "debug ferrun_jobs::system: library did not take the job progress "
                      "error=\"state file: refused\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning ferrun_jobs::system: library did not take the job result "
                      "error=\"state file: refused\""),
            lines.end());
}

TEST(LibraryJobSink, StageNamesForMessages) {
  const std::vector<std::string> expected = {"Checking",  "Probing",  "Detecting VR layout",
                                             "Thumbnail", "Remuxing", "Converting sound"};
  // The stage's numeric value is the index into expected, so the names must stand in enum order,
  // and a new stage needs a name added here.
  for (const Stage stage : ferrun_core::library::kPipelineStages) {
    EXPECT_EQ(stage_display_name(stage), expected[static_cast<std::size_t>(stage)]);
  }
}

}  // namespace
}  // namespace ferrun_jobs::job_sink_test
