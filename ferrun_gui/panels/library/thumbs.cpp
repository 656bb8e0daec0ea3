// The thumbnail cache: lookup, loading within the frame's budget, eviction, decoding and
// scaling.
#include "ferrun_gui/panels/library/thumbs.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ferrun_core/log.hpp"

namespace ferrun_gui {

namespace {

// Larger pictures are refused rather than decoded into hundreds of megabytes.
constexpr std::uint64_t kMaxDecodedPixels = 64ULL * 1024 * 1024;

// Turns thumbnail files into textures and keeps them between frames. A lookup that misses reads
// the file, has the decoder shrink it while decoding, resamples the result to its box, uploads it
// and stores the entry; a failure is stored too, as an entry without a texture. The frame number
// drives the rest: a new one resets the read budget and frees what earlier frames evicted, and it
// stamps entries so that eviction can find the oldest. Nothing here locks, so callers sharing a
// cache must do so themselves.
struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// For each output position the source pixels it covers, weighted by how much of each.
std::vector<Tap> area_taps(std::uint32_t source, std::uint32_t target) {
  std::vector<Tap> taps(target);
  // Source pixels per target pixel. From 5 to 2 the step is 2.5: position 0 spans 0 to 2.5 and
  // covers pixels 0, 1 and 2 by 1, 1 and 0.5, which become the weights 0.4, 0.4 and 0.2.
  const double step = static_cast<double>(source) / target;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double lo = i * step;
    // Rounding may carry the last span slightly past the source, so its end is held there.
    const double hi = std::min<double>((i + 1) * step, source);
    const auto first = static_cast<std::uint32_t>(std::floor(lo));
    const auto last = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(hi)), source);
    Tap& tap = taps[i];
    tap.first = first;
    double sum = 0;
    // At least one pixel is visited even if rounding leaves the span empty, so a tap always has a
    // weight.
    for (std::uint32_t k = first; k < std::max(last, first + 1); ++k) {
      const double cover = std::min<double>(k + 1, hi) - std::max<double>(k, lo);
      const double w = cover > 0 ? cover : 0;
      tap.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      tap.weights.assign(1, 1.0F);
    } else {
      // Dividing by the sum makes the weights add up to 1, which keeps the brightness. When
      // enlarging, a span inside one pixel covers less than 1 and still ends up with weight 1.
      for (float& w : tap.weights) w = static_cast<float>(w / sum);
    }
  }
  return taps;
}

// Each pass scans all entries for the oldest texture. A lookup adds at most one texture, so one
// pass is the usual case. Failed entries are skipped: they hold no texture, do not count towards
// the limit and stay as the record of the failure.
void evict_beyond_limit(ThumbnailTextureCache& cache) {
  while (cache.textures > kThumbnailTextureLimit) {
    auto oldest = cache.entries.end();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (!it->second.texture) continue;
      if (oldest == cache.entries.end() || it->second.last_used < oldest->second.last_used) {
        oldest = it;
      }
    }
    if (oldest == cache.entries.end()) return;
    // The handle is only queued here, because draw commands already issued in this frame may still
    // refer to it. It must be copied out before the erase destroys the entry.
    cache.retired.emplace_back(cache.frame, oldest->second.texture->handle);
    cache.entries.erase(oldest);
    --cache.textures;
  }
}

// Frees the handles evicted before the given frame and keeps the others queued. Each one leaves
// the list as it is freed, so it is not freed twice.
void free_retired_before(ThumbnailTextureCache& cache, ThumbnailUploader& backend,
                         std::uint64_t frame) {
  std::erase_if(cache.retired, [&](const auto& retired) {
    if (retired.first >= frame) return false;
    backend.free_texture(retired.second);
    return true;
  });
}

}  // namespace

std::size_t ThumbnailKeyHash::operator()(const ThumbnailKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.path);
  const std::size_t b = std::hash<std::string>{}(key.etag);
  // The path's hash is mixed into the tag's, so equal strings do not cancel out as they would in a
  // plain XOR. The size class flips only the lowest bit.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)) ^ (key.large ? 1 : 0);
}

PixelSize thumbnail_box(bool large) {
  return large ? PixelSize{480, 270} : PixelSize{160, 90};
}

PixelSize thumbnail_fit(PixelSize picture, PixelSize box) {
  if (picture.width == 0 || picture.height == 0) return {1, 1};
  const double factor = std::min(static_cast<double>(box.width) / picture.width,
                                 static_cast<double>(box.height) / picture.height);
  auto side = [&](std::uint32_t old) {
    const double v = std::round(old * factor);
    // A very narrow picture would round to nothing: 10 x 4000 in 160 x 90 gives a width of 0.225,
    // which is raised to 1.
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, 1e9));
  };
  return {side(picture.width), side(picture.height)};
}

UvRect thumbnail_uv(float picture_w, float picture_h, float rect_w, float rect_h) {
  if (picture_w <= 0 || picture_h <= 0 || rect_w <= 0 || rect_h <= 0) return {};
  const float a = picture_w / picture_h;
  const float r = rect_w / rect_h;
  if (a > r) {
    // The picture is wider than the rectangle, so its full height is kept and the sides are
    // cropped. For 160 x 90 in a square, keep is 0.5625 and u runs from 0.21875 to 0.78125.
    const float keep = r / a;
    return {(1 - keep) / 2, 0, (1 + keep) / 2, 1};
  }
  const float keep = a / r;
  return {0, (1 - keep) / 2, 1, (1 + keep) / 2};
}

std::optional<DecodedPicture> thumbnail_decode(std::string_view bytes, std::string& error,
                                               PixelSize at_least) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) {
    error = "the JPEG decoder could not start";
    return std::nullopt;
  }
  auto fail = [&] {
    // The message belongs to the decoder handle, so it is copied before the handle is destroyed.
    error = tjGetErrorStr2(handle);
    tjDestroy(handle);
    return std::nullopt;
  };
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, data, size, &w, &h, &subsamp, &colorspace) != 0) return fail();
  // The product is taken in 64 bits, since two large sides can overflow an int. The test uses the
  // size in the header, before any shrinking; 8192 x 8192 is exactly the limit and still passes.
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * h > kMaxDecodedPixels) {
    error = "the picture is too large";
    tjDestroy(handle);
    return std::nullopt;
  }
  // The smallest of the decoder's own scalings that still covers the wanted size.
  int dw = w, dh = h;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const int sw = TJSCALED(w, factors[i]);
    const int sh = TJSCALED(h, factors[i]);
    // Both sides must cover the wanted size and the area must shrink, so enlarging factors are not
    // picked and a picture smaller than the box is decoded whole. For 1920 x 1080 and a 480 x 270
    // box, 1/4 fits exactly while 1/8 is too small.
    if (sw >= static_cast<int>(at_least.width) && sh >= static_cast<int>(at_least.height) &&
        sw * static_cast<std::int64_t>(sh) < dw * static_cast<std::int64_t>(dh) && sw > 0 &&
        sh > 0) {
      dw = sw;
      dh = sh;
    }
  }
  DecodedPicture out{{static_cast<std::uint32_t>(dw), static_cast<std::uint32_t>(dh), {}},
                     {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
  out.image.pixels.resize(static_cast<std::size_t>(dw) * dh * 4);
  if (tjDecompress2(handle, data, size, out.image.pixels.data(), dw, 0, dh, TJPF_RGBA, 0) != 0) {
    return fail();
  }
  tjDestroy(handle);
  return out;
}

// Works in two passes, so a target pixel costs the sum of its horizontal and vertical taps rather
// than their product. The floats between the passes avoid rounding twice.
RgbaImage thumbnail_scale(const RgbaImage& picture, PixelSize size) {
  const std::uint32_t sw = picture.width, sh = picture.height;
  const std::uint32_t dw = std::max<std::uint32_t>(size.width, 1);
  const std::uint32_t dh = std::max<std::uint32_t>(size.height, 1);
  const auto across = area_taps(sw, dw);
  const auto down = area_taps(sh, dh);
  // Across first, into floats of the new width and the old height.
  std::vector<float> rows(static_cast<std::size_t>(dw) * sh * 4);
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* in = picture.pixels.data() + static_cast<std::size_t>(y) * sw * 4;
    float* out = rows.data() + static_cast<std::size_t>(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const Tap& tap = across[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(tap.first) + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += tap.weights[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
    }
  }
  RgbaImage result{dw, dh, std::vector<std::uint8_t>(static_cast<std::size_t>(dw) * dh * 4)};
  for (std::uint32_t y = 0; y < dh; ++y) {
    const Tap& tap = down[y];
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * dw * 4;
    for (std::size_t x = 0; x < static_cast<std::size_t>(dw) * 4; ++x) {
      float v = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        v += tap.weights[k] * rows[(tap.first + k) * static_cast<std::size_t>(dw) * 4 + x];
      }
      // Float error can push a sum just outside the byte range, where the cast would wrap around.
      out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return result;
}

std::optional<ThumbnailTexture> thumbnail_cache_get(ThumbnailTextureCache& cache,
                                                    ThumbnailUploader& backend,
                                                    const ThumbnailFile& file, bool large,
                                                    std::uint64_t frame) {
  if (frame != cache.frame) {
    cache.frame = frame;
    cache.loads_this_frame = 0;
    free_retired_before(cache, backend, frame);
  }
  ThumbnailKey key{file.path, file.etag, large};
  if (auto hit = cache.entries.find(key); hit != cache.entries.end()) {
    // An entry without a texture is a remembered failure. The tag is part of the key, so a file
    // with a new tag gets a fresh try.
    if (!hit->second.texture) return std::nullopt;
    hit->second.last_used = frame;
    return hit->second.texture;
  }
  // Nothing is stored here, so the same key misses again and is tried in a later frame.
  if (cache.loads_this_frame >= kThumbnailReadsPerFrame) {
    backend.request_frame();
    return std::nullopt;
  }
  // Counted before the read, so failed files use up the budget too.
  ++cache.loads_this_frame;
  auto remember_failure = [&] {
    // This moves the key away, so each caller must return at once.
    cache.entries.emplace(std::move(key), ThumbnailEntry{std::nullopt, frame});
    return std::nullopt;
  };
  const std::optional<std::string> bytes = backend.read_file(file.path);
  if (!bytes) return remember_failure();
  std::string error;
  const PixelSize box = thumbnail_box(large);
  const std::optional<DecodedPicture> picture = thumbnail_decode(*bytes, error, box);
  if (!picture) {
    ferrun_core::log::debug(kThumbnailLogTarget, "thumbnail not readable",
                            {{"path", file.path}, {"error", error}});
    return remember_failure();
  }
  // The fit uses the size stated in the file, because the decoder's scaled sides are rounded and
  // would shift the aspect slightly.
  const RgbaImage scaled = thumbnail_scale(picture->image, thumbnail_fit(picture->original, box));
  const ThumbnailTexture texture{backend.create_texture("thumb:" + file.etag, scaled), scaled.width,
                                 scaled.height};
  cache.entries.emplace(std::move(key), ThumbnailEntry{texture, frame});
  ++cache.textures;
  // Runs after the new entry is stored and counted. Should it evict that very entry, the copy
  // returned below can still be drawn in this frame, as the handle is only queued.
  evict_beyond_limit(cache);
  return texture;
}

void thumbnail_cache_free_retired(ThumbnailTextureCache& cache, ThumbnailUploader& backend) {
  free_retired_before(cache, backend, std::numeric_limits<std::uint64_t>::max());
}

// Queued handles have already left the entries, so the two steps free different textures. Clearing
// the entries also forgets the failures, so those files would be read again if the cache were used
// afterwards.
void thumbnail_cache_release(ThumbnailTextureCache& cache, ThumbnailUploader& backend) {
  thumbnail_cache_free_retired(cache, backend);
  for (auto& [key, entry] : cache.entries) {
    if (entry.texture) backend.free_texture(entry.texture->handle);
  }
  cache.entries.clear();
  cache.textures = 0;
}

}  // namespace ferrun_gui
