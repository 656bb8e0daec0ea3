// Content analysis of decoded frames: from small 8-bit luma planes, whether the two halves
// of a frame are the two eyes of one scene, whether the picture is a round fisheye, and
// whether a 2:1 picture wraps around; the medians of a few frames give a verdict.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/rules/stereo.hpp"

namespace ferrun_core::rules {

// Every float is finite: a frame whose measures are not is unusable.
struct FrameMetrics {
  double mean_luma = 0.0;
  double pair_raw = 0.0;
  double pair_tex = 0.0;
  double corner_ratio = 0.0;
  double corner_max = 0.0;
  double edge_min = 0.0;
  std::optional<double> seam_ratio{};  // 2:1 frames only
  bool operator==(const FrameMetrics&) const = default;
};

enum class DetectionReason : std::uint8_t {
  StereoPair,
  SeamContinuous,
  DualFisheyeOrUnrelated,
  Ambiguous,
  InsufficientContent,
  NotVrShape,
};

struct Detection {
  Projection projection = Projection::Unknown;
  StereoLayout layout = StereoLayout::Unknown;
  std::optional<std::uint16_t> fov_deg{};
  DetectionReason reason = DetectionReason::InsufficientContent;
  std::uint32_t frames_used = 0;
  std::optional<FrameMetrics> metrics{};  // medians, 6 decimals; only with 3 or more frames
  bool operator==(const Detection&) const = default;
};

// One luma plane, width * height bytes row after row; absent when it could not be cut.
using LumaPlane = std::optional<std::vector<std::uint8_t>>;

Detection content_detect_frames(AspectClass cls, std::uint32_t width, std::uint32_t height,
                                std::span<const LumaPlane> frames);

// Absent when the plane is unusable: wrong length or shape, too small, flat, too dark or
// too bright.
std::optional<FrameMetrics> content_frame_metrics(std::span<const std::uint8_t> plane,
                                                  std::uint32_t width, std::uint32_t height,
                                                  AspectClass cls);

Detection content_decide(AspectClass cls, std::span<const std::optional<FrameMetrics>> frames);

// The lower median under the IEEE total order; `values` must not be empty.
double median_of_values(std::span<const double> values);

// A width x height window (row after row) with its row and column means removed, scaled by
// the window's size so that everything stays integer. Empty when the sizes disagree.
std::vector<std::int64_t> double_center(std::span<const std::uint8_t> values, std::uint32_t width,
                                        std::uint32_t height);

// The verdict as the stereo decision weighs it.
StereoDetection stereo_detection_of(const Detection& detection);

}  // namespace ferrun_core::rules

namespace ferrun_core::json {

template <>
struct EnumInfo<rules::DetectionReason> {
  static constexpr std::array<std::string_view, 6> names{
      "stereo_pair", "seam_continuous",      "dual_fisheye_or_unrelated",
      "ambiguous",   "insufficient_content", "not_vr_shape"};
};

template <>
struct RecordInfo<rules::FrameMetrics> {
  static constexpr std::string_view name = "FrameMetrics";
  static constexpr auto fields() {
    using R = rules::FrameMetrics;
    return std::tuple{
        field("mean_luma", &R::mean_luma),   field("pair_raw", &R::pair_raw),
        field("pair_tex", &R::pair_tex),     field("corner_ratio", &R::corner_ratio),
        field("corner_max", &R::corner_max), field("edge_min", &R::edge_min),
        field("seam_ratio", &R::seam_ratio),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(rules::FrameMetrics);

template <>
struct RecordInfo<rules::Detection> {
  static constexpr std::string_view name = "Detection";
  static constexpr auto fields() {
    using R = rules::Detection;
    return std::tuple{
        field("projection", &R::projection),   field("layout", &R::layout),
        field("fov_deg", &R::fov_deg),         field("reason", &R::reason),
        field("frames_used", &R::frames_used), field("metrics", &R::metrics),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(rules::Detection);

}  // namespace ferrun_core::json
