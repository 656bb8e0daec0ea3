// Reading the container's stereo and projection declarations out of a video stream.
#include "ferrun_core/probe/container_metadata.hpp"

#include <cmath>
#include <string>

namespace ferrun_core::probe {

namespace {

using json::Value;

// Spaces only (U+0020): ffprobe names its side-data types with spaces between the words.
std::string without_spaces(std::string_view text) {
  // Callers compare against names already squeezed, so "Stereo 3D" and "Stereo3D" both match.
  // Letter case and other white space are kept.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Null covers both a value that is not an object and a name that is absent, so callers need one
// test. The pointer leads into the given value.
const Value* member(const Value& object, std::string_view name) {
  if (object.type() != Value::Type::Object) return nullptr;
  return object.find(name);
}

std::string string_member_without_spaces(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  if (v == nullptr || v->type() != Value::Type::String) return {};
  return without_spaces(v->as_string());
}

// A number written as a string also counts as zero; it is not parsed.
double number_member_or_zero(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  return v != nullptr && v->is_number() ? v->as_number() : 0.0;
}

// The flag may be a boolean or a number, and only true or exactly 1 sets it. It swaps the eye
// order of the two packed layouts and is ignored for 2D. A missing or unknown type gives Other
// instead of nothing, because the entry itself shows that something was declared.
ContainerStereo stereo_from_side_data(const Value& entry) {
  const Value* inv = member(entry, "inverted");
  const bool inverted = inv != nullptr && ((inv->type() == Value::Type::Bool && inv->as_bool()) ||
                                           (inv->is_number() && inv->as_number() == 1.0));
  const std::string type = string_member_without_spaces(entry, "type");
  if (type == "2D") return ContainerStereo::Mono;
  if (type == "sidebyside") {
    return inverted ? ContainerStereo::SbsRightFirst : ContainerStereo::SbsLeftFirst;
  }
  if (type == "topandbottom") {
    return inverted ? ContainerStereo::OuRightFirst : ContainerStereo::OuLeftFirst;
  }
  return ContainerStereo::Other;
}

// Returns nothing only when the tag is absent or null. A value of another type or an unlisted
// mode, such as "block_lr", is a declaration that was not understood and gives Other.
std::optional<ContainerStereo> stereo_from_tag(const Value& stream) {
  const Value* tags = member(stream, "tags");
  if (tags == nullptr) return std::nullopt;
  const Value* mode = member(*tags, "stereo_mode");
  if (mode == nullptr || mode->is_null()) return std::nullopt;
  if (mode->type() != Value::Type::String) return ContainerStereo::Other;
  const std::string& m = mode->as_string();
  if (m == "mono") return ContainerStereo::Mono;
  if (m == "left_right") return ContainerStereo::SbsLeftFirst;
  if (m == "right_left") return ContainerStereo::SbsRightFirst;
  if (m == "top_bottom") return ContainerStereo::OuLeftFirst;
  if (m == "bottom_top") return ContainerStereo::OuRightFirst;
  return ContainerStereo::Other;
}

struct ProjectionFound {
  ContainerProjection projection;
  std::optional<std::uint16_t> fov_deg;
};

// A tiled equirectangular picture is a crop of a full sphere: the crop bounds tell how
// much of the 360 x 180 degrees the frame covers.
ProjectionFound tiled_projection(const Value& entry, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {ContainerProjection::Other, std::nullopt};
  const double w = width;
  const double h = height;
  // A frame 1920 wide with 960 cropped on each side covers 1920 * 360 / 3840 = 180 degrees.
  // Missing bounds count as zero, so without top and bottom bounds the height covers the full 180,
  // and this frame is Equirect180.
  const double horizontal = w * 360.0 /
                            (w + number_member_or_zero(entry, "bound_left") +
                             number_member_or_zero(entry, "bound_right"));
  const double vertical = h * 180.0 /
                          (h + number_member_or_zero(entry, "bound_top") +
                           number_member_or_zero(entry, "bound_bottom"));
  // NaN (a zero denominator) fails every comparison, as it should.
  const bool vertical_half = std::abs(vertical - 180.0) <= 3.0;
  // Three degrees of slack absorb bounds that are slightly off: 3840 wide with 1900 on each side
  // comes to about 180.9 and is still reported as 180. Both accepted shapes need the full height,
  // so a wide strip gives Other.
  if (std::abs(horizontal - 180.0) <= 3.0 && vertical_half) {
    return {ContainerProjection::Equirect180, 180};
  }
  if (std::abs(horizontal - 360.0) <= 3.0 && vertical_half) {
    return {ContainerProjection::Equirect360, 360};
  }
  return {ContainerProjection::Other, std::nullopt};
}

// The frame size matters only for the tiled form; a plain equirectangular entry is taken as a full
// 360 without looking at any bounds.
ProjectionFound projection_from_side_data(const Value& entry, std::uint32_t width,
                                          std::uint32_t height) {
  const std::string projection = string_member_without_spaces(entry, "projection");
  if (projection == "equirectangular") return {ContainerProjection::Equirect360, 360};
  if (projection == "cubemap") return {ContainerProjection::Cubemap, std::nullopt};
  if (projection == "tiledequirectangular") return tiled_projection(entry, width, height);
  return {ContainerProjection::Other, std::nullopt};
}

}  // namespace

// The pointers lead into the stream, which must outlive the list and stay unchanged. Entries that
// are not objects are left out, and the order is kept.
std::vector<const json::Value*> side_data_list(const json::Value& stream) {
  std::vector<const Value*> list;
  const Value* array = member(stream, "side_data_list");
  if (array == nullptr || array->type() != Value::Type::Array) return list;
  for (const auto& e : array->as_array()) {
    if (e.type() == Value::Type::Object) list.push_back(&e);
  }
  return list;
}

// The first match wins. The type_name must be given without spaces, since only the entry's own
// text is squeezed before comparing.
const json::Value* side_data_find(std::span<const json::Value* const> list,
                                  std::string_view type_name) {
  for (const Value* entry : list) {
    const Value* type = member(*entry, "side_data_type");
    if (type != nullptr && type->type() == Value::Type::String &&
        without_spaces(type->as_string()) == type_name) {
      return entry;
    }
  }
  return nullptr;
}

std::optional<ContainerMetadata> probe_side_data_read(const json::Value& stream,
                                                      std::uint32_t width, std::uint32_t height) {
  if (stream.type() != Value::Type::Object) return std::nullopt;
  const auto list = side_data_list(stream);

  ContainerMetadata meta;
  // Side data outranks the tag: once a Stereo3D entry exists the tag is not read, even if the
  // entry yields Other. The projection has no such fallback and stays unset without a
  // SphericalMapping entry.
  if (const Value* stereo = side_data_find(list, "Stereo3D")) {
    meta.container_stereo = stereo_from_side_data(*stereo);
  } else {
    meta.container_stereo = stereo_from_tag(stream);
  }
  if (const Value* spherical = side_data_find(list, "SphericalMapping")) {
    const auto found = projection_from_side_data(*spherical, width, height);
    meta.container_projection = found.projection;
    meta.container_fov_deg = found.fov_deg;
  }
  // Other counts as a declaration, so nothing is returned only when neither value was set. A
  // stream with just the tag "left_right" yields SbsLeftFirst and no projection.
  if (!meta.container_stereo && !meta.container_projection) return std::nullopt;
  return meta;
}

}  // namespace ferrun_core::probe

namespace ferrun_core::json {

FERRUN_JSON_RECORD(probe::ContainerMetadata);

}  // namespace ferrun_core::json
