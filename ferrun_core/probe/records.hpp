// One media file as ffprobe sees it: the container, the main video stream, every audio
// stream and what the container declares about stereo; stored in "library.json" and
// condensed into the summaries that the library view serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/media/records.hpp"
#include "ferrun_core/probe/container_metadata.hpp"

namespace ferrun_core::probe {

// Carries what was read from one ffprobe report to storage and to the summaries.
// ffprobe_parse_output fills a ProbeResult with one VideoInfo for the chosen stream and one
// AudioInfo per audio stream, and the two summary functions condense those. The RecordInfo
// specializations list the same members by name for the JSON codec, so a new member has to be
// added to its struct and to its list. The defaulted comparisons take in a new member by
// themselves.
struct VideoInfo {
  std::string codec{};      // "unknown" when ffprobe named none
  std::string codec_tag{};  // empty when ffprobe gave none
  std::optional<std::string> profile{};
  // 0 when the report gave no usable number; the parser clamps larger ones to 32 bits.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A pair that fits is not reduced, so 50/2 and 25/1 are the same speed but compare as different.
  std::uint32_t fps_num = 0;  // both 0 (no rate) or both non-zero
  std::uint32_t fps_den = 0;
  // Empty means unknown, which is not the same as a reported 0.
  std::optional<std::uint64_t> bit_rate_bps{};
  std::optional<std::uint8_t> bit_depth{};  // 1..32 when set
  std::optional<std::string> pix_fmt{};
  HdrKind hdr = HdrKind::Sdr;
  double start_time_sec = 0.0;  // finite; may be negative
  std::optional<std::uint64_t> nb_frames{};
  bool operator==(const VideoInfo&) const = default;
};

struct AudioInfo {
  std::string codec{};
  // 0 when the report gave no usable count.
  std::uint32_t channels = 0;
  std::optional<std::string> language{};  // never empty, never "und"
  std::optional<std::uint32_t> sample_rate{};
  std::optional<std::uint64_t> bit_rate_bps{};
  bool operator==(const AudioInfo&) const = default;
};

struct ProbeResult {
  std::string format_name{};
  std::optional<double> duration_sec{};  // finite and not negative when parsed
  std::optional<std::uint64_t> size_bytes{};
  // Taken from the format object, so it covers the whole file, unlike the stream's own rate in
  // VideoInfo.
  std::optional<std::uint64_t> bit_rate_bps{};
  // Empty when the file has no video stream besides cover art; the parser then leaves
  // container_metadata empty too.
  std::optional<VideoInfo> video{};
  std::vector<AudioInfo> audio{};
  std::uint32_t subtitle_streams = 0;
  std::optional<probe::ContainerMetadata> container_metadata{};
  // Not set by ffprobe_parse_output, so a freshly parsed result has none.
  std::optional<media::ContentRect> content_rect{};
  bool operator==(const ProbeResult&) const = default;
};

media::VideoSummary video_summary_from_info(const VideoInfo& info);
media::AudioSummary audio_summary_from_info(const AudioInfo& info);

}  // namespace ferrun_core::probe

namespace ferrun_core::json {

template <>
struct RecordInfo<probe::VideoInfo> {
  static constexpr std::string_view name = "VideoInfo";
  static constexpr auto fields() {
    using R = probe::VideoInfo;
    // The texts are the names the codec works with, apart from the C++ member names: changing a
    // text affects how stored records match, renaming a member does not.
    return std::tuple{
        field("codec", &R::codec),
        field("codec_tag", &R::codec_tag),
        field("profile", &R::profile),
        field("width", &R::width),
        field("height", &R::height),
        field("fps_num", &R::fps_num),
        field("fps_den", &R::fps_den),
        field("bit_rate_bps", &R::bit_rate_bps),
        field("bit_depth", &R::bit_depth),
        field("pix_fmt", &R::pix_fmt),
        field("hdr", &R::hdr),
        field("start_time_sec", &R::start_time_sec),
        field("nb_frames", &R::nb_frames),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(probe::VideoInfo);

template <>
struct RecordInfo<probe::AudioInfo> {
  static constexpr std::string_view name = "AudioInfo";
  static constexpr auto fields() {
    using R = probe::AudioInfo;
    return std::tuple{field("codec", &R::codec), field("channels", &R::channels),
                      field("language", &R::language), field("sample_rate", &R::sample_rate),
                      field("bit_rate_bps", &R::bit_rate_bps)};
  }
};
FERRUN_JSON_EXTERN_RECORD(probe::AudioInfo);

// Some members are records themselves, so the codec also depends on the RecordInfo of VideoInfo
// and AudioInfo above and on that of ContainerMetadata in its own header.
template <>
struct RecordInfo<probe::ProbeResult> {
  static constexpr std::string_view name = "ProbeResult";
  static constexpr auto fields() {
    using R = probe::ProbeResult;
    return std::tuple{
        field("format_name", &R::format_name),
        field("duration_sec", &R::duration_sec),
        field("size_bytes", &R::size_bytes),
        field("bit_rate_bps", &R::bit_rate_bps),
        field("video", &R::video),
        field("audio", &R::audio),
        field("subtitle_streams", &R::subtitle_streams),
        field("container_metadata", &R::container_metadata),
        field("content_rect", &R::content_rect),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(probe::ProbeResult);

}  // namespace ferrun_core::json
