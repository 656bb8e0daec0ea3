// The media records shared by the probe, the rules and the library listing: where the
// picture sits in the frame, the video and audio summaries clients see, and the stereo
// decision. They are written (compact, declaration order, null for absent); ContentRect is
// also read back, as it is stored with probe and detection results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/json/codec.hpp"

namespace ferrun_core::media {

// Equality here is generated member by member and compares the doubles exactly, so two rectangles
// that differ by rounding alone are different, and a NaN member makes a record unequal even to
// itself.
struct ContentRect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  bool operator==(const ContentRect&) const = default;
};

// A new member takes part in the generated comparison at once, but reaches the JSON only when it
// is also listed in RecordInfo below.
struct VideoSummary {
  std::string codec{};
  std::optional<std::string> profile{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  // The frame rate is carried twice, as a double and as a numerator and denominator. Nothing in
  // this record ties them together, so code that sets one must set the other; a default record has
  // a denominator of 0, so test it before dividing.
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
  std::optional<std::uint64_t> bit_rate_bps{};
  std::optional<std::uint8_t> bit_depth{};
  HdrKind hdr = HdrKind::Sdr;
  std::optional<std::string> pix_fmt{};
  bool operator==(const VideoSummary&) const = default;
};

struct AudioSummary {
  std::string codec{};
  std::uint32_t channels = 0;
  std::optional<std::string> language{};
  bool operator==(const AudioSummary&) const = default;
};

// The defaults describe flat, mono video with no source for either decision. The origin of the
// projection is kept in its own field, apart from source, so the two can differ.
struct StereoInfo {
  Projection projection = Projection::Flat;
  std::optional<std::uint16_t> fov_deg{};
  StereoLayout layout = StereoLayout::Mono;
  bool swap_eyes = false;
  StereoSource source = StereoSource::None;
  StereoSource projection_source = StereoSource::None;
  std::uint32_t eye_width = 0;
  std::uint32_t eye_height = 0;
  bool needs_choice = false;
  std::optional<UnsupportedProjection> unsupported{};
  std::optional<ContentRect> content_rect{};
  bool operator==(const StereoInfo&) const = default;
};

}  // namespace ferrun_core::media

namespace ferrun_core::json {

template <>
struct RecordInfo<media::ContentRect> {
  static constexpr std::string_view name = "ContentRect";
  // Pairs each JSON key with a pointer to its member. The key is a separate string, so renaming a
  // member leaves stored and sent data alone, while changing a key breaks rectangles already
  // stored.
  static constexpr auto fields() {
    using R = media::ContentRect;
    return std::tuple{field("x", &R::x), field("y", &R::y), field("w", &R::w), field("h", &R::h)};
  }
};
// Pairs with the FERRUN_JSON_RECORD line in records.cpp; a record added here needs its line there
// too.
FERRUN_JSON_EXTERN_RECORD(media::ContentRect);

template <>
struct RecordInfo<media::VideoSummary> {
  static constexpr std::string_view name = "VideoSummary";
  // Keep this list in the order of the struct, since it sets the order of the written keys.
  static constexpr auto fields() {
    using R = media::VideoSummary;
    return std::tuple{
        field("codec", &R::codec),
        field("profile", &R::profile),
        field("width", &R::width),
        field("height", &R::height),
        field("fps", &R::fps),
        field("fps_num", &R::fps_num),
        field("fps_den", &R::fps_den),
        field("bit_rate_bps", &R::bit_rate_bps),
        field("bit_depth", &R::bit_depth),
        field("hdr", &R::hdr),
        field("pix_fmt", &R::pix_fmt),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(media::VideoSummary);

template <>
struct RecordInfo<media::AudioSummary> {
  static constexpr std::string_view name = "AudioSummary";
  static constexpr auto fields() {
    using R = media::AudioSummary;
    return std::tuple{field("codec", &R::codec), field("channels", &R::channels),
                      field("language", &R::language)};
  }
};
FERRUN_JSON_EXTERN_RECORD(media::AudioSummary);

template <>
struct RecordInfo<media::StereoInfo> {
  static constexpr std::string_view name = "StereoInfo";
  // The nested content_rect goes through the ContentRect description above, which therefore stands
  // first.
  static constexpr auto fields() {
    using R = media::StereoInfo;
    return std::tuple{
        field("projection", &R::projection),
        field("fov_deg", &R::fov_deg),
        field("layout", &R::layout),
        field("swap_eyes", &R::swap_eyes),
        field("source", &R::source),
        field("projection_source", &R::projection_source),
        field("eye_width", &R::eye_width),
        field("eye_height", &R::eye_height),
        field("needs_choice", &R::needs_choice),
        field("unsupported", &R::unsupported),
        field("content_rect", &R::content_rect),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(media::StereoInfo);

}  // namespace ferrun_core::json
