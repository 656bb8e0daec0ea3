// The enumerations shared across the system, with their JSON names (declaration order:
// the first is number 0).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ferrun_core/json/codec.hpp"

namespace ferrun_core {

// Value-initialising one of these enums gives its first enumerator, which is a real answer and not
// a neutral one: HdrKind{} is Sdr, StereoLayout{} is SbsHalf and StereoSource{} is Override.
// Unknown or None has to be set explicitly.
enum class HdrKind : std::uint8_t { Sdr, Hdr10, Hlg, DolbyVision };
enum class ItemState : std::uint8_t { Ready, Settling, Processing, Unsupported, Error };
enum class ServingMode : std::uint8_t { Direct, Patched, Remuxed, Pending, Unsupported };
// JobKind and JobState are fields of JobEvent, so their JSON names reach API clients in the "job"
// stream event.
enum class JobKind : std::uint8_t { Probe, Thumb, Remux, Audio };
enum class JobState : std::uint8_t { Queued, Running, Done, Failed };
enum class StereoLayout : std::uint8_t { SbsHalf, SbsFull, OuHalf, OuFull, MvHevc, Mono, Unknown };
enum class Projection : std::uint8_t { Flat, Equirect180, Equirect360, Fisheye, Unknown };
enum class StereoSource : std::uint8_t { Override, Metadata, Filename, Resolution, Detected, None };
enum class UnsupportedProjection : std::uint8_t { Eac, Cubemap, Mesh, Fisheye220 };

}  // namespace ferrun_core

namespace ferrun_core::json {

// Strings pair with enumerators by position: DolbyVision is 3 and names[3] is "dolby_vision". An
// enumerator inserted in the middle needs its string at the same place, or the later names shift
// by one. Too many strings for the written array length fail to compile, but too few leave empty
// names at the end.
template <>
struct EnumInfo<HdrKind> {
  static constexpr std::array<std::string_view, 4> names{"sdr", "hdr10", "hlg", "dolby_vision"};
};
template <>
struct EnumInfo<ItemState> {
  static constexpr std::array<std::string_view, 5> names{"ready", "settling", "processing",
                                                         "unsupported", "error"};
};
template <>
struct EnumInfo<ServingMode> {
  static constexpr std::array<std::string_view, 5> names{"direct", "patched", "remuxed", "pending",
                                                         "unsupported"};
};
template <>
struct EnumInfo<JobKind> {
  static constexpr std::array<std::string_view, 4> names{"probe", "thumb", "remux", "audio"};
};
template <>
struct EnumInfo<JobState> {
  static constexpr std::array<std::string_view, 4> names{"queued", "running", "done", "failed"};
};
template <>
struct EnumInfo<StereoLayout> {
  static constexpr std::array<std::string_view, 7> names{
      "sbs_half", "sbs_full", "ou_half", "ou_full", "mv_hevc", "mono", "unknown"};
};
// The spelling can't be derived from the enumerator by one rule: Equirect180 gets an underscore
// before its digits, while Hdr10 is written "hdr10".
template <>
struct EnumInfo<Projection> {
  static constexpr std::array<std::string_view, 5> names{"flat", "equirect_180", "equirect_360",
                                                         "fisheye", "unknown"};
};
template <>
struct EnumInfo<StereoSource> {
  static constexpr std::array<std::string_view, 6> names{"override",   "metadata", "filename",
                                                         "resolution", "detected", "none"};
};
template <>
struct EnumInfo<UnsupportedProjection> {
  static constexpr std::array<std::string_view, 4> names{"eac", "cubemap", "mesh", "fisheye_220"};
};

}  // namespace ferrun_core::json
