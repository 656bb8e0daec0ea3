// The ffprobe report parse on hand-written documents: what ffmpeg cannot make here
// (Dolby Vision, spherical side data, odd numbers and texts) and every rule of choice.
#include "ferrun_core/probe/parse.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::probe::parse_test {
namespace {

using probe::ContainerProjection;
using probe::ContainerStereo;

// A failed parse records a non-fatal failure and returns a default ProbeResult, so the calling
// test carries on and may report further mismatches against empty values. ADD_FAILURE is used
// because the ASSERT_ macros return nothing and so cannot stand in a function that returns a
// value.
ProbeResult parse_ok(const std::string& text) {
  auto r = ffprobe_parse_output(text);
  if (!r) {
    ADD_FAILURE() << r.error().message() << "\n" << text;
    return {};
  }
  // The result lives inside the expected, so a plain `return *r` would copy it; the move hands
  // over its strings and vectors instead.
  return std::move(*r);
}

// A document whose only stream is a video stream with the given members.
std::string video_doc(const std::string& members, const std::string& format = "{}") {
  // `members` is raw JSON text such as "width":1920 with no outer commas. The joining comma is
  // added only when there is something to join, since a trailing comma would make the document
  // invalid JSON. `format` is a complete JSON value, usually an object. As codec_type comes first,
  // a codec_type repeated in `members` would replace it.
  return R"({"streams":[{"codec_type":"video")" + (members.empty() ? "" : "," + members) +
         R"(}],"format":)" + format + "}";
}

// When the document does not parse, parse_ok returns an empty result, so this helper reports a
// second failure for the missing video stream; the first message is the one to read.
VideoInfo video_of(const std::string& members, const std::string& format = "{}") {
  const auto r = parse_ok(video_doc(members, format));
  if (!r.video) {
    ADD_FAILURE() << "no video stream in " << members;
    return {};
  }
  return *r.video;
}

// The path holds spaces, both kinds of quote and shell syntax. It has to come out as one untouched
// last element: the arguments form a vector and no shell strips quoting, so an added quote or
// backslash would become part of the file name.
TEST(FfprobeArgs, PathLastAndUnchanged) {
  const std::filesystem::path p = "/media/a b/it's \"x\" $(rm -rf).mkv";
  EXPECT_EQ(ffprobe_args(p),
            (std::vector<std::string>{"-v", "error", "-hide_banner", "-print_format", "json",
                                      "-show_format", "-show_streams", p.native()}));
}

TEST(FfprobeParse, Failures) {
  struct Case {
    std::string output;
    std::string message;  // prefix of the message
    bool exact;
  };
  // An error text wins even when streams and format are present. Otherwise at least one of the two
  // must have its proper shape: an object for streams or an array for format counts as absent. A
  // numeric error string is ignored, so that case ends in the shape message. The last three fail
  // earlier, as JSON, including a valid document followed by stray text.
  const std::vector<Case> cases = {
      {R"({"error":{"code":-2,"string":"No such file or directory"},"streams":[],"format":{}})",
       "ffprobe: No such file or directory", true},
      {"{}", R"(JSON without "streams" or "format" is not ffprobe output)", true},
      {"[]", R"(JSON without "streams" or "format" is not ffprobe output)", true},
      {R"({"streams":{},"format":[]})",
       R"(JSON without "streams" or "format" is not ffprobe output)", true},
      {R"({"error":{"string":5}})", R"(JSON without "streams" or "format" is not ffprobe output)",
       true},
      {"", "ffprobe output is not JSON: ", false},
      {"Invalid data found when processing input", "ffprobe output is not JSON: ", false},
      {R"({"streams":[]} trailing)", "ffprobe output is not JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto r = ffprobe_parse_output(c.output);
    // These checks must be ASSERTs: calling error() on an expected that holds a value is
    // undefined, and `probe` is dereferenced below. A failed ASSERT leaves the whole test, so
    // later cases do not run.
    ASSERT_FALSE(r.has_value());
    const auto* probe = r.error().get_if<CoreError::Probe>();
    ASSERT_NE(probe, nullptr);
    if (c.exact) {
      EXPECT_EQ(probe->message, c.message);
    } else {
      // The rest of the text comes from the JSON parser and is not pinned down; the size check
      // only demands that some detail follows the prefix.
      EXPECT_TRUE(probe->message.starts_with(c.message)) << probe->message;
      EXPECT_GT(probe->message.size(), c.message.size());
    }
    EXPECT_EQ(r.error().message(), "probe output not understood: " + probe->message);
  }
  // An error member that is not a text is not ffprobe's report.
  EXPECT_TRUE(ffprobe_parse_output(R"({"error":{"string":5},"format":{}})").has_value());
}

TEST(FfprobeParse, FormatOnlyAndStreamsOnly) {
  // The size is quoted and padded with spaces, which shows that numbers given as text are trimmed
  // before they are read.
  const auto f =
      parse_ok(R"({"format":{"format_name":"matroska,webm","size":" 1234 ","bit_rate":"5000",)"
               R"("duration":"10.5"}})");
  EXPECT_EQ(f.format_name, "matroska,webm");
  EXPECT_EQ(f.size_bytes, 1234u);
  EXPECT_EQ(f.bit_rate_bps, 5000u);
  EXPECT_EQ(f.duration_sec, 10.5);
  EXPECT_FALSE(f.video.has_value());
  EXPECT_FALSE(f.container_metadata.has_value());
  EXPECT_TRUE(f.audio.empty());
  EXPECT_EQ(f.subtitle_streams, 0u);
  EXPECT_FALSE(f.content_rect.has_value());

  // Without a format object the name is an empty string, while duration and size stay unset, so a
  // caller can tell an unknown size from a size of zero.
  const auto s = parse_ok(R"({"streams":[{"codec_type":"audio","codec_name":"aac"}]})");
  EXPECT_EQ(s.format_name, "");
  EXPECT_FALSE(s.duration_sec.has_value());
  EXPECT_FALSE(s.size_bytes.has_value());
  ASSERT_EQ(s.audio.size(), 1u);
}

TEST(FfprobeParse, CoverArtIsNotTheVideoStream) {
  struct Case {
    std::string first_disposition;
    std::string chosen_codec;
  };
  // The second stream is never cover art, so the chosen codec tells whether the first was skipped.
  // Only the whole number 1 marks a cover, as a number or as text with optional padding and plus
  // sign. The values 2, "yes" and 1.0 do not, nor does a disposition that is no object.
  const std::vector<Case> cases = {
      {R"({"attached_pic":1})", "second"},
      {R"({"attached_pic":"1"})", "second"},
      {R"({"attached_pic":" +1 "})", "second"},
      {R"({"attached_pic":0})", "first"},
      {R"({"attached_pic":2})", "first"},
      {R"({"attached_pic":"yes"})", "first"},
      {R"({"attached_pic":1.0})", "first"},
      {R"({})", "first"},
      {R"(7)", "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_disposition);
    const auto r = parse_ok(R"({"streams":[{"codec_type":"video","codec_name":"first",)"
                            R"("disposition":)" +
                            c.first_disposition +
                            R"(},{"codec_type":"video","codec_name":"second",)"
                            R"("disposition":{"attached_pic":0}}]})");
    ASSERT_TRUE(r.video.has_value());
    EXPECT_EQ(r.video->codec, c.chosen_codec);
  }
  // Only cover art: no video at all.
  const auto only_cover =
      parse_ok(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1},)"
               R"("tags":{"stereo_mode":"left_right"}}]})");
  // The cover stream carries a stereo tag on purpose: a skipped stream must not leave its packing
  // behind as container metadata.
  EXPECT_FALSE(only_cover.video.has_value());
  EXPECT_FALSE(only_cover.container_metadata.has_value());
  // Non-object streams and other codec types are passed over.
  const auto skipped = parse_ok(
      R"({"streams":[5,{"codec_type":"Video"},{"codec_type":"audio"},{"codec_type":"video",)"
      R"("codec_name":"vp9"}]})");
  // "Video" with a capital is passed over because codec types are compared with exact case.
  ASSERT_TRUE(skipped.video.has_value());
  EXPECT_EQ(skipped.video->codec, "vp9");
}

TEST(FfprobeParse, FrameRate) {
  struct Case {
    std::string members;
    std::uint32_t num;
    std::uint32_t den;
  };
  // The average rate is tried first and r_frame_rate only when the average is unusable; a zero on
  // either side makes a rate unusable. Both parts must fit 32 bits: 8589934592/4294967296 is
  // 2^33/2^32 and reduces to 2/1, but 8589934593/2 has an odd numerator, cannot be reduced and
  // falls through to 25/1. With no usable rate both parts are 0, so a caller must check the
  // denominator before dividing.
  const std::vector<Case> cases = {
      {R"("avg_frame_rate":"0/0","r_frame_rate":"24000/1001")", 24000, 1001},
      {R"("avg_frame_rate":"30000/1001","r_frame_rate":"60/1")", 30000, 1001},
      {R"("avg_frame_rate":"25")", 25, 1},
      {R"("avg_frame_rate":" 25 ")", 25, 1},
      {R"("avg_frame_rate":30)", 30, 1},
      {R"("avg_frame_rate":29.97)", 0, 0},
      {R"("avg_frame_rate":29.97,"r_frame_rate":"30/1")", 30, 1},
      {R"("avg_frame_rate":"50/2")", 50, 2},  // kept as read, not reduced
      {R"("avg_frame_rate":" 24000 / 1001 ")", 24000, 1001},
      {R"("avg_frame_rate":"8589934592/4294967296")", 2, 1},  // too wide: reduced
      {R"("avg_frame_rate":"8589934593/2","r_frame_rate":"25/1")", 25, 1},
      {R"("avg_frame_rate":"4294967295/1")", 4294967295u, 1},
      {R"("avg_frame_rate":8589934592)", 0, 0},
      {R"("avg_frame_rate":"25/0","r_frame_rate":"0/25")", 0, 0},
      {R"("avg_frame_rate":"-25/1")", 0, 0},
      {R"("avg_frame_rate":"25/1/2")", 0, 0},
      {R"("avg_frame_rate":"N/A")", 0, 0},
      {R"("avg_frame_rate":"0")", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto v = video_of(c.members);
    EXPECT_EQ(v.fps_num, c.num);
    EXPECT_EQ(v.fps_den, c.den);
  }
}

TEST(FfprobeParse, DimensionsAndCodecTexts) {
  struct Case {
    std::string members;
    std::uint32_t width;
  };
  // Two limits show here. 4294967296 is one more than 32 bits can hold and is clamped to
  // 4294967295, while the twenty-digit text does not fit 64 bits either, so it is no number at all
  // and gives 0. Fractions, signs below zero, inner spaces and hex (0x780 would be 1920) also give
  // 0.
  const std::vector<Case> cases = {
      {R"("width":1920)", 1920},
      {R"("width":" 1920 ")", 1920},
      {"\"width\":\"\\u00a01920\\u3000\"", 1920},  // Unicode white space
      {R"("width":1920.0)", 0},
      {R"("width":-1)", 0},
      {R"("width":"19 20")", 0},
      {R"("width":"0x780")", 0},
      {R"("width":4294967296)", 4294967295u},
      {R"("width":"99999999999999999999")", 0},
      {R"("width":null)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(video_of(c.members).width, c.width);
  }
  // A missing codec name becomes "unknown" and a missing tag an empty string; the remaining
  // members stay unset.
  const auto bare = video_of("");
  EXPECT_EQ(bare.codec, "unknown");
  EXPECT_EQ(bare.codec_tag, "");
  EXPECT_FALSE(bare.profile.has_value());
  EXPECT_FALSE(bare.pix_fmt.has_value());
  EXPECT_FALSE(bare.bit_rate_bps.has_value());
  EXPECT_FALSE(bare.nb_frames.has_value());
  // The default name applies only to a missing member: an empty codec_name is kept as an empty
  // string.
  const auto named = video_of(R"("codec_name":"","codec_tag_string":"hev1","profile":"Main 10",)"
                              R"("bit_rate":"12000000","nb_frames":"250")");
  EXPECT_EQ(named.codec, "");
  EXPECT_EQ(named.codec_tag, "hev1");
  EXPECT_EQ(named.profile, "Main 10");
  EXPECT_EQ(named.bit_rate_bps, 12000000u);
  EXPECT_EQ(named.nb_frames, 250u);
}

TEST(FfprobeParse, BitDepth) {
  struct Case {
    std::string members;
    std::optional<std::uint8_t> depth;
  };
  // A usable bits_per_raw_sample beats the pixel format, as 10 does over yuv420p; 0 and 33 are
  // refused and the format name decides. A number before "le" or "be" is normally the depth per
  // sample, but rgb48 and rgba64 count a whole pixel: 48/3 and 64/4 both give 16. Names with no
  // clear depth, such as rgb565le, pal8 or x0le, stay unset rather than being taken for 8.
  const std::vector<Case> cases = {
      {R"("bits_per_raw_sample":"10","pix_fmt":"yuv420p")", 10},
      {R"("bits_per_raw_sample":0,"pix_fmt":"yuv420p")", 8},
      {R"("bits_per_raw_sample":"33","pix_fmt":"yuv420p12le")", 12},
      {R"("pix_fmt":"yuv420p10le")", 10},
      {R"("pix_fmt":"p010le")", 10},
      {R"("pix_fmt":"gray16be")", 16},
      {R"("pix_fmt":"rgb48le")", 16},
      {R"("pix_fmt":"rgba64be")", 16},
      {R"("pix_fmt":"gbrpf32le")", 32},
      {R"("pix_fmt":"rgb565le")", std::nullopt},
      {R"("pix_fmt":"yuv420p")", 8},
      {R"("pix_fmt":"nv12")", 8},
      {R"("pix_fmt":"nv")", 8},
      {R"("pix_fmt":"bgr0")", 8},
      {R"("pix_fmt":"gray")", 8},
      {R"("pix_fmt":"gra")", std::nullopt},
      {R"("pix_fmt":"pal8")", std::nullopt},
      {R"("pix_fmt":"monow")", std::nullopt},
      {R"("pix_fmt":"le")", std::nullopt},
      {R"("pix_fmt":"x0le")", std::nullopt},
      {R"("pix_fmt":"yuv420p")", 8},
      {R"("pix_fmt":7)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(video_of(c.members).bit_depth, c.depth);
  }
}

TEST(FfprobeParse, HdrKind) {
  // The fragment has no comma at either end, so it can stand alone or be followed by ",..." in the
  // table below.
  const std::string dovi = R"("side_data_list":[{"side_data_type":"DOVI configuration record"}])";
  struct Case {
    std::string members;
    HdrKind hdr;
  };
  // The Dolby Vision record outranks the transfer function, and also counts without one. Both
  // texts must match exactly: upper-case SMPTE2084 gives Sdr, and a doubled space in the record
  // name lets the HLG transfer decide. A side_data_list that is an object is not searched. Sdr is
  // the answer whenever nothing matches.
  const std::vector<Case> cases = {
      {dovi + R"(,"color_transfer":"smpte2084")", HdrKind::DolbyVision},
      {dovi, HdrKind::DolbyVision},
      {R"("color_transfer":"smpte2084")", HdrKind::Hdr10},
      {R"("color_transfer":"SMPTE2084")", HdrKind::Sdr},
      {R"("color_transfer":"arib-std-b67")", HdrKind::Hlg},
      {R"("color_transfer":"bt709")", HdrKind::Sdr},
      {R"("color_transfer":5)", HdrKind::Sdr},
      {R"("side_data_list":[{"side_data_type":"DOVI configuration  record"}],)"
       R"("color_transfer":"arib-std-b67")",
       HdrKind::Hlg},
      {R"("side_data_list":{"side_data_type":"DOVI configuration record"})", HdrKind::Sdr},
      {"", HdrKind::Sdr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(video_of(c.members).hdr, c.hdr);
  }
}

TEST(FfprobeParse, MvHevc) {
  struct Case {
    std::string members;
    std::optional<ContainerStereo> stereo;
  };
  // The view list needs at least two entries that are not blank after trimming: " 0 , 1 ," has
  // two, "0," has one and ", ,": none. The multilayer disposition is enough by itself. The view
  // list is tested against h264 and upper-case HEVC too, and neither counts.
  const std::vector<Case> cases = {
      {R"("codec_name":"hevc","view_ids_available":"0,1")", ContainerStereo::MvHevc},
      {R"("codec_name":"hevc","view_ids_available":" 0 , 1 ,")", ContainerStereo::MvHevc},
      {R"("codec_name":"hevc","view_ids_available":"0,")", std::nullopt},
      {R"("codec_name":"hevc","view_ids_available":"0")", std::nullopt},
      {R"("codec_name":"hevc","view_ids_available":", ,")", std::nullopt},
      {R"("codec_name":"h264","view_ids_available":"0,1")", std::nullopt},
      {R"("codec_name":"HEVC","view_ids_available":"0,1")", std::nullopt},
      {R"("codec_name":"hevc","disposition":{"multilayer":1})", ContainerStereo::MvHevc},
      {R"("codec_name":"hevc","disposition":{"multilayer":"1"})", ContainerStereo::MvHevc},
      {R"("codec_name":"hevc","disposition":{"multilayer":0})", std::nullopt},
      // The view list replaces a declared packing but keeps the projection.
      {R"("codec_name":"hevc","view_ids_available":"0,1","tags":{"stereo_mode":"left_right"})",
       ContainerStereo::MvHevc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto r = parse_ok(video_doc(c.members));
    // With nothing to report the metadata is absent as a whole, not present with empty members.
    if (!c.stereo) {
      EXPECT_FALSE(r.container_metadata.has_value());
      continue;
    }
    ASSERT_TRUE(r.container_metadata.has_value());
    EXPECT_EQ(r.container_metadata->container_stereo, c.stereo);
    EXPECT_FALSE(r.container_metadata->container_projection.has_value());
  }
  // The side-by-side record would normally set the packing; here MvHevc takes its place, while the
  // full equirectangular projection and its 360 degrees come through.
  const auto with_projection =
      parse_ok(video_doc(R"("codec_name":"hevc","view_ids_available":"0,1","side_data_list":[)"
                         R"({"side_data_type":"Spherical Mapping","projection":"equirectangular"},)"
                         R"({"side_data_type":"Stereo 3D","type":"side by side"}])"));
  EXPECT_EQ(
      with_projection.container_metadata,
      (probe::ContainerMetadata{ContainerStereo::MvHevc, ContainerProjection::Equirect360, 360}));
}

TEST(FfprobeParse, StartTime) {
  struct Case {
    std::string stream;
    std::string format;
    double start;
  };
  // The stream's own time is used first, then the format's, then 0.0. A negative start is valid,
  // unlike a negative duration. Text that is infinite or overflows, such as 1e999, counts as
  // missing and lets the format's 3 through, but 1e-999 is a usable zero and stops the search
  // there.
  const std::vector<Case> cases = {
      {R"("start_time":"N/A")", R"({"start_time":"1.5"})", 1.5},
      {"", "{}", 0.0},
      {R"("start_time":"-0.04")", R"({"start_time":"1.5"})", -0.04},
      {R"("start_time":0.5)", "{}", 0.5},
      {R"("start_time":"+2e-1")", "{}", 0.2},
      {R"("start_time":"inf")", R"({"start_time":"nan"})", 0.0},
      {R"("start_time":"1e999")", R"({"start_time":" 3 "})", 3.0},
      {R"("start_time":"1e-999")", R"({"start_time":"3"})", 0.0},  // underflows to zero
      {R"("start_time":"+-1")", "{}", 0.0},
      {R"("start_time":"0x10")", "{}", 0.0},
      {R"("start_time":true)", "{}", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + " / " + c.format);
    EXPECT_DOUBLE_EQ(video_of(c.stream, c.format).start_time_sec, c.start);
  }
}

TEST(FfprobeParse, Duration) {
  struct Case {
    std::string doc;
    std::optional<double> duration;
  };
  // The order is the reverse of the start time: the format's duration wins over the video
  // stream's. A negative or infinite value counts as missing, so "-1" gives way to 12.5, but "0"
  // is a real answer and is kept. An audio stream's duration is not used.
  const std::vector<Case> cases = {
      {video_doc(R"("duration":"12.5")", R"({"duration":"-1"})"), 12.5},
      {video_doc(R"("duration":"12.5")", R"({"duration":"3.25"})"), 3.25},
      {video_doc(R"("duration":"12.5")", R"({"duration":"0"})"), 0.0},
      {video_doc(R"("duration":"-2")", R"({"duration":"N/A"})"), std::nullopt},
      {R"({"format":{"duration":"inf"}})", std::nullopt},
      {R"({"streams":[{"codec_type":"audio","duration":"4.0"}],"format":{}})", std::nullopt},
      {video_doc(R"("duration":7)", "{}"), 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(parse_ok(c.doc).duration_sec, c.duration);
  }
}

TEST(FfprobeParse, AudioStream) {
  struct Case {
    std::string stream;
    AudioInfo expected;
  };
  // The expected values stand in the order codec, channels, language, sample rate, bit rate. Too
  // large a number is treated differently by member: 5000000000 channels are clamped to
  // 4294967295, but the same sample rate is dropped. "und" in either case means no language, while
  // "Fre " is kept with its space. The first tag decides even when it yields nothing, so LANGUAGE
  // "und" hides language "eng".
  const std::vector<Case> cases = {
      {R"({"codec_name":"aac","channels":2,"tags":{"LANGUAGE":"eng"}})",
       {"aac", 2, "eng", std::nullopt, std::nullopt}},
      {R"({"codec_name":"aac","tags":{"language":"und"}})", {"aac", 0, {}, {}, {}}},
      {R"({"codec_name":"aac","tags":{"language":"UND"}})", {"aac", 0, {}, {}, {}}},
      {R"({"codec_name":"aac","tags":{"language":""}})", {"aac", 0, {}, {}, {}}},
      {R"({"codec_name":"aac","tags":{"language":5}})", {"aac", 0, {}, {}, {}}},
      {R"({"codec_name":"aac","tags":{"language":"Fre "}})", {"aac", 0, "Fre ", {}, {}}},
      // "LANGUAGE" sorts before "language": the first in byte order decides.
      {R"({"codec_name":"aac","tags":{"language":"eng","LANGUAGE":"und"}})",
       {"aac", 0, {}, {}, {}}},
      {R"({"codec_name":"aac","tags":{"Language":"ger","language":"eng"}})",
       {"aac", 0, "ger", {}, {}}},
      {R"({"codec_name":"ac3","channels":8,"sample_rate":"48000","bit_rate":"640000"})",
       {"ac3", 8, {}, 48000, 640000}},
      {R"({"codec_name":"pcm_f32le","sample_rate":"4294967295"})",
       {"pcm_f32le", 0, {}, 4294967295u, {}}},
      {R"({"codec_name":"pcm_f32le","sample_rate":5000000000,"channels":5000000000})",
       {"pcm_f32le", 4294967295u, {}, std::nullopt, {}}},
      {R"({"sample_rate":44100.0,"channels":"2"})", {"unknown", 2, {}, {}, {}}},
      {"[1,2]", {"unknown", 0, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const auto v = json::parse_tree(c.stream);
    ASSERT_TRUE(v.has_value());
    // The stream parser is called directly, so these objects need no codec_type, and even an array
    // gives a default entry instead of an error.
    EXPECT_EQ(ffprobe_audio_stream(*v), c.expected);
  }
}

TEST(FfprobeParse, AudioOrderAndCodecTypes) {
  // Types are matched with exact case, so "Audio" and "Subtitle" are neither listed nor counted.
  // The bare string and the array-valued codec_type are skipped without failing the document, and
  // the audio entries keep document order around the other streams.
  const auto r =
      parse_ok(R"({"streams":[{"codec_type":"audio","codec_name":"dts"},{"codec_type":"video"},)"
               R"({"codec_type":"Audio","codec_name":"mp3"},{"codec_type":"subtitle"},)"
               R"({"codec_type":"Subtitle"},{"codec_type":"audio","codec_name":"aac"},)"
               R"({"codec_type":"subtitle"},"audio",{"codec_type":["audio"]}]})");
  ASSERT_EQ(r.audio.size(), 2u);
  EXPECT_EQ(r.audio[0].codec, "dts");
  EXPECT_EQ(r.audio[1].codec, "aac");
  EXPECT_EQ(r.subtitle_streams, 2u);
}

TEST(FfprobeParse, JsonValueAsU64) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // Values beyond 64 bits are refused here, not clamped: 18446744073709551615 is the largest
  // accepted, as a number or as text. A number must be written as a whole one, so 25.0 and 1e3 are
  // refused despite their whole values. Text may have outer white space and one plus sign, but any
  // minus is refused, even in "-0".
  const std::vector<Case> cases = {
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"25.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {R"("+42")", 42},
      {R"(" 42\t")", 42},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("-0")", std::nullopt},
      {R"("4 2")", std::nullopt},
      {R"("18446744073709551616")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto v = json::parse_tree(c.value);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json_value_as_u64(*v), c.expected);
  }
}

// Shaped like ffprobe's report of a Dolby Vision profile 8.1 file with a spherical,
// side-by-side picture: ffmpeg here cannot write either kind of side data.
TEST(FfprobeParse, DolbyVisionSphericalDocument) {
  const std::string doc = R"({
    "streams": [
      {
        "index": 0, "codec_name": "hevc", "profile": "Main 10", "codec_type": "video",
        "codec_tag_string": "dvh1", "width": 7680, "height": 3840,
        "pix_fmt": "yuv420p10le", "color_transfer": "smpte2084",
        "r_frame_rate": "60/1", "avg_frame_rate": "60/1", "start_time": "0.000000",
        "duration": "10.000000", "bit_rate": "98000000", "nb_frames": "600",
        "disposition": { "default": 1, "attached_pic": 0 },
        "side_data_list": [
          { "side_data_type": "DOVI configuration record", "dv_version_major": 1,
            "dv_profile": 8, "dv_level": 9, "rpu_present_flag": 1, "bl_present_flag": 1,
            "dv_bl_signal_compatibility_id": 1 },
          { "side_data_type": "Spherical Mapping", "projection": "tiled equirectangular",
            "yaw": 0, "pitch": 0, "roll": 0, "bound_left": 3840, "bound_right": 3840,
            "bound_top": 0, "bound_bottom": 0 },
          { "side_data_type": "Stereo 3D", "type": "side by side", "inverted": 0 }
        ],
        "tags": { "language": "und", "handler_name": "VideoHandler" }
      },
      {
        "index": 1, "codec_name": "eac3", "codec_type": "audio", "sample_rate": "48000",
        "channels": 6, "bit_rate": "768000", "tags": { "language": "jpn" }
      }
    ],
    "format": {
      "filename": "/media/vr/trip.mp4", "nb_streams": 2, "format_name": "mov,mp4,m4a,3gp,3g2,mj2",
      "start_time": "0.000000", "duration": "10.010000", "size": "122500000",
      "bit_rate": "97902097"
    }
  })";
  const auto r = parse_ok(doc);
  ASSERT_TRUE(r.video.has_value());
  // The depth of 10 comes from yuv420p10le, since the stream has no bits_per_raw_sample. The Dolby
  // Vision record sets the kind although the transfer alone would give Hdr10.
  EXPECT_EQ(*r.video, (VideoInfo{"hevc", "dvh1", "Main 10", 7680, 3840, 60, 1, 98000000, 10,
                                 "yuv420p10le", HdrKind::DolbyVision, 0.0, 600}));
  // The tiled projection with side bounds of 3840 must be reported as a half sphere, not as the
  // 360 degrees that plain "equirectangular" gives in the MvHevc test.
  EXPECT_EQ(r.container_metadata,
            (probe::ContainerMetadata{ContainerStereo::SbsLeftFirst,
                                      ContainerProjection::Equirect180, 180}));
  EXPECT_EQ(r.audio, (std::vector<AudioInfo>{{"eac3", 6, "jpn", 48000, 768000}}));
  EXPECT_EQ(r.format_name, "mov,mp4,m4a,3gp,3g2,mj2");
  // The format says 10.01 and the stream 10.0, so this also shows which of the two is taken.
  EXPECT_EQ(r.duration_sec, 10.01);
  EXPECT_EQ(r.size_bytes, 122500000u);
  // This is the rate of the whole file; the stream's own 98000000 is kept apart in the video info.
  EXPECT_EQ(r.bit_rate_bps, 97902097u);
}

// Repeated member names keep the later value, as a JSON object does.
TEST(FfprobeParse, RepeatedMembersKeepTheLast) {
  // Both a text and a number are repeated, each with a different later value, so keeping the first
  // would show as h264 or 1.
  const auto v = video_of(R"("codec_name":"h264","codec_name":"hevc","width":1,"width":2)");
  EXPECT_EQ(v.codec, "hevc");
  EXPECT_EQ(v.width, 2u);
}

}  // namespace
}  // namespace ferrun_core::probe::parse_test
