// Lanczos resampling (separable: rows, then columns, in floating point), the JPEG
// decoder and encoder of libjpeg-turbo, and stb_image for PNG.
#include "ferrun_server/api/thumb_resize.hpp"

#include <stb_image.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>

namespace ferrun_server::api {

namespace {

// Scales a JPEG or PNG down to a given width and returns it as JPEG. thumb_resize drives the
// steps: the header gives the size before anything is decoded, a decoder yields packed RGB,
// lanczos3_resize applies the weights from make_taps along rows and then columns, and the encoder
// packs the result. An unreadable header, a failed decode or a failed encode ends in an empty
// optional. Nothing is kept between calls; each JPEG function creates and destroys its own
// turbojpeg handle.
constexpr double kWindow = 3.0;

double sinc(double x) {
  // The limit at zero, where the formula would divide 0 by 0 and give NaN.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Weights between 1 and 2 are negative, for example about -0.135 at 1.5. They sharpen edges and
// can push a sum outside 0 to 255.
double lanczos3(double x) {
  x = std::abs(x);
  return x < kWindow ? sinc(x) * sinc(x / kWindow) : 0.0;
}

// For each output position: the first source index and the normalised weights.
struct Taps {
  std::vector<std::size_t> first;
  std::vector<std::vector<double>> weights;
};

// Going from 8 to 4 pixels, the ratio is 2 and the support 6. Output 0 has its centre at 1 and a
// range of -5 to 7, which is cut to 0 to 7, so it gets seven weights for source pixels 0 to 6.
Taps make_taps(std::uint32_t source, std::uint32_t target) {
  Taps taps;
  taps.first.resize(target);
  taps.weights.resize(target);
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(ratio, 1.0);  // widen the kernel when shrinking
  const double support = kWindow * scale;
  for (std::uint32_t x = 0; x < target; ++x) {
    // Positions are pixel centres, hence the halves here and in the kernel argument; without them
    // the picture would shift.
    const double center = (x + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    // The range is cut at the image edges, so first plus the number of weights never passes the
    // source size and the resize loops need no bounds checks.
    const std::int64_t lo = std::max<std::int64_t>(left, 0);
    const std::int64_t hi = std::min<std::int64_t>(right, static_cast<std::int64_t>(source));
    std::vector<double> w;
    double sum = 0.0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double v = lanczos3((static_cast<double>(i) + 0.5 - center) / scale);
      w.push_back(v);
      sum += v;
    }
    // Makes the weights add up to 1, so a flat colour keeps its value, also at the edges where
    // part of the kernel was cut off.
    if (sum != 0.0) {
      for (auto& v : w) v /= sum;
    }
    taps.first[x] = static_cast<std::size_t>(lo);
    taps.weights[x] = std::move(w);
  }
  return taps;
}

// Clamped before the cast, which would otherwise wrap: -4.2 becomes 0 and 260.7 becomes 255.
std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

// Two passes cost the sum of the row and column weights per pixel instead of their product. The
// intermediate values stay unrounded, so rounding and clamping happen once. The source must hold
// width x height x 3 bytes with no padding between rows.
RgbImage lanczos3_resize(const RgbImage& source, std::uint32_t width, std::uint32_t height) {
  const std::size_t sw = source.width;
  const std::size_t sh = source.height;
  const Taps across = make_taps(source.width, width);
  const Taps down = make_taps(source.height, height);
  // Rows first, into floats of width x source height.
  std::vector<double> rows(static_cast<std::size_t>(width) * sh * 3);
  for (std::size_t y = 0; y < sh; ++y) {
    const std::uint8_t* in = source.pixels.data() + y * sw * 3;
    double* out = rows.data() + y * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      double r = 0, g = 0, b = 0;
      const auto& w = across.weights[x];
      const std::uint8_t* p = in + across.first[x] * 3;
      for (std::size_t k = 0; k < w.size(); ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  RgbImage result{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& w = down.weights[y];
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    // Each colour channel is treated as a column of its own, so x runs over width x 3 values.
    for (std::size_t x = 0; x < static_cast<std::size_t>(width) * 3; ++x) {
      double v = 0;
      for (std::size_t k = 0; k < w.size(); ++k) {
        v += w[k] * rows[(down.first[y] + k) * width * 3 + x];
      }
      out[x] = to_byte(v);
    }
  }
  return result;
}

// Rounds to the nearest pixel: width 100 from 300 x 200 gives (20000 + 150) / 300 = 67. The
// product is taken in 64 bits, since two 32-bit sizes can overflow 32.
std::uint32_t thumb_scaled_height(std::uint32_t width, std::uint32_t source_width,
                                  std::uint32_t source_height) {
  if (source_width == 0) return 1;
  const std::uint64_t h =
      (static_cast<std::uint64_t>(width) * source_height + source_width / 2) / source_width;
  // A very wide, flat image can round to 0, and an image needs at least one row.
  if (h == 0 || h > std::numeric_limits<std::uint32_t>::max()) return 1;
  return static_cast<std::uint32_t>(h);
}

namespace {

// Weighs the decoded RGB size against the limit before memory is taken for the pixels. The signs
// are tested first, as a negative number would turn huge in the cast.
bool fits_decoder(int w, int h) {
  return w > 0 && h > 0 &&
         static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 3 <=
             kThumbDecodeMemoryLimit;
}

constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Width and height from the header, without decoding.
std::optional<std::pair<int, int>> header_size(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  switch (thumb_image_type(bytes)) {
    case ThumbImageType::Jpeg: {
      tjhandle handle = tjInitDecompress();
      if (handle == nullptr) return std::nullopt;
      int subsamp = 0, colorspace = 0;
      const bool read =
          tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &w,
                              &h, &subsamp, &colorspace) == 0;
      // Released before the result is looked at, so the failed read does not leak the handle.
      tjDestroy(handle);
      if (!read) return std::nullopt;
      break;
    }
    case ThumbImageType::Png: {
      int channels = 0;
      // stb_image takes the length as an int, so a longer buffer is refused before the cast.
      if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
          stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels) ==
              0) {
        return std::nullopt;
      }
      break;
    }
    case ThumbImageType::Other:
      return std::nullopt;
  }
  // Both sizes are positive from here on, which lets thumb_resize cast the width to unsigned.
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{w, h};
}

}  // namespace

// Looks at the leading bytes only; a match does not mean that the rest decodes.
ThumbImageType thumb_image_type(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
    return ThumbImageType::Jpeg;
  if (bytes.size() >= sizeof kPngMagic &&
      std::equal(std::begin(kPngMagic), std::end(kPngMagic), bytes.begin())) {
    return ThumbImageType::Png;
  }
  return ThumbImageType::Other;
}

// Bytes of an unrecognised type are labelled image/jpeg as well.
std::string_view thumb_content_type(std::span<const std::uint8_t> bytes) {
  return thumb_image_type(bytes) == ThumbImageType::Png ? "image/png" : "image/jpeg";
}

std::optional<RgbImage> png_decode_rgb(std::span<const std::uint8_t> bytes) {
  if (thumb_image_type(bytes) != ThumbImageType::Png) return std::nullopt;
  const auto size = header_size(bytes);
  if (!size || !fits_decoder(size->first, size->second)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  // The final 3 asks for RGB whatever the file holds, while `channels` receives the file's own
  // count. The pointer frees the pixels on every return.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 3),
      &stbi_image_free);
  // The memory limit was judged on the header's size, so a decode that reports another size is
  // refused.
  if (!pixels || w != size->first || h != size->second) return std::nullopt;
  const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
  return RgbImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                  std::vector<std::uint8_t>(pixels.get(), pixels.get() + n)};
}

std::optional<RgbImage> jpeg_decode_rgb(std::span<const std::uint8_t> bytes) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  std::optional<RgbImage> out;
  if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h,
                          &subsamp, &colorspace) == 0 &&
      fits_decoder(w, h)) {
    // Allocated only after the header has passed the size limit.
    RgbImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                   std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    // The pitch of 0 means rows packed without padding, the layout lanczos3_resize reads.
    if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                      image.pixels.data(), w, 0, h, TJPF_RGB, TJFLAG_ACCURATEDCT) == 0) {
      out = std::move(image);
    }
  }
  tjDestroy(handle);
  return out;
}

std::optional<std::vector<std::uint8_t>> jpeg_encode_rgb(const RgbImage& image, int quality) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::nullopt;
  // A null pointer with size 0 makes turbojpeg allocate the output. That buffer goes back through
  // tjFree once it is copied, and also when compression fails.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::optional<std::vector<std::uint8_t>> out;
  if (tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, quality,
                  TJFLAG_ACCURATEDCT) == 0) {
    out.emplace(jpeg, jpeg + size);
  }
  if (jpeg != nullptr) tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

std::optional<std::vector<std::uint8_t>> thumb_resize(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t width) {
  const auto size = header_size(bytes);
  // Decided from the header alone, so an image already narrow enough costs no decode and is never
  // enlarged.
  if (!size || width >= static_cast<std::uint32_t>(size->first)) return std::nullopt;
  auto image = thumb_image_type(bytes) == ThumbImageType::Png ? png_decode_rgb(bytes)
                                                              : jpeg_decode_rgb(bytes);
  if (!image) return std::nullopt;
  const auto height = thumb_scaled_height(width, image->width, image->height);
  return jpeg_encode_rgb(lanczos3_resize(*image, width, height), kThumbJpegQuality);
}

}  // namespace ferrun_server::api
