// Container stereo and projection declarations read from ffprobe stream objects, and
// the JSON form of ContainerMetadata.
#include "ferrun_core/probe/container_metadata.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::probe::container_metadata_test {
namespace {

using CS = ContainerStereo;
using CP = ContainerProjection;

// The size defaults to 0x0, which is enough for cases that do not depend on the picture's
// dimensions.
std::optional<ContainerMetadata> read_stream(const std::string& text, std::uint32_t width = 0,
                                             std::uint32_t height = 0) {
  const auto v = json::parse_tree(text);
  if (!v) {
    // A text that does not parse returns nullopt, the same as a stream without declarations.
    // Recording a failure keeps a typo in a test case from passing as an expected nullopt.
    ADD_FAILURE() << "not JSON: " << text;
    return std::nullopt;
  }
  return probe_side_data_read(*v, width, height);
}

// The members are pasted behind an existing one, so they must begin with a comma; an empty string
// leaves an entry with nothing but its type name.
std::string stereo_entry(const std::string& members) {
  return R"({"side_data_list":[{"side_data_type":"Stereo 3D")" + members + "}]}";
}

// An entry that is present but not understood gives Other, while nullopt is kept for streams that
// declare nothing. The swap of the eyes needs "inverted" to equal 1 as a number or to be true; the
// string "1" and the number 2 leave the left eye first.
TEST(ContainerMetadata, StereoPacking) {
  struct Case {
    std::string stream;
    std::optional<CS> expected;
  };
  // Spaces are dropped from packing names, so "topandbottom" works, but case counts: "2D" is Mono
  // and "2d" is Other. The stereo_mode tag is matched as it stands, so "bottom _top" is Other. A
  // null tag counts as absent, a number as unknown.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {stereo_entry(R"(,"type":"side by side","inverted":0)"), CS::SbsLeftFirst},
      {stereo_entry(R"(,"type":"side by side","inverted":1)"), CS::SbsRightFirst},
      {stereo_entry(R"(,"type":"side by side","inverted":1.0)"), CS::SbsRightFirst},
      {stereo_entry(R"(,"type":"side by side","inverted":true)"), CS::SbsRightFirst},
      {stereo_entry(R"(,"type":"side by side","inverted":"1")"), CS::SbsLeftFirst},
      {stereo_entry(R"(,"type":"side by side","inverted":2)"), CS::SbsLeftFirst},
      {stereo_entry(R"(,"type":"top and bottom","inverted":1)"), CS::OuRightFirst},
      {stereo_entry(R"(,"type":"topandbottom")"), CS::OuLeftFirst},
      {stereo_entry(R"(,"type":"2D","inverted":1)"), CS::Mono},
      {stereo_entry(R"(,"type":"2d")"), CS::Other},
      {stereo_entry(R"(,"type":"Side by side")"), CS::Other},
      {stereo_entry(""), CS::Other},
      {stereo_entry(R"(,"type":5)"), CS::Other},
      // The type name matches once its spaces are gone, but not in another case.
      {R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"sidebyside"}]})",
       CS::SbsLeftFirst},
      {R"({"side_data_list":[{"side_data_type":"stereo 3d","type":"sidebyside"}]})", std::nullopt},
      // Non-object elements are skipped; the first matching entry wins.
      {R"({"side_data_list":[7,{"side_data_type":"Stereo 3D","type":"2D"},)"
       R"({"side_data_type":"Stereo 3D","type":"side by side"}]})",
       CS::Mono},
      // Side data outranks the tag.
      {R"({"side_data_list":[{"side_data_type":"Stereo 3D","type":"2D"}],)"
       R"("tags":{"stereo_mode":"left_right"}})",
       CS::Mono},
      {R"({"tags":{"stereo_mode":"mono"}})", CS::Mono},
      {R"({"tags":{"stereo_mode":"left_right"}})", CS::SbsLeftFirst},
      {R"({"tags":{"stereo_mode":"right_left"}})", CS::SbsRightFirst},
      {R"({"tags":{"stereo_mode":"top_bottom"}})", CS::OuLeftFirst},
      {R"({"tags":{"stereo_mode":"bottom_top"}})", CS::OuRightFirst},
      {R"({"tags":{"stereo_mode":"bottom _top"}})", CS::Other},
      {R"({"tags":{"stereo_mode":"anaglyph_cyan_red"}})", CS::Other},
      {R"({"tags":{"stereo_mode":3}})", CS::Other},
      {R"({"tags":{"stereo_mode":null}})", std::nullopt},
      {R"({"tags":{"title":"x"}})", std::nullopt},
      {R"({"tags":"stereo_mode"})", std::nullopt},
      {R"({"side_data_list":{"side_data_type":"Stereo 3D","type":"2D"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const auto meta = read_stream(c.stream);
    // Without a declaration there is no record at all, rather than one whose fields are all empty.
    if (!c.expected) {
      EXPECT_FALSE(meta.has_value());
      continue;
    }
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->container_stereo, c.expected);
    EXPECT_FALSE(meta->container_projection.has_value());
    EXPECT_FALSE(meta->container_fov_deg.has_value());
  }
  // A stream value that is not an object is treated like one without side data.
  EXPECT_FALSE(probe_side_data_read(json::Value::array(), 0, 0).has_value());
}

TEST(ContainerMetadata, Projection) {
  // Works like stereo_entry: members start with a comma, or are empty to leave the projection out.
  auto spherical = [](const std::string& members) {
    return R"({"side_data_list":[{"side_data_type":"Spherical Mapping")" + members + "}]}";
  };
  const std::string tiled = R"(,"projection":"tiled equirectangular")";
  struct Case {
    std::string stream;
    std::uint32_t width;
    std::uint32_t height;
    std::optional<CP> projection;
    // The field of view is set only for the two equirect results; a cubemap or an unknown
    // projection leaves it empty.
    std::optional<std::uint16_t> fov;
  };
  // For the tiled form the bounds are the parts cut off around the picture, so the horizontal
  // angle is width * 360 / (left + width + right). With 4096 and two bounds of 2048 that is 4096 *
  // 360 / 8192 = 180, a half sphere; with bounds of zero or none it is 360. The crop in height has
  // to fit as well: in the band case 2048 of 4096 rows remain, so the result is Other. A width or
  // height of 0 also ends in Other, with no angle.
  const std::vector<Case> cases = {
      {spherical(R"(,"projection":"equirectangular")"), 0, 0, CP::Equirect360, 360},
      {spherical(R"(,"projection":"cubemap")"), 0, 0, CP::Cubemap, std::nullopt},
      {spherical(R"(,"projection":"fisheye")"), 0, 0, CP::Other, std::nullopt},
      {spherical(R"(,"projection":"Equirectangular")"), 0, 0, CP::Other, std::nullopt},
      {spherical(""), 0, 0, CP::Other, std::nullopt},
      {spherical(tiled + R"(,"bound_left":2048,"bound_right":2048)"), 4096, 2048, CP::Equirect180,
       180},
      {spherical(tiled + R"(,"bound_left":0,"bound_right":0,"bound_top":0,"bound_bottom":0)"), 4096,
       2048, CP::Equirect360, 360},
      {spherical(tiled), 4096, 2048, CP::Equirect360, 360},
      {spherical(tiled + R"(,"bound_left":2048,"bound_right":2048)"), 0, 2048, CP::Other,
       std::nullopt},
      {spherical(tiled + R"(,"bound_left":2048,"bound_right":2048)"), 4096, 0, CP::Other,
       std::nullopt},
      // Bounds that are not numbers count as 0.
      {spherical(tiled + R"(,"bound_left":"2048","bound_right":null)"), 4096, 2048, CP::Equirect360,
       360},
      // Within 3 degrees: 4096 * 360 / 8200 = 179.8.
      {spherical(tiled + R"(,"bound_left":2052,"bound_right":2052)"), 4096, 2048, CP::Equirect180,
       180},
      // Vertical crop: a half-height band is not a hemisphere picture.
      {spherical(tiled + R"(,"bound_left":2048,"bound_right":2048,"bound_top":1024,)"
                         R"("bound_bottom":1024)"),
       4096, 2048, CP::Other, std::nullopt},
      // A zero denominator yields a non-number, which fails every comparison.
      {spherical(tiled + R"(,"bound_left":-4096,"bound_right":0)"), 4096, 2048, CP::Other,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto meta = read_stream(c.stream, c.width, c.height);
    // Even an entry with an unknown or missing projection must give a record, so this holds for
    // every case.
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->container_stereo.has_value());
    EXPECT_EQ(meta->container_projection, c.projection);
    EXPECT_EQ(meta->container_fov_deg, c.fov);
  }
}

// The projection entry comes first here, and both entries fill the same record. The size stays 0x0
// because a plain equirectangular projection needs no bounds worked out.
TEST(ContainerMetadata, PackingAndProjectionTogether) {
  const auto meta = read_stream(
      R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"equirectangular"},)"
      R"({"side_data_type":"Stereo 3D","type":"top and bottom"}]})");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, (ContainerMetadata{CS::OuLeftFirst, CP::Equirect360, 360}));
}

TEST(ContainerMetadata, SideDataFind) {
  auto stream = json::parse_tree(
      R"({"side_data_list":[{"side_data_type":"Display Matrix"},{"side_data_type":1},)"
      R"({"side_data_type":"Spherical  Mapping","n":1},{"side_data_type":"SphericalMapping","n":2}]})");
  ASSERT_TRUE(stream.has_value());
  const auto list = side_data_list(*stream);
  // The list keeps all four elements, including the one whose type name is a number; passing over
  // that one is left to side_data_find.
  ASSERT_EQ(list.size(), 4u);
  // The name is given without spaces and compared with each entry's name after its spaces are
  // removed, so the entry with two spaces matches too and wins by coming first.
  const json::Value* found = side_data_find(list, "SphericalMapping");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->find("n")->as_uint(), 1u);
  EXPECT_EQ(side_data_find(list, "Stereo3D"), nullptr);
}

// Absent fields are written as null, yet on reading they may be missing, and an unknown field such
// as "x" is ignored. The array form needs all three places. A variant may also be given as an
// object with a null value, as in {"mv_hevc":null}.
TEST(ContainerMetadata, JsonForm) {
  const ContainerMetadata only_projection{std::nullopt, CP::Equirect180, 180};
  EXPECT_EQ(
      json::to_json(only_projection),
      R"({"container_stereo":null,"container_projection":"equirect_180","container_fov_deg":180})");
  const ContainerMetadata all{CS::SbsRightFirst, CP::Mesh, std::nullopt};
  EXPECT_EQ(json::read_json<ContainerMetadata>(json::to_json(all)), all);

  EXPECT_EQ(json::read_json<ContainerMetadata>(R"({"container_projection":"equirect_180"})"),
            (ContainerMetadata{std::nullopt, CP::Equirect180, std::nullopt}));
  EXPECT_EQ(json::read_json<ContainerMetadata>(R"([null,"cubemap",null])"),
            (ContainerMetadata{std::nullopt, CP::Cubemap, std::nullopt}));
  EXPECT_EQ(json::read_json<ContainerMetadata>(R"({"container_stereo":{"mv_hevc":null},"x":1})"),
            (ContainerMetadata{CS::MvHevc, std::nullopt, std::nullopt}));

  struct Bad {
    std::string text;
    std::string message;
  };
  // The column counts from 1 and names the last character read when the error is found. In the
  // "sbs" case the key fills columns 2 to 19 and the value 21 to 25, so 25 is reported; the
  // repeated key is refused at its closing quote, column 43, before its value is read. 70000 fails
  // because the field of view has 16 bits and ends at 65535.
  const std::vector<Bad> bad = {
      {"[null,null]",
       "invalid length 2, expected struct ContainerMetadata with 3 elements at line 1 column 11"},
      {R"({"container_stereo":"sbs"})",
       "unknown variant `sbs`, expected one of `mono`, `sbs_left_first`, `sbs_right_first`, "
       "`ou_left_first`, `ou_right_first`, `mv_hevc`, `other` at line 1 column 25"},
      {R"({"container_fov_deg":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 26"},
      {R"({"container_stereo":null,"container_stereo":null})",
       "duplicate field `container_stereo` at line 1 column 43"},
      {"5", "invalid type: integer `5`, expected struct ContainerMetadata at line 1 column 1"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    const auto r = json::read_json<ContainerMetadata>(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), b.message);
  }
}

}  // namespace
}  // namespace ferrun_core::probe::container_metadata_test
