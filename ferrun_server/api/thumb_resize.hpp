// Scaling a thumbnail down to a wanted width: JPEG decoded, resampled with a Lanczos
// filter of window 3, encoded again at quality 85. Never enlarges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ferrun_server::api {

inline constexpr int kThumbJpegQuality = 85;

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 3 bytes per pixel, rows top to bottom
};

// Lanczos (a = 3) resampling of 8-bit RGB to exactly width x height.
RgbImage lanczos3_resize(const RgbImage& source, std::uint32_t width, std::uint32_t height);

// The height that keeps the aspect ratio, rounded to nearest; at least 1.
std::uint32_t thumb_scaled_height(std::uint32_t width, std::uint32_t source_width,
                                  std::uint32_t source_height);

std::optional<RgbImage> jpeg_decode_rgb(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> jpeg_encode_rgb(const RgbImage& image, int quality);

// The JPEG at `width`; none when the bytes are not a readable image or are not wider.
std::optional<std::vector<std::uint8_t>> thumb_resize(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t width);

}  // namespace ferrun_server::api
