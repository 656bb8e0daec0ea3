// The thumbnail cache with a fake file reader and fake textures: the per-frame budget,
// sizes, failures remembered, eviction and the crop of the picture.
#include "ferrun_gui/panels/library/thumbs.hpp"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ferrun_core/testing/log_capture.hpp"

namespace ferrun_gui::thumbs_test {
namespace {

// A JPEG of the given size: its left half red, its right half blue.
std::string jpeg(int w, int h) {
  // Three bytes per pixel without row padding. The width is cast first so that the whole product
  // is computed as size_t.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      // Integer division puts the middle column of an odd width on the blue side: for w = 3 only
      // column 0 is red.
      const bool left = x < w / 2;
      p[0] = left ? 230 : 10;
      p[1] = 10;
      p[2] = left ? 10 : 230;
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows. With out null and size 0 TurboJPEG allocates the buffer
  // itself, so it has to be released with tjFree. TJSAMP_444 keeps the colour at full resolution,
  // which stops red and blue from mixing across the edge in the middle.
  EXPECT_EQ(tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0), 0);
  // The bytes are copied out before tjFree releases the buffer they lie in.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// Serves files from a map and records each read, created texture, freed handle and frame request,
// so the tests can check what the cache asked for and not only what it returned.
class FakeHostLink final : public ThumbnailUploader {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, int> reads;
  std::vector<std::pair<std::string, PixelSize>> created;
  std::vector<std::uintptr_t> freed;
  int frame_requests = 0;

  std::optional<std::string> read_file(const std::string& path) override {
    // Counted before the lookup, so a read of a file that does not exist counts as well; the
    // failure test depends on that.
    ++reads[path];
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::uintptr_t create_texture(const std::string& name, const RgbaImage& image) override {
    // Four bytes per pixel: the cache has to hand over RGBA even though a JPEG carries no alpha.
    EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
    created.emplace_back(name, PixelSize{image.width, image.height});
    last_image = image;
    // The handle is the count after the append, so the first texture is 1 and no handle is 0.
    // Handle n belongs to created[n - 1], which lets the eviction test tell whose texture was
    // freed.
    return created.size();
  }
  void free_texture(std::uintptr_t handle) override { freed.push_back(handle); }
  void request_frame() override { ++frame_requests; }

  RgbaImage last_image;
};

// Files made without a tag share the same one. They remain separate cache entries because
// ThumbnailKey also holds the path.
ThumbnailFile file(const std::string& path, const std::string& etag = "\"e\"") {
  return ThumbnailFile{path, 0, etag, "image/jpeg"};
}

TEST(ThumbnailCache, ReadsAtMostEightFilesPerFrame) {
  FakeHostLink backend;
  const std::string bytes = jpeg(32, 18);
  for (int i = 0; i < 20; ++i) backend.files["/t/" + std::to_string(i)] = bytes;
  ThumbnailTextureCache cache;
  // Asks for all 20 thumbnails as one painted frame would and counts those that have a texture.
  // Files beyond the budget come back empty and get their turn in a later frame: 8, then 16, then
  // 20.
  auto paint_all = [&](std::uint64_t frame) {
    int shown = 0;
    for (int i = 0; i < 20; ++i) {
      shown += thumbnail_cache_get(cache, backend, file("/t/" + std::to_string(i)), false, frame)
                   ? 1
                   : 0;
    }
    return shown;
  };
  EXPECT_EQ(paint_all(1), 8);
  // Twelve files are still waiting after the first frame, so the cache has to ask for another one;
  // otherwise an idle window would not load them.
  EXPECT_GT(backend.frame_requests, 0);
  // Painting again in the same frame reads nothing more.
  EXPECT_EQ(paint_all(1), 8);
  EXPECT_EQ(backend.created.size(), 8U);
  EXPECT_EQ(paint_all(2), 16);
  // Four files are left for frame 3, fewer than the budget of eight, so that frame must finish
  // without a further request.
  const int requests = backend.frame_requests;
  EXPECT_EQ(paint_all(3), 20);
  EXPECT_EQ(backend.frame_requests, requests);  // nothing left waiting
  for (const auto& [path, count] : backend.reads) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(backend.created[0].first, "thumb:\"e\"");
}

TEST(ThumbnailCache, ScalesToFitTheSizeClass) {
  struct Case {
    int w, h;
    bool large;
    PixelSize size;
  };
  // The small class fits into 160x90 and the large one into 480x270, keeping the aspect ratio.
  // 1000x1000 is scaled by 0.09 to 90x90. 100x50 is enlarged by min(4.8, 5.4) = 4.8 to 480x240.
  // 3x1000 would become 0.27 wide, and a side is kept at 1 or more.
  const std::vector<Case> cases = {
      {1920, 1080, false, {160, 90}}, {1000, 1000, false, {90, 90}}, {100, 50, true, {480, 240}},
      {1920, 1080, true, {480, 270}}, {3, 1000, false, {1, 90}},
  };
  for (const Case& c : cases) {
    FakeHostLink backend;
    backend.files["/p"] = jpeg(c.w, c.h);
    ThumbnailTextureCache cache;
    const auto texture = thumbnail_cache_get(cache, backend, file("/p"), c.large, 1);
    ASSERT_TRUE(texture.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ((PixelSize{texture->width, texture->height}), c.size) << c.w << "x" << c.h;
    ASSERT_EQ(backend.created.size(), 1U);
    EXPECT_EQ(backend.created[0].second, c.size);
  }
  // An empty source size must not divide by zero or give an empty texture; the result is a single
  // pixel.
  EXPECT_EQ(thumbnail_fit({0, 10}, {160, 90}), (PixelSize{1, 1}));
}

TEST(ThumbnailCache, ScaledPictureKeepsItsColours) {
  FakeHostLink backend;
  backend.files["/p"] = jpeg(1920, 1080);
  ThumbnailTextureCache cache;
  ASSERT_TRUE(thumbnail_cache_get(cache, backend, file("/p"), false, 1));
  const RgbaImage& image = backend.last_image;
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    return &image.pixels[(std::size_t{y} * image.width + x) * 4];
  };
  // Both samples lie in the middle row of the 160x90 picture, ten pixels or so from the sides and
  // far from the colour edge at x = 80. The wide limits allow for JPEG loss and scaling.
  const std::uint8_t* left = pixel(10, 45);
  const std::uint8_t* right = pixel(150, 45);
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 40);
  EXPECT_LT(right[0], 40);
  EXPECT_GT(right[2], 200);
  EXPECT_EQ(left[3], 255);
}

TEST(ThumbnailCache, FailuresAreRememberedAndLoggedOnce) {
  FakeHostLink backend;
  backend.files["/not-a-jpeg"] = "GIF89a, not what it says";
  ThumbnailTextureCache cache;
  ferrun_core::testing::LogCapture log;
  // Each file is asked for again in three different frames, so a cache that forgot failures at a
  // new frame would show three reads.
  for (std::uint64_t frame = 1; frame <= 3; ++frame) {
    EXPECT_FALSE(thumbnail_cache_get(cache, backend, file("/not-a-jpeg"), false, frame));
    EXPECT_FALSE(thumbnail_cache_get(cache, backend, file("/missing"), false, frame));
  }
  EXPECT_EQ(backend.reads["/not-a-jpeg"], 1);
  EXPECT_EQ(backend.reads["/missing"], 1);
  const auto lines = log.lines();
  // Six failed calls on two files leave one line in the log.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("debug ferrun_gui::thumbs: thumbnail not readable path=", 0), 0U)
      << lines[0];
  EXPECT_NE(lines[0].find("error="), std::string::npos);
  // Failures hold no texture and do not count against the limit.
  EXPECT_EQ(cache.textures, 0U);
  EXPECT_TRUE(backend.created.empty());
}

TEST(ThumbnailCache, OneEntryPerSizeClassAndEntityTag) {
  FakeHostLink backend;
  backend.files["/p"] = jpeg(64, 36);
  ThumbnailTextureCache cache;
  ASSERT_TRUE(thumbnail_cache_get(cache, backend, file("/p"), false, 1));
  ASSERT_TRUE(thumbnail_cache_get(cache, backend, file("/p"), true, 1));
  // The same path and tag in the other size class is read again: the two sizes are separate
  // entries and do not share the decoded picture.
  EXPECT_EQ(backend.reads["/p"], 2);
  // A replaced thumbnail comes with a new tag: a new key, read again.
  ASSERT_TRUE(thumbnail_cache_get(cache, backend, file("/p", "\"e2\""), false, 2));
  EXPECT_EQ(backend.reads["/p"], 3);
  // The entry under the old tag is not removed when the new tag arrives; it stays beside the two
  // newer ones.
  EXPECT_EQ(cache.entries.size(), 3U);
}

TEST(ThumbnailCache, EvictsTheLeastRecentlyPaintedAfterItsFrame) {
  FakeHostLink backend;
  const std::string bytes = jpeg(16, 9);
  auto path = [](std::size_t i) { return "/t/" + std::to_string(i); };
  // The <= makes one file more than the limit, so the last one is what forces an eviction.
  for (std::size_t i = 0; i <= kThumbnailTextureLimit; ++i) backend.files[path(i)] = bytes;
  ThumbnailTextureCache cache;
  // 400 textures, 8 per frame; then every one but /t/0 painted once more.
  std::uint64_t frame = 1;
  for (std::size_t i = 0; i < kThumbnailTextureLimit; ++i) {
    // The frame number moves on before each group of eight. A ninth new file in one frame would
    // exceed the budget and come back empty, failing the assertion.
    if (i % 8 == 0) ++frame;
    ASSERT_TRUE(thumbnail_cache_get(cache, backend, file(path(i)), false, frame));
  }
  ++frame;
  // Starting at 1 leaves /t/0 with the oldest frame number, which makes it the single candidate
  // for the next eviction.
  for (std::size_t i = 1; i < kThumbnailTextureLimit; ++i) {
    ASSERT_TRUE(thumbnail_cache_get(cache, backend, file(path(i)), false, frame));
  }
  EXPECT_EQ(cache.textures, kThumbnailTextureLimit);
  EXPECT_TRUE(backend.freed.empty());

  // The 401st: /t/0 goes, but its texture stays until a later frame begins.
  ++frame;
  ASSERT_TRUE(
      thumbnail_cache_get(cache, backend, file(path(kThumbnailTextureLimit)), false, frame));
  // The new texture and the eviction cancel out in the count at once, while the freeing is put
  // off: a texture handed out earlier in a frame may still be drawn by it.
  EXPECT_EQ(cache.textures, kThumbnailTextureLimit);
  EXPECT_TRUE(backend.freed.empty());
  EXPECT_FALSE(cache.entries.contains(ThumbnailKey{path(0), "\"e\"", false}));
  ++frame;
  ASSERT_TRUE(thumbnail_cache_get(cache, backend, file(path(0)), false, frame));  // reloaded
  // Handle 1 was created first, for /t/0. Reloading /t/0 evicts another entry in this same call,
  // but that texture is not in the list yet because its frame is still running.
  EXPECT_EQ(backend.freed, std::vector<std::uintptr_t>{1});
  EXPECT_EQ(backend.reads[path(0)], 2);
  // Loading /t/0 again pushed out one of those painted longest ago, not the newest two.
  EXPECT_EQ(cache.textures, kThumbnailTextureLimit);
  EXPECT_TRUE(cache.entries.contains(ThumbnailKey{path(0), "\"e\"", false}));
  EXPECT_TRUE(cache.entries.contains(ThumbnailKey{path(kThumbnailTextureLimit), "\"e\"", false}));

  thumbnail_cache_release(cache, backend);
  // 402 textures were created: 400, the extra one and the reloaded /t/0. Release has to free the
  // one still waiting from the last eviction too, or the counts would differ.
  EXPECT_EQ(backend.freed.size(), backend.created.size());
  EXPECT_TRUE(cache.entries.empty());
}

TEST(ThumbnailCache, CropCoversTheRectangle) {
  struct Case {
    float pw, ph, rw, rh;
    UvRect uv;
  };
  // The crop keeps the part of the picture with the rectangle's ratio, centred. 200x100 has ratio
  // 2 against 64 / 36 = 1.778, so 0.889 of the width stays and 0.0556 goes on each side. For
  // 100x100, 36 / 64 = 0.5625 of the height stays and 0.21875 goes at top and bottom. Equal ratios
  // cut nothing, whatever the size.
  const std::vector<Case> cases = {
      {200, 100, 64, 36, {0.0556F, 0, 0.9444F, 1}},    // wider: cut left and right
      {100, 100, 64, 36, {0, 0.21875F, 1, 0.78125F}},  // narrower: cut top and bottom
      {160, 90, 64, 36, {0, 0, 1, 1}},
      {160, 90, 192, 108, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    const UvRect uv = thumbnail_uv(c.pw, c.ph, c.rw, c.rh);
    // The expected values are rounded to four decimals, hence the tolerance.
    EXPECT_NEAR(uv.u0, c.uv.u0, 1e-3);
    EXPECT_NEAR(uv.v0, c.uv.v0, 1e-3);
    EXPECT_NEAR(uv.u1, c.uv.u1, 1e-3);
    EXPECT_NEAR(uv.v1, c.uv.v1, 1e-3);
  }
}

}  // namespace
}  // namespace ferrun_gui::thumbs_test
