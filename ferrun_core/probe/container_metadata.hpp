// What a file's container declares about stereo packing and projection, read from the
// JSON of one ffprobe video stream (its side data and its "stereo_mode" tag).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/json/value.hpp"

namespace ferrun_core::probe {

enum class ContainerStereo : std::uint8_t {
  Mono,
  SbsLeftFirst,
  SbsRightFirst,
  OuLeftFirst,
  OuRightFirst,
  MvHevc,
  Other,
};

enum class ContainerProjection : std::uint8_t {
  Flat,
  Equirect180,
  Equirect360,
  Fisheye,
  Eac,
  Cubemap,
  Mesh,
  Other,
};

// The stereo decision maps the first four projections onto Projection by number.
static_assert(static_cast<int>(ContainerProjection::Flat) == static_cast<int>(Projection::Flat));
static_assert(static_cast<int>(ContainerProjection::Equirect180) ==
              static_cast<int>(Projection::Equirect180));
static_assert(static_cast<int>(ContainerProjection::Equirect360) ==
              static_cast<int>(Projection::Equirect360));
static_assert(static_cast<int>(ContainerProjection::Fisheye) ==
              static_cast<int>(Projection::Fisheye));

struct ContainerMetadata {
  std::optional<ContainerStereo> container_stereo{};
  std::optional<ContainerProjection> container_projection{};
  std::optional<std::uint16_t> container_fov_deg{};  // only together with a projection
  bool operator==(const ContainerMetadata&) const = default;
};

// The object elements of the stream's "side_data_list", in order.
std::vector<const json::Value*> side_data_list(const json::Value& stream);

// The first entry whose "side_data_type", with its spaces removed, equals `type_name`.
const json::Value* side_data_find(std::span<const json::Value* const> list,
                                  std::string_view type_name);

// Absent when the stream declares neither a packing nor a projection. Never fails:
// members of the wrong type count as missing.
std::optional<ContainerMetadata> probe_side_data_read(const json::Value& stream,
                                                      std::uint32_t width, std::uint32_t height);

}  // namespace ferrun_core::probe

namespace ferrun_core::json {

template <>
struct EnumInfo<probe::ContainerStereo> {
  static constexpr std::array<std::string_view, 7> names{
      "mono",    "sbs_left_first", "sbs_right_first", "ou_left_first", "ou_right_first",
      "mv_hevc", "other"};
};

template <>
struct EnumInfo<probe::ContainerProjection> {
  static constexpr std::array<std::string_view, 8> names{
      "flat", "equirect_180", "equirect_360", "fisheye", "eac", "cubemap", "mesh", "other"};
};

template <>
struct RecordInfo<probe::ContainerMetadata> {
  static constexpr std::string_view name = "ContainerMetadata";
  static constexpr auto fields() {
    using M = probe::ContainerMetadata;
    return std::tuple{
        field("container_stereo", &M::container_stereo),
        field("container_projection", &M::container_projection),
        field("container_fov_deg", &M::container_fov_deg),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(probe::ContainerMetadata);

}  // namespace ferrun_core::json
