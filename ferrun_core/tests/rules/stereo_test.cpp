// The stereo and projection decision on real-looking files, the frame-shape classes and
// the VR hint of name tokens.
#include "ferrun_core/rules/stereo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrun_core::rules::stereo_test {
namespace {

using media::StereoInfo;
using L = StereoLayout;
using P = Projection;
using S = StereoSource;
using U = UnsupportedProjection;
using CS = probe::ContainerStereo;
using CP = probe::ContainerProjection;

// The outcome a case expects, written as a positional list in the tables. Only the last two
// members have defaults, so a row spells them out just when a choice is needed or the projection
// is unsupported. Several neighbours share a type (source with projection_source, eye_w with
// eye_h), so swapped values still compile and a new member belongs at the end.
struct Expect {
  P projection;
  // Empty in every row whose projection is Flat or Unknown, and set for the two equirect
  // projections and for fisheye.
  std::optional<std::uint16_t> fov;
  L layout;
  bool swap;
  // Tells where the layout came from, while projection_source tells the same for the projection.
  // They can differ: Avatar.Full.Side.By.Side.mkv takes its layout from the name and its
  // projection from the frame size.
  S source;
  S projection_source;
  // Size of one eye's picture, not of the frame. It is 0 by 0 in the rows without a frame size and
  // in those where neither projection nor layout is known.
  std::uint32_t eye_w;
  std::uint32_t eye_h;
  // Set in rows where a 2:1 or square frame leaves the projection open. A missing frame size or an
  // unsupported projection does not set it, although the projection is Unknown there too.
  bool needs_choice = false;
  std::optional<U> unsupported = std::nullopt;

  // Assigns member by member, so the tables do not depend on the declaration order in StereoInfo.
  // A StereoInfo member that is not set here keeps its default, and that default is then what the
  // JSON comparison in run expects.
  StereoInfo info() const {
    StereoInfo s;
    s.projection = projection;
    s.fov_deg = fov;
    s.layout = layout;
    s.swap_eyes = swap;
    s.source = source;
    s.projection_source = projection_source;
    s.eye_width = eye_w;
    s.eye_height = eye_h;
    s.needs_choice = needs_choice;
    s.unsupported = unsupported;
    return s;
  }
};

// One row: the input of a classification and its expected result. The members after expect default
// to nothing given, and a row that needs a later one fills the places before it with empty braces,
// as the folder rows do for container, overrides and detection.
struct Case {
  std::string what;
  std::string file_name;
  // A width or height of 0 stands for an unknown size, which run turns into an unset input.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Expect expect;
  std::optional<probe::ContainerMetadata> container = std::nullopt;
  std::optional<StereoOverrides> overrides = std::nullopt;
  std::optional<StereoDetection> detection = std::nullopt;
  std::string folder = {};
  // Passed as the second argument of stereo_classify. When true, a site prefix is dropped from
  // both the file name and the folder name before their words count.
  bool strip = false;
};

// Shortens the rows that carry container data. Passing std::nullopt for stereo describes a
// container that declares a projection but says nothing about the layout.
probe::ContainerMetadata container(std::optional<CS> stereo, std::optional<CP> projection = {},
                                   std::optional<std::uint16_t> fov = {}) {
  // The braces fill ContainerMetadata by position, so this order has to match its declaration.
  return {stereo, projection, fov};
}

// Classifies each row and compares the whole result at once. It uses EXPECT and not ASSERT, so a
// failing row does not hide the rows after it, and the trace names the row that failed.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.file_name);
    StereoInputs in;
    // Zero is left out instead of passed on, because a missing size is a case of its own:
    // Trip.180.SBS.mp4 is a 180 degree full side by side at 5760x2880, but without a size the
    // projection stays Unknown and the layout becomes SbsHalf.
    if (c.width != 0) in.width = c.width;
    if (c.height != 0) in.height = c.height;
    in.file_name = c.file_name;
    // An empty folder leaves the input unset, so most rows are judged by the file name alone.
    if (!c.folder.empty()) in.folder_name = c.folder;
    in.container = c.container;
    in.overrides = c.overrides;
    in.detection = c.detection;
    const StereoInfo got = stereo_classify(in, c.strip);
    // The JSON form names every member, so a mismatch reads at a glance.
    EXPECT_EQ(json::to_json(got), json::to_json(c.expect.info()));
  }
}

// Weighs words in the name against the shape of the frame. A bare number or a bare code is too
// weak alone: Sea.180.mp4 and Movie.LR.mp4 at 1920x1080 both stay flat with no layout. Together
// they back each other up, so Movie.LR.180.mp4 at the same size is Equirect180 side by side with
// eyes of 960x1080. A 2:1 frame also backs up a number. A vr word only tips how the frame is read,
// which is why its rows expect Resolution and not Filename as the source.
TEST(StereoClassify, NamesAndFrameSizes) {
  // The eye size follows from frame and layout. Full side by side halves the width (3840x1080
  // gives 1920x1080), full over-under halves the height (1920x2160 gives 1920x1080), and half
  // layouts and mono keep the whole frame. Words that contradict each other cancel out, with no
  // winner by order: SBS next to OU leaves the layout Unknown, and two different angles leave the
  // projection Unknown and ask for a choice.
  run({
      {"number corroborated by a 2:1 frame",
       "Trip.180.SBS.mp4",
       5760,
       2880,
       {P::Equirect180, 180, L::SbsFull, false, S::Filename, S::Filename, 2880, 2880}},
      {"same name without a frame size: the number alone is weak",
       "Trip.180.SBS.mp4",
       0,
       0,
       {P::Unknown, {}, L::SbsHalf, false, S::Filename, S::None, 0, 0}},
      {"ordinary film",
       "Holiday.mp4",
       1920,
       1080,
       {P::Flat, {}, L::Unknown, false, S::None, S::Resolution, 1920, 1080}},
      {"half side by side is flat",
       "Film.HSBS.mkv",
       1920,
       1080,
       {P::Flat, {}, L::SbsHalf, false, S::Filename, S::Filename, 1920, 1080}},
      {"half over-under phrase",
       "Movie.2012.Half-OU.1080p.mkv",
       1920,
       1080,
       {P::Flat, {}, L::OuHalf, false, S::Filename, S::Filename, 1920, 1080}},
      {"four-word phrase",
       "Avatar.Full.Side.By.Side.mkv",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, false, S::Filename, S::Resolution, 1920, 1080}},
      {"wide frame is full side by side",
       "Film.mkv",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, false, S::Resolution, S::Resolution, 1920, 1080}},
      {"tall frame is full over-under",
       "Concert.mkv",
       1920,
       2160,
       {P::Flat, {}, L::OuFull, false, S::Resolution, S::Resolution, 1920, 1080}},
      {"hints that disagree give no layout",
       "Film.SBS.OU.mkv",
       1920,
       1080,
       {P::Flat, {}, L::Unknown, false, S::None, S::Resolution, 1920, 1080}},
      {"vr word on a 2:1 frame",
       "clip vr.mp4",
       4096,
       2048,
       {P::Equirect180, 180, L::SbsFull, false, S::Resolution, S::Resolution, 2048, 2048}},
      {"studio name starting with vr",
       "VRBangers.Scene.Name.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Resolution, S::Resolution, 1920, 1920}},
      {"square frame without any word",
       "abc.mp4",
       2048,
       2048,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true}},
      {"vr360 word on a 4:1 frame",
       "Panorama.vr360.mp4",
       7680,
       1920,
       {P::Equirect360, 360, L::SbsFull, false, S::Resolution, S::Filename, 3840, 1920}},
      {"vr180 word on a 1:2 frame",
       "Climb.vr180.mp4",
       2048,
       4096,
       {P::Equirect180, 180, L::OuFull, false, S::Resolution, S::Filename, 2048, 2048}},
      {"360 number on a 2:1 frame is one mono sphere",
       "Sea.360.mp4",
       3840,
       1920,
       {P::Equirect360, 360, L::Mono, false, S::Resolution, S::Filename, 3840, 1920}},
      {"fisheye with its angle",
       "Lake.fisheye190.mp4",
       3840,
       1920,
       {P::Fisheye, 190, L::SbsFull, false, S::Resolution, S::Filename, 1920, 1920}},
      {"field-of-view words disagree",
       "x.vr180.vr360.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true}},
      {"same projection, two angles",
       "x.fisheye190.mkx200.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true}},
      {"bare number without corroboration",
       "Sea.180.mp4",
       1920,
       1080,
       {P::Flat, {}, L::Unknown, false, S::None, S::Resolution, 1920, 1080}},
      {"bare code without corroboration",
       "Movie.LR.mp4",
       1920,
       1080,
       {P::Flat, {}, L::Unknown, false, S::None, S::Resolution, 1920, 1080}},
      {"number and code corroborate each other",
       "Movie.LR.180.mp4",
       1920,
       1080,
       {P::Equirect180, 180, L::SbsFull, false, S::Filename, S::Filename, 960, 1080}},
      {"bt code on a square frame swaps the eyes",
       "Concert.BT.mp4",
       2880,
       2880,
       {P::Equirect360, 360, L::OuFull, true, S::Filename, S::Resolution, 2880, 1440}},
      {"unsupported projection word",
       "Dome.eac.mp4",
       0,
       0,
       {P::Unknown, {}, L::Unknown, false, S::None, S::Filename, 0, 0, false, U::Eac}},
      {"unsupported fisheye 220 needs no choice",
       "Show.VRCA220.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::Filename, 0, 0, false, U::Fisheye220}},
  });
}

// Name, layout word and frame size lead to the same result in every row except for the swap flag,
// so a failure points at the swap words. Position decides for two of them: Cross.Eyed and Swapped
// at the start count as part of the title, while later in the name they swap the eyes.
TEST(StereoClassify, EyeSwapWords) {
  run({
      {"cross-eyed opening the name is a title",
       "Cross.Eyed.Movie.sbs.mp4",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, false, S::Filename, S::Resolution, 1920, 1080}},
      {"cross-eyed later in the name",
       "Movie.Cross.Eyed.sbs.mp4",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, true, S::Filename, S::Resolution, 1920, 1080}},
      {"rl word",
       "Movie.rl.sbs.mp4",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, true, S::Filename, S::Resolution, 1920, 1080}},
      {"swapped opening the name is passed over",
       "Swapped.sbs.mp4",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, false, S::Filename, S::Resolution, 1920, 1080}},
      {"swapped later",
       "Movie.sbs.swapped.mp4",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, true, S::Filename, S::Resolution, 1920, 1080}},
  });
}

// The folder name can supply the vr hint that the file name lacks: scene01.mp4 at 3840x1920 has no
// word of its own, yet the folder makes it Equirect180 side by side.
TEST(StereoClassify, FolderAndSitePrefix) {
  // The prefix rows come in pairs that differ only in the strip flag. With vrbangers.com@ kept,
  // its vr word settles the 2:1 frame. With it dropped, only Holiday is left, so the projection
  // stays Unknown and a choice is needed. The folder pair shows the same for vrhub.net@.
  run({
      {"vr studio folder",
       "scene01.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Resolution, S::Resolution, 1920, 1920},
       {},
       {},
       {},
       "VRHush Collection"},
      {"site prefix kept",
       "vrbangers.com@Holiday.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Resolution, S::Resolution, 1920, 1920}},
      {"site prefix dropped",
       "vrbangers.com@Holiday.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true},
       {},
       {},
       {},
       {},
       true},
      {"folder site prefix kept",
       "Holiday.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Resolution, S::Resolution, 1920, 1920},
       {},
       {},
       {},
       "vrhub.net@Holidays"},
      {"folder site prefix dropped",
       "Holiday.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true},
       {},
       {},
       {},
       "vrhub.net@Holidays",
       true},
  });
}

// What the container declares outranks words in the name, and this includes the eye order:
// SbsLeftFirst cancels the swap that rl would cause, and Mono has no eyes to swap. A value of
// Other decides nothing, so the words count again, for the layout (HSBS) as well as for the
// projection (fisheye, which without a number gets 180 degrees).
TEST(StereoClassify, ContainerMetadata) {
  // Layout and projection are settled separately. A declared Flat removes the 180 from
  // Trip.180.SBS.mp4, but SBS still gives the layout. It is now SbsHalf with the whole 5760x2880
  // frame per eye, where the same name and size without the container data gives SbsFull and
  // 2880x2880. A cubemap likewise hides vr180 but not sbs, and reports itself as unsupported with
  // Metadata as the source.
  run({
      {"right eye first",
       "concert.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, true, S::Metadata, S::Resolution, 1920, 1920},
       container(CS::SbsRightFirst)},
      {"container left-first beats the rl word",
       "Movie.rl.mp4",
       3840,
       1080,
       {P::Flat, {}, L::SbsFull, false, S::Metadata, S::Resolution, 1920, 1080},
       container(CS::SbsLeftFirst)},
      {"mono is never swapped",
       "Movie.rl.mp4",
       1920,
       1080,
       {P::Flat, {}, L::Mono, false, S::Metadata, S::Resolution, 1920, 1080},
       container(CS::Mono)},
      {"mv-hevc",
       "spatial.mov",
       1920,
       1080,
       {P::Flat, {}, L::MvHevc, false, S::Metadata, S::Resolution, 1920, 1080},
       container(CS::MvHevc)},
      {"other packing falls back to words",
       "Film.HSBS.mkv",
       1920,
       1080,
       {P::Flat, {}, L::SbsHalf, false, S::Filename, S::Filename, 1920, 1080},
       container(CS::Other)},
      {"declared sphere, over-under",
       "world.mp4",
       4096,
       4096,
       {P::Equirect360, 360, L::OuFull, false, S::Metadata, S::Metadata, 4096, 2048},
       container(CS::OuLeftFirst, CP::Equirect360, 360)},
      {"declared flat outranks words",
       "Trip.180.SBS.mp4",
       5760,
       2880,
       {P::Flat, {}, L::SbsHalf, false, S::Filename, S::Metadata, 5760, 2880},
       container(std::nullopt, CP::Flat)},
      {"cubemap hides the words",
       "Planet.vr180.sbs.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::SbsHalf, false, S::Filename, S::Metadata, 3840, 1920, false, U::Cubemap},
       container(std::nullopt, CP::Cubemap)},
      {"mesh beats an eac word",
       "Dome.eac.mp4",
       0,
       0,
       {P::Unknown, {}, L::Unknown, false, S::None, S::Metadata, 0, 0, false, U::Mesh},
       container(std::nullopt, CP::Mesh)},
      {"other projection leaves the words",
       "Lake.fisheye.mp4",
       3840,
       1920,
       {P::Fisheye, 180, L::SbsFull, false, S::Resolution, S::Filename, 1920, 1920},
       container(std::nullopt, CP::Other)},
  });
}

// Each override replaces only its own value, and the rest is still worked out from the other
// inputs. Projection Equirect360 on a 3840x1920 frame beats the container's Equirect180, and the
// layout then follows from the frame as Mono. Layout OuFull on Film.HSBS.mkv gives eyes of
// 1920x540, and the projection source becomes Resolution, since HSBS no longer counts.
TEST(StereoClassify, Overrides) {
  // A swap_eyes of false is a real choice and differs from leaving it unset: it turns off the swap
  // that SbsRightFirst asks for. An Unknown layout or projection counts as unset. An angle that
  // fisheye cannot have, here 220, falls back to 180, while 200 is kept. The designated
  // initialisers must follow the declaration order in StereoOverrides.
  run({
      {"override hides the unsupported word",
       "Dome.eac.mp4",
       0,
       0,
       {P::Equirect360, 360, L::Unknown, false, S::None, S::Override, 0, 0},
       {},
       StereoOverrides{.projection = P::Equirect360}},
      {"fisheye with an allowed angle",
       "lake.mp4",
       3840,
       1920,
       {P::Fisheye, 200, L::SbsFull, false, S::Resolution, S::Override, 1920, 1920},
       {},
       StereoOverrides{.projection = P::Fisheye, .fov_deg = 200}},
      {"fisheye with an angle it cannot have",
       "lake.mp4",
       3840,
       1920,
       {P::Fisheye, 180, L::SbsFull, false, S::Resolution, S::Override, 1920, 1920},
       {},
       StereoOverrides{.projection = P::Fisheye, .fov_deg = 220}},
      {"override projection over the container's",
       "ride.mp4",
       3840,
       1920,
       {P::Equirect360, 360, L::Mono, false, S::Resolution, S::Override, 3840, 1920},
       container(std::nullopt, CP::Equirect180, 180),
       StereoOverrides{.projection = P::Equirect360}},
      {"override layout over the words",
       "Film.HSBS.mkv",
       1920,
       1080,
       {P::Flat, {}, L::OuFull, false, S::Override, S::Resolution, 1920, 540},
       {},
       StereoOverrides{.layout = L::OuFull}},
      {"override swap over the container",
       "concert.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Metadata, S::Resolution, 1920, 1920},
       container(CS::SbsRightFirst),
       StereoOverrides{.swap_eyes = false}},
      {"unknown overrides are no overrides",
       "abc.mp4",
       2048,
       2048,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true},
       {},
       StereoOverrides{.layout = L::Unknown, .projection = P::Unknown}},
  });
}

// A detection ranks last: it fills what names, container, overrides and frame size left open, and
// it does not replace a projection already found.
TEST(StereoClassify, Detection) {
  // Shared by two rows on purpose: the first accepts this verdict, while the last rejects the very
  // same one because the name already carries an unsupported projection. The order is projection,
  // layout, angle, whereas StereoOverrides puts the layout before the projection.
  const StereoDetection sbs180{P::Equirect180, L::SbsFull, 180};
  // A rejected verdict is dropped whole. With OuHalf its Equirect180 is not used either, and with
  // Flat its SbsFull is not used. An Unknown projection differs from Flat: its SbsFull is taken,
  // giving eyes of 1920x1920, but the projection is still open and so the choice is still needed.
  // For Beach.sbs.mp4 the frame already gave Equirect180, so a verdict of Equirect360 changes
  // nothing.
  run({
      {"detection settles an open 2:1 frame",
       "movie.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Detected, S::Detected, 1920, 1920},
       {},
       {},
       sbs180},
      {"detected fisheye keeps its angle",
       "movie.mp4",
       3840,
       1920,
       {P::Fisheye, 180, L::SbsFull, false, S::Detected, S::Detected, 1920, 1920},
       {},
       {},
       StereoDetection{P::Fisheye, L::SbsFull, 180}},
      {"half layouts are ignored",
       "movie.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true},
       {},
       {},
       StereoDetection{P::Equirect180, L::OuHalf, 180}},
      {"flat verdicts are ignored",
       "movie.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::None, 0, 0, true},
       {},
       {},
       StereoDetection{P::Flat, L::SbsFull, {}}},
      {"a differing projection is ignored",
       "Beach.sbs.mp4",
       3840,
       1920,
       {P::Equirect180, 180, L::SbsFull, false, S::Filename, S::Resolution, 1920, 1920},
       {},
       {},
       StereoDetection{P::Equirect360, L::Mono, 360}},
      {"a layout alone fills what is open",
       "movie.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::SbsFull, false, S::Detected, S::None, 1920, 1920, true},
       {},
       {},
       StereoDetection{P::Unknown, L::SbsFull, {}}},
      {"never when the projection is unsupported",
       "Show.VRCA220.mp4",
       3840,
       1920,
       {P::Unknown, {}, L::Unknown, false, S::None, S::Filename, 0, 0, false, U::Fisheye220},
       {},
       {},
       sbs180},
  });
}

// The five percent is taken from the target ratio and both ends belong to the class. For 2:1 this
// means 1.9 to 2.1, so with a height of 1000 the widths 1900 and 2100 pass while 1899 and 2101 do
// not.
TEST(AspectClass, BoundariesWithinFivePercent) {
  struct Row {
    std::uint32_t w, h;
    AspectClass expected;
  };
  // The same rule gives 0.95 to 1.05 for square, 0.475 to 0.525 for 1:2 and 3.8 to 4.2 for 4:1. A
  // zero on either side is None. 1920x1080 has a ratio of about 1.78 and fits no class.
  const std::vector<Row> rows = {
      {3840, 1920, AspectClass::Wide2x1},
      {1900, 1000, AspectClass::Wide2x1},
      {2100, 1000, AspectClass::Wide2x1},
      {1899, 1000, AspectClass::None},
      {2101, 1000, AspectClass::None},
      {2048, 2048, AspectClass::Square1x1},
      {950, 1000, AspectClass::Square1x1},
      {1050, 1000, AspectClass::Square1x1},
      {949, 1000, AspectClass::None},
      {1051, 1000, AspectClass::None},
      {2048, 4096, AspectClass::Tall1x2},
      {475, 1000, AspectClass::Tall1x2},
      {525, 1000, AspectClass::Tall1x2},
      {474, 1000, AspectClass::None},
      {7680, 1920, AspectClass::Wide4x1},
      {3800, 1000, AspectClass::Wide4x1},
      {4200, 1000, AspectClass::Wide4x1},
      {4201, 1000, AspectClass::None},
      {1920, 1080, AspectClass::None},
      {0, 1080, AspectClass::None},
      {1920, 0, AspectClass::None},
      // Products past 32 bits must not wrap.
      {4294967295u, 2147483647u, AspectClass::Wide2x1},
  };
  for (const auto& r : rows) {
    // Message joins the two numbers into one trace text, which tells the rows apart when one
    // fails.
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
    EXPECT_EQ(aspect_class(r.w, r.h), r.expected);
  }
}

// Tokens are given in lower case and already split. Most rows need one token, but the svrx rows
// show that a weak vr inside a word can be backed by a separate number token.
TEST(HasVrHint, Tokens) {
  struct Row {
    std::vector<std::string> tokens;
    bool expected;
  };
  // The number must have at least three digits and must not look like a year: 5760 and 1899 back
  // up svrx, while 60 and 2021 do not. Length limits apply as well. A word of letters starting
  // with vr may have 12 letters in all, vr included. Before digits the limit is 8, so abcdevr123
  // with 7 letters passes and abcdefgvr123 with 9 does not.
  const std::vector<Row> rows = {
      {{"clip", "vr"}, true},
      {{"er"}, true},
      {{"vrbangers"}, true},
      {{"gearvr"}, true},
      {{"vrx"}, true},
      {{"vre"}, true},
      {{"avrupa"}, false},  // "vr" inside a word of letters only is no hint by itself
      {{"vr"}, true},
      {{"vrporn5760"}, true},
      {{"vr5k"}, false},
      {{"vr60"}, false},  // two digits are too few
      {{"svrx", "5760"}, true},
      {{"svrx", "2021"}, false},  // a year is a date
      {{"svrx", "1899"}, true},
      {{"svrx", "60"}, false},
      {{"vr180"}, false},    // a field-of-view word, judged elsewhere
      {{"vrca220"}, false},  // an unsupported-projection word
      {{"vrabcdefghij"}, true},
      {{"vrabcdefghijk"}, false},   // more than 12 letters
      {{"abcdefghivr123"}, false},  // more than 8 letters before the digits
      {{"abcdefgvr123"}, false},
      {{"abcdevr123"}, true},
      {{"holiday", "2019"}, false},
      {{}, false},
  };
  for (const auto& r : rows) {
    // The empty list is a row of its own, and calling front on an empty vector is undefined, so
    // the check has to come first.
    SCOPED_TRACE(::testing::Message() << (r.tokens.empty() ? "" : r.tokens.front()));
    EXPECT_EQ(has_vr_hint(r.tokens), r.expected);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::stereo_test
