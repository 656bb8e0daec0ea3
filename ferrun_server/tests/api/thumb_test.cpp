// Thumbnail scaling (JPEG and PNG, within the decoder's memory limit) and the
// scaled-image cache.
#include <gtest/gtest.h>

#include <stb_image_write.h>
#include <sys/resource.h>

#include "ferrun_server/api/thumb_cache.hpp"
#include "ferrun_server/api/thumb_resize.hpp"

namespace ferrun_server::api::thumb_test {
namespace {

// An image of one flat colour, three bytes a pixel with no padding between rows. The width is
// widened before the multiplication so that the pixel count is not limited to 32 bits.
RgbImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{w, h, {}};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    image.pixels.insert(image.pixels.end(), {r, g, b});
  }
  return image;
}

TEST(ThumbResize, ScalesToTheWidthKeepingTheShape) {
  const auto jpeg = jpeg_encode_rgb(filled(1920, 1080, 200, 40, 90), 95);
  ASSERT_TRUE(jpeg);
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  // Heights follow the 16:9 source: 500 wide gives 500 * 1080 / 1920 = 281.25, which becomes 281.
  for (const Case c : {Case{640, 360}, Case{500, 281}, Case{160, 90}, Case{1280, 720}}) {
    SCOPED_TRACE(c.width);
    const auto scaled = thumb_resize(*jpeg, c.width);
    ASSERT_TRUE(scaled);
    const auto decoded = jpeg_decode_rgb(*scaled);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    // A flat colour stays that colour (JPEG rounding aside).
    const auto mid = (static_cast<std::size_t>(c.height / 2) * c.width + c.width / 2) * 3;
    EXPECT_NEAR(decoded->pixels[mid], 200, 4);
    EXPECT_NEAR(decoded->pixels[mid + 1], 40, 4);
    EXPECT_NEAR(decoded->pixels[mid + 2], 90, 4);
  }
}

std::vector<std::uint8_t> png_of(const RgbImage& image) {
  std::vector<std::uint8_t> out;
  // The writer hands over its output through a plain function pointer, so the vector travels as
  // the untyped context. Appending keeps the result right however many calls the output is split
  // into.
  const auto append = [](void* to, void* data, int size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<std::vector<std::uint8_t>*>(to)->insert(
        static_cast<std::vector<std::uint8_t>*>(to)->end(), bytes, bytes + size);
  };
  stbi_write_png_to_func(append, &out, static_cast<int>(image.width),
                         static_cast<int>(image.height), 3, image.pixels.data(),
                         static_cast<int>(image.width * 3));
  return out;
}

TEST(ThumbResize, PngIsDecodedAndScaledToJpeg) {
  const auto png = png_of(filled(1000, 500, 10, 200, 30));
  EXPECT_EQ(thumb_content_type(png), "image/png");
  const auto scaled = thumb_resize(png, 160);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(thumb_content_type(*scaled), "image/jpeg");
  const auto decoded = jpeg_decode_rgb(*scaled);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 160u);
  EXPECT_EQ(decoded->height, 80u);
  // The green byte of the pixel at row 40, column 80, the middle of the 160 x 80 result.
  EXPECT_NEAR(decoded->pixels[(40 * 160 + 80) * 3 + 1], 200, 4);
  EXPECT_FALSE(thumb_resize(png_of(filled(100, 50, 1, 2, 3)), 160));  // never enlarged
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // This is the highest resident size the process has reached, in KiB on Linux. It does not fall
  // when memory is freed, so a short spike between two calls still shows.
  return usage.ru_maxrss;
}

// JPEG and PNG both store their header numbers with the most significant byte first.
void put_be16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<std::uint8_t>(v >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Small files whose headers claim 16000 x 16000 pixels (768 MB decoded) are refused from
// the header, before the decoder takes any of that memory.
TEST(ThumbResize, AHeaderAskingForTooMuchMemoryIsNotDecoded) {
  auto jpeg = jpeg_encode_rgb(filled(16, 16, 9, 9, 9), 85).value();
  // Finds the baseline frame header, marker FF C0. After the marker come two length bytes and one
  // precision byte, so the height starts at +5 and the width at +7. Stopping while sof + 9 is
  // inside the file keeps both writes in bounds.
  std::size_t sof = 0;
  while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, jpeg.size());
  put_be16(jpeg, sof + 5, 16000);  // height
  put_be16(jpeg, sof + 7, 16000);  // width
  auto png = png_of(filled(16, 16, 9, 9, 9));
  // Eight signature bytes, four length bytes and four type bytes come first, so the width is at 16
  // and the height at 20. Both are 32-bit: the upper half is cleared and the lower half set.
  for (const std::size_t at : {16u, 20u}) {  // IHDR width and height
    png[at] = 0;
    png[at + 1] = 0;
    put_be16(png, at + 2, 16000);
  }
  const auto before = peak_rss_kib();
  EXPECT_FALSE(jpeg_decode_rgb(jpeg));
  EXPECT_FALSE(thumb_resize(jpeg, 640));
  EXPECT_FALSE(png_decode_rgb(png));
  EXPECT_FALSE(thumb_resize(png, 640));
  // Growth has to stay under 256 MiB, far below the 768 MB that one decoded image would fill.
  EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
}

TEST(ThumbResize, NeverEnlargesAndRefusesWhatIsNotAnImage) {
  const auto jpeg = jpeg_encode_rgb(filled(320, 180, 1, 2, 3), 85);
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(thumb_resize(*jpeg, 640));
  // An equal width is refused as well, so 319 is the largest width that a 320-pixel image is
  // scaled to.
  EXPECT_FALSE(thumb_resize(*jpeg, 320));
  EXPECT_TRUE(thumb_resize(*jpeg, 319));
  const std::vector<std::uint8_t> junk(100, 0x42);
  EXPECT_FALSE(thumb_resize(junk, 160));
}

TEST(Lanczos, KeepsEdgesAndFlatAreas) {
  // Left half black, right half white, 64 wide: halved, the halves stay clean away from
  // the edge and the edge itself lands between them.
  RgbImage image{64, 4, std::vector<std::uint8_t>(64 * 4 * 3)};
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 32; x < 64; ++x) {
      for (int k = 0; k < 3; ++k) image.pixels[(y * 64 + x) * 3 + k] = 255;
    }
  }
  const auto half = lanczos3_resize(image, 32, 2);
  ASSERT_EQ(half.pixels.size(), 32u * 2 * 3);
  EXPECT_EQ(half.pixels[0], 0);
  // Halving makes the Lanczos window six source pixels wide on either side. Output pixel 10 is
  // centred at source 21 and pixel 22 at 45, so neither window reaches the edge at 32 and both
  // colours must be exact.
  EXPECT_EQ(half.pixels[10 * 3], 0);
  EXPECT_EQ(half.pixels[22 * 3], 255);
  EXPECT_EQ(half.pixels[31 * 3], 255);
  // Pixels 15 and 16 lie on either side of the edge. Their sum is bounded loosely because the
  // filter may overshoot there; an even split would give about 255.
  const int edge = half.pixels[16 * 3] + half.pixels[15 * 3];
  EXPECT_GT(edge, 100);
  EXPECT_LT(edge, 410);
}

TEST(ThumbScaledHeight, RoundsToNearest) {
  // 500 * 1080 / 1920 = 281.25, rounded down to 281.
  EXPECT_EQ(thumb_scaled_height(500, 1920, 1080), 281u);
  EXPECT_EQ(thumb_scaled_height(640, 1920, 1080), 360u);
  EXPECT_EQ(thumb_scaled_height(160, 10000, 1), 1u);  // 0 becomes 1
}

TEST(ThumbCacheBudget, EvictsInInsertionOrder) {
  ThumbCache cache;
  const auto image = [](std::size_t mib) {
    return std::make_shared<const std::vector<std::uint8_t>>(mib * 1024 * 1024, 0);
  };
  cache.insert("\"a\"", 640, image(6));
  cache.insert("\"b\"", 640, image(6));
  EXPECT_NE(cache.get("\"a\"", 640), nullptr);  // a read does not protect it
  // Three images of 6 MiB would make 18 MiB, which is over the budget, so the oldest entry goes
  // and 12 MiB remain.
  cache.insert("\"c\"", 640, image(6));
  EXPECT_EQ(cache.get("\"a\"", 640), nullptr);
  EXPECT_NE(cache.get("\"b\"", 640), nullptr);
  EXPECT_NE(cache.get("\"c\"", 640), nullptr);
  EXPECT_EQ(cache.total_bytes(), 12u * 1024 * 1024);
  // Same key again keeps the first bytes.
  const auto first = cache.get("\"b\"", 640);
  cache.insert("\"b\"", 640, image(1));
  // The pointers are compared, not the bytes: the stored image must be the same object as before
  // the second insert.
  EXPECT_EQ(cache.get("\"b\"", 640), first);
  // Too large for the budget: never stored. Another width is another entry.
  cache.insert("\"d\"", 640, image(17));
  EXPECT_EQ(cache.get("\"d\"", 640), nullptr);
  cache.insert("\"b\"", 160, image(1));
  EXPECT_NE(cache.get("\"b\"", 160), nullptr);
  // 12 MiB plus the 1 MiB entry at width 160. The repeated key and the oversized image have added
  // nothing to the count.
  EXPECT_EQ(cache.total_bytes(), 13u * 1024 * 1024);
}

}  // namespace
}  // namespace ferrun_server::api::thumb_test
