// The thumbnail job: its filter chains and positions, the search for a picture that is
// not nearly black, its failures, and a real VR180 side-by-side clip cut to one eye.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include <boost/asio/post.hpp>

#include "ferrun_jobs/jobs/thumb_job.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"

namespace ferrun_jobs::jobs::thumb_job_test {
namespace {

using ferrun_core::Projection;
using ferrun_core::StereoLayout;
using ferrun_core::library::StereoInfo;
using ferrun_core::library::ThumbParams;
using testing::BodyFixture;
using testing::failure_of;
using testing::ScriptedFfmpeg;
using testing::ScriptedRun;

// A duration of nullopt, zero or NaN can be passed as it is; the plan has to cope with each. The
// field of view matters to the fisheye cases only.
ThumbParams thumb_params(StereoLayout layout, Projection projection, std::uint32_t w,
                         std::uint32_t h, std::optional<double> duration, bool swap = false,
                         std::optional<std::uint16_t> fov = std::nullopt) {
  ThumbParams p;
  p.stereo.layout = layout;
  p.stereo.projection = projection;
  p.stereo.swap_eyes = swap;
  p.stereo.fov_deg = fov;
  p.video.width = w;
  p.video.height = h;
  p.duration_sec = duration;
  // Fixed for every case, so the expected heights follow from 640 alone, and the stored file names
  // end in w640.
  p.width = 640;
  return p;
}

// The chain has up to two steps: a crop to one eye when the layout is stereo, then either a plain
// scale for flat pictures or a v360 projection for spherical ones.
TEST(ThumbPlan, FilterChains) {
  // NaN fails every ordered comparison, so a simple "is it zero or less" test would let it
  // through. The plan must treat it like an unknown duration.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ThumbParams params;
    std::string filter;
    double seek;
  };
  // The seek is a tenth of the duration (100 gives 10, 5 gives 0.5), or 1.0 when it is unusable. A
  // flat height is width times the eye's shape: 1080x1920 gives 640 * 1920 / 1080 = 1137.8, so
  // 1138. The 1x100,000,000 case would need 64,000,000,000 and is capped at the largest 32-bit
  // value. Spherical views are always 16:9: 90 degrees across gives 2 * atan(9/16) = 58.7 degrees
  // upwards.
  const std::vector<Case> cases = {
      {"side by side full", thumb_params(StereoLayout::SbsFull, Projection::Flat, 3840, 1080, 100),
       "crop=iw/2:ih:0:0,scale=640:360", 10.0},
      {"eyes swapped", thumb_params(StereoLayout::SbsFull, Projection::Flat, 3840, 1080, 100, true),
       "crop=iw/2:ih:iw/2:0,scale=640:360", 10.0},
      {"side by side half shows each eye at full width",
       thumb_params(StereoLayout::SbsHalf, Projection::Flat, 1920, 1080, std::nullopt),
       "crop=iw/2:ih:0:0,scale=640:360", 1.0},
      {"over-under full", thumb_params(StereoLayout::OuFull, Projection::Flat, 1920, 2160, 0),
       "crop=iw:ih/2:0:0,scale=640:360", 1.0},
      {"over-under swapped",
       thumb_params(StereoLayout::OuHalf, Projection::Unknown, 1920, 1080, nan, true),
       "crop=iw:ih/2:0:ih/2,scale=640:360", 1.0},
      {"mono portrait", thumb_params(StereoLayout::Mono, Projection::Flat, 1080, 1920, 20),
       "scale=640:1138", 2.0},
      {"no height: 16:9 assumed",
       thumb_params(StereoLayout::Mono, Projection::Flat, 1920, 0, std::nullopt), "scale=640:360",
       1.0},
      {"a height that does not fit",
       thumb_params(StereoLayout::Mono, Projection::Flat, 1, 100'000'000, 5),
       "scale=640:4294967295", 0.5},
      {"VR180", thumb_params(StereoLayout::Mono, Projection::Equirect180, 4096, 2048, 10),
       "v360=input=he:output=flat:h_fov=90:v_fov=58.7:w=640:h=360", 1.0},
      {"VR360 over-under",
       thumb_params(StereoLayout::OuFull, Projection::Equirect360, 4096, 4096, 10),
       "crop=iw:ih/2:0:0,v360=input=e:output=flat:h_fov=90:v_fov=58.7:w=640:h=360", 1.0},
      {"fisheye without a field of view",
       thumb_params(StereoLayout::SbsHalf, Projection::Fisheye, 3840, 1920, 10),
       "crop=iw/2:ih:0:0,v360=input=fisheye:ih_fov=180:iv_fov=180:output=flat:h_fov=90:v_fov=58.7:"
       "w=640:h=360",
       1.0},
      {"fisheye of 190 degrees",
       thumb_params(StereoLayout::Mono, Projection::Fisheye, 1920, 1920, 10, false, 190),
       "v360=input=fisheye:ih_fov=190:iv_fov=190:output=flat:h_fov=90:v_fov=58.7:w=640:h=360", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ThumbPlan plan =
        thumb_plan(c.params.stereo, c.params.video, c.params.duration_sec, c.params.width);
    EXPECT_EQ(plan.filter, c.filter);
    // The seek is computed in floating point, so it is compared with the tolerance of a few last
    // digits.
    EXPECT_DOUBLE_EQ(plan.seek_sec, c.seek);
  }
}

TEST(ThumbPlan, SmallWidthsKeepAnEvenHeightOfAtLeastTwo) {
  StereoInfo sphere;
  sphere.projection = Projection::Equirect180;
  ferrun_core::probe::VideoInfo video;
  video.width = 4096;
  video.height = 2048;
  EXPECT_EQ(thumb_plan(sphere, video, 10, 2).filter,
            "v360=input=he:output=flat:h_fov=90:v_fov=58.7:w=2:h=2");
  EXPECT_EQ(thumb_plan(sphere, video, 10, 100).filter,
            "v360=input=he:output=flat:h_fov=90:v_fov=58.7:w=100:h=56");
  // A default StereoInfo counts as flat and mono, hence no crop in the result. The 1000x3 picture
  // gives 640 * 3 / 1000 = 1.92, which becomes 2.
  StereoInfo flat;
  video.width = 1000;
  video.height = 3;
  EXPECT_EQ(thumb_plan(flat, video, 10, 640).filter, "scale=640:2");
}

// A usable duration gives the points at 10, 25 and 50 percent. Without one, the second attempt at
// 0.0 can still find a picture in a clip shorter than one second.
TEST(ThumbPositions, ThreeOfTheDurationOrTwoFixed) {
  EXPECT_EQ(thumb_positions(100.0), (std::vector<double>{10.0, 25.0, 50.0}));
  // Missing, zero, negative and infinite durations all have to take the fixed positions; a
  // percentage of infinity would be no position at all.
  for (const auto d : {std::optional<double>(), std::optional(0.0), std::optional(-1.0),
                       std::optional(std::numeric_limits<double>::infinity())}) {
    EXPECT_EQ(thumb_positions(d), (std::vector<double>{1.0, 0.0}));
  }
}

TEST(ThumbArgs, CommandLines) {
  // The position is handed over separately from the plan, since the search uses one filter chain
  // at several positions.
  ThumbPlan plan{.filter = "scale=640:360", .seek_sec = 1.0};
  // With -ss in front of -i ffmpeg seeks in the input, and -noaccurate_seek spares it decoding
  // from the key frame up to the exact time. Because the name ends in .tmp, the image2 format is
  // stated, and -update 1 lets it write to one plain file name without a number pattern.
  EXPECT_EQ(thumb_ffmpeg_args("/v/a b.mkv", plan, 1.0, "/c/thumbs/x.jpg.1.tmp"),
            (std::vector<std::string>{"-hide_banner",
                                      "-v",
                                      "error",
                                      "-nostdin",
                                      "-ss",
                                      "1.000",
                                      "-noaccurate_seek",
                                      "-i",
                                      "/v/a b.mkv",
                                      "-an",
                                      "-sn",
                                      "-dn",
                                      "-frames:v",
                                      "1",
                                      "-vf",
                                      "scale=640:360",
                                      "-q:v",
                                      "3",
                                      "-update",
                                      "1",
                                      "-f",
                                      "image2",
                                      "-y",
                                      "/c/thumbs/x.jpg.1.tmp"}));
  // Averages the picture down to 32x18 grey pixels of one byte each, 576 bytes in all, and sends
  // them to standard output. That final "-" is what the scripted ffmpeg below recognises.
  EXPECT_EQ(luma_probe_args("/c/t.tmp"),
            (std::vector<std::string>{"-hide_banner", "-v", "error", "-nostdin", "-i", "/c/t.tmp",
                                      "-vf", "scale=32:18:flags=area,format=gray", "-frames:v", "1",
                                      "-f", "rawvideo", "-pix_fmt", "gray", "-"}));
}

// A scripted ffmpeg for the search: picture runs write `pictures[n]` into their output
// (none: no file), brightness runs answer with 576 bytes of `lumas[n]` (none: exit 1).
struct SearchScript {
  // An empty string and nullopt are different cases: the first stands for a run whose output has
  // no content, the second for a run that gives no output file.
  std::vector<std::optional<std::string>> pictures;
  std::vector<std::optional<std::uint8_t>> lumas;
};

std::shared_ptr<ScriptedFfmpeg> search_ffmpeg(SearchScript script) {
  // The counters sit behind shared pointers so that the script can advance them from a lambda that
  // is not mutable, and copies of it keep counting together.
  auto picture_runs = std::make_shared<std::size_t>(0);
  auto luma_runs = std::make_shared<std::size_t>(0);
  return std::make_shared<ScriptedFfmpeg>(
      [script, picture_runs, luma_runs](const FfmpegRun& run, std::size_t) {
        ScriptedRun step;
        // Brightness runs write to standard output, picture runs to a file, so the last argument
        // is enough to tell them apart.
        if (run.args.back() == "-") {
          // Uses at(), so a run beyond the script throws instead of reading past the end of the
          // vector.
          const auto luma = script.lumas.at((*luma_runs)++);
          if (luma) {
            // Every byte has the same value, so the mean brightness is exactly the scripted
            // number. Values above 127, such as 200, may be negative as a char and must be read
            // back as unsigned.
            step.stdout_bytes = std::string(kLumaBytes, static_cast<char>(*luma));
          } else {
            step.outcome = testing::exited(1);
          }
        } else {
          // Counts separately from the brightness runs: a position that yields no picture uses up
          // no brightness value.
          step.output_file = script.pictures.at((*picture_runs)++);
        }
        return step;
      });
}

// Returns the failure text when the job failed, so a comparison with the expected picture then
// shows the reason in its message.
std::string asset_text(const JobResult& result) {
  const auto* thumb = result.get_if<JobResult::Thumb>();
  if (thumb == nullptr) return failure_of(result);
  EXPECT_EQ(thumb->asset.bytes, std::filesystem::file_size(thumb->asset.path));
  return ferrun_core::testing::read_file(thumb->asset.path);
}

// A position costs two ffmpeg runs, one for the picture and one for its brightness, or a single
// run when no picture came. The run count therefore shows where the search stopped.
TEST(ThumbJob, KeepsTheBrightestPictureAndStopsAtABrightOne) {
  struct Case {
    const char* name;
    SearchScript script;
    std::string want;  // the stored picture
    std::size_t runs;
  };
  // The values 40, 90 and 200 end the search, while 7 and below let it go on. For {2, 7, 5} all
  // three positions are tried, 3 * 2 = 6 runs, and "two" wins. With {0, 0, 0} the first picture
  // stays, so a later one must be strictly brighter to replace it. A failed measurement also ends
  // the search with the picture at hand.
  const std::vector<Case> cases = {
      {"a bright first picture ends the search", {{"one"}, {200}}, "one", 2},
      {"dark, then bright", {{"one", "two"}, {3, 90}}, "two", 4},
      {"all black keeps the first", {{"one", "two", "three"}, {0, 0, 0}}, "one", 6},
      {"the brightest of three dark ones", {{"one", "two", "three"}, {2, 7, 5}}, "two", 6},
      {"no brightness measured: the first is taken", {{"one"}, {std::nullopt}}, "one", 2},
      {"a position without a picture is skipped", {{std::nullopt, "two"}, {40}}, "two", 3},
      {"an empty picture is no picture", {{"", "two"}, {40}}, "two", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ffmpeg = search_ffmpeg(c.script);
    BodyFixture f(ffmpeg);
    // The duration of 100 s gives three positions, which is why no script needs more than three
    // pictures.
    const auto request = testing::body_request(
        thumb_params(StereoLayout::Mono, Projection::Flat, 1920, 1080, 100), "/v/a.mp4");
    const JobResult result = f.run(thumb_job_run(f.context, request, ShutdownSignal()));
    EXPECT_EQ(asset_text(result), c.want);
    EXPECT_EQ(ffmpeg->runs().size(), c.runs);
    // Only the stored picture is left.
    EXPECT_EQ(f.cache_files(),
              std::vector<std::string>{"thumbs/p_abcdefghijklmnop-1000-1700000000000-w640.jpg"});
  }
}

// A failure at one position does not end the job: the next position is tried, and the reported
// text comes from the failed attempts. An ffmpeg that cannot be started would fail the same way
// everywhere, so that ends the search after one run.
TEST(ThumbJob, FailuresWhenNoPictureComes) {
  struct Case {
    const char* name;
    ScriptedRun run;  // every picture run
    std::string want;
    std::size_t runs;
  };
  // No row reaches a brightness run, because none of them produces a picture. The count of 3 is
  // thus one run for each position of a 100 s video.
  const std::vector<Case> cases = {
      {"success without a file", ScriptedRun{}, "no picture at that position", 3},
      {"an error line, the paths taken out",
       ScriptedRun{.outcome = testing::exited(1),
                   .stderr_lines = {"first", "/v/a.mp4: Invalid data found"}},
       "Invalid data found", 3},
      {"a time-out", ScriptedRun{.outcome = ToolError(ToolError::TimedOut{60})},
       "timed out after 60 s", 3},
      {"ffmpeg cannot start",
       ScriptedRun{.outcome = ToolError::Start{"ffmpeg", ferrun_core::IoError::from_errno(ENOENT)}},
       "ffmpeg could not be started", 1},
      {"ffmpeg is not found", ScriptedRun{.outcome = ToolError::not_found()},
       "ffmpeg could not be started", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ffmpeg =
        std::make_shared<ScriptedFfmpeg>([&c](const FfmpegRun&, std::size_t) { return c.run; });
    BodyFixture f(ffmpeg);
    const auto request = testing::body_request(
        thumb_params(StereoLayout::Mono, Projection::Flat, 1920, 1080, 100), "/v/a.mp4");
    EXPECT_EQ(failure_of(f.run(thumb_job_run(f.context, request, ShutdownSignal()))), c.want);
    EXPECT_EQ(ffmpeg->runs().size(), c.runs);
    EXPECT_TRUE(f.cache_files().empty());
  }
}

// A dark picture is already held when the next start fails. The job reports the failure instead of
// settling for that picture, and has to delete it.
TEST(ThumbJob, AStartFailureAfterAPictureRemovesItToo) {
  // The runs come in a fixed order: 0 takes the first picture, 1 measures it, 2 would take the
  // second. The brightness of 1 is dark enough to make the search go on to run 2.
  auto ffmpeg = std::make_shared<ScriptedFfmpeg>([](const FfmpegRun& run, std::size_t i) {
    ScriptedRun step;
    if (i == 0) step.output_file = "dark";
    if (i == 1) step.stdout_bytes = std::string(kLumaBytes, '\x01');
    if (i == 2) step.outcome = ToolError::not_found();
    (void)run;
    return step;
  });
  BodyFixture f(ffmpeg);
  const auto request = testing::body_request(
      thumb_params(StereoLayout::Mono, Projection::Flat, 1920, 1080, 100), "/v/a.mp4");
  EXPECT_EQ(failure_of(f.run(thumb_job_run(f.context, request, ShutdownSignal()))),
            "ffmpeg could not be started");
  EXPECT_TRUE(f.cache_files().empty());
}

// The cancel comes at the worst moment for cleaning up: one dark picture is held as the best so
// far while a second run is under way.
TEST(ThumbJob, ACancelLeavesNoFile) {
  auto ffmpeg = std::make_shared<ScriptedFfmpeg>([](const FfmpegRun&, std::size_t i) {
    ScriptedRun step;
    if (i == 0) step.output_file = "dark";
    if (i == 1) step.stdout_bytes = std::string(kLumaBytes, '\x01');
    if (i == 2) step.hang = true;
    return step;
  });
  BodyFixture f(ffmpeg);
  ShutdownSignal cancel;
  std::thread canceller([&] {
    // Waiting for the third run makes sure that the first picture has been written and measured
    // before the cancel.
    testing::wait_for([&] { return ffmpeg->runs().size() == 3; });
    cancel.trigger();
  });
  const auto request = testing::body_request(
      thumb_params(StereoLayout::Mono, Projection::Flat, 1920, 1080, 100), "/v/a.mp4");
  EXPECT_EQ(failure_of(f.run(thumb_job_run(f.context, request, cancel))), "<cancelled>");
  // The thread uses the signal and the script by reference, so it has to end before they do.
  canceller.join();
  EXPECT_TRUE(f.cache_files().empty());
}

TEST(ThumbJob, ACacheThatCannotBeWritten) {
  // An empty script throws on any ffmpeg run, which backs up the check at the end that none was
  // started.
  auto ffmpeg = search_ffmpeg({});
  BodyFixture f(ffmpeg);
  // A plain file already holds the name of the cache folder, so the folder cannot be created. This
  // works whatever rights the test runs with, unlike taking away write permission.
  ferrun_core::testing::write_file(f.dir / "cache", "a file where the folder should be");
  const auto request = testing::body_request(
      thumb_params(StereoLayout::Mono, Projection::Flat, 1920, 1080, 100), "/v/a.mp4");
  EXPECT_EQ(failure_of(f.run(thumb_job_run(f.context, request, ShutdownSignal()))),
            "the cache folder cannot be written to");
  EXPECT_TRUE(ffmpeg->runs().empty());
}

// A request with the parameters of a probe must end in a reported failure, not in reading
// thumbnail fields that are not there.
TEST(ThumbJob, WithoutItsParameters) {
  BodyFixture f;
  const auto request = testing::body_request(ferrun_core::library::ProbeParams{}, "/v/a.mp4");
  EXPECT_EQ(failure_of(f.run(thumb_job_run(f.context, request, ShutdownSignal()))),
            "internal error: thumbnail without its parameters");
}

// The mean grey value of a picture, measured by ffmpeg.
double mean_luma(const std::filesystem::path& picture) {
  // Uses the same reduction as the job's own measurement, 32x18 grey pixels, so kLumaBytes is the
  // expected size here too.
  const auto run = ferrun_core::test::run_tool(
      "ffmpeg", {"-v", "error", "-nostdin", "-i", picture.native(), "-vf",
                 "scale=32:18:flags=area,format=gray", "-frames:v", "1", "-f", "rawvideo", "-"});
  EXPECT_TRUE(run && run->exit_code == 0 && run->out.size() == kLumaBytes);
  // The expectation above marks the test as failed but does not stop it, so this guards the access
  // to the result and the division by its size. No real mean can be -1.
  if (!run || run->out.empty()) return -1;
  // A plain char may be signed, in which case a bright 200 would be added as -56.
  const auto sum = std::accumulate(run->out.begin(), run->out.end(), 0.0, [](double s, char c) {
    return s + static_cast<unsigned char>(c);
  });
  return sum / static_cast<double>(run->out.size());
}

TEST(ThumbJob, CutsARealVr180ClipToOneEye) {
  // The left eye is white, the right one black.
  const auto path = testing::clip(
      "thumb_vr180_sbs", "mp4",
      {"-f", "lavfi", "-i", "color=white:size=640x640:rate=10:duration=2", "-f", "lavfi", "-i",
       "color=black:size=640x640:rate=10:duration=2", "-filter_complex", "[0:v][1:v]hstack", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Unswapped, the crop starts at 0 and takes the white half; swapped, it starts at iw/2 = 640 and
  // takes the black one. A crop of the wrong half would turn the brightness around.
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "eyes swapped" : "left eye");
    BodyFixture f;
    // Two 640x640 pictures side by side make the 1280x640 stated here, and each eye is then a
    // square half sphere.
    const auto request = testing::body_request(
        thumb_params(StereoLayout::SbsFull, Projection::Equirect180, 1280, 640, 2.0, swap), path);
    const JobResult result = f.run(thumb_job_run(f.context, request, ShutdownSignal()));
    const auto* thumb = result.get_if<JobResult::Thumb>();
    ASSERT_NE(thumb, nullptr) << failure_of(result);
    EXPECT_EQ(thumb->asset.path,
              f.dir / "cache" / "thumbs" / "p_abcdefghijklmnop-1000-1700000000000-w640.jpg");
    EXPECT_EQ(thumb->asset.bytes, std::filesystem::file_size(thumb->asset.path));
    const auto probed =
        ferrun_core::test::run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                "-show_entries", "stream=codec_name,width,height",
                                                "-of", "csv=p=0", thumb->asset.path.native()});
    ASSERT_TRUE(probed.has_value());
    // The picture is 640x360 although an eye is square, because the projection gives a 16:9 view.
    EXPECT_EQ(probed->out, "mjpeg,640,360\n");
    if (swap) {
      // The limits of 8 and 200 leave room for the losses of video and JPEG coding around pure
      // black and white.
      EXPECT_LT(mean_luma(thumb->asset.path), 8.0);  // the black eye, after every position
    } else {
      EXPECT_GT(mean_luma(thumb->asset.path), 200.0);
    }
    // In the swapped pass each position gives a black picture, and the ones that were not kept
    // must be gone.
    EXPECT_EQ(f.cache_files().size(), 1U);
  }
}

}  // namespace
}  // namespace ferrun_jobs::jobs::thumb_job_test
