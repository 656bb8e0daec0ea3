// The detect job: its shape classes and frame times as ffmpeg sees them, frames that go
// missing, a failed start and a cancel, and a real side-by-side clip judged end to end.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ferrun_jobs/jobs/detect_job.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"

namespace ferrun_jobs::jobs::detect_job_test {
namespace {

using ferrun_core::library::DetectParams;
using ferrun_core::rules::DetectionReason;
using testing::BodyFixture;
using testing::failure_of;
using testing::ScriptedFfmpeg;
using testing::ScriptedRun;

// Fills in only the picture size and the duration; the other fields keep their defaults.
DetectParams params(std::uint32_t w, std::uint32_t h, double duration) {
  DetectParams p;
  p.video.width = w;
  p.video.height = h;
  p.duration_sec = duration;
  return p;
}

// Gives the argument after the first occurrence of option. It is empty when the option is missing
// or is the last argument, so a failed lookup shows up as a mismatch instead of a read past the
// end.
std::string arg_after(const FfmpegRun& run, std::string_view option) {
  const auto at = std::find(run.args.begin(), run.args.end(), option);
  return at != run.args.end() && at + 1 != run.args.end() ? *(at + 1) : "";
}

// A run that answers with a frame of `bytes` bytes.
ScriptedRun frame_of(std::size_t bytes) {
  ScriptedRun run;
  // A flat picture: these tests care about how many bytes arrive, not about what they show.
  run.stdout_bytes = std::string(bytes, '\x40');
  return run;
}

// The ratio of width to height picks the class, and the class fixes the size ffmpeg scales to,
// whatever the source's resolution.
TEST(DetectJob, ShapeClassesGiveTheAnalysisSize) {
  struct Case {
    std::uint32_t w, h;
    std::string filter;  // empty: no class, no ffmpeg run
  };
  // 2100x1000 is 2.1, five percent above 2:1, and still belongs to that class; 2101x1000 just
  // misses it. 1920x1080 is about 1.78 and fits no class. A zero side must be sorted out as well,
  // without a ratio being taken from it.
  const std::vector<Case> cases = {
      {3840, 1920, "scale=256:128:flags=area,format=gray"},
      {2000, 1000, "scale=256:128:flags=area,format=gray"},
      {2100, 1000, "scale=256:128:flags=area,format=gray"},
      {4096, 4096, "scale=256:256:flags=area,format=gray"},
      {1920, 3840, "scale=128:256:flags=area,format=gray"},
      {7680, 1920, "scale=512:128:flags=area,format=gray"},
      {2101, 1000, ""},
      {1920, 1080, ""},
      {0, 1080, ""},
      {1920, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [](const FfmpegRun&, std::size_t) { return ScriptedRun{}; });
    BodyFixture f(ffmpeg);
    const auto request = testing::body_request(params(c.w, c.h, 80.0), "/v/a.mp4");
    const JobResult result =
        f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()));
    const auto* detect = result.get_if<JobResult::Detect>();
    ASSERT_NE(detect, nullptr) << failure_of(result);
    const auto runs = ffmpeg->runs();
    // A shape outside the classes is a verdict and not a failure: the job still returns a
    // detection, with everything unknown and NotVrShape as the reason, and does not start ffmpeg.
    if (c.filter.empty()) {
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(detect->detection,
                (ferrun_core::rules::Detection{.projection = ferrun_core::Projection::Unknown,
                                               .layout = ferrun_core::StereoLayout::Unknown,
                                               .fov_deg = std::nullopt,
                                               .reason = DetectionReason::NotVrShape,
                                               .frames_used = 0,
                                               .metrics = std::nullopt}));
    } else {
      // ASSERT, because runs[0] is read next and must exist.
      ASSERT_EQ(runs.size(), 7U);
      EXPECT_EQ(arg_after(runs[0], "-vf"), c.filter);
    }
  }
}

// Seven frames split the duration into eight equal parts: 80 s / 8 = 10 s, so the times are 10, 20
// and so on up to 70. Neither the very start nor the very end is taken.
TEST(DetectJob, SevenFramesSpreadOverTheDuration) {
  auto ffmpeg =
      std::make_shared<ScriptedFfmpeg>([](const FfmpegRun&, std::size_t) { return ScriptedRun{}; });
  BodyFixture f(ffmpeg);
  const auto request = testing::body_request(params(3840, 1920, 80.0), "/v/a b.mp4");
  f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()));
  const auto runs = ffmpeg->runs();
  ASSERT_EQ(runs.size(), 7U);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    // The time is compared as text, so the three decimals are part of what is checked.
    EXPECT_EQ(arg_after(runs[i], "-ss"), fmt::format("{}.000", 10 * (i + 1)));
    EXPECT_EQ(runs[i].timeout, std::chrono::seconds(60));
    EXPECT_FALSE(runs[i].low_priority);
  }
  // "-ss" comes before "-i", so ffmpeg seeks in the input instead of decoding up to that time, and
  // "-noaccurate_seek" lets it start at the keyframe it lands on. The blank in the path needs no
  // quoting, as each argument is passed by itself. Raw gray output on stdout is one byte per
  // pixel.
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{
                "-v", "error", "-nostdin", "-ss", "10.000", "-noaccurate_seek", "-i", "/v/a b.mp4",
                "-an", "-sn", "-frames:v", "1", "-vf", "scale=256:128:flags=area,format=gray", "-f",
                "rawvideo", "-pix_fmt", "gray", "-"}));
}

// The shape fits here, so only the duration stands in the way. Infinity is greater than zero, and
// NaN makes every ordered comparison false, so a check for "zero or less" would let both through.
TEST(DetectJob, WithoutAUsableDurationNoFrameIsTaken) {
  for (const double d : {0.0, -5.0, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(d);
    auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [](const FfmpegRun&, std::size_t) { return ScriptedRun{}; });
    BodyFixture f(ffmpeg);
    const auto request = testing::body_request(params(3840, 1920, d), "/v/a.mp4");
    const JobResult result =
        f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()));
    const auto* detect = result.get_if<JobResult::Detect>();
    ASSERT_NE(detect, nullptr) << failure_of(result);
    EXPECT_TRUE(ffmpeg->runs().empty());
    // The analysis gave its verdict on no frames.
    EXPECT_EQ(detect->detection.frames_used, 0U);
    // The reason has to differ from that of a shape without a class, since 3840x1920 has one.
    EXPECT_NE(detect->detection.reason, DetectionReason::NotVrShape);
  }
}

// One bad frame must not end the job. Five of the seven runs go wrong in different ways, and the
// job still has to try every time and return a detection.
TEST(DetectJob, UnusableFramesGoMissingAndProgressStillAdvances) {
  // One gray frame at the analysis size: 256 * 128 = 32768 bytes. The cases below go one byte
  // under and one byte over it.
  const std::size_t plane = 256 * 128;
  auto ffmpeg = std::make_shared<ScriptedFfmpeg>([plane](const FfmpegRun&, std::size_t i) {
    // The index counts the runs from 0, so each time point gets its own outcome; runs 5 and 6 get
    // a proper frame.
    switch (i) {
      case 0:
        return ScriptedRun{.outcome = ToolError(ToolError::TimedOut{60})};
      case 1: {
        // The frame has its full size here, so the exit status is the only thing wrong with this
        // run.
        ScriptedRun run = frame_of(plane);
        run.outcome = testing::exited(1);
        return run;
      }
      case 2:
        return frame_of(plane - 1);
      case 3:
        return frame_of(plane + 1);
      case 4:
        return ScriptedRun{.outcome = ToolError::io(ferrun_core::IoError::make(
                               ferrun_core::IoKind::BrokenPipe, "pipe broke"))};
      default:
        return frame_of(plane);
    }
  });
  BodyFixture f(ffmpeg);
  const auto request = testing::body_request(params(3840, 1920, 8.0), "/v/a.mp4");
  const JobResult result = f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()));
  ASSERT_NE(result.get_if<JobResult::Detect>(), nullptr) << failure_of(result);
  EXPECT_EQ(ffmpeg->runs().size(), 7U);
  std::vector<float> want;
  // One report per time point, whether or not its frame was usable: 1/7, 2/7 and so on up to 1.
  // The floats are compared exactly, so the job has to arrive at the same quotients.
  for (int i = 1; i <= 7; ++i) want.push_back(static_cast<float>(i) / 7.0F);
  EXPECT_EQ(f.progress.reports(), want);
}

// Unlike a timeout or a broken pipe, these errors would meet the next frame as well, so the job
// ends at once instead of trying seven times.
TEST(DetectJob, EndsEarlyWhenFfmpegCannotStartOrIsCancelled) {
  struct Case {
    const char* name;
    ToolError error;
    std::string want;
  };
  // A program that fails to start and one that was not found give the same text. A cancel must
  // come out as a cancel, not as a failure.
  const std::vector<Case> cases = {
      {"start", ToolError::Start{"/usr/bin/ffmpeg", ferrun_core::IoError::from_errno(ENOENT)},
       "ffmpeg could not be started"},
      {"not found", ToolError::not_found(), "ffmpeg could not be started"},
      {"cancelled", ToolError::cancelled(), "<cancelled>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [&c](const FfmpegRun&, std::size_t) { return ScriptedRun{.outcome = c.error}; });
    BodyFixture f(ffmpeg);
    const auto request = testing::body_request(params(3840, 1920, 80.0), "/v/a.mp4");
    EXPECT_EQ(failure_of(f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()))),
              c.want);
    // A single run shows that the first such error ended the loop.
    EXPECT_EQ(ffmpeg->runs().size(), 1U);
  }
}

TEST(DetectJob, ARealFfmpegThatIsMissing) {
  // No script here: a ToolProgram without a path goes through the real way of starting ffmpeg and
  // has to give the same text as the scripted cases.
  BodyFixture f(std::make_shared<ToolProgram>(std::nullopt));
  const auto request = testing::body_request(params(3840, 1920, 80.0), "/v/a.mp4");
  EXPECT_EQ(failure_of(f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()))),
            "ffmpeg could not be started");
}

// The payload holds the parameters of another job. That has to end in an error text, not in
// reading parameters that are not there.
TEST(DetectJob, WithoutItsParameters) {
  BodyFixture f;
  const auto request = testing::body_request(ferrun_core::library::ProbeParams{}, "/v/a.mp4");
  EXPECT_EQ(failure_of(f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()))),
            "internal error: detection without its parameters");
}

// The two crops start at 0 and 6 and are 512 wide, which uses all 518 columns. Stacked they are
// 1024x512. "-g 5" at 10 frames per second puts a keyframe at least every half second, the same
// spacing as the seven time points of a 4 s clip, so keyframe seeks do not all end on one picture.
TEST(DetectJob, JudgesARealSideBySideClip) {
  // One moving scene seen by two eyes 6 pixels apart, packed side by side at 2:1.
  const auto path = testing::clip(
      "detect_sbs", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=518x512:rate=10:duration=4", "-filter_complex",
       "[0:v]split[a][b];[a]crop=512:512:0:0[l];[b]crop=512:512:6:0[r];[l][r]hstack,"
       "scale=1024:512",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p"});
  BodyFixture f;
  // Size and duration are handed over by the test and have to match the clip: the job takes the
  // shape and the frame times from them.
  const auto request = testing::body_request(params(1024, 512, 4.0), path);
  const JobResult result = f.run(detect_job_run(f.context, request, f.progress, ShutdownSignal()));
  const auto* detect = result.get_if<JobResult::Detect>();
  ASSERT_NE(detect, nullptr) << failure_of(result);
  EXPECT_EQ(detect->detection.reason, DetectionReason::StereoPair);
  EXPECT_EQ(detect->detection.projection, ferrun_core::Projection::Equirect180);
  EXPECT_EQ(detect->detection.layout, ferrun_core::StereoLayout::SbsFull);
  EXPECT_EQ(detect->detection.fov_deg, 180);
  // All seven frames counted, so each real ffmpeg run delivered exactly the expected number of
  // bytes.
  EXPECT_EQ(detect->detection.frames_used, 7U);
  EXPECT_EQ(f.progress.reports().size(), 7U);
}

}  // namespace
}  // namespace ferrun_jobs::jobs::detect_job_test
