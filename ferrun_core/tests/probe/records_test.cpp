// The JSON form of the probe records and their condensing into view summaries.
#include "ferrun_core/probe/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

namespace ferrun_core::probe::records_test {
namespace {

using json::read_json;
using json::to_json;

// The initialiser is positional, so the values must follow the member order of VideoInfo, with
// width 3840 before height 2160. The full result, its exact JSON text and the expected summary
// further down share these values, so changing one here means changing it there too.
VideoInfo sample_video() {
  return VideoInfo{"hevc",   "hvc1", "Main 10",     3840,         2160,   24000, 1001,
                   20000000, 10,     "yuv420p10le", HdrKind::Hlg, -0.021, 240};
}

// Pins the text of a default record. Absent optionals are written as null instead of being
// dropped, the audio list stays an empty array, and the keys come out in a fixed order.
TEST(ProbeRecords, EmptyResultText) {
  const ProbeResult empty;
  EXPECT_EQ(to_json(empty),
            R"({"format_name":"","duration_sec":null,"size_bytes":null,"bit_rate_bps":null,)"
            R"("video":null,"audio":[],"subtitle_streams":0,"container_metadata":null,)"
            R"("content_rect":null})");
  EXPECT_EQ(read_json<ProbeResult>(to_json(empty)), empty);
  // A left-out optional key reads like an explicit null. The three keys kept here are the ones
  // whose members are not optional.
  EXPECT_EQ(read_json<ProbeResult>(R"({"format_name":"","audio":[],"subtitle_streams":0})"), empty);
}

TEST(ProbeRecords, FullResultRoundTrips) {
  // The first audio stream has each optional set and the second lacks its language and bit rate,
  // so both states pass through one list. The size is 2147483648, one past the largest signed
  // 32-bit value, and would break if it went through an int.
  const ProbeResult full{
      .format_name = "matroska,webm",
      .duration_sec = 12.5,
      .size_bytes = 1u << 31,
      .bit_rate_bps = 9000000,
      .video = sample_video(),
      .audio = {{"aac", 2, "eng", 48000, 128000}, {"dts", 6, std::nullopt, 48000, std::nullopt}},
      .subtitle_streams = 3,
      .container_metadata = probe::ContainerMetadata{probe::ContainerStereo::SbsLeftFirst,
                                                     std::nullopt, std::nullopt},
      .content_rect = media::ContentRect{0.0, 0.1, 1.0, 0.8},
  };
  const std::string text = to_json(full);
  // The round trip alone would miss a key renamed in writer and reader alike, which is why the
  // video part is also compared with literal text below.
  EXPECT_EQ(read_json<ProbeResult>(text), full);
  EXPECT_EQ(to_json(*full.video),
            R"({"codec":"hevc","codec_tag":"hvc1","profile":"Main 10","width":3840,)"
            R"("height":2160,"fps_num":24000,"fps_den":1001,"bit_rate_bps":20000000,)"
            R"("bit_depth":10,"pix_fmt":"yuv420p10le","hdr":"hlg","start_time_sec":-0.021,)"
            R"("nb_frames":240})");
  // The array form in declaration order reads the same record.
  const std::string array_form = R"(["matroska,webm",12.5,2147483648,9000000,)" +
                                 to_json(*full.video) + "," +
                                 R"([["aac",2,"eng",48000,128000],["dts",6,null,48000,null]],3,)"
                                 R"(["sbs_left_first",null,null],[0.0,0.1,1.0,0.8]])";
  // The outer record, audio, container metadata and content rectangle are arrays while the video
  // is an object, so the form is chosen anew at each level. Members are found by position there,
  // which is why absent ones need a null to hold their place.
  EXPECT_EQ(read_json<ProbeResult>(array_form), full);
}

TEST(ProbeRecords, VideoInfoOptionalAndRequiredMembers) {
  // The five optional members are left out altogether, and start_time_sec is written as the
  // integer 0 to show that a double accepts a JSON integer.
  const auto minimal = read_json<VideoInfo>(
      R"({"codec":"h264","codec_tag":"avc1","width":1,"height":2,"fps_num":25,"fps_den":1,)"
      R"("hdr":"sdr","start_time_sec":0})");
  ASSERT_TRUE(minimal.has_value());
  // Each operand tests whether the optional holds a value, not whether that value is zero, so a
  // wrongly stored 0 would fail here too.
  EXPECT_FALSE(minimal->profile || minimal->bit_depth || minimal->pix_fmt ||
               minimal->bit_rate_bps || minimal->nb_frames);
  EXPECT_EQ(minimal->start_time_sec, 0.0);
}

TEST(ProbeRecords, ReadingErrors) {
  // Has no braces and lacks hdr and start_time_sec, so each case can wrap it and add, omit or
  // spoil just those two.
  const std::string video_base =
      R"("codec":"h264","codec_tag":"avc1","width":1,"height":2,"fps_num":25,"fps_den":1)";
  // The reading error's message of a document read as T, or nothing when it reads.
  using ErrorOf = std::function<std::optional<std::string>()>;
  // The reading is stored as a function and not run while the table is built. It runs inside the
  // loop, where the trace names the case.
  struct Case {
    std::string name;
    ErrorOf error;
    std::string message;
  };
  // Turns a record type into a maker of error functions. The type_identity argument carries no
  // data and just lets T be deduced. As std::function hides T afterwards, one table can mix cases
  // for three record types.
  auto reading = []<class T>(std::type_identity<T>) {
    return [](std::string text) -> ErrorOf {
      // The text is captured by copy because the function is called long after the parameter of
      // the enclosing lambda is gone.
      return [text]() -> std::optional<std::string> {
        const auto r = read_json<T>(text);
        // A document that reads without error gives nullopt, which never equals an expected
        // message, so an unexpected success fails the case instead of passing unnoticed.
        if (r) return std::nullopt;
        return r.error().message;
      };
    };
  };
  const auto video = reading(std::type_identity<VideoInfo>{});
  const auto audio = reading(std::type_identity<AudioInfo>{});
  const auto result = reading(std::type_identity<ProbeResult>{});
  // The range cases sit one past the limit: 4294967296 is 2^32 for u32, and 256 is 2^8 for u8. A
  // whole number written as 1.0 is still refused for an integer. In array form even a trailing
  // optional must be present: twelve video elements fail although the missing thirteenth,
  // nb_frames, may be left out of an object.
  const std::vector<Case> cases = {
      {"hdr missing", video("{" + video_base + R"(,"start_time_sec":0})"), "missing field `hdr`"},
      {"start time null", video("{" + video_base + R"(,"hdr":"sdr","start_time_sec":null})"),
       "invalid type: unit value, expected f64"},
      {"hdr unknown", video("{" + video_base + R"(,"hdr":"HDR10","start_time_sec":0})"),
       "unknown variant `HDR10`, expected one of `sdr`, `hdr10`, `hlg`, `dolby_vision`"},
      {"width too wide",
       video(R"({"codec":"h264","codec_tag":"","width":4294967296,"height":2,"fps_num":25,)"
             R"("fps_den":1,"hdr":"sdr","start_time_sec":0})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"bit depth too wide",
       video("{" + video_base + R"(,"bit_depth":256,"hdr":"sdr","start_time_sec":0})"),
       "invalid value: integer `256`, expected u8"},
      {"width as float",
       video(R"({"codec":"h264","codec_tag":"","width":1.0,"height":2,"fps_num":25,)"
             R"("fps_den":1,"hdr":"sdr","start_time_sec":0})"),
       "invalid type: floating point `1.0`, expected u32"},
      {"audio short array", audio(R"(["aac",2])"),
       "invalid length 2, expected struct AudioInfo with 5 elements"},
      {"audio long array", audio(R"(["aac",2,null,null,null,null])"),
       "invalid length 6, expected struct AudioInfo with 5 elements"},
      {"video short array", video(R"(["h264","avc1",null,1,2,25,1,null,null,null,"sdr",0.0])"),
       "invalid length 12, expected struct VideoInfo with 13 elements"},
      {"result short array", result(R"(["",null,null,null,null,[],0,null])"),
       "invalid length 8, expected struct ProbeResult with 9 elements"},
      {"audio null", result(R"({"format_name":"","audio":null,"subtitle_streams":0})"),
       "invalid type: unit value, expected a sequence"},
      {"duplicate",
       result(R"({"format_name":"","format_name":"","audio":[],"subtitle_streams":0})"),
       "duplicate field `format_name`"},
      {"channels negative", audio(R"({"codec":"aac","channels":-2})"),
       "invalid value: integer `-2`, expected u32"},
      {"not a record", result("\"mp4\""),
       "invalid type: string \"mp4\", expected struct ProbeResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error(), c.message);
  }
}

TEST(ProbeRecords, AudioInfoArrayForm) {
  EXPECT_EQ(read_json<AudioInfo>(R"(["aac", 2, null, 48000, null])"),
            (AudioInfo{"aac", 2, std::nullopt, 48000, std::nullopt}));
  // An unknown key is skipped together with its nested value, so documents with additional members
  // still read.
  EXPECT_EQ(read_json<AudioInfo>(R"({"codec":"aac","channels":2,"extra":[1,{}]})"),
            (AudioInfo{"aac", 2, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ProbeRecords, Summaries) {
  struct Case {
    std::uint32_t num;
    std::uint32_t den;
    double fps;
  };
  // A zero denominator gives a rate of 0.0, not an infinity or NaN: 7/0 and 0/0 both end there.
  // The original pair is still passed on unchanged, as the checks on fps_num and fps_den show.
  const std::vector<Case> cases = {
      {30000, 1001, 30000.0 / 1001.0}, {0, 0, 0.0}, {25, 1, 25.0}, {7, 0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    VideoInfo v = sample_video();
    v.fps_num = c.num;
    v.fps_den = c.den;
    const auto s = video_summary_from_info(v);
    // Exact comparison works because the expected value comes from the same double division,
    // 30000.0 / 1001.0 for instance. A rate rounded to 29.97 would fail.
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.fps_num, c.num);
    EXPECT_EQ(s.fps_den, c.den);
  }
  // The codec tag, start time and frame count do not reach the summary. The pixel format comes
  // last here, after the HDR kind, unlike in VideoInfo, so this positional list cannot be copied
  // from sample_video.
  EXPECT_EQ(video_summary_from_info(sample_video()),
            (media::VideoSummary{"hevc", "Main 10", 3840, 2160, 24000.0 / 1001.0, 24000, 1001,
                                 20000000, 10, HdrKind::Hlg, "yuv420p10le"}));
  // The sample rate of 48000 and the bit rate of 384000 are dropped; codec, channels and language
  // remain.
  EXPECT_EQ(audio_summary_from_info({"ac3", 6, "fra", 48000, 384000}),
            (media::AudioSummary{"ac3", 6, "fra"}));
}

}  // namespace
}  // namespace ferrun_core::probe::records_test
