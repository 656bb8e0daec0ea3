// Box types that more than one MP4 reader walks through.
#pragma once

#include "ferrun_core/patch_plan.hpp"

namespace ferrun_core::mp4::box {

inline constexpr Fourcc kMoov = fourcc("moov");
inline constexpr Fourcc kMoof = fourcc("moof");
inline constexpr Fourcc kTrak = fourcc("trak");
inline constexpr Fourcc kMdia = fourcc("mdia");
inline constexpr Fourcc kMinf = fourcc("minf");
inline constexpr Fourcc kHdlr = fourcc("hdlr");
inline constexpr Fourcc kStbl = fourcc("stbl");

}  // namespace ferrun_core::mp4::box
