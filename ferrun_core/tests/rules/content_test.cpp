// Content analysis on synthetic luma planes (stereo pairs, flat and wrapping pictures,
// fisheye circles, frames too dark to judge), the verdict rules and the JSON forms.
#include "ferrun_core/rules/content.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ferrun_core::rules::content_test {
namespace {

using json::read_json;
using json::to_json;

// A grey picture, row after row.
struct Img {
  std::size_t w = 0;
  std::size_t h = 0;
  // Holds w * h bytes, with row y starting at y * w. The accessors do not check bounds, so an x
  // past the width lands in the next row instead of failing.
  std::vector<std::uint8_t> px;

  std::uint8_t& at(std::size_t x, std::size_t y) { return px[y * w + x]; }
  std::uint8_t at(std::size_t x, std::size_t y) const { return px[y * w + x]; }
};

// Advances the caller's state and returns its upper 24 bits. The multiplier and the increment are
// both odd, so the lowest bit of the state merely alternates; shifting the low bits out keeps that
// pattern away from callers that take a remainder or test one bit. The product wraps at 2^32,
// which is defined for unsigned values.
std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Smooth random structure (value noise on an 8-pixel grid) with fine grain, 30 to 220.
// With wrap_x the right border continues into the left one, as on a full sphere.
Img texture(std::size_t w, std::size_t h, std::uint32_t seed, bool wrap_x = false) {
  // The two spare columns cover the right neighbour of the last cell even when the width is no
  // multiple of 8. For w = 133 the last pixel lies in cell 16 and reads column 17, the last of 18.
  const std::size_t gw = w / 8 + 2;
  const std::size_t gh = h / 8 + 2;
  std::vector<double> grid(gw * gh);
  // Fills the grid with values from 0 to 0.999. The seed is a by-value parameter used as running
  // state, so the same seed gives the same picture on each call.
  for (auto& g : grid) g = static_cast<double>(next_random(seed) % 1000) / 1000.0;
  const std::size_t period = w / 8;
  Img img{w, h, std::vector<std::uint8_t>(w * h)};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t gx = x / 8;
      const std::size_t gy = y / 8;
      const double fx = static_cast<double>(x % 8) / 8.0;
      const double fy = static_cast<double>(y % 8) / 8.0;
      // When wrapping, the last cell blends towards column 0: at w = 256, cell 31 takes cell 0 as
      // its right neighbour. This needs a width of at least 8, or the period would be 0, and joins
      // exactly when the width is a multiple of 8.
      const std::size_t gx1 = wrap_x ? (gx + 1) % period : gx + 1;
      auto g = [&](std::size_t cx, std::size_t cy) { return grid[cy * gw + cx]; };
      // Bilinear blend of the four surrounding grid values. The weights add up to 1, so v stays
      // within the range of the grid.
      const double v = (1 - fx) * (1 - fy) * g(gx, gy) + fx * (1 - fy) * g(gx1, gy) +
                       (1 - fx) * fy * g(gx, gy + 1) + fx * fy * g(gx1, gy + 1);
      // Grain from -10 to 10, drawn anew for each pixel, so it does not continue across the border
      // even with wrap_x.
      const double grain = static_cast<double>(next_random(seed) % 21) - 10.0;
      // The sum runs from 30 to just under 210, so the cast fits in a byte; the clamp holds the
      // range if the constants change.
      img.at(x, y) = static_cast<std::uint8_t>(std::clamp(40.0 + 160.0 * v + grain, 30.0, 220.0));
    }
  }
  return img;
}

// Copies w full-height columns starting at x0. The caller must keep x0 + w within the source
// width, or pixels of the next row are taken.
Img crop(const Img& src, std::size_t x0, std::size_t w) {
  Img out{w, src.h, std::vector<std::uint8_t>(w * src.h)};
  for (std::size_t y = 0; y < src.h; ++y) {
    for (std::size_t x = 0; x < w; ++x) out.at(x, y) = src.at(x0 + x, y);
  }
  return out;
}

// Black outside a centred circle, as a fisheye lens leaves its picture.
Img circle(Img img, double radius) {
  // The half pixel puts the centre between the two middle pixels of an even size: 63.5 for 128.
  // With radius 63 the circle nearly reaches the middle of each side, while the corners, about 90
  // away, turn black.
  const double cx = static_cast<double>(img.w) / 2.0 - 0.5;
  const double cy = static_cast<double>(img.h) / 2.0 - 0.5;
  for (std::size_t y = 0; y < img.h; ++y) {
    for (std::size_t x = 0; x < img.w; ++x) {
      if (std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - cy) > radius) {
        img.at(x, y) = 0;
      }
    }
  }
  return img;
}

// Joins the pictures row by row, since a row of the result holds a row of each. Both need the same
// height, as the loop follows the left one.
std::vector<std::uint8_t> side_by_side(const Img& left, const Img& right) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < left.h; ++y) {
    out.insert(out.end(), left.px.begin() + static_cast<std::ptrdiff_t>(y * left.w),
               left.px.begin() + static_cast<std::ptrdiff_t>((y + 1) * left.w));
    out.insert(out.end(), right.px.begin() + static_cast<std::ptrdiff_t>(y * right.w),
               right.px.begin() + static_cast<std::ptrdiff_t>((y + 1) * right.w));
  }
  return out;
}

std::vector<std::uint8_t> over_under(const Img& top, const Img& bottom) {
  // Rows are stored in order, so stacking is a plain append. The two widths must match for the
  // result to be a valid plane.
  std::vector<std::uint8_t> out = top.px;
  out.insert(out.end(), bottom.px.begin(), bottom.px.end());
  return out;
}

// Two eyes of one scene: the right eye sees it `parallax` columns further on.
std::vector<std::uint8_t> sbs_pair(std::size_t eye_w, std::size_t h, std::size_t parallax,
                                   std::uint32_t seed) {
  // The scene is wider than an eye by the parallax, so both crops stay inside it. Column x of the
  // right eye equals column x + parallax of the left one, grain included, which is why a search
  // that finds the shift can reach a correlation of 1.
  const Img scene = texture(eye_w + parallax, h, seed);
  return side_by_side(crop(scene, 0, eye_w), crop(scene, parallax, eye_w));
}

std::vector<LumaPlane> frames_of(std::size_t count, auto make) {
  std::vector<LumaPlane> frames;
  // Hands the frame index to make, which the callers mostly add to a seed, so the frames of one
  // clip differ from each other.
  for (std::size_t i = 0; i < count; ++i) frames.emplace_back(make(static_cast<std::uint32_t>(i)));
  return frames;
}

// Plenty of contrast (a deviation near 11) around a mean of (low + high) / 2.
std::vector<std::uint8_t> contrast_noise(std::size_t n, std::uint8_t low, std::uint8_t high,
                                         std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // Each pixel is one of two levels, chosen by one random bit. With 0 and 22, both the mean and
  // the deviation come to about 11.
  for (auto& p : out) p = (next_random(seed) & 1) != 0 ? high : low;
  return out;
}

TEST(ContentFrameMetrics, Gates) {
  const std::vector<std::uint8_t> usable = sbs_pair(128, 128, 0, 1);
  std::vector<std::uint8_t> half_flat = usable;
  for (std::size_t y = 0; y < 128; ++y) {
    // Overwrites columns 128 to 255 of each row, leaving the left half textured. The frame as a
    // whole still has contrast, so it takes a check on each half to refuse it.
    std::fill_n(half_flat.begin() + static_cast<std::ptrdiff_t>(y * 256 + 128), 128, 90);
  }
  // The contrast matches that of the bright plane below, so mean brightness, about 11 here and 244
  // there, is what gets them refused.
  const std::vector<std::uint8_t> dark = contrast_noise(256 * 128, 0, 22, 7);
  const std::vector<std::uint8_t> bright = contrast_noise(256 * 128, 233, 255, 7);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> plane;
    std::uint32_t w, h;
    AspectClass cls;
    bool usable;
  };
  // The plane must hold exactly w * h bytes: 32767 instead of 32768 is refused. The size must also
  // fit the stated class. The pair of small frames marks the lower limit, where a half 16 pixels
  // wide still counts and one of 15 does not.
  const std::vector<Case> cases = {
      {"textured 2:1 frame", usable, 256, 128, AspectClass::Wide2x1, true},
      {"one byte short", std::vector<std::uint8_t>(usable.begin(), usable.end() - 1), 256, 128,
       AspectClass::Wide2x1, false},
      {"2:1 plane judged as square", usable, 256, 128, AspectClass::Square1x1, false},
      {"2:1 plane judged as 4:1", usable, 256, 128, AspectClass::Wide4x1, false},
      {"no shape", usable, 256, 128, AspectClass::None, false},
      {"half width 15", texture(30, 15, 3).px, 30, 15, AspectClass::Wide2x1, false},
      {"half width 16", texture(32, 16, 3).px, 32, 16, AspectClass::Wide2x1, true},
      {"uniform grey", std::vector<std::uint8_t>(256 * 128, 128), 256, 128, AspectClass::Wide2x1,
       false},
      {"one flat half", half_flat, 256, 128, AspectClass::Wide2x1, false},
      {"almost black", dark, 256, 128, AspectClass::Wide2x1, false},
      {"almost white", bright, 256, 128, AspectClass::Wide2x1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(content_frame_metrics(c.plane, c.w, c.h, c.cls).has_value(), c.usable);
  }
}

TEST(ContentFrameMetrics, MatchingHalvesCorrelateFully) {
  struct Case {
    std::string what;
    std::size_t parallax;
    bool full;
  };
  // The shift search reaches a sixteenth of the half width: 8 columns here.
  const std::vector<Case> cases = {
      {"exact copies", 0, true},
      {"parallax of 5 columns", 5, true},
      {"parallax of 8 columns", 8, true},
      {"parallax beyond the search", 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two eyes of 128 columns make the 256-wide frame. The same seed serves each case, leaving
    // parallax as the one difference.
    const auto m =
        content_frame_metrics(sbs_pair(128, 128, c.parallax, 11), 256, 128, AspectClass::Wide2x1);
    ASSERT_TRUE(m.has_value());
    if (c.full) {
      // Under the right shift the compared pixels are identical, so the tolerance covers nothing
      // but rounding in the sums.
      EXPECT_NEAR(m->pair_raw, 1.0, 1e-12);
      EXPECT_NEAR(m->pair_tex, 1.0, 1e-12);
    } else {
      // At 20 columns the true shift is out of reach, and the best remaining one compares
      // different parts of the scene.
      EXPECT_LT(m->pair_tex, 0.9);
    }
  }
  const auto unrelated = content_frame_metrics(
      side_by_side(texture(128, 128, 1), texture(128, 128, 2)), 256, 128, AspectClass::Wide2x1);
  ASSERT_TRUE(unrelated.has_value());
  EXPECT_LT(unrelated->pair_tex, 0.2);
}

TEST(ContentFrameMetrics, ConstantWindowCorrelatesZero) {
  // Texture only in the margins: every compared window is flat, so no shift correlates.
  Img eye = texture(128, 128, 5);
  // Flattens columns 13 to 114 and rows 21 to 106. The textured margin has to stay, since without
  // it both halves would be uniform and the frame would be refused before any correlation was
  // computed.
  for (std::size_t y = 21; y < 107; ++y) {
    for (std::size_t x = 13; x < 115; ++x) eye.at(x, y) = 120;
  }
  const auto m = content_frame_metrics(side_by_side(eye, eye), 256, 128, AspectClass::Wide2x1);
  ASSERT_TRUE(m.has_value());
  // Exactly zero, not NaN: a flat window has no spread to divide by, and such a correlation counts
  // as none.
  EXPECT_EQ(m->pair_raw, 0.0);
  EXPECT_EQ(m->pair_tex, 0.0);
}

TEST(ContentFrameMetrics, CornersEdgesAndSeam) {
  const Img eye = texture(128, 128, 21);
  const auto plain = content_frame_metrics(side_by_side(eye, eye), 256, 128, AspectClass::Wide2x1);
  // Black corners with bright side middles are the mark of a fisheye picture. Using the same eye
  // as the plain frame leaves the circle as the one difference between the two measurements.
  const Img lens = circle(eye, 63.0);
  const auto fisheye =
      content_frame_metrics(side_by_side(lens, lens), 256, 128, AspectClass::Wide2x1);
  ASSERT_TRUE(plain && fisheye);
  EXPECT_NEAR(plain->corner_ratio, 1.0, 0.35);
  EXPECT_GT(plain->corner_max, 0.5);
  // Exact zeros are possible because the pixels outside the circle are 0, so no light reaches the
  // corner measure.
  EXPECT_EQ(fisheye->corner_ratio, 0.0);
  EXPECT_EQ(fisheye->corner_max, 0.0);
  // The circle comes within a pixel of each side, so the edges keep their brightness. This
  // separates a lens picture from one that is dark all around.
  EXPECT_GE(fisheye->edge_min, 0.5);

  // A picture that wraps around joins at its borders; a left-to-right ramp jumps there.
  const auto wraps =
      content_frame_metrics(texture(256, 128, 4, true).px, 256, 128, AspectClass::Wide2x1);
  Img ramp = texture(256, 128, 4);
  for (std::size_t y = 0; y < 128; ++y) {
    for (std::size_t x = 0; x < 256; ++x) {
      // The texture shrinks to at most 27 and the ramp adds 0 to 199, so the sum stays below 256.
      // The right border ends up about 200 brighter than the left, far more than the difference
      // between neighbouring columns.
      ramp.at(x, y) = static_cast<std::uint8_t>(ramp.at(x, y) / 8 + x * 200 / 256);
    }
  }
  const auto jumps = content_frame_metrics(ramp.px, 256, 128, AspectClass::Wide2x1);
  // Both seam ratios are optional, so their presence has to be asserted before they are
  // dereferenced.
  ASSERT_TRUE(wraps && jumps && wraps->seam_ratio && jumps->seam_ratio);
  EXPECT_LE(*wraps->seam_ratio, 2.0);
  EXPECT_GT(*jumps->seam_ratio, 10.0);

  // Only 2:1 frames are judged for a seam.
  const auto square = content_frame_metrics(over_under(texture(256, 128, 8), texture(256, 128, 9)),
                                            256, 256, AspectClass::Square1x1);
  // The frame itself is usable, so the missing seam ratio comes from its shape and not from a
  // failed measurement.
  ASSERT_TRUE(square.has_value());
  EXPECT_FALSE(square->seam_ratio.has_value());
}

TEST(DoubleCenter, RemovesRowAndColumnMeans) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> values;
    std::uint32_t w, h;
    std::vector<std::int64_t> expected;
  };
  // Results are value - row mean - column mean + overall mean, multiplied by w * h so that they
  // stay whole numbers. For the bright 9 in a 3 x 2 plane this is 9 - 3 - 4.5 + 1.5 = 3, times 6
  // gives 18. A value count that does not match w * h gives an empty result.
  const std::vector<Case> cases = {
      // Brightness that only varies by row and by column disappears entirely.
      {"additive gradient", {1, 2, 3, 4}, 2, 2, {0, 0, 0, 0}},
      {"brighter second row", {10, 10, 10, 50, 50, 50}, 3, 2, {0, 0, 0, 0, 0, 0}},
      {"diagonal", {1, 0, 0, 1}, 2, 2, {2, -2, -2, 2}},
      {"one bright pixel", {0, 0, 0, 0, 9, 0}, 3, 2, {9, -18, 9, -9, 18, -9}},
      {"sizes disagree", {1, 2, 3}, 2, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(double_center(c.values, c.w, c.h), c.expected);
  }
}

TEST(MedianOfValues, LowerMiddleInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(median_of_values(std::vector{3.0}), 3.0);
  EXPECT_EQ(median_of_values(std::vector{5.0, 1.0, 3.0}), 3.0);
  // An even count takes the lower of the two middle values and does not average them: 1, 2, 3, 4
  // gives 2.
  EXPECT_EQ(median_of_values(std::vector{4.0, 1.0, 3.0, 2.0}), 2.0);
  EXPECT_EQ(median_of_values(std::vector{nan, 1.0, 2.0}), 2.0);   // NaN sorts last
  EXPECT_EQ(median_of_values(std::vector{-nan, 1.0, 2.0}), 1.0);  // a negative NaN first
  EXPECT_EQ(median_of_values(std::vector{inf, -inf, 0.5}), 0.5);
  // The total order puts -0.0 before 0.0, making it the lower middle. EXPECT_EQ treats the two
  // zeros as equal, so the sign bit is tested instead.
  EXPECT_TRUE(std::signbit(median_of_values(std::vector{0.0, -0.0})));
}

// The defaults describe a bright picture whose borders join, so a case states just the values it
// is about. Mean luma and corner ratio are fixed at 100 and 0.9.
FrameMetrics metrics(double pair_raw, double pair_tex, std::optional<double> seam = 1.0,
                     double corner_max = 0.9, double edge_min = 0.9) {
  return {100.0, pair_raw, pair_tex, 0.9, corner_max, edge_min, seam};
}

using MetricList = std::vector<std::optional<FrameMetrics>>;

// The verdict tables below use three copies, the fewest usable frames that get a verdict.
MetricList repeat(std::size_t n, const FrameMetrics& m) {
  return MetricList(n, m);
}

TEST(ContentDecide, Verdicts) {
  using P = Projection;
  using L = StereoLayout;
  using R = DetectionReason;
  using A = AspectClass;
  // Medians 0.5 and 0.4; the third frame is a pair frame only when its raw value reaches 0.45.
  auto five = [](double third_raw, double corner_max = 0.9) {
    // The fourth frame falls short by its texture value of 0.34 and the fifth by its raw value of
    // 0.3. With the third at 0.45 there are three pair frames out of five, and at 0.44 two. The
    // medians are the same either way, so the count of pair frames decides the verdict.
    return MetricList{metrics(0.5, 0.4, 1.0, corner_max), metrics(0.5, 0.4, 1.0, corner_max),
                      metrics(third_raw, 0.9, 1.0, corner_max), metrics(0.6, 0.34, 1.0, corner_max),
                      metrics(0.3, 0.9, 1.0, corner_max)};
  };
  // Keeps the default seam of 1.0, which would mean a full sphere in a 2:1 frame. The square case
  // that uses it shows that the seam has no say in other shapes.
  const FrameMetrics unmatched = metrics(0.1, 0.1);
  struct Case {
    std::string what;
    A cls;
    MetricList frames;
    P projection;
    L layout;
    std::optional<std::uint16_t> fov;
    R reason;
  };
  // A pair's projection follows from the shape of one eye: halves of a 2:1 or 1:2 frame are square
  // and give 180 degrees, halves of a 4:1 or square frame are 2:1 and give 360. Dark corners with
  // bright edges turn a 180-degree pair into fisheye. The seam limit of 2.0 is inclusive. Halves
  // that are somewhat alike (0.3 and 0.25) stay ambiguous even with a joining seam.
  const std::vector<Case> cases = {
      {"three of five pair frames", A::Wide2x1, five(0.45), P::Equirect180, L::SbsFull, 180,
       R::StereoPair},
      {"the same with dark corners", A::Wide2x1, five(0.45, 0.3), P::Fisheye, L::SbsFull, 180,
       R::StereoPair},
      {"only two pair frames", A::Wide2x1, five(0.44), P::Unknown, L::Unknown, {}, R::Ambiguous},
      {"4:1 pair", A::Wide4x1, repeat(3, metrics(0.9, 0.8)), P::Equirect360, L::SbsFull, 360,
       R::StereoPair},
      {"square pair", A::Square1x1, repeat(3, metrics(0.9, 0.8)), P::Equirect360, L::OuFull, 360,
       R::StereoPair},
      {"tall pair", A::Tall1x2, repeat(3, metrics(0.9, 0.8)), P::Equirect180, L::OuFull, 180,
       R::StereoPair},
      {"tall fisheye pair", A::Tall1x2, repeat(3, metrics(0.9, 0.8, std::nullopt, 0.1, 0.7)),
       P::Fisheye, L::OuFull, 180, R::StereoPair},
      {"wrapping 2:1 picture", A::Wide2x1, repeat(3, metrics(0.1, 0.1, 1.5)), P::Equirect360,
       L::Mono, 360, R::SeamContinuous},
      {"seam at the limit", A::Wide2x1, repeat(3, metrics(0.1, 0.1, 2.0)), P::Equirect360, L::Mono,
       360, R::SeamContinuous},
      {"seam that jumps",
       A::Wide2x1,
       repeat(3, metrics(0.1, 0.1, 2.5)),
       P::Unknown,
       L::Unknown,
       {},
       R::Ambiguous},
      {"no seam measured",
       A::Wide2x1,
       repeat(3, metrics(0.1, 0.1, std::nullopt)),
       P::Unknown,
       L::Unknown,
       {},
       R::Ambiguous},
      {"dual fisheye, unrelated",
       A::Wide2x1,
       repeat(3, metrics(0.1, 0.1, 1.0, 0.2, 0.8)),
       P::Unknown,
       L::Unknown,
       {},
       R::DualFisheyeOrUnrelated},
      {"halves half alike",
       A::Wide2x1,
       repeat(3, metrics(0.3, 0.25, 1.0)),
       P::Unknown,
       L::Unknown,
       {},
       R::Ambiguous},
      {"square halves that differ",
       A::Square1x1,
       repeat(3, unmatched),
       P::Unknown,
       L::Unknown,
       {},
       R::Ambiguous},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Detection d = content_decide(c.cls, c.frames);
    EXPECT_EQ(d.projection, c.projection);
    EXPECT_EQ(d.layout, c.layout);
    EXPECT_EQ(d.fov_deg, c.fov);
    EXPECT_EQ(d.reason, c.reason);
    // No frame in this table is missing or non-finite, so the count includes those that were not
    // pair frames.
    EXPECT_EQ(d.frames_used, c.frames.size());
    // The medians are reported for ambiguous verdicts too, not just for those that settle a
    // layout.
    EXPECT_TRUE(d.metrics.has_value());
  }
}

TEST(ContentDecide, TooFewUsableFrames) {
  const FrameMetrics pair = metrics(0.9, 0.9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One non-finite member is enough to discard a frame, even when its pair values are strong. The
  // copy below does the same with the optional seam ratio.
  FrameMetrics not_finite = pair;
  not_finite.corner_ratio = nan;
  FrameMetrics infinite_seam = pair;
  infinite_seam.seam_ratio = std::numeric_limits<double>::infinity();
  struct Case {
    MetricList frames;
    std::uint32_t usable;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{pair}, 1},
      {{pair, std::nullopt, pair, std::nullopt}, 2},
      // Measures that could not be stored count as no measures.
      {{pair, pair, not_finite}, 2},
      {{pair, infinite_seam, pair}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames.size());
    // Two strong pair frames are still too few. The usable count is reported, but the medians are
    // left out, unlike in an ambiguous verdict.
    EXPECT_EQ(content_decide(AspectClass::Wide2x1, c.frames),
              (Detection{Projection::Unknown, StereoLayout::Unknown, std::nullopt,
                         DetectionReason::InsufficientContent, c.usable, std::nullopt}));
  }
}

TEST(ContentDecide, MediansRoundedToSixDecimals) {
  // The second frame is high and the third low in each measure, so the medians are the first
  // frame's values. Halves round away from zero: 0.0000005 becomes 0.000001 and -0.0000005 becomes
  // -0.000001. For the seam, the lower of 1.0000004 and 9.0 is taken and rounds to 1.0.
  const MetricList frames = {
      FrameMetrics{0.1234565, 0.0000005, -0.0000005, 12.3456784, 0.2, 0.3, 1.0000004},
      FrameMetrics{9.0, 9.0, 9.0, 99.0, 0.9, 0.9, 9.0},
      FrameMetrics{0.0, -1.0, -1.0, 0.0, 0.0, 0.0, std::nullopt},
  };
  const Detection d = content_decide(AspectClass::Wide2x1, frames);
  ASSERT_TRUE(d.metrics.has_value());
  EXPECT_EQ(*d.metrics, (FrameMetrics{0.123457, 0.000001, -0.000001, 12.345678, 0.2, 0.3,
                                      1.0}));  // the seam median of the two frames with one
}

// Runs from pixels to verdict, so it covers the measuring and the decision together, where the
// tests above feed each of them alone.
TEST(ContentDetectFrames, SyntheticPictures) {
  using P = Projection;
  using L = StereoLayout;
  using R = DetectionReason;
  struct Case {
    std::string what;
    AspectClass cls;
    std::uint32_t w, h;
    std::vector<LumaPlane> frames;
    P projection;
    L layout;
    R reason;
    std::uint32_t frames_used;
  };
  // Textured enough, but with a mean of 11 too dark to judge.
  const auto dark = [](std::uint32_t seed) { return contrast_noise(256 * 128, 0, 22, seed); };
  // Three good frames, one missing and one too dark leave exactly the minimum of three. Losing one
  // more would turn the verdict into InsufficientContent.
  std::vector<LumaPlane> mixed =
      frames_of(3, [](std::uint32_t i) { return sbs_pair(128, 128, 3, 40 + i); });
  mixed.push_back(std::nullopt);
  mixed.push_back(dark(9));
  const std::vector<Case> cases = {
      {"side-by-side stereo pair", AspectClass::Wide2x1, 256, 128,
       frames_of(5, [](std::uint32_t i) { return sbs_pair(128, 128, 2 + i, 100 + i); }),
       P::Equirect180, L::SbsFull, R::StereoPair, 5},
      {"over-under stereo pair", AspectClass::Square1x1, 256, 256,
       frames_of(5,
                 [](std::uint32_t i) {
                   // The scene is 4 columns wider than an eye, so even stacked eyes differ
                   // sideways, as two viewpoints do. Over-under changes where the eyes are stored,
                   // not the direction of the parallax.
                   const Img scene = texture(260, 128, 200 + i);
                   return over_under(crop(scene, 0, 256), crop(scene, 4, 256));
                 }),
       P::Equirect360, L::OuFull, R::StereoPair, 5},
      {"stereo pair of fisheye circles", AspectClass::Wide2x1, 256, 128,
       frames_of(5,
                 [](std::uint32_t i) {
                   // The circle is cut from the finished eye and the same picture used twice, so
                   // the black surround lines up in both halves and the pair match is exact.
                   const Img eye = circle(texture(128, 128, 300 + i), 63.0);
                   return side_by_side(eye, eye);
                 }),
       P::Fisheye, L::SbsFull, R::StereoPair, 5},
      {"two unrelated fisheye circles", AspectClass::Wide2x1, 256, 128,
       frames_of(5,
                 [](std::uint32_t i) {
                   // The seeds stay 100 apart, so the halves share the round outline but no
                   // texture in any of the five frames. The outline alone must not count as a
                   // stereo match.
                   return side_by_side(circle(texture(128, 128, 400 + i), 63.0),
                                       circle(texture(128, 128, 500 + i), 63.0));
                 }),
       P::Unknown, L::Unknown, R::DualFisheyeOrUnrelated, 5},
      {"flat picture", AspectClass::Wide2x1, 256, 128,
       frames_of(5,
                 [](std::uint32_t i) {
                   Img img = texture(256, 128, 600 + i);
                   for (std::size_t y = 0; y < 128; ++y) {
                     for (std::size_t x = 0; x < 256; ++x) {
                       // Texture up to 55 plus a ramp from 0 to 179 stays within a byte. The ramp
                       // rises equally in both halves while the texture does not repeat, and it
                       // leaves the right border far brighter than the left, so neither the pair
                       // nor the seam rule applies.
                       img.at(x, y) = static_cast<std::uint8_t>(img.at(x, y) / 4 + x * 180 / 256);
                     }
                   }
                   return img.px;
                 }),
       P::Unknown, L::Unknown, R::Ambiguous, 5},
      {"mono sphere that wraps around", AspectClass::Wide2x1, 256, 128,
       frames_of(5, [](std::uint32_t i) { return texture(256, 128, 700 + i, true).px; }),
       P::Equirect360, L::Mono, R::SeamContinuous, 5},
      {"too dark to judge", AspectClass::Wide2x1, 256, 128, frames_of(5, dark), P::Unknown,
       L::Unknown, R::InsufficientContent, 0},
      {"three good frames among missing and dark ones", AspectClass::Wide2x1, 256, 128, mixed,
       P::Equirect180, L::SbsFull, R::StereoPair, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Detection d = content_detect_frames(c.cls, c.w, c.h, c.frames);
    EXPECT_EQ(d.projection, c.projection);
    EXPECT_EQ(d.layout, c.layout);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.frames_used, c.frames_used);
    // The medians are present exactly when enough frames were usable, whatever the verdict was.
    EXPECT_EQ(d.metrics.has_value(), c.frames_used >= 3);
  }
}

TEST(DetectionJson, WrittenAndReadBack) {
  // The metric values are short decimals, so the literal text below also checks that doubles are
  // written without additional digits.
  const Detection full{Projection::Fisheye,
                       StereoLayout::SbsFull,
                       180,
                       DetectionReason::StereoPair,
                       5,
                       FrameMetrics{101.5, 0.98, 0.9, 0.12, 0.2, 0.75, 1.25}};
  const std::string text = to_json(full);
  EXPECT_EQ(text,
            R"({"projection":"fisheye","layout":"sbs_full","fov_deg":180,"reason":"stereo_pair",)"
            R"("frames_used":5,"metrics":{"mean_luma":101.5,"pair_raw":0.98,"pair_tex":0.9,)"
            R"("corner_ratio":0.12,"corner_max":0.2,"edge_min":0.75,"seam_ratio":1.25}})");
  EXPECT_EQ(read_json<Detection>(text), full);

  const Detection bare{
      Projection::Unknown, StereoLayout::Unknown, std::nullopt, DetectionReason::NotVrShape, 0,
      std::nullopt};
  EXPECT_EQ(to_json(bare), R"({"projection":"unknown","layout":"unknown","fov_deg":null,)"
                           R"("reason":"not_vr_shape","frames_used":0,"metrics":null})");
  // The reason is given here as an object with the variant name as key and null as its content,
  // which reads like the plain string. The field of view and metrics are left out and the unknown
  // key is ignored.
  EXPECT_EQ(read_json<Detection>(
                R"({"projection":"unknown","layout":"unknown","reason":{"not_vr_shape":null},)"
                R"("frames_used":0,"extra":[1]})"),
            bare);
  // In array form the empty field of view and metrics need an explicit null, since position alone
  // tells the members apart.
  EXPECT_EQ(read_json<Detection>(R"(["unknown","unknown",null,"not_vr_shape",0,null])"), bare);
  EXPECT_EQ(read_json<FrameMetrics>("[101.5,0.98,0.9,0.12,0.2,0.75,1.25]"), *full.metrics);
  // The seam ratio is the one metric that may be left out. The integers in this document read as
  // doubles.
  EXPECT_EQ(read_json<FrameMetrics>(
                R"({"mean_luma":1,"pair_raw":0,"pair_tex":0,"corner_ratio":0,"corner_max":0,)"
                R"("edge_min":0})"),
            (FrameMetrics{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, std::nullopt}));
}

TEST(DetectionJson, ReadingErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // These compare the full text, which adds the position to the message. A missing field is
  // reported at the closing brace (column 58 is the length of the first document), a duplicate at
  // the end of the second key, and an unknown variant at the end of its value. A wrong type at the
  // top is reported at column 1.
  const std::vector<Case> detection_cases = {
      {R"({"projection":"flat","layout":"mono","reason":"ambiguous"})",
       "missing field `frames_used` at line 1 column 58"},
      {R"({"projection":"flat","layout":"mono","frames_used":1})",
       "missing field `reason` at line 1 column 53"},
      {R"({"projection":"flat","layout":"mono","reason":"Ambiguous","frames_used":1})",
       "unknown variant `Ambiguous`, expected one of `stereo_pair`, `seam_continuous`, "
       "`dual_fisheye_or_unrelated`, `ambiguous`, `insufficient_content`, `not_vr_shape` "
       "at line 1 column 57"},
      {R"(["flat","mono",null,"ambiguous",1])",
       "invalid length 5, expected struct Detection with 6 elements at line 1 column 34"},
      {R"({"projection":"flat","projection":"flat"})",
       "duplicate field `projection` at line 1 column 33"},
      {R"("flat")", "invalid type: string \"flat\", expected struct Detection at line 1 column 1"},
  };
  for (const auto& c : detection_cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_json<Detection>(c.text);
    // Stops the test on an unexpected success, because error() may be called only when there is no
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.message);
  }
  // One element short of seven. The array form requires the seam ratio as well, though an object
  // may omit it.
  const auto short_metrics = read_json<FrameMetrics>("[1,2,3,4,5,6]");
  ASSERT_FALSE(short_metrics.has_value());
  EXPECT_EQ(short_metrics.error().text(),
            "invalid length 6, expected struct FrameMetrics with 7 elements at line 1 column 13");
  const auto missing = read_json<FrameMetrics>(
      R"({"mean_luma":1,"pair_raw":0,"pair_tex":0,"corner_ratio":0,"corner_max":0})");
  ASSERT_FALSE(missing.has_value());
  // Both edge_min and seam_ratio are absent from the document, but just the required one is named.
  EXPECT_EQ(missing.error().message, "missing field `edge_min`");
}

}  // namespace
}  // namespace ferrun_core::rules::content_test
