// The audio job: its command lines, the requests it refuses, a converted file without
// sound, and a real file whose sound needs converting.
// race check: it starts threads.
#include <gtest/gtest.h>

#include "ferrun_jobs/jobs/audio_job.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"

namespace ferrun_jobs::jobs::audio_job_test {
namespace {

using ferrun_core::library::AudioAction;
using ferrun_core::library::AudioParams;
using testing::BodyFixture;
using testing::failure_of;
using testing::ScriptedFfmpeg;
using testing::ScriptedRun;

using Args = std::vector<std::string>;

// Each expected command line is the same head and tail around a middle part that depends on the
// action, so only the codec and bit rate may differ. The comparison is of whole vectors: an
// argument that moves, such as an output option placed before -i, fails the test too.
TEST(AudioArgs, CommandLines) {
  const Args head{"-hide_banner", "-v", "error", "-nostdin", "-i", "/v/a.mkv", "-map", "0:a:0"};
  // A name ending in .tmp tells ffmpeg nothing about the container, so "-f mp4" has to name it.
  // "-progress pipe:1" puts the progress lines on stdout, and the output path has to stay last.
  const Args tail{"-vn",    "-sn",      "-dn", "-movflags", "+faststart", "-progress",
                  "pipe:1", "-nostats", "-f",  "mp4",       "-y",         "/c/a.m4a.1.tmp"};
  // Copies head on each call, so the three expectations below do not build on one another.
  const auto join = [&](const Args& middle) {
    Args all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(audio_ffmpeg_args("/v/a.mkv", "/c/a.m4a.1.tmp", AudioAction::Eac3),
            join({"-c:a", "eac3", "-b:a", "640k"}));
  EXPECT_EQ(audio_ffmpeg_args("/v/a.mkv", "/c/a.m4a.1.tmp", AudioAction::Aac),
            join({"-c:a", "aac", "-b:a", "192k"}));
  // Copy brings no codec options of its own. The job turns such a request down before it starts
  // ffmpeg, as the next test checks.
  EXPECT_EQ(audio_ffmpeg_args("/v/a.mkv", "/c/a.m4a.1.tmp", AudioAction::Copy), join({}));
}

// Every case here has to be refused before ffmpeg is started, with a text that tells a wrong
// request from a file that is too big.
TEST(AudioJob, RefusesRequestsItCannotServe) {
  struct Case {
    const char* name;
    ferrun_core::library::JobPayload payload;
    std::uint64_t size;
    std::string want;
  };
  // The limit is 3 << 29 = 1610612736 bytes, which is 1.5 GiB. The last case is one byte above it,
  // so it is the source's size that is held against the limit. The first two cases are only 10
  // bytes, so size cannot be what stops them.
  const std::vector<Case> cases = {
      {"no parameters", ferrun_core::library::ProbeParams{}, 10,
       "internal error: audio job without its parameters"},
      {"nothing to convert", AudioParams{.codec = AudioAction::Copy}, 10,
       "internal error: nothing to convert"},
      {"too large for the cache", AudioParams{.codec = AudioAction::Aac},
       (std::uint64_t{3} << 29) + 1,
       "the converted sound would not fit in the cache (1.5 GiB limit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [](const FfmpegRun&, std::size_t) { return ScriptedRun{}; });
    // The cache limit here is the one the "too large" message has to name. The fixture takes it
    // after the two tools, which is why the real ffprobe is spelled out.
    BodyFixture f(ffmpeg, testing::real_ffprobe(), std::uint64_t{3} << 29);
    const auto request = testing::body_request(c.payload, "/v/a.mkv", c.size);
    EXPECT_EQ(failure_of(f.run(audio_job_run(f.context, request, f.progress, ShutdownSignal()))),
              c.want);
    // The failure text alone would not show that ffmpeg was left alone; the list of recorded runs
    // does.
    EXPECT_TRUE(ffmpeg->runs().empty());
  }
}

// ffmpeg succeeds in every case, so the outcome depends only on what reading the output back gives
// and on the duration in the request.
TEST(AudioJob, ChecksOfTheConvertedSound) {
  struct Case {
    const char* name;
    // Either the JSON text that the scripted ffprobe answers with, or the error it fails with.
    std::expected<std::string, CoreError> probe;
    std::optional<double> duration;
    std::string want;
  };
  // "no duration" and the last case read back the same JSON. Only the source duration differs:
  // with 2.0 the missing length is a failure, without one there is nothing to compare and the
  // sound is accepted.
  const std::vector<Case> cases = {
      {"no audio stream", R"({"streams":[{"codec_type":"video","codec_name":"h264"}],
         "format":{"duration":"2.0"}})",
       2.0, "the converted sound has no audio"},
      {"cannot be read back", std::unexpected(CoreError::probe("bad")), 2.0,
       "the converted sound could not be read back"},
      {"no duration", R"({"streams":[{"codec_type":"audio","codec_name":"aac"}],"format":{}})", 2.0,
       "the converted sound has no duration"},
      {"too short", R"({"streams":[{"codec_type":"audio","codec_name":"aac"}],
         "format":{"duration":"1.0"}})",
       2.0, "the converted sound is 1.0 s long instead of 2.0 s"},
      {"without a source duration the length is not looked at",
       R"({"streams":[{"codec_type":"audio","codec_name":"aac"}],"format":{}})", std::nullopt,
       "<success>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted run leaves an output file behind, so there is something for the job to keep or
    // to remove.
    auto ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [](const FfmpegRun&, std::size_t) { return ScriptedRun{.output_file = "sound"}; });
    BodyFixture f(ffmpeg, std::make_shared<testing::ScriptedFfprobe>(c.probe));
    const auto request = testing::body_request(
        AudioParams{.duration_sec = c.duration, .codec = AudioAction::Aac}, "/v/a.mkv");
    EXPECT_EQ(failure_of(f.run(audio_job_run(f.context, request, f.progress, ShutdownSignal()))),
              c.want);
    // A sound that fails its check must not stay in the cache, where it would take up room.
    // Success leaves exactly one file, so no temporary one may remain beside it.
    EXPECT_EQ(f.cache_files().size(), c.want == "<success>" ? 1U : 0U);
  }
}

// A non-zero exit is reported as a fixed prefix followed by ffmpeg's own error line, and nothing
// is left in the cache.
TEST(AudioJob, FailedRunsAreSoundConversionFailures) {
  auto ffmpeg = std::make_shared<ScriptedFfmpeg>([](const FfmpegRun&, std::size_t) {
    return ScriptedRun{.outcome = testing::exited(1), .stderr_lines = {"Unknown encoder"}};
  });
  BodyFixture f(ffmpeg);
  const auto request = testing::body_request(AudioParams{.codec = AudioAction::Eac3}, "/v/a.mkv");
  EXPECT_EQ(failure_of(f.run(audio_job_run(f.context, request, f.progress, ShutdownSignal()))),
            "sound conversion failed: Unknown encoder");
  EXPECT_TRUE(f.cache_files().empty());
}

TEST(AudioJob, ConvertsTheFirstSoundOfARealFile) {
  // FLAC sound in Matroska, with a second sound stream that must not come along.
  const auto path =
      testing::clip("audio_source", "mkv",
                    {"-f",      "lavfi",     "-i",       "testsrc=size=160x120:rate=10:duration=3",
                     "-f",      "lavfi",     "-i",       "sine=frequency=440:duration=3",
                     "-f",      "lavfi",     "-i",       "sine=frequency=880:duration=3",
                     "-map",    "0",         "-map",     "1",
                     "-map",    "2",         "-c:v",     "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a",    "flac"});
  BodyFixture f;
  // The duration is the clip's real length, so the length check runs against real output. The size
  // is the real one as well, since the job compares it with the cache limit.
  const auto request =
      testing::body_request(AudioParams{.duration_sec = 3.0, .codec = AudioAction::Aac}, path,
                            std::filesystem::file_size(path));
  const JobResult result = f.run(audio_job_run(f.context, request, f.progress, ShutdownSignal()));
  const auto* audio = result.get_if<JobResult::Audio>();
  // The pointer leads into result, so result has to outlive it. ASSERT is needed because the lines
  // below follow the pointer.
  ASSERT_NE(audio, nullptr) << failure_of(result);
  EXPECT_EQ(audio->output.recipe, "aud-v1");
  EXPECT_EQ(audio->output.asset.path.parent_path(), f.dir / "cache" / "audio");
  EXPECT_EQ(audio->output.asset.path.extension(), ".m4a");
  EXPECT_EQ(audio->output.asset.bytes, std::filesystem::file_size(audio->output.asset.path));

  // ffprobe prints one line per stream, in its own field order rather than the requested one:
  // codec_name comes before codec_type. In "aac,audio,..." the first comma is at index 3, so the
  // search from index 4 finds the comma after "audio" and the bit rate is cut off.
  const auto probed = ferrun_core::test::run_tool(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,bit_rate", "-of",
                  "csv=p=0", audio->output.asset.path.native()});
  ASSERT_TRUE(probed && probed->exit_code == 0);
  // One stream: the first sound, now AAC.
  EXPECT_EQ(probed->out.substr(0, probed->out.find(',', 4)), "aac,audio");
  // One line break means one stream: neither the video nor the 880 Hz sound came along.
  EXPECT_EQ(std::count(probed->out.begin(), probed->out.end(), '\n'), 1);
}

}  // namespace
}  // namespace ferrun_jobs::jobs::audio_job_test
