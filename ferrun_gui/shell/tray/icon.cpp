// The program's icon artwork at tray size: a dark navy rounded square holding an orange
// half disc that rests on a thin light horizon line, a sun on the horizon.
#include <algorithm>
#include <array>
#include <cmath>

#include "ferrun_gui/shell/tray/tray.hpp"

namespace ferrun_gui::tray {

namespace {

using Rgba = std::array<std::uint8_t, 4>;

constexpr Rgba kNavy = {0x16, 0x22, 0x3B, 0xFF};
constexpr Rgba kSun = {0xF5, 0x8A, 0x1F, 0xFF};
constexpr Rgba kHorizon = {0xE6, 0xEC, 0xF4, 0xFF};
constexpr Rgba kClear = {0, 0, 0, 0};

constexpr double kCorner = 6.0;
constexpr double kSunRadius = 9.0;
constexpr int kHorizonRow = 21;  // the line's upper row; the sun rests on it

bool inside_rounded_square(double x, double y) {
  const double cx = std::clamp(x, kCorner, kIconSize - kCorner);
  const double cy = std::clamp(y, kCorner, kIconSize - kCorner);
  return std::hypot(x - cx, y - cy) <= kCorner;
}

}  // namespace

IconPixels tray_icon_pixels() {
  IconPixels pixels(static_cast<std::size_t>(kIconSize * kIconSize * 4));
  for (int row = 0; row < kIconSize; ++row) {
    for (int col = 0; col < kIconSize; ++col) {
      // Pixel centres, so that the picture is symmetric.
      const double x = col + 0.5;
      const double y = row + 0.5;
      Rgba color = kClear;
      if (inside_rounded_square(x, y)) {
        color = kNavy;
        if (row == kHorizonRow && col >= 5 && col < kIconSize - 5) {
          color = kHorizon;
        } else if (row < kHorizonRow &&
                   std::hypot(x - kIconSize / 2.0, y - kHorizonRow) <= kSunRadius) {
          color = kSun;
        }
      }
      std::copy(color.begin(), color.end(),
                pixels.begin() + static_cast<std::ptrdiff_t>((row * kIconSize + col) * 4));
    }
  }
  return pixels;
}

IconPixels window_icon_pixels() {
  const IconPixels small = tray_icon_pixels();
  IconPixels pixels(static_cast<std::size_t>(kWindowIconSize * kWindowIconSize * 4));
  for (int row = 0; row < kWindowIconSize; ++row) {
    for (int col = 0; col < kWindowIconSize; ++col) {
      const auto from = small.begin() + ((row / 2) * kIconSize + col / 2) * 4;
      std::copy(from, from + 4, pixels.begin() + (row * kWindowIconSize + col) * 4);
    }
  }
  return pixels;
}

}  // namespace ferrun_gui::tray
