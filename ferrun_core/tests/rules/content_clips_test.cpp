// Content analysis on gray frames that ffmpeg cuts from generated clips (cached per build
// folder): a side-by-side stereo clip whose eyes differ by a small parallax, and an
// ordinary 2:1 picture.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ferrun_core/rules/content.hpp"
#include "ferrun_core/rules/stereo.hpp"
#include "ferrun_core/testing/media_tools.hpp"

namespace ferrun_core::rules::content_clips_test {
namespace {

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 128;
constexpr std::size_t kFrames = 5;

// The clip at `clip_args`, then `kFrames` of its frames scaled to 256 x 128 as 8-bit luma.
std::vector<LumaPlane> gray_frames(const std::string& name,
                                   const std::vector<std::string>& clip_args) {
  const auto clip = test::ffmpeg_clip(name, "mp4", clip_args);
  if (!clip) {
    ADD_FAILURE() << clip.error();
    return {};
  }
  const auto raw = test::ffmpeg_clip(
      name + "_frames", "gray",
      {"-i", clip->native(), "-vf", fmt::format("fps=5,scale={}:{}", kWidth, kHeight), "-frames:v",
       std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt", "gray"});
  if (!raw) {
    ADD_FAILURE() << raw.error();
    return {};
  }
  std::ifstream in(*raw, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::size_t plane = std::size_t{kWidth} * kHeight;
  EXPECT_EQ(bytes.size(), plane * kFrames);
  std::vector<LumaPlane> frames;
  for (std::size_t off = 0; off + plane <= bytes.size(); off += plane) {
    frames.emplace_back(
        std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(off + plane)));
  }
  return frames;
}

const std::vector<std::string> kEncode = {"-c:v",      "libx264",  "-preset",
                                          "ultrafast", "-pix_fmt", "yuv420p"};

TEST(ContentClips, SideBySideStereoClip) {
  // One moving scene seen by two eyes 6 pixels apart, packed side by side at 2:1.
  std::vector<std::string> args = {
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=518x512:rate=10:duration=1",
      "-filter_complex",
      "[0:v]split[a][b];[a]crop=512:512:0:0[l];[b]crop=512:512:6:0[r];[l][r]hstack,"
      "scale=1024:512"};
  args.insert(args.end(), kEncode.begin(), kEncode.end());
  const auto frames = gray_frames("sbs_stereo", args);
  ASSERT_EQ(frames.size(), kFrames);

  const AspectClass cls = aspect_class(1024, 512);
  ASSERT_EQ(cls, AspectClass::Wide2x1);
  const Detection d = content_detect_frames(cls, kWidth, kHeight, frames);
  EXPECT_EQ(d.reason, DetectionReason::StereoPair);
  EXPECT_EQ(d.projection, Projection::Equirect180);
  EXPECT_EQ(d.layout, StereoLayout::SbsFull);
  EXPECT_EQ(d.fov_deg, 180);
  EXPECT_EQ(d.frames_used, kFrames);
  ASSERT_TRUE(d.metrics.has_value());
  EXPECT_GE(d.metrics->pair_tex, 0.35);

  // The verdict settles the name and frame size that left the item open.
  StereoInputs in{.width = 1024, .height = 512, .file_name = "holiday.mp4"};
  EXPECT_TRUE(stereo_classify(in, false).needs_choice);
  in.detection = stereo_detection_of(d);
  const auto info = stereo_classify(in, false);
  EXPECT_EQ(info.projection, Projection::Equirect180);
  EXPECT_EQ(info.layout, StereoLayout::SbsFull);
  EXPECT_EQ(info.source, StereoSource::Detected);
  EXPECT_FALSE(info.needs_choice);
}

TEST(ContentClips, OrdinaryPictureIsNoPair) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=1024x512:rate=10:duration=1"};
  args.insert(args.end(), kEncode.begin(), kEncode.end());
  const auto frames = gray_frames("flat_2x1", args);
  ASSERT_EQ(frames.size(), kFrames);
  const Detection d = content_detect_frames(AspectClass::Wide2x1, kWidth, kHeight, frames);
  // Its halves share the picture's brightness layout but no texture; its borders do not join.
  EXPECT_EQ(d.reason, DetectionReason::Ambiguous);
  EXPECT_EQ(d.projection, Projection::Unknown);
  EXPECT_EQ(d.layout, StereoLayout::Unknown);
  EXPECT_EQ(d.frames_used, kFrames);
}

}  // namespace
}  // namespace ferrun_core::rules::content_clips_test
