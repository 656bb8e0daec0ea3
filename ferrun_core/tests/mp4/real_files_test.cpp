// The planner, the patched reader and the audio rendition on real files made by ffmpeg,
// read through the real file system: the plans of common muxer outputs, a patched copy
// that ffprobe reads with the rewritten tag, and a rendition that plays as audio only.
#include <gtest/gtest.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/audio.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/testing/mp4_clips.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::mp4::real_files_test {
namespace {

using namespace test;

// Takes clips encoded by ffmpeg through planning, patching and audio extraction, then checks the
// results against ffprobe and a full decode. One table of cases gives the encoder arguments and
// the expected outcome for each clip. RealClip runs the whole table, while PatchedClip runs the
// cases whose expected plan is Patched. Patched and audio-only files are read whole through their
// reader classes and written to a temporary folder, because the external tools need a file on
// disk.
const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "64k"};

// Takes the list by value, so the shared audio arguments are appended to a copy that the caller
// does not see.
std::vector<std::string> with_aac(std::vector<std::string> video) {
  video.insert(video.end(), kAac.begin(), kAac.end());
  return video;
}

struct ClipCase {
  std::string name;
  std::vector<std::string> args;
  PlanKind kind;
  std::string fourcc;       // of the one video sample entry
  bool audio_rendition_ok;  // false: the rendition refuses a fragmented file
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClipCase. Without it, parameters would be printed as raw bytes.
void PrintTo(const ClipCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<ClipCase>& clip_cases() {
  // Built on the first call and then shared by both suites. The H.264 cases cover a moov at the
  // front, at the end and in a fragmented file; the avc3 and hev1 tags are the ones expected to
  // need a patch.
  static const std::vector<ClipCase> cases = {
      {"h264_faststart", with_aac({"-c:v", "libx264", "-movflags", "+faststart"}), PlanKind::None,
       "avc1", true},
      {"h264_moov_at_end", with_aac({"-c:v", "libx264"}), PlanKind::None, "avc1", true},
      {"h264_fragmented", with_aac({"-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov"}),
       PlanKind::None, "avc1", false},
      {"h264_avc3", with_aac({"-c:v", "libx264", "-tag:v", "avc3"}), PlanKind::Patched, "avc3",
       true},
      {"hevc_hvc1",
       with_aac({"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"}),
       PlanKind::None, "hvc1", true},
      {"hevc_hev1",
       with_aac({"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hev1"}),
       PlanKind::Patched, "hev1", true},
  };
  return cases;
}

std::vector<ClipCase> patched_cases() {
  std::vector<ClipCase> out;
  for (const auto& c : clip_cases()) {
    // Selects by expected kind, so a new Patched case in the table joins the PatchedClip suite by
    // itself.
    if (c.kind == PlanKind::Patched) out.push_back(c);
  }
  return out;
}

class RealClip : public ::testing::TestWithParam<ClipCase> {};
class PatchedClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RealClip, PlanThroughTheCache) {
  const ClipCase& c = GetParam();
  const auto clip = make_clip(c.name, c.args);
  ASSERT_TRUE(clip);
  const auto real = std::make_shared<fs::RealFileSystem>();
  auto cache = mp4_plan_cache_new();
  auto plan = mp4_plan_cache_get_or_plan(*cache, *real, *clip);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ((*plan)->kind, c.kind);
  EXPECT_EQ((*plan)->file_size, std::filesystem::file_size(*clip));
  // The clip has an audio track too, but the plan lists only the video sample entry.
  ASSERT_EQ((*plan)->entries.size(), 1u);
  EXPECT_EQ((*plan)->entries[0].fourcc, c.fourcc);
  EXPECT_EQ((*plan)->entries[0].track, 1u);  // ffmpeg writes the video track first
  if (c.kind == PlanKind::Patched) {
    ASSERT_EQ((*plan)->patches.size(), 1u);
    EXPECT_EQ((*plan)->patches[0].offset, (*plan)->entries[0].offset);
  }
  auto again = mp4_plan_cache_get_or_plan(*cache, *real, *clip);
  ASSERT_TRUE(again.has_value());
  // The second call must return the same shared plan, which shows that it came from the cache.
  EXPECT_EQ(*again, *plan);

  auto file = real->open_random_access(*clip);
  ASSERT_TRUE(file.has_value());
  auto info = mp4_video_entry_info(**file, kMp4Limits);
  ASSERT_TRUE(info.has_value());
  // This reports the tag as it stands in the source file, so a clip with a Patched plan still
  // shows avc3 or hev1.
  EXPECT_EQ(*info, (VideoEntryInfo{c.fourcc, true}));
}

TEST_P(PatchedClip, PatchedCopyCarriesTheNewTag) {
  const ClipCase& c = GetParam();
  const auto clip = make_clip(c.name, c.args);
  ASSERT_TRUE(clip);
  fs::RealFileSystem real;
  auto file = real.open_random_access(*clip);
  ASSERT_TRUE(file.has_value());
  auto plan = mp4_plan_file(**file, kMp4Limits);
  ASSERT_TRUE(plan.has_value());
  PatchedFile patched(*file, std::make_shared<const PatchPlan>(*plan));
  std::vector<std::uint8_t> bytes(patched.len());
  // One read over the full length gives the whole patched file, which the steps below save as an
  // ordinary copy.
  ASSERT_TRUE(patched.read_exact_at(0, bytes).has_value());

  ferrun_core::testing::TempDir dir;
  const auto copy = dir / "patched.mp4";
  ASSERT_TRUE(real.write_atomic(copy, bytes).has_value());
  const auto probed = probe(copy);
  ASSERT_FALSE(probed.is_null());
  ASSERT_EQ(probed["streams"].size(), 2u);
  // The expected rewrites are hev1 to hvc1 and avc3 to avc1.
  EXPECT_EQ(probed["streams"][0]["codec_tag_string"], c.fourcc == "hev1" ? "hvc1" : "avc1");
  // The null muxer decodes the streams and discards the output. At log level "error", an empty
  // stderr means that ffmpeg reported no error.
  EXPECT_EQ(
      run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", copy.string(), "-f", "null", "-"}).err,
      "");
  auto copy_file = real.open_random_access(copy);
  ASSERT_TRUE(copy_file.has_value());
  auto copy_plan = mp4_plan_file(**copy_file, kMp4Limits);
  ASSERT_TRUE(copy_plan.has_value());
  // Planning the copy again must find nothing more to patch.
  EXPECT_EQ(copy_plan->kind, PlanKind::None);
}

TEST_P(RealClip, AudioRenditionPlaysAsAudioOnly) {
  const ClipCase& c = GetParam();
  const auto clip = make_clip(c.name, c.args);
  ASSERT_TRUE(clip);
  fs::RealFileSystem real;
  auto source = real.open_random_access(*clip);
  ASSERT_TRUE(source.has_value());
  auto built = audio_rendition_build(**source);
  if (!c.audio_rendition_ok) {
    ASSERT_FALSE(built.has_value());
    // A fragmented source must be refused with this exact message, and the case ends here because
    // there is no rendition to examine.
    EXPECT_EQ(built.error().message(), "fragmented MP4 is not supported");
    return;
  }
  ASSERT_TRUE(built.has_value()) << built.error().message();
  AudioRenditionFile rendition(*source, std::make_shared<const AudioRendition>(std::move(*built)));
  std::vector<std::uint8_t> bytes(rendition.len());
  ASSERT_TRUE(rendition.read_exact_at(0, bytes).has_value());
  // With the video left out, the rendition must be smaller than its source.
  ASSERT_LT(bytes.size(), std::filesystem::file_size(*clip));

  ferrun_core::testing::TempDir dir;
  const auto out = dir / "audio.m4a";
  ASSERT_TRUE(real.write_atomic(out, bytes).has_value());
  const auto probed = probe(out);
  ASSERT_FALSE(probed.is_null());
  ASSERT_EQ(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["codec_type"], "audio");
  EXPECT_EQ(probed["streams"][0]["codec_name"], "aac");
  const auto original = probe(*clip);
  ASSERT_FALSE(original.is_null());
  // Stays at -1 if ffprobe lists no audio stream, which then fails the comparison with a real
  // duration.
  double source_audio = -1;
  for (const auto& s : original["streams"]) {
    if (s["codec_type"] == "audio") source_audio = json_seconds(s["duration"]);
  }
  // An AAC frame of 1024 samples lasts about 23 ms at 44.1 kHz, so 0.03 seconds leaves room for
  // one frame of difference.
  EXPECT_NEAR(json_seconds(probed["streams"][0]["duration"]), source_audio, 0.03);
  EXPECT_NEAR(json_seconds(probed["format"]["duration"]), 1.0, 0.05);
  // It decodes to the end without a complaint.
  EXPECT_EQ(
      run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", out.string(), "-f", "null", "-"}).err,
      "");
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, RealClip, ::testing::ValuesIn(clip_cases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Ffmpeg, PatchedClip, ::testing::ValuesIn(patched_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ferrun_core::mp4::real_files_test
