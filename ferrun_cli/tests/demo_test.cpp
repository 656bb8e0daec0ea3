/*
 * Checks the ffmpeg command lines for the demo clips as text, without starting ffmpeg. The tests
 * go from the source and filter of a single eye, through one complete side-by-side command, to the
 * few words that differ between kinds of clip, which count_of and after pick out of the argument
 * list. The complete command is compared word by word, so a change to its options or their order
 * has to be made here as well.
 */
#include "ferrun_cli/demo.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace ferrun_cli::demo_test {
namespace {

std::size_t count_of(const std::vector<std::string>& args, std::string_view word) {
  return static_cast<std::size_t>(std::count(args.begin(), args.end(), word));
}

// The word after the n-th occurrence of `flag`.
std::string after(const std::vector<std::string>& args, std::string_view flag, int n = 0) {
  // Comparing i + 1 keeps an empty list from wrapping around and skips a flag that has no word
  // after it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // n is lowered only when the word matches. In "-map [v] -map 2:a" with n = 1, the first -map
    // brings n to 0 and the second returns "2:a".
    if (args[i] == flag && n-- == 0) return args[i + 1];
  }
  return {};
}

TEST(DemoClips, EyeSources) {
  const auto plain = demo_clip_sources(0, 512, 512, 2, 0);
  EXPECT_EQ(plain.source, "testsrc2=size=512x512:rate=30:duration=2");
  EXPECT_EQ(plain.filter, "[0:v]null[e0]");
  // A shift of 16 cuts 640 - 16 = 624 columns starting at column 16, then pads back to 640, so the
  // shifted eye keeps the size of the other one.
  const auto shifted = demo_clip_sources(1, 640, 720, 3, 16);
  EXPECT_EQ(shifted.source, "testsrc2=size=640x720:rate=30:duration=3");
  EXPECT_EQ(shifted.filter, "[1:v]crop=624:720:16:0,pad=640:720:0:0[e1]");
}

TEST(DemoClips, SideBySideClipHasTwoEyesAndTheAudioAfterThem) {
  const auto args = demo_clip_args(kDemoClips[1], "/d/Demo Orbit VR180 SBS Part1.mp4.partial");
  const std::vector<std::string> expected = {
      "-y",
      "-v",
      "error",
      "-hide_banner",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=512x512:rate=30:duration=2",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=512x512:rate=30:duration=2",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:sample_rate=48000:duration=2",
      "-filter_complex",
      "[0:v]null[e0];[1:v]crop=496:512:16:0,pad=512:512:0:0[e1];[e0][e1]hstack=inputs=2,"
      "format=yuv420p[v]",
      "-map",
      "[v]",
      "-map",
      "2:a",
      "-c:v",
      "libx265",
      "-preset",
      "ultrafast",
      "-crf",
      "30",
      "-tag:v",
      "hev1",
      "-x265-params",
      "log-level=error",
      "-c:a",
      "aac",
      "-b:a",
      "64k",
      "-shortest",
      "-movflags",
      "+faststart",
      "-f",
      "mp4",
      "/d/Demo Orbit VR180 SBS Part1.mp4.partial"};
  EXPECT_EQ(args, expected);
}

TEST(DemoClips, EachKindGetsItsInputsCodecAndAudioMap) {
  // test_patterns is the number of video inputs. Inputs count from 0 and the audio comes last, so
  // two patterns put it at "2:a" and one pattern at "1:a".
  struct Case {
    std::size_t row;
    std::size_t test_patterns;
    const char* audio_map;
    const char* codec;
    const char* size;
  };
  const std::vector<Case> cases = {
      {0, 2, "2:a", "libx265", "512x512"},
      {3, 2, "2:a", "libx264", "640x720"},
      {4, 1, "1:a", "libx264", "960x540"},
  };
  for (const auto& c : cases) {
    const auto& clip = kDemoClips[c.row];
    SCOPED_TRACE(std::string(clip.name));
    const auto args = demo_clip_args(clip, "/out.mp4");
    EXPECT_EQ(count_of(args, "-i"), c.test_patterns + 1);
    EXPECT_EQ(after(args, "-map", 1), c.audio_map);
    EXPECT_EQ(after(args, "-c:v"), c.codec);
    EXPECT_NE(after(args, "-i").find(c.size), std::string::npos);
    EXPECT_EQ(args.back(), "/out.mp4");
  }
  // A flat clip has one eye, so its filter goes straight to the pixel format with no hstack.
  EXPECT_EQ(after(demo_clip_args(kDemoClips[4], "/o"), "-filter_complex"),
            "[0:v]null[e0];[e0]format=yuv420p[v]");
}

}  // namespace
}  // namespace ferrun_cli::demo_test
