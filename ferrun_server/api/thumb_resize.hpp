// Scaling a thumbnail down to a wanted width: JPEG or PNG decoded, resampled with a
// Lanczos filter of window 3, encoded as JPEG at quality 85. Never enlarges. A picture
// whose header asks the decoder for more than its memory limit is never decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ferrun_server::api {

inline constexpr int kThumbJpegQuality = 85;
// What decoding one picture may take, judged from its header before anything is allocated.
inline constexpr std::uint64_t kThumbDecodeMemoryLimit = 512ull * 1024 * 1024;

enum class ThumbImageType : std::uint8_t { Jpeg, Png, Other };

// The type the bytes begin as.
ThumbImageType thumb_image_type(std::span<const std::uint8_t> bytes);
// The content type to serve the bytes with: PNG as PNG, anything else as JPEG.
std::string_view thumb_content_type(std::span<const std::uint8_t> bytes);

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

// None as well when the decoded picture would pass kThumbDecodeMemoryLimit.
std::optional<RgbImage> jpeg_decode_rgb(std::span<const std::uint8_t> bytes);
std::optional<RgbImage> png_decode_rgb(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> jpeg_encode_rgb(const RgbImage& image, int quality);

// The JPEG at `width`; none when the bytes are not a readable JPEG or PNG, are too large
// to decode, or are not wider.
std::optional<std::vector<std::uint8_t>> thumb_resize(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t width);

}  // namespace ferrun_server::api
