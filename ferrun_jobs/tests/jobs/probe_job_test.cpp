// The probe and plan jobs on clips made by ffmpeg, and their failures: ffprobe failing,
// a probe that never ends, a cancel, a file that cannot be planned.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "ferrun_core/probe/parse.hpp"
#include "ferrun_jobs/jobs/probe_job.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"

namespace ferrun_jobs::jobs::probe_job_test {
namespace {

using ferrun_core::library::PlanParams;
using ferrun_core::library::ProbeParams;
using testing::BodyFixture;
using testing::failure_of;

// The tests below rely on these values: 320x240 H.264 video and one AAC sound, both about 2 s
// long.
std::filesystem::path small_mp4() {
  return testing::clip("probe_small", "mp4",
                       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2", "-f",
                        "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

TEST(ProbeJob, ProbesARealClip) {
  BodyFixture f;
  const auto path = small_mp4();
  const auto request = testing::body_request(ProbeParams{}, path);
  const JobResult result = f.run(probe_job_run(f.context, request, ShutdownSignal()));
  const auto* probe = result.get_if<JobResult::Probe>();
  ASSERT_NE(probe, nullptr) << failure_of(result);
  ASSERT_TRUE(probe->probe->video.has_value());
  EXPECT_EQ(probe->probe->video->codec, "h264");
  EXPECT_EQ(probe->probe->video->width, 320U);
  EXPECT_EQ(probe->probe->video->height, 240U);
  ASSERT_EQ(probe->probe->audio.size(), 1U);
  EXPECT_EQ(probe->probe->audio[0].codec, "aac");
  ASSERT_TRUE(probe->probe->duration_sec.has_value());
  // AAC is stored in whole frames, so the length in the container need not be exactly 2.0.
  EXPECT_NEAR(*probe->probe->duration_sec, 2.0, 0.1);
}

// The user sees one line without the path and without an error prefix, unless the error did not
// come from the probe itself.
TEST(ProbeJob, FailuresAreOneShortLine) {
  const std::filesystem::path path = "/videos/broken clip.mkv";
  struct Case {
    const char* name;
    CoreError error;
    std::string want;
  };
  // Taking the path out of "'/videos/broken clip.mkv':" leaves only quotes and a colon. Trimming
  // removes those too, so the fixed sentence has to step in. The i/o error is no probe error and
  // keeps its full text, prefix included.
  const std::vector<Case> cases = {
      {"the probe text alone, the path taken out",
       CoreError::probe("/videos/broken clip.mkv: Invalid data found when processing input"),
       "Invalid data found when processing input"},
      {"nothing left but the path", CoreError::probe("'/videos/broken clip.mkv':"),
       "ffprobe could not read this file"},
      {"another error keeps its own text",
       CoreError(ferrun_core::IoError::make(ferrun_core::IoKind::Other, "disk on fire")),
       "i/o error: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFixture f(testing::real_ffmpeg(),
                  std::make_shared<testing::ScriptedFfprobe>(std::unexpected(c.error)));
    const auto request = testing::body_request(ProbeParams{}, path);
    EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, ShutdownSignal()))), c.want);
  }
}

// The answer arrives, but it is not JSON, so the failure comes from the parser and not from
// running ffprobe.
TEST(ProbeJob, OutputThatIsNotFfprobesJsonFailsWithoutThePrefix) {
  BodyFixture f(testing::real_ffmpeg(),
                std::make_shared<testing::ScriptedFfprobe>(std::string("hello")));
  const auto request = testing::body_request(ProbeParams{}, "/v/a.mkv");
  const std::string got = failure_of(f.run(probe_job_run(f.context, request, ShutdownSignal())));
  // The expected text is taken from the parser itself, so a change in its wording does not break
  // this test. What is checked is that the job passes the bare message on.
  const auto parsed = ferrun_core::probe::ffprobe_parse_output("hello");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(got, parsed.error().get_if<CoreError::Probe>()->message);
}

TEST(ProbeJob, RealFfprobeOnAFileThatIsNoVideo) {
  BodyFixture f;
  const auto path = f.dir / "notes.avi";
  ferrun_core::testing::write_file(path, "just some text, not a video");
  const auto request = testing::body_request(ProbeParams{}, path);
  // ffprobe puts the file's path before its message. The path lies in the fixture's own directory,
  // so this exact match also shows that it was taken out.
  EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, ShutdownSignal()))),
            "Invalid data found when processing input");
}

TEST(ProbeJob, AnFfprobeThatFailsSilently) {
  // The stand-in takes the path as its action: it exits with 1 and prints nothing.
  BodyFixture f(testing::real_ffmpeg(), std::make_shared<ToolProgram>(testing::kToolDouble));
  const auto request = testing::body_request(ProbeParams{}, "exit:1");
  // With an empty stderr there is no line to shorten, so the job needs a sentence of its own.
  EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, ShutdownSignal()))),
            "ffprobe failed without a message");
}

TEST(ProbeJob, TheRealRunnerTellsAMissingFfprobe) {
  BodyFixture f(testing::real_ffmpeg(), std::make_shared<ToolProgram>(std::nullopt));
  // The file is real and readable, so the missing program is the only thing that can fail.
  const auto request = testing::body_request(ProbeParams{}, small_mp4());
  EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, ShutdownSignal()))),
            "ffprobe could not be started");
}

TEST(ProbeJob, AProbeThatNeverEndsTimesOutAndItsChildIsGone) {
  BodyFixture f(testing::real_ffmpeg(), std::make_shared<ToolProgram>(testing::kToolDouble));
  // Just under whole seconds, so the text shows them rounded up; long enough for the
  // stand-in to start and write its pid on a loaded machine.
  f.context.probe_limit = std::chrono::milliseconds(2900);
  // The child writes its pid here, so that the test can look for the process after the job has
  // ended.
  const auto pid_file = f.dir / "probe.pid";
  // The stand-in reads its actions from every argument: the path is one of them.
  const auto request = testing::body_request(
      ProbeParams{}, std::filesystem::path("pidfile:" + pid_file.string() + ";hang"));
  EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, ShutdownSignal()))),
            "reading the file took longer than 3 s (is its drive reachable?)");
  const auto pid = testing::read_pid(pid_file);
  ASSERT_TRUE(pid.has_value());
  // Polled, because the process may take a moment to disappear after the job has given its answer.
  EXPECT_TRUE(testing::wait_for([&] { return testing::process_gone(*pid); }));
  // The limit above, 2900 ms, was shown as 3 s; a limit in whole seconds has to appear unchanged.
  EXPECT_EQ(probe_timeout_message(std::chrono::seconds(60)),
            "reading the file took longer than 60 s (is its drive reachable?)");
}

TEST(ProbeJob, ACancelEndsARunningProbe) {
  BodyFixture f(testing::real_ffmpeg(),
                std::make_shared<testing::ScriptedFfprobe>(std::string("{}"), true));
  ShutdownSignal cancel;
  const auto request = testing::body_request(ProbeParams{}, "/v/a.mkv");
  // The trigger is queued on the job's own event loop and runs once that loop reaches it. The
  // lambda holds a copy of cancel, so this relies on copies of a ShutdownSignal sharing one state.
  asio::post(f.rt.io(), [cancel] { cancel.trigger(); });
  EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, cancel))), "<cancelled>");
}

// Both are ready at once: a valid answer and a cancel already set. The cancel has to be looked at
// first, or the job would report a success that nobody waits for.
TEST(ProbeJob, ACancelSetBeforehandWinsOverAnInstantAnswer) {
  auto probe = std::make_shared<testing::ScriptedFfprobe>(
      std::string(R"({"streams":[],"format":{"duration":"1.0"}})"));
  BodyFixture f(testing::real_ffmpeg(), probe);
  ShutdownSignal cancel;
  cancel.trigger();
  const auto request = testing::body_request(ProbeParams{}, "/v/a.mkv");
  EXPECT_EQ(failure_of(f.run(probe_job_run(f.context, request, cancel))), "<cancelled>");
}

TEST(PlanJob, PlansARealMp4AndKeepsThePlanCached) {
  BodyFixture f;
  const auto path = small_mp4();
  const auto request = testing::body_request(PlanParams{}, path);
  const JobResult first = f.run(plan_job_run(f.context, request, ShutdownSignal()));
  const auto* plan = first.get_if<JobResult::Plan>();
  ASSERT_NE(plan, nullptr) << failure_of(first);
  ASSERT_NE(plan->plan, nullptr);
  EXPECT_EQ(plan->plan->file_size, std::filesystem::file_size(path));
  EXPECT_NE(plan->plan->kind, ferrun_core::PlanKind::Unsupported);

  const JobResult again = f.run(plan_job_run(f.context, request, ShutdownSignal()));
  ASSERT_NE(again.get_if<JobResult::Plan>(), nullptr);
  // This compares pointers, not contents: the second job has to hand out the very same plan
  // object, which planning again would not give.
  EXPECT_EQ(again.get_if<JobResult::Plan>()->plan, plan->plan);  // the cached plan
}

// The file was never created, so opening it fails with ENOENT. The system's reason has to reach
// the user behind the job's own words.
TEST(PlanJob, AFileThatCannotBeReadFailsWithItsReason) {
  BodyFixture f;
  const auto path = f.dir / "gone.mp4";
  const auto request = testing::body_request(PlanParams{}, path);
  const std::string got = failure_of(f.run(plan_job_run(f.context, request, ShutdownSignal())));
  EXPECT_EQ(got, "could not read the file: No such file or directory (os error 2)");
}

TEST(PlanJob, ACancelDoesNotWaitForThePlanning) {
  // A planner that waits until the test lets it go.
  ShutdownSignal release;
  // Set on the thread that plans and read by the canceller, hence atomic.
  std::atomic<bool> planning{false};
  BodyFixture f;
  // Swaps in a cache whose planner is under the test's control. The lambda refers to release and
  // planning, which are declared before f and so are destroyed after it.
  f.context.plan_cache = std::make_shared<ferrun_core::mp4::Mp4PlanCache>(
      [&](const ferrun_core::fs::RandomAccessFile& file,
          const ferrun_core::mp4::Mp4Limits&) -> ferrun_core::fs::IoResult<ferrun_core::PatchPlan> {
        // Set before the wait begins, so the canceller acts only once planning is under way.
        planning = true;
        while (!release.is_triggered()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ferrun_core::PatchPlan plan;
        plan.file_size = file.len();
        return plan;
      });
  const auto path = small_mp4();
  const auto request = testing::body_request(PlanParams{}, path);
  ShutdownSignal cancel;
  // f.run blocks this thread until the job ends, so the cancel has to come from another one.
  std::thread canceller([&] {
    testing::wait_for([&] { return planning.load(); });
    cancel.trigger();
  });
  // The planner is still held at this point. A job that waited for it would never return, because
  // release is triggered only further down.
  EXPECT_EQ(failure_of(f.run(plan_job_run(f.context, request, cancel))), "<cancelled>");
  canceller.join();
  // Without this the planner would go on looping and the next job could not get its plan.
  release.trigger();
  // The planning went on and left its plan for the next job.
  const JobResult later = f.run(plan_job_run(f.context, request, ShutdownSignal()));
  ASSERT_NE(later.get_if<JobResult::Plan>(), nullptr) << failure_of(later);
  EXPECT_EQ(later.get_if<JobResult::Plan>()->plan->file_size, std::filesystem::file_size(path));
}

}  // namespace
}  // namespace ferrun_jobs::jobs::probe_job_test
