// The remux job: its command lines, the admission against the cache limit, failures of
// the run and of the checks, a cancel, and a real MKV re-wrapped into a playable MP4.
// race check: it starts threads.
#include <gtest/gtest.h>

#include "ferrun_jobs/jobs/remux_job.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"

namespace ferrun_jobs::jobs::remux_job_test {
namespace {

using ferrun_core::library::AudioAction;
using ferrun_core::library::RemuxParams;
using ferrun_core::library::RemuxSpec;
using testing::BodyFixture;
using testing::failure_of;
using testing::ScriptedFfmpeg;
using testing::ScriptedRun;

using Args = std::vector<std::string>;

// Compares whole argument vectors, so a flag that moves fails the test as surely as one that is
// missing. The source path contains a space and must stay one argument without quotes.
TEST(RemuxArgs, CommandLines) {
  // The capital V in 0:V:0 is ffmpeg's selector for video streams that are not attached pictures,
  // so cover art is not taken for the film.
  const Args head{"-hide_banner", "-v", "error", "-nostdin", "-i", "/v/a b.mkv", "-map", "0:V:0"};
  // The output name ends in .tmp, from which ffmpeg cannot tell a container, hence the explicit -f
  // mp4. The progress report goes to standard output, and the output path stays last.
  const Args tail{"-progress", "pipe:1", "-nostats", "-f", "mp4", "-y", "/c/r.mp4.3.tmp"};
  const auto join = [&](const Args& middle) {
    Args all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    RemuxSpec spec;
    Args want;
  };
  // Audio options are numbered by output stream, in the order of the audio list: entry 1 is Eac3
  // and gives -c:a:1 eac3 with -b:a:1 640k, entry 2 is Aac with 192k, and a copied stream gets no
  // bit rate. An empty list gives neither an audio map nor an audio codec.
  const std::vector<Case> cases = {
      {"no sound", RemuxSpec{.faststart = true},
       join({"-c:v", "copy", "-sn", "-dn", "-map_metadata", "0", "-movflags", "+faststart"})},
      {"three sound streams",
       RemuxSpec{.audio = {AudioAction::Copy, AudioAction::Eac3, AudioAction::Aac}},
       join({"-map",   "0:a:0", "-map",          "0:a:1", "-map",      "0:a:2",
             "-c:v",   "copy",  "-c:a:0",        "copy",  "-c:a:1",    "eac3",
             "-b:a:1", "640k",  "-c:a:2",        "aac",   "-b:a:2",    "192k",
             "-sn",    "-dn",   "-map_metadata", "0",     "-movflags", "+faststart"})},
      {"tag and bitstream filter, no faststart",
       RemuxSpec{
           .audio = {AudioAction::Copy}, .video_tag = "hvc1", .annex_b = true, .faststart = false},
       join({"-map", "0:a:0", "-c:v", "copy", "-tag:v", "hvc1", "-bsf:v", "hevc_mp4toannexb",
             "-c:a:0", "copy", "-sn", "-dn", "-map_metadata", "0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remux_ffmpeg_args("/v/a b.mkv", "/c/r.mp4.3.tmp", c.spec), c.want);
  }
}

// Both defaults leave the value unset, so a test that passes neither a duration nor a tag gives
// the job nothing to compare the finished file with on those two points.
RemuxParams remux_params(std::optional<double> duration = std::nullopt,
                         std::optional<std::string> tag = std::nullopt) {
  return RemuxParams{.spec = RemuxSpec{.audio = {AudioAction::Copy}, .video_tag = tag},
                     .duration_sec = duration};
}

// The limit is inclusive: a source of exactly the limit is admitted, and one byte more is refused
// before ffmpeg is started.
TEST(RemuxJob, AdmissionAgainstTheCacheLimit) {
  // 64 shifted left by 30 is 68,719,476,736 bytes, shown as 64.0 GiB in the message below. The
  // shift has to be done in 64 bits, as a 32-bit int cannot hold the result.
  const std::uint64_t limit = std::uint64_t{64} << 30;
  for (const std::uint64_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    // The scripted exit code 1 gives the admitted size an error of its own, which tells "ffmpeg
    // was reached" apart from "refused at the door".
    auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [](const FfmpegRun&, std::size_t) { return ScriptedRun{.outcome = testing::exited(1)}; });
    BodyFixture f(ffmpeg, testing::real_ffprobe(), limit);
    const auto request = testing::body_request(remux_params(), "/v/a.mkv", size);
    const std::string got =
        failure_of(f.run(remux_job_run(f.context, request, f.progress, ShutdownSignal())));
    if (size == limit) {
      EXPECT_EQ(got, "conversion failed: ffmpeg reported an error");
      // Must stop the test on a mismatch, because the next lines index the first recorded run.
      ASSERT_EQ(ffmpeg->runs().size(), 1U);
      // A conversion runs without a time limit, since its length depends on the source, and at low
      // priority.
      EXPECT_EQ(ffmpeg->runs()[0].timeout, std::nullopt);
      EXPECT_TRUE(ffmpeg->runs()[0].low_priority);
    } else {
      EXPECT_EQ(got, "the converted video would not fit in the cache (64.0 GiB limit)");
      EXPECT_TRUE(ffmpeg->runs().empty());
    }
    EXPECT_TRUE(f.cache_files().empty());
  }
}

TEST(RemuxJob, FailuresOfTheRun) {
  struct Case {
    const char* name;
    ScriptedRun run;
    std::string want;
  };
  // Of several error lines the last one counts, and the leading "/v/a.mkv: " is cut from it. The
  // last two rows exit successfully and still fail: the job checks the file itself, first that
  // there is something in it, then that it holds video.
  const std::vector<Case> cases = {
      {"the newest error line, paths taken out",
       ScriptedRun{.outcome = testing::exited(1),
                   .stderr_lines = {"older", "/v/a.mkv: Operation not permitted"}},
       "conversion failed: Operation not permitted"},
      {"exit with no error output", ScriptedRun{.outcome = testing::exited(1)},
       "conversion failed: ffmpeg reported an error"},
      {"cannot start",
       ScriptedRun{.outcome = ToolError::Start{"ffmpeg", ferrun_core::IoError::from_errno(EACCES)}},
       "conversion failed: ffmpeg could not be started"},
      {"another tool error", ScriptedRun{.outcome = ToolError(ToolError::TimedOut{5})},
       "conversion failed: timed out after 5 s"},
      {"success without a file", ScriptedRun{}, "the converted file is empty"},
      {"success with a file without video", ScriptedRun{.output_file = "garbage"},
       "the converted file has no video"},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference is fine here, as the script is only run inside this pass of
    // the loop, while c is alive.
    auto ffmpeg =
        std::make_shared<ScriptedFfmpeg>([&c](const FfmpegRun&, std::size_t) { return c.run; });
    BodyFixture f(ffmpeg);
    const auto request = testing::body_request(remux_params(), "/v/a.mkv");
    EXPECT_EQ(failure_of(f.run(remux_job_run(f.context, request, f.progress, ShutdownSignal()))),
              c.want);
    // Holds for the "garbage" row too: a file that fails the checks is removed and not left in the
    // cache.
    EXPECT_TRUE(f.cache_files().empty());
  }
}

TEST(RemuxJob, ACancelWhileFfmpegRunsLeavesNoFile) {
  // The script writes to the last argument, so it relies on the output path closing the command
  // line, as the first test pins down. The hang then keeps the run open until the cancel ends it.
  auto ffmpeg = std::make_shared<ScriptedFfmpeg>([](const FfmpegRun& run, std::size_t) {
    ferrun_core::testing::write_file(run.args.back(), "partial");
    return ScriptedRun{.hang = true};
  });
  BodyFixture f(ffmpeg);
  ShutdownSignal cancel;
  // The job blocks the test's own thread, so the cancel has to come from a second one. It waits
  // for the recorded run; a cancel before that could pass without ffmpeg ever having been started.
  std::thread canceller([&] {
    testing::wait_for([&] { return ffmpeg->runs().size() == 1; });
    cancel.trigger();
  });
  const auto request = testing::body_request(remux_params(), "/v/a.mkv");
  EXPECT_EQ(failure_of(f.run(remux_job_run(f.context, request, f.progress, cancel))),
            "<cancelled>");
  // Joined before the signal and the script it uses by reference go out of scope; destroying a
  // thread that is still joinable would also end the whole program.
  canceller.join();
  EXPECT_TRUE(f.cache_files().empty());
}

TEST(RemuxJob, ATagOtherThanAskedForIsRejected) {
  // ffmpeg "writes" a real H.264 MP4, whose entry is labelled avc1.
  const std::string made = ferrun_core::testing::read_file(
      testing::clip("remux_avc1", "mp4",
                    {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-tag:v", "avc1"}));
  // Without the clip the job would fail on an empty file instead, and the tag check would never be
  // reached.
  ASSERT_FALSE(made.empty());
  auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
      [made](const FfmpegRun&, std::size_t) { return ScriptedRun{.output_file = made}; });
  BodyFixture f(ffmpeg);
  // The 1.0 s matches the length of the clip, so the length gives no cause for rejection and the
  // label is the one reported.
  const auto request = testing::body_request(remux_params(1.0, "hvc1"), "/v/a.mkv");
  EXPECT_EQ(failure_of(f.run(remux_job_run(f.context, request, f.progress, ShutdownSignal()))),
            "the converted video is labelled avc1 instead of hvc1");
  EXPECT_TRUE(f.cache_files().empty());
}

// The request carries the parameters of a probe. The job must turn that mismatch into an ordinary
// failure with a message, not into a crash.
TEST(RemuxJob, WithoutItsParameters) {
  BodyFixture f;
  const auto request = testing::body_request(ferrun_core::library::ProbeParams{}, "/v/a.mkv");
  EXPECT_EQ(failure_of(f.run(remux_job_run(f.context, request, f.progress, ShutdownSignal()))),
            "internal error: remux without its parameters");
}

// Two seconds of H.264 with AAC sound, both of which can be copied into an MP4. Two tests share
// it: one states the true length of 2.0 s, the other a false 10.0 s.
std::filesystem::path source_mkv() {
  return testing::clip("remux_source", "mkv",
                       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f",
                        "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

TEST(RemuxJob, RewrapsARealMkvIntoAPlayableMp4) {
  BodyFixture f;
  const auto path = source_mkv();
  const auto request =
      testing::body_request(remux_params(2.0, "avc1"), path, std::filesystem::file_size(path));
  const JobResult result = f.run(remux_job_run(f.context, request, f.progress, ShutdownSignal()));
  const auto* remux = result.get_if<JobResult::Remux>();
  // On a failed job the pointer is null, and the printed failure text then says why. The lines
  // below dereference it, so the test has to stop here.
  ASSERT_NE(remux, nullptr) << failure_of(result);
  EXPECT_EQ(remux->output.recipe, "rmx-v1");
  EXPECT_EQ(remux->output.asset.path.parent_path(), f.dir / "cache" / "remux");
  EXPECT_EQ(remux->output.asset.bytes, std::filesystem::file_size(remux->output.asset.path));
  // One file in all means that no temporary file stayed behind beside the finished one.
  EXPECT_EQ(f.cache_files().size(), 1U);

  // Asks ffprobe directly, so the result does not rest on the job's own checks. The csv writer
  // quotes the format name because it contains commas itself.
  const auto probed = ferrun_core::test::run_tool(
      "ffprobe", {"-v", "error", "-show_entries",
                  "format=format_name:stream=codec_type,codec_name,codec_tag_string", "-of",
                  "csv=p=0", remux->output.asset.path.native()});
  ASSERT_TRUE(probed && probed->exit_code == 0);
  EXPECT_EQ(probed->out, "h264,video,avc1\naac,audio,mp4a\n\"mov,mp4,m4a,3gp,3g2,mj2\"\n");
  // The movie index comes first.
  const std::string head = ferrun_core::testing::read_file(remux->output.asset.path).substr(0, 64);
  // With the index in front, the moov box follows the short ftyp box and its name falls within the
  // first 64 bytes. If it is absent, find returns npos, which is far above 64 and fails as well.
  EXPECT_LT(head.find("moov"), 64U);

  const auto reports = f.progress.reports();
  ASSERT_FALSE(reports.empty());
  // The job body stays at 0.99 or below, so a full 1.0 is never reported from inside the run.
  for (const float r : reports) EXPECT_LE(r, 0.99F);
}

// Counterpart of the test above: the same source converts without trouble, but the request claims
// 10.0 s where the result has 2.0 s, so the finished file is thrown away.
TEST(RemuxJob, AFileOfTheWrongLengthIsRejected) {
  BodyFixture f;
  const auto path = source_mkv();
  const auto request = testing::body_request(remux_params(10.0), path);
  EXPECT_EQ(failure_of(f.run(remux_job_run(f.context, request, f.progress, ShutdownSignal()))),
            "the converted file is 2.0 s long instead of 10.0 s");
  EXPECT_TRUE(f.cache_files().empty());
}

}  // namespace
}  // namespace ferrun_jobs::jobs::remux_job_test
