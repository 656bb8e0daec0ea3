// The parse on real ffprobe reports of small clips that ffmpeg makes from its generated
// sources (cached per build folder): MP4 with H.264 and AAC, 10-bit HLG HEVC, MKV with
// two audio tracks, a subtitle and a stereo declaration, and music with cover art.
#include <gtest/gtest.h>

#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/testing/media_tools.hpp"

namespace ferrun_core::probe::ffprobe_clips_test {
namespace {

// 0.4 seconds at 25 frames per second make 10 frames, the count the MP4 test expects.
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i",
                                         "testsrc=size=128x64:rate=25:duration=0.4"};
// The sine source has one channel, so a clip that does not ask for more is mono.
const std::vector<std::string> kTone = {"-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000:duration=0.4"};

// Keeps the order of the parts, which matters because ffmpeg applies options to the input or
// output that follows them.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The path stays with the result so that a test can compare the file's size or run ffprobe on the
// clip again.
struct Probed {
  std::filesystem::path path;
  ProbeResult result;
};

// Goes from arguments to record: make or reuse the clip, run ffprobe on it, parse the output. Each
// step that fails records its own message and returns nullopt, so a test only has to assert that
// it got a value.
std::optional<Probed> probe_clip(const std::string& name, const std::string& extension,
                                 const std::vector<std::string>& ffmpeg_args) {
  const auto clip = test::ffmpeg_clip(name, extension, ffmpeg_args);
  if (!clip) {
    ADD_FAILURE() << clip.error();
    return std::nullopt;
  }
  const auto run = test::run_tool("ffprobe", ffprobe_args(*clip));
  // Two failures meet here: the tool could not be run, which leaves an error in place of a result,
  // or it ran and returned a non-zero code, which leaves its standard error text.
  if (!run || run->exit_code != 0) {
    ADD_FAILURE() << "ffprobe failed: " << (run ? run->err : run.error());
    return std::nullopt;
  }
  auto parsed = ffprobe_parse_output(run->out);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message();
    return std::nullopt;
  }
  // What is stored reads back as the same record.
  EXPECT_EQ(json::read_json<ProbeResult>(json::to_json(*parsed)), *parsed);
  // The parsed record is moved out only now, after the round trip above has compared it.
  return Probed{*clip, std::move(*parsed)};
}

TEST(FfprobeClips, H264AacMp4) {
  const auto p = probe_clip("h264_aac", "mp4",
                            join({kVideo,
                                  kTone,
                                  {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                   "-c:a", "aac", "-shortest"}}));
  ASSERT_TRUE(p);
  const auto& r = p->result;
  // ffprobe names the whole family of formats that its demuxer reads, not the extension of the
  // file.
  EXPECT_EQ(r.format_name, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(r.size_bytes, std::filesystem::file_size(p->path));
  ASSERT_TRUE(r.duration_sec.has_value());
  // The tolerance is needed because AAC is coded in frames of 1024 samples, about 21 ms at 48 kHz,
  // so the length does not have to be exactly 0.4 seconds.
  EXPECT_NEAR(*r.duration_sec, 0.4, 0.05);
  EXPECT_TRUE(r.bit_rate_bps.has_value());
  ASSERT_TRUE(r.video.has_value());
  const auto& v = *r.video;
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.codec_tag, "avc1");
  EXPECT_TRUE(v.profile.has_value());
  EXPECT_EQ(v.width, 128u);
  EXPECT_EQ(v.height, 64u);
  EXPECT_EQ(v.fps_num, 25u);
  EXPECT_EQ(v.fps_den, 1u);
  EXPECT_EQ(v.bit_depth, 8u);
  EXPECT_EQ(v.pix_fmt, "yuv420p");
  EXPECT_EQ(v.hdr, HdrKind::Sdr);
  EXPECT_EQ(v.start_time_sec, 0.0);
  EXPECT_EQ(v.nb_frames, 10u);
  // MP4 tracks say "und" when no language was set.
  ASSERT_EQ(r.audio.size(), 1u);
  EXPECT_EQ(r.audio[0].codec, "aac");
  EXPECT_EQ(r.audio[0].channels, 1u);
  EXPECT_EQ(r.audio[0].language, std::nullopt);
  EXPECT_EQ(r.audio[0].sample_rate, 48000u);
  EXPECT_EQ(r.subtitle_streams, 0u);
  // A plain clip declares neither stereo nor a projection, so the record is absent instead of
  // empty.
  EXPECT_FALSE(r.container_metadata.has_value());
  EXPECT_FALSE(r.content_rect.has_value());
}

// Each property checked is forced by an argument: yuv420p10le gives the 10 bits and the Main 10
// profile, arib-std-b67 is the transfer function of HLG, and the tag hvc1 is set because ffmpeg
// would otherwise write hev1 into an MP4.
TEST(FfprobeClips, HevcTenBitHlg) {
  const auto p = probe_clip("hevc_hlg", "mp4",
                            {"-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=128x64:rate=24000/1001:duration=0.3",
                             "-c:v",
                             "libx265",
                             "-preset",
                             "ultrafast",
                             "-x265-params",
                             "log-level=error",
                             "-pix_fmt",
                             "yuv420p10le",
                             "-tag:v",
                             "hvc1",
                             "-color_trc",
                             "arib-std-b67",
                             "-color_primaries",
                             "bt2020",
                             "-colorspace",
                             "bt2020nc"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->result.video.has_value());
  const auto& v = *p->result.video;
  EXPECT_EQ(v.codec, "hevc");
  EXPECT_EQ(v.codec_tag, "hvc1");
  EXPECT_EQ(v.profile, "Main 10");
  EXPECT_EQ(v.bit_depth, 10u);
  EXPECT_EQ(v.hdr, HdrKind::Hlg);
  // The rate is kept as the exact fraction 24000/1001; a rounded 23.976 could not give these two
  // numbers.
  EXPECT_EQ(v.fps_num, 24000u);
  EXPECT_EQ(v.fps_den, 1001u);
  EXPECT_TRUE(p->result.audio.empty());
  // A single-layer HEVC stream is not MV-HEVC.
  EXPECT_FALSE(p->result.container_metadata.has_value());
}

TEST(FfprobeClips, MatroskaTwoAudioTracksSubtitleAndStereoMode) {
  // The subtitle has to be a real file because it is the fourth input of the command, mapped as
  // number 3.
  const auto srt =
      test::fixture_text("probe_one_line.srt", "1\n00:00:00,000 --> 00:00:00,300\nhi\n");
  // Each of the four inputs is mapped by hand, since ffmpeg by default would pick only one audio
  // stream. The numbers in options such as -c:a:0 count the audio streams of the output, so the
  // first becomes AC-3 with six channels and the second Opus.
  const auto p = probe_clip(
      "mkv_two_audio", "mkv",
      join({{"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=0.3"},
            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.3"},
            {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=0.3"},
            {"-i", srt.native(), "-map", "0", "-map", "1", "-map", "2", "-map", "3"},
            {"-c:v", "libx264", "-preset", "ultrafast", "-c:a:0", "ac3", "-ac:a:0", "6", "-c:a:1",
             "libopus", "-c:s", "srt", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
             "language=und", "-metadata:s:v:0", "stereo_mode=bottom_top"}}));
  ASSERT_TRUE(p);
  const auto& r = p->result;
  EXPECT_EQ(r.format_name, "matroska,webm");
  ASSERT_EQ(r.audio.size(), 2u);
  EXPECT_EQ(r.audio[0].codec, "ac3");
  EXPECT_EQ(r.audio[0].channels, 6u);
  EXPECT_EQ(r.audio[0].language, "eng");
  EXPECT_EQ(r.audio[1].codec, "opus");
  // The second track was tagged "und" on purpose; that means undetermined and must read as no
  // language, as in MP4.
  EXPECT_EQ(r.audio[1].language, std::nullopt);
  EXPECT_EQ(r.subtitle_streams, 1u);
  ASSERT_TRUE(r.duration_sec.has_value());
  EXPECT_GT(*r.duration_sec, 0.0);
  // Matroska's StereoMode reaches ffprobe as Stereo 3D side data, right eye on top.
  ASSERT_TRUE(r.container_metadata.has_value());
  // bottom_top puts the left eye's picture at the bottom, so the first picture from the top is the
  // right eye's.
  EXPECT_EQ(r.container_metadata->container_stereo, probe::ContainerStereo::OuRightFirst);
  EXPECT_FALSE(r.container_metadata->container_projection.has_value());
}

// Music with cover art: the picture is a video stream to ffprobe, but not a video.
TEST(FfprobeClips, AudioWithCoverArtHasNoVideo) {
  // The single red frame becomes a PNG stream marked attached_pic. That mark, not the codec, is
  // what ffmpeg uses for cover art.
  const auto p = probe_clip("audio_cover", "m4a",
                            join({kTone,
                                  {"-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=red:size=32x32:duration=0.04",
                                   "-map",
                                   "0",
                                   "-map",
                                   "1",
                                   "-c:a",
                                   "aac",
                                   "-ac",
                                   "2",
                                   "-c:v",
                                   "png",
                                   "-frames:v",
                                   "1",
                                   "-disposition:v:0",
                                   "attached_pic",
                                   "-metadata:s:a:0",
                                   "language=fra"}}));
  ASSERT_TRUE(p);
  // If the cover were taken for a video, this music file would be reported with a 32x32 picture.
  EXPECT_FALSE(p->result.video.has_value());
  EXPECT_FALSE(p->result.container_metadata.has_value());
  ASSERT_EQ(p->result.audio.size(), 1u);
  EXPECT_EQ(p->result.audio[0].codec, "aac");
  EXPECT_EQ(p->result.audio[0].channels, 2u);
  EXPECT_EQ(p->result.audio[0].language, "fra");
  ASSERT_TRUE(p->result.duration_sec.has_value());
  EXPECT_NEAR(*p->result.duration_sec, 0.4, 0.05);

  // The same report does name the picture as an attached video stream.
  const auto run = test::run_tool("ffprobe", ffprobe_args(p->path));
  ASSERT_TRUE(run.has_value());
  EXPECT_NE(run->out.find("\"attached_pic\": 1"), std::string::npos);
}

TEST(FfprobeClips, MissingFileIsFfprobesOwnError) {
  // The process id in the name keeps test runs at the same time from sharing the folder, and the
  // folder is new, so the file in it does not exist. The spaces in the file name also show that
  // the path is passed as one argument.
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("ferrun-probe-missing-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto run = test::run_tool("ffprobe", ffprobe_args(dir / "no such file.mp4"));
  // Removed before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the folder behind.
  std::filesystem::remove_all(dir);
  // The run counts as successful because ffprobe could be started; its refusal of the file shows
  // only in the exit code.
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_NE(run->exit_code, 0);
  // With "-v error" ffprobe reports on standard error; its JSON holds no usable report.
  const auto parsed = ffprobe_parse_output(run->out);
  ASSERT_FALSE(parsed.has_value());
  // The parser, given the output alone and not the exit code, must still fail, and with the Probe
  // kind of error.
  EXPECT_NE(parsed.error().get_if<CoreError::Probe>(), nullptr);
}

}  // namespace
}  // namespace ferrun_core::probe::ffprobe_clips_test
