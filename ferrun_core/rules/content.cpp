// Frame measures, their medians and the verdict of the content analysis.
#include "ferrun_core/rules/content.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ferrun_core/int128.hpp"

namespace ferrun_core::rules {
namespace {

// One half of a frame inside the plane.
struct Half {
  // Points into the caller's plane and owns nothing, so the plane must outlive the half. The
  // stride is the width of the whole plane, even where the half is narrower.
  const std::uint8_t* base;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;

  std::uint8_t at(std::size_t x, std::size_t y) const { return base[y * stride + x]; }
};

struct Moments {
  double mean;
  double deviation;
};

// Collects exact integer sums in one pass and divides at the end: the samples 0 and 10 give the
// sums 10 and 100, so mean 5, variance 50 - 25 = 25 and deviation 5. The half must not be empty;
// content_frame_metrics ensures that with its minimum side of 16 before it calls.
Moments half_moments(const Half& half) {
  std::uint64_t sum = 0;
  std::uint64_t squares = 0;
  for (std::size_t y = 0; y < half.height; ++y) {
    const std::uint8_t* row = half.base + y * half.stride;
    for (std::size_t x = 0; x < half.width; ++x) {
      sum += row[x];
      squares += static_cast<std::uint64_t>(row[x]) * row[x];
    }
  }
  const double n = static_cast<double>(half.width) * half.height;
  const double mean = static_cast<double>(sum) / n;
  const double variance = static_cast<double>(squares) / n - mean * mean;
  // Rounding can push the variance of a flat half slightly below zero, and the root of that would
  // be NaN.
  return {mean, std::sqrt(std::max(variance, 0.0))};
}

double patch_mean(const Half& half, std::size_t x0, std::size_t y0, std::size_t pw,
                  std::size_t ph) {
  std::uint64_t sum = 0;
  for (std::size_t y = y0; y < y0 + ph; ++y) {
    for (std::size_t x = x0; x < x0 + pw; ++x) sum += half.at(x, y);
  }
  return static_cast<double>(sum) / static_cast<double>(pw * ph);
}

// Both ranges exclude their end. The rows are packed without the stride, which is the layout that
// double_center expects.
std::vector<std::uint8_t> window(const Half& half, std::size_t x0, std::size_t x1, std::size_t y0,
                                 std::size_t y1) {
  std::vector<std::uint8_t> out;
  out.reserve((x1 - x0) * (y1 - y0));
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* row = half.base + y * half.stride;
    out.insert(out.end(), row + x0, row + x1);
  }
  return out;
}

// Pearson correlation of two equally long lists. The centred windows reach about 2^24 in
// magnitude, so their sums of squares overflow 64 bits: all sums are kept in 128 bits.
template <class T>
double correlation(std::span<const T> x, std::span<const T> y) {
  Int128 sx = 0;
  Int128 sy = 0;
  Int128 sxx = 0;
  Int128 syy = 0;
  Int128 sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const Int128 a = x[i];
    const Int128 b = y[i];
    sx += a;
    sy += b;
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
  }
  const Int128 n = static_cast<Int128>(x.size());
  // These are the variances times n squared, kept as integers so that the test for a constant list
  // is exact. For x = {1, 2, 3} and y = {2, 4, 6}: vx = 3 * 14 - 36 = 6, vy = 3 * 56 - 144 = 24,
  // cov = 3 * 28 - 72 = 12, and 12 / sqrt(6 * 24) = 1.
  const Int128 vx = n * sxx - sx * sx;
  const Int128 vy = n * syy - sy * sy;
  // A list of equal values, or an empty one, has no correlation; 0.0 stands for it and avoids
  // dividing by zero.
  if (vx < 1 || vy < 1) return 0.0;
  const Int128 cov = n * sxy - sx * sy;
  return static_cast<double>(cov) /
         (std::sqrt(static_cast<double>(vx)) * std::sqrt(static_cast<double>(vy)));
}

// Cross-multiplies instead of dividing, so the match is exact: 256 by 128 is Wide2x1, 257 by 128
// is not.
bool shape_matches(AspectClass cls, std::uint64_t w, std::uint64_t h) {
  switch (cls) {
    case AspectClass::Wide2x1:
      return 128 * w == 256 * h;
    case AspectClass::Square1x1:
      return w == h;
    case AspectClass::Tall1x2:
      return 256 * w == 128 * h;
    case AspectClass::Wide4x1:
      return 128 * w == 512 * h;
    case AspectClass::None:
      return false;
  }
  return false;
}

bool splits_left_right(AspectClass cls) {
  return cls == AspectClass::Wide2x1 || cls == AspectClass::Wide4x1;
}

// Sets the jump from the last sample of a row back to its first against the usual step between
// neighbours. The row 10, 12, 14, 12 has a jump of 2 and steps of 2 on average, so its ratio is 1:
// the borders join as smoothly as the inside. Needs at least two columns and one row.
double seam_ratio(std::span<const std::uint8_t> plane, std::size_t w, std::size_t h) {
  std::uint64_t jump = 0;
  std::uint64_t gradient = 0;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = plane.data() + y * w;
    jump += static_cast<std::uint64_t>(std::abs(int{row[w - 1]} - int{row[0]}));
    for (std::size_t x = 1; x < w; ++x) {
      gradient += static_cast<std::uint64_t>(std::abs(int{row[x]} - int{row[x - 1]}));
    }
  }
  const double mean_step =
      static_cast<double>(gradient) / (static_cast<double>(w - 1) * static_cast<double>(h));
  // The floor of 1.0 keeps a very smooth picture from turning a tiny jump into a huge ratio, and a
  // flat one from dividing by zero.
  return (static_cast<double>(jump) / static_cast<double>(h)) / std::max(mean_step, 1.0);
}

bool all_finite(const FrameMetrics& m) {
  return std::isfinite(m.mean_luma) && std::isfinite(m.pair_raw) && std::isfinite(m.pair_tex) &&
         std::isfinite(m.corner_ratio) && std::isfinite(m.corner_max) &&
         std::isfinite(m.edge_min) && (!m.seam_ratio || std::isfinite(*m.seam_ratio));
}

// Six decimals, halves away from zero.
double round6(double x) {
  return std::round(x * 1000000.0) / 1000000.0;
}

// Orders doubles as the IEEE total order does (-NaN < -inf < ... < -0 < +0 < ... < NaN).
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  // For a negative double the shifts build a mask of all bits but the sign; for others the mask is
  // 0. Flipping those bits reverses the negative values, whose patterns otherwise grow with their
  // magnitude. -0 becomes -1, just below +0 at 0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// Takes the lower middle for an even count, so the result is one of the inputs: {4, 1, 3, 2} gives
// 2, not 2.5. The list must not be empty, since size - 1 would wrap; content_decide checks this
// before its calls.
double median_of_values(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
  std::nth_element(sorted.begin(), middle, sorted.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return *middle;
}

// Removes the row and column means without leaving integers: each result is n times (value - row
// mean - column mean + overall mean). The rows {1, 2} and {3, 5} give {1, -1} and {-1, 1}; for the
// first, 4 * 1 + 11 - 2 * 4 - 2 * 3 = 1. The factor n cancels out in the correlation. A size that
// does not fit the dimensions gives an empty list.
std::vector<std::int64_t> double_center(std::span<const std::uint8_t> values, std::uint32_t width,
                                        std::uint32_t height) {
  const std::size_t cols = width;
  const std::size_t rows = height;
  if (values.size() != cols * rows) return {};
  std::vector<std::int64_t> row_sums(rows, 0);
  std::vector<std::int64_t> col_sums(cols, 0);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const std::int64_t v = values[i * cols + j];
      row_sums[i] += v;
      col_sums[j] += v;
      total += v;
    }
  }
  const auto n = static_cast<std::int64_t>(cols * rows);
  const auto w = static_cast<std::int64_t>(cols);
  const auto h = static_cast<std::int64_t>(rows);
  std::vector<std::int64_t> out(values.size());
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      out[i * cols + j] = n * values[i * cols + j] + total - w * col_sums[j] - h * row_sums[i];
    }
  }
  return out;
}

std::optional<FrameMetrics> content_frame_metrics(std::span<const std::uint8_t> plane,
                                                  std::uint32_t width, std::uint32_t height,
                                                  AspectClass cls) {
  const std::size_t w = width;
  const std::size_t h = height;
  // The indexing below relies on this size check, as the halves carry no bounds of the plane.
  if (plane.size() != w * h || !shape_matches(cls, w, h)) return std::nullopt;

  const bool left_right = splits_left_right(cls);
  const Half a{plane.data(), w, static_cast<std::uint32_t>(left_right ? w / 2 : w),
               static_cast<std::uint32_t>(left_right ? h : h / 2)};
  // With an odd height a stacked split gives B one row more than A. B is never smaller than A, so
  // windows measured on A fit into it.
  const Half b{left_right ? plane.data() + w / 2 : plane.data() + (h / 2) * w, w,
               static_cast<std::uint32_t>(left_right ? w - w / 2 : w),
               static_cast<std::uint32_t>(left_right ? h : h - h / 2)};
  // At the minimum of 16 a patch still has sides of 2, the window margin is 2 and the shift limit
  // is 1, so no patch or window is empty.
  if (std::min(a.width, a.height) < 16) return std::nullopt;

  FrameMetrics m;
  std::uint64_t total = 0;
  for (const std::uint8_t v : plane) total += v;
  m.mean_luma = static_cast<double>(total) / static_cast<double>(w * h);

  // Flat halves carry no texture to compare; near-black or near-white frames are fades
  // and title cards.
  const Moments ma = half_moments(a);
  const Moments mb = half_moments(b);
  if (!(ma.deviation >= 6.0 && mb.deviation >= 6.0 && m.mean_luma <= 243.0 &&
        m.mean_luma >= 12.0)) {
    return std::nullopt;
  }

  // A round fisheye picture leaves the corners of its half dark while the edge centres
  // stay lit.
  const std::size_t wa = a.width;
  const std::size_t ha = a.height;
  const std::size_t mw = std::max<std::size_t>(wa / 8, 1);
  const std::size_t mh = std::max<std::size_t>(ha / 8, 1);
  const std::size_t cx = (wa - mw) / 2;
  const std::size_t cy = (ha - mh) / 2;
  // Brightness relative to the mean of A, so that one set of limits serves dark and bright
  // pictures. The deviation test above has already ruled out an all-black A, whose mean would be
  // zero.
  auto patch = [&](std::size_t x0, std::size_t y0) {
    return patch_mean(a, x0, y0, mw, mh) / ma.mean;
  };
  const std::array<double, 4> corners{patch(0, 0), patch(wa - mw, 0), patch(0, ha - mh),
                                      patch(wa - mw, ha - mh)};
  const std::array<double, 4> edges{patch(cx, 0), patch(cx, ha - mh), patch(0, cy),
                                    patch(wa - mw, cy)};
  m.corner_ratio = (((corners[0] + corners[1]) + corners[2]) + corners[3]) * 0.25;
  m.corner_max = std::ranges::max(corners);
  m.edge_min = std::ranges::min(edges);

  // The eyes of a stereo pair differ by a small horizontal parallax: compare the middle of
  // A with windows of B shifted by up to a sixteenth of the width.
  const std::size_t mx = wa / 6;
  const std::size_t my = ha / 6;
  // The limit never exceeds the margin mx, so a shifted window stays inside B. For a half 96 wide:
  // margin 16, window 64, limit 6, and x0 runs from 10 to 22, ending at 86 at most.
  const auto shift_limit = static_cast<std::ptrdiff_t>(std::max<std::size_t>(wa / 16, 1));
  const std::size_t win_w = wa - 2 * mx;
  const std::size_t win_h = ha - 2 * my;
  const std::vector<std::uint8_t> a_raw = window(a, mx, wa - mx, my, ha - my);
  const std::vector<std::int64_t> a_tex =
      double_center(a_raw, static_cast<std::uint32_t>(win_w), static_cast<std::uint32_t>(win_h));
  m.pair_raw = -1.0;
  m.pair_tex = -1.0;
  // The two maxima are kept independently, so pair_raw and pair_tex may come from different
  // shifts.
  for (std::ptrdiff_t q = -shift_limit; q <= shift_limit; ++q) {
    const auto x0 = static_cast<std::size_t>(q + static_cast<std::ptrdiff_t>(mx));
    const std::vector<std::uint8_t> b_raw = window(b, x0, x0 + win_w, my, ha - my);
    const std::vector<std::int64_t> b_tex =
        double_center(b_raw, static_cast<std::uint32_t>(win_w), static_cast<std::uint32_t>(win_h));
    // NaN fails the comparison, so it never replaces a number.
    const double raw = correlation<std::uint8_t>(a_raw, b_raw);
    if (raw > m.pair_raw) m.pair_raw = raw;
    const double tex = correlation<std::int64_t>(a_tex, b_tex);
    if (tex > m.pair_tex) m.pair_tex = tex;
  }

  if (cls == AspectClass::Wide2x1) m.seam_ratio = seam_ratio(plane, w, h);
  if (!all_finite(m)) return std::nullopt;
  return m;
}

// Reduces the usable frames to one median per measure and applies the rules in order: stereo pair
// first, then, for 2:1 pictures with unrelated halves, fisheye and seam. The collected pointers
// refer into `frames`, which must stay unchanged meanwhile.
Detection content_decide(AspectClass cls, std::span<const std::optional<FrameMetrics>> frames) {
  std::vector<const FrameMetrics*> usable;
  for (const auto& f : frames) {
    // Measures that are not finite could not be stored; such a frame counts as unusable.
    if (f && all_finite(*f)) usable.push_back(&*f);
  }
  const std::size_t b = usable.size();
  Detection d;
  d.frames_used = static_cast<std::uint32_t>(
      std::min<std::size_t>(b, std::numeric_limits<std::uint32_t>::max()));
  // Returns with the frame count set but without metrics, as the medians are not taken.
  if (b < 3) {
    d.reason = DetectionReason::InsufficientContent;
    return d;
  }

  std::vector<double> values(b);
  // Each measure is sorted on its own, so the combined medians need not match any single frame.
  auto median = [&](double FrameMetrics::*member) {
    for (std::size_t i = 0; i < b; ++i) values[i] = usable[i]->*member;
    return median_of_values(values);
  };
  FrameMetrics med;
  med.mean_luma = median(&FrameMetrics::mean_luma);
  med.pair_raw = median(&FrameMetrics::pair_raw);
  med.pair_tex = median(&FrameMetrics::pair_tex);
  med.corner_ratio = median(&FrameMetrics::corner_ratio);
  med.corner_max = median(&FrameMetrics::corner_max);
  med.edge_min = median(&FrameMetrics::edge_min);
  std::vector<double> seams;
  for (const FrameMetrics* f : usable) {
    if (f->seam_ratio) seams.push_back(*f->seam_ratio);
  }
  if (!seams.empty()) med.seam_ratio = median_of_values(seams);

  // The two medians can pass thanks to different frames; this counts the frames in which both
  // limits hold together. The rule below asks for three fifths of them in whole numbers: 2 of 3, 3
  // of 4, 3 of 5.
  const auto pair_frames = static_cast<std::size_t>(std::ranges::count_if(
      usable, [](const FrameMetrics* f) { return f->pair_raw >= 0.45 && f->pair_tex >= 0.35; }));
  const bool fisheye_look = med.corner_max < 0.4 && med.edge_min >= 0.5;

  if (med.pair_raw >= 0.45 && med.pair_tex >= 0.35 && 5 * pair_frames >= 3 * b) {
    d.reason = DetectionReason::StereoPair;
    switch (cls) {
      case AspectClass::Wide2x1:
      case AspectClass::Tall1x2:
        d.projection = fisheye_look ? Projection::Fisheye : Projection::Equirect180;
        d.layout = cls == AspectClass::Wide2x1 ? StereoLayout::SbsFull : StereoLayout::OuFull;
        d.fov_deg = 180;
        break;
      case AspectClass::Square1x1:
      case AspectClass::Wide4x1:
        d.projection = Projection::Equirect360;
        d.layout = cls == AspectClass::Square1x1 ? StereoLayout::OuFull : StereoLayout::SbsFull;
        d.fov_deg = 360;
        break;
      case AspectClass::None:
        // Replaces the StereoPair reason set before the switch, since without a shape no
        // projection can be named.
        d.reason = DetectionReason::Ambiguous;
        break;
    }
  } else if (cls != AspectClass::Wide2x1 || !(med.pair_tex < 0.2)) {
    // Taken by other shapes that are not a pair, and by 2:1 pictures whose halves are alike to a
    // degree (pair_tex of 0.2 or more) but miss the pair test. The branches below therefore see
    // only 2:1 pictures with unrelated halves.
    d.reason = DetectionReason::Ambiguous;
  } else if (fisheye_look) {
    // Tested before the seam, so a picture with the fisheye look is not taken for a wrapping one
    // even if its borders join.
    d.reason = DetectionReason::DualFisheyeOrUnrelated;
  } else if (med.seam_ratio && *med.seam_ratio <= 2.0) {
    // The left and right borders join: one picture that wraps all the way around.
    d.reason = DetectionReason::SeamContinuous;
    d.projection = Projection::Equirect360;
    d.layout = StereoLayout::Mono;
    d.fov_deg = 360;
  } else {
    d.reason = DetectionReason::Ambiguous;
  }

  // The rules above used the unrounded medians. A pair_raw of 0.4499999 fails the limit of 0.45
  // although it is reported as 0.45.
  FrameMetrics rounded{
      round6(med.mean_luma),  round6(med.pair_raw), round6(med.pair_tex), round6(med.corner_ratio),
      round6(med.corner_max), round6(med.edge_min), std::nullopt};
  if (med.seam_ratio) rounded.seam_ratio = round6(*med.seam_ratio);
  d.metrics = rounded;
  return d;
}

Detection content_detect_frames(AspectClass cls, std::uint32_t width, std::uint32_t height,
                                std::span<const LumaPlane> frames) {
  std::vector<std::optional<FrameMetrics>> metrics;
  metrics.reserve(frames.size());
  for (const auto& frame : frames) {
    // Leaving out a missing frame and adding an empty result for an unusable one come to the same,
    // because content_decide counts usable frames alone.
    if (frame) metrics.push_back(content_frame_metrics(*frame, width, height, cls));
  }
  return content_decide(cls, metrics);
}

StereoDetection stereo_detection_of(const Detection& detection) {
  return {detection.projection, detection.layout, detection.fov_deg};
}

}  // namespace ferrun_core::rules

namespace ferrun_core::json {

FERRUN_JSON_RECORD(rules::FrameMetrics);
FERRUN_JSON_RECORD(rules::Detection);

}  // namespace ferrun_core::json
