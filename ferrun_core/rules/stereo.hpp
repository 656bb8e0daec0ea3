// The stereo and projection decision of one item: how its picture is packed for the two
// eyes, how it is projected, its field of view, eye size and where each answer came from,
// weighing overrides, container metadata, file-name words, frame size and frame analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/media/records.hpp"
#include "ferrun_core/probe/container_metadata.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_core::rules {

// The shape of a whole frame: 2:1, 1:1, 1:2 and 4:1 within 5 %, or none of them.
enum class AspectClass : std::uint8_t { Wide2x1, Square1x1, Tall1x2, Wide4x1, None };

// Integer arithmetic only; a zero width or height is None.
AspectClass aspect_class(std::uint32_t width, std::uint32_t height);

// The user's choices that bear on the decision.
struct StereoOverrides {
  std::optional<StereoLayout> layout{};
  std::optional<bool> swap_eyes{};
  std::optional<Projection> projection{};
  std::optional<std::uint16_t> fov_deg{};
};

StereoOverrides stereo_overrides_of(const Overrides& overrides);

// What the frame analysis concluded for the file.
struct StereoDetection {
  Projection projection = Projection::Unknown;
  StereoLayout layout = StereoLayout::Unknown;
  std::optional<std::uint16_t> fov_deg{};
};

// The evidence for one call; the texts are borrowed for its duration.
struct StereoInputs {
  std::optional<std::uint32_t> width{};  // absent or 0: not known
  std::optional<std::uint32_t> height{};
  std::string_view file_name{};
  std::optional<std::string_view> folder_name{};  // absent or empty: none
  std::optional<probe::ContainerMetadata> container{};
  std::optional<StereoOverrides> overrides{};
  std::optional<StereoDetection> detection{};
};

// Whether a field of view in degrees is one the projection can have: 180 for a dome, 360
// for a sphere, 180, 190 or 200 for a fisheye; none for the others.
bool fov_allowed(Projection p, std::uint16_t fov);

// Whether folded name tokens suggest a VR picture ("vr", "er", "vr3d", "gearvr", "vr 5k"...).
bool has_vr_hint(std::span<const std::string> tokens);

// The decision; every member of StereoInfo but `content_rect`, which stays absent for the
// caller to fill from the probe result. Pure and total.
media::StereoInfo stereo_classify(const StereoInputs& inputs, bool strip_site_prefix);

}  // namespace ferrun_core::rules
