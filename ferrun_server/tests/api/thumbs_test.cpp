// The thumbnail route: widths and their tags, scaling through the route (PNG too), 304
// without an open, HEAD and ranges, large files served as stored with their type, the
// job nudge and the refusals.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <chrono>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/thumb_resize.hpp"
#include "ferrun_server/api/thumbs.hpp"
#include "ferrun_server/tests/api/app_state_support.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"

namespace ferrun_server::api::thumbs_test {
namespace {

namespace library = ferrun_core::library;
namespace stdfs = std::filesystem;

// The id that snapshot_with() stores and get() asks for by default.
constexpr std::string_view kItem = "i_aaaaaaaaaaaaaaaa";

TEST(ThumbQuery, WidthsAndRefusals) {
  struct Case {
    std::string query;
    std::optional<std::uint32_t> width;  // the target width when accepted
    std::string error;
  };
  // An absent width means 640, and numbers outside 160 to 1280 are pulled to the nearer end. Keys
  // are percent-decoded too, so "%77" is "w" and counts towards a duplicate. Empty pairs are
  // skipped. 4294967296 is 2^32 and no longer fits the type, so it is an error and is not pulled
  // down to 1280.
  const Case cases[] = {
      {"", 640, ""},
      {"w=100", 160, ""},
      {"w=4000", 1280, ""},
      {"w=500", 500, ""},
      {"x=1&w=160", 160, ""},
      {"w=%31%36%30", 160, ""},
      {"%77=500", 500, ""},
      {"&&w=700&", 700, ""},
      {"w=+5", {}, "Failed to deserialize query string: invalid digit found in string"},
      {"w=%35&%77=6", {}, "Failed to deserialize query string: duplicate field `w`"},
      {"w=abc", {}, "Failed to deserialize query string: invalid digit found in string"},
      {"w=-1", {}, "Failed to deserialize query string: invalid digit found in string"},
      {"w=", {}, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"w=4294967296",
       {},
       "Failed to deserialize query string: number too large to fit in target type"},
      {"w=1&w=2", {}, "Failed to deserialize query string: duplicate field `w`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Reading and limiting are two steps: thumb_query_width reports the errors, and
    // thumb_target_width applies the default and the range to what was read.
    auto w = thumb_query_width(c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().status, 400);
      EXPECT_EQ(w.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(thumb_target_width(*w), *c.width);
  }
  EXPECT_EQ(thumb_width_etag("\"abc\"", 640), "\"abc-w640\"");
  // The width goes inside the closing quote. Both trailing quotes of this input are dropped before
  // the suffix is added, so the result ends in a single one.
  EXPECT_EQ(thumb_width_etag("\"abc\"\"", 160), "\"abc-w160\"");
}

// A job queue that runs nothing and notes each change of priority, so that a test can check which
// job the route moved forward.
class RecordingJobs final : public library::JobQueue {
 public:
  void submit(library::JobRequest) override {}
  void reprioritize(const ferrun_core::PartId& part, library::PipelineStage stage,
                    std::uint8_t priority) override {
    // The id is copied into a string, so the record does not depend on the caller's PartId living
    // on.
    moved.push_back({std::string(part.as_str()), stage, priority});
  }
  void cancel(const library::JobCancel&) override {}
  void set_paused(bool) override {}
  library::JobQueueStatus status() override { return {}; }
  struct Move {
    std::string part;
    library::PipelineStage stage;
    std::uint8_t priority;
    // Lets a test compare a whole record in one expectation.
    bool operator==(const Move&) const = default;
  };
  std::vector<Move> moved;
};

// Drives the thumbnail route with real image files in a temporary cache directory. A test makes a
// file, records it in a snapshot with snapshot_with() and sends a request through get(). The
// caches and the recorded jobs are shared by the requests of one test and start empty in the next.
class Thumbs : public ::testing::Test {
 protected:
  void SetUp() override {
    base = ferrun_core::fs::RealFileSystem().canonicalize(dir.path()).value();
    stdfs::create_directories(base / "cache");
    auto app = test::app_state_for(
        library::library_handle_new(library::fixture::test_state(),
                                    std::make_shared<ferrun_core::testing::ManualClock>(), nullptr),
        pool,
        std::make_shared<const ferrun_core::AllowedRoots>(
            ferrun_core::AllowedRoots{{}, base / "cache"}));
    // The recording queue goes in while the state can still be changed; `state` holds it as const.
    app->jobs = jobs;
    state = app;
  }

  // One item with a part; a thumbnail record when `file` is given.
  library::SharedSnapshot snapshot_with(std::optional<stdfs::path> file, bool with_part = true) {
    library::LibraryItem item{.id = *ferrun_core::ItemId::parse(kItem)};
    if (with_part) item.parts.push_back({.id = *ferrun_core::PartId::parse("p_aaaaaaaaaaaaaaaa")});
    std::unordered_map<ferrun_core::ItemId, library::ItemThumbnail> thumbs;
    // The size is read here, so the file has to exist when the snapshot is made, though it may be
    // changed or removed afterwards. Tag and type are fixed: even a PNG is recorded as image/jpeg,
    // which lets tests see when the route goes by the bytes instead.
    if (file) {
      thumbs.emplace(
          item.id, library::ItemThumbnail{*file, stdfs::file_size(*file), "\"t1\"", "image/jpeg"});
    }
    std::vector<library::LibraryItem> items{std::move(item)};
    return library::library_snapshot_from_items(1, 0, std::move(items), {}, std::move(thumbs));
  }

  HandlerResult get(library::SharedSnapshot snap, std::string query,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string item = std::string(kItem),
                    http::Method method = http::Method::Get) {
    // The handler takes the item id from the path parameters given here, so the "x" in the target
    // below has no effect on the lookup.
    HandlerContext ctx{state, caches, {}, {std::move(item)}};
    ctx.request.method = method;
    ctx.request.target = "/v1/items/x/thumb" + (query.empty() ? "" : "?" + query);
    for (auto& [n, v] : headers) ctx.request.headers.append(n, v);
    auto r = rt.block_on(serve_item_thumb(std::move(snap), std::move(ctx)));
    // An empty outer result means that the runtime timed out. It becomes an Internal error, which
    // no test here expects.
    if (!r) return std::unexpected(api_error_new(ApiErrorCode::Internal, "timeout"));
    return std::move(*r);
  }

  std::string body(const http::Response& r) {
    return rt.block_on(test::drain_source(test::source_of(r)))->bytes;
  }

  // Writes a grey JPEG and returns its path. The name contains the width alone, so a second image
  // of the same width replaces the first file.
  stdfs::path jpeg_file(std::uint32_t w, std::uint32_t h) {
    RgbImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 128)};
    const auto bytes = jpeg_encode_rgb(image, 90).value();
    const auto path = base / "cache" / ("thumb" + std::to_string(w) + ".jpg");
    ferrun_core::testing::write_file(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return path;
  }

  ferrun_core::testing::TempDir dir;
  stdfs::path base;
  // pool is declared before rt because rt is built from it, and so it also outlives rt when the
  // fixture is torn down.
  std::shared_ptr<ferrun_core::sync::BlockingPool> pool =
      std::make_shared<ferrun_core::sync::BlockingPool>(2);
  ferrun_core::testing::ThreadedRuntime rt{*pool, 2};
  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  std::shared_ptr<const AppState> state;
  std::shared_ptr<ServerCaches> caches = std::make_shared<ServerCaches>();
};

TEST_F(Thumbs, ScaledAtEachWidthWithItsTag) {
  const auto snap = snapshot_with(jpeg_file(1920, 1080));
  struct Case {
    std::string query;
    std::uint32_t width, height;
  };
  // "w=9999" ends up at 1280 and must give the same tag and size as "w=1280": the tag names the
  // width that is served, not the number that was asked for.
  for (const Case& c : {Case{"w=160", 160, 90}, Case{"", 640, 360}, Case{"w=500", 500, 281},
                        Case{"w=1280", 1280, 720}, Case{"w=9999", 1280, 720}}) {
    SCOPED_TRACE(c.query);
    auto r = get(snap, c.query);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(test::header_of(*r, "etag"), "\"t1-w" + std::to_string(c.width) + "\"");
    EXPECT_EQ(test::header_of(*r, "cache-control"), "max-age=3600");
    EXPECT_EQ(test::header_of(*r, "content-type"), "image/jpeg");
    const std::string bytes = body(*r);
    // The result is decoded again, so the size is checked on the image itself and not on what the
    // headers say.
    auto decoded =
        jpeg_decode_rgb({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
  }
}

TEST_F(Thumbs, SmallerImageIsServedAsStored) {
  const auto path = jpeg_file(320, 180);
  auto r = get(snapshot_with(path), "w=640");
  ASSERT_TRUE(r.has_value());
  // The image is 320 wide and is not enlarged, but the tag still carries the target width of 640.
  EXPECT_EQ(test::header_of(*r, "etag"), "\"t1-w640\"");
  EXPECT_EQ(body(*r), ferrun_core::testing::read_file(path));
}

TEST_F(Thumbs, NotModifiedWithoutOpeningAndRanges) {
  const auto path = jpeg_file(1920, 1080);
  // The snapshot has to come before the removal because it reads the size of the file.
  const auto snap = snapshot_with(path);
  stdfs::remove(path);  // a 304 must not need the file
  auto r = get(snap, "", {{"If-None-Match", "\"t1-w640\""}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 304);
  // The complete header list is compared, so a content-type or content-length added to a 304 would
  // fail here.
  EXPECT_EQ(
      test::pairs_of(r->headers),
      (std::vector<std::pair<std::string, std::string>>{
          {"accept-ranges", "bytes"}, {"etag", "\"t1-w640\""}, {"cache-control", "max-age=3600"}}));
  // Without the condition the same request has to open the file, and now it fails.
  auto gone = get(snap, "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "no such file");

  // The file is written again under the same name, and a new snapshot records its size.
  const auto again = jpeg_file(1920, 1080);
  const auto snap2 = snapshot_with(again);
  auto whole = get(snap2, "w=160");
  ASSERT_TRUE(whole.has_value());
  const std::string all = body(*whole);
  // The range is cut from the scaled image and not from the stored file. Both ends are inclusive,
  // so 0-9 is ten bytes.
  auto part = get(snap2, "w=160", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(body(*part), all.substr(0, 10));
  // HEAD ignores Range, as on every file route.
  auto head = get(snap2, "w=160", {{"Range", "bytes=0-9"}}, std::string(kItem), http::Method::Head);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // HEAD reports the length of the whole scaled image, the same number of bytes that GET sent
  // before.
  EXPECT_EQ(test::header_of(*head, "content-length"), std::to_string(all.size()));
  EXPECT_EQ(test::header_of(*head, "content-range"), "<none>");
}

// If-Match is decided on the width tag before the file is opened; If-Unmodified-Since
// against the thumbnail file's date once it is.
TEST_F(Thumbs, PreconditionsOfTheWidthTagAndTheFilesDate) {
  const auto path = jpeg_file(320, 180);
  // The file's time is midnight UTC on 14 March 2025, so the dates in the table lie one second on
  // either side of it.
  stdfs::last_write_time(path, stdfs::file_time_type::clock::from_sys(std::chrono::sys_seconds{
                                   std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}}));
  const auto snap = snapshot_with(path);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status;
  };
  // The requests have no query, so the width is 640 and the tag is "t1-w640"; the stored tag
  // without a width does not match. In the last row If-None-Match "*" would give 304 by itself,
  // but the failed date is decided first and gives 412.
  const std::vector<Case> cases = {
      {"the width tag", {{"If-Match", "\"t1-w640\""}}, 200},
      {"the file's own tag", {{"If-Match", "\"t1\""}}, 412},
      {"another width", {{"If-Match", "\"t1-w320\""}}, 412},
      {"date after", {{"If-Unmodified-Since", "Fri, 14 Mar 2025 00:00:01 GMT"}}, 200},
      {"date before", {{"If-Unmodified-Since", "Thu, 13 Mar 2025 23:59:59 GMT"}}, 412},
      {"date before, with If-None-Match",
       {{"If-Unmodified-Since", "Thu, 13 Mar 2025 23:59:59 GMT"}, {"If-None-Match", "*"}},
       412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(snap, "", c.headers);
    // A failed precondition is returned as an error, so these rows have no response to look at.
    if (c.status == 412) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, 412);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, c.status);
    }
  }
  stdfs::remove(path);
  // With the file gone, opening it would give "no such file". The 412 shows that the tag was
  // checked before that.
  auto failed = get(snap, "", {{"If-Match", "\"t0-w640\""}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 412);
}

TEST_F(Thumbs, PngIsScaledOrServedAsPng) {
  const auto png = [&](std::uint32_t w, std::uint32_t h) {
    RgbImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 77)};
    std::string bytes;
    // Collects the encoder's output in the string passed as context; appending also works when it
    // arrives in several parts.
    const auto append = [](void* to, void* data, int size) {
      static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
    };
    stbi_write_png_to_func(append, &bytes, static_cast<int>(w), static_cast<int>(h), 3,
                           image.pixels.data(), static_cast<int>(w * 3));
    const auto path = base / "cache" / ("thumb" + std::to_string(w) + ".png");
    ferrun_core::testing::write_file(path, bytes);
    return path;
  };
  auto scaled = get(snapshot_with(png(800, 400)), "w=160");
  ASSERT_TRUE(scaled.has_value());
  // A scaled image is sent as JPEG whatever the source was.
  EXPECT_EQ(test::header_of(*scaled, "content-type"), "image/jpeg");
  const std::string bytes = body(*scaled);
  const auto decoded =
      jpeg_decode_rgb({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 160u);
  const auto small = png(100, 50);
  auto as_stored = get(snapshot_with(small), "w=640");
  ASSERT_TRUE(as_stored.has_value());
  // At 100 pixels the image is too narrow for 640 and goes out unchanged. The record says
  // image/jpeg, so the answer image/png must come from the bytes of the file.
  EXPECT_EQ(test::header_of(*as_stored, "content-type"), "image/png");
  EXPECT_EQ(body(*as_stored), ferrun_core::testing::read_file(small));
}

TEST_F(Thumbs, LargeFileIsNeverScaledOrCached) {
  const auto path = base / "cache/big.jpg";
  // Nine MiB of filler is no image. It is past the size up to which the route tries to scale, so
  // it is sent unchanged instead of failing in the decoder.
  ferrun_core::testing::write_file(path, std::string(9 * 1024 * 1024, 'j'));
  auto r = get(snapshot_with(path), "w=160");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(test::header_of(*r, "content-length"), std::to_string(9 * 1024 * 1024));
  EXPECT_EQ(body(*r).size(), 9u * 1024 * 1024);
  EXPECT_EQ(test::header_of(*r, "content-type"), "image/jpeg");
  // Nothing of the large file may stay in the thumbnail cache, where it would take room from
  // scaled images.
  EXPECT_EQ(caches->thumbs.total_bytes(), 0u);
  const auto png = base / "cache/big.png";
  // Only the eight signature bytes are real PNG. That is enough for the type, so a large file is
  // recognised by how it starts and need not be decoded.
  ferrun_core::testing::write_file(png, "\x89PNG\r\n\x1a\n" + std::string(9 * 1024 * 1024, 'p'));
  auto as_png = get(snapshot_with(png), "w=160");
  ASSERT_TRUE(as_png.has_value());
  EXPECT_EQ(test::header_of(*as_png, "content-type"), "image/png");
}

TEST_F(Thumbs, MissingThumbnailMovesTheJobForward) {
  auto with_part = get(snapshot_with(std::nullopt), "");
  // A missing thumbnail is a plain 404 to the client. The effect on the queue is checked
  // separately below.
  ASSERT_FALSE(with_part.has_value());
  EXPECT_EQ(with_part.error().status, 404);
  EXPECT_EQ(with_part.error().message, "no thumbnail yet");
  ASSERT_EQ(jobs->moved.size(), 1u);
  // The item's part is moved to priority 0 in the thumbnail stage.
  EXPECT_EQ(jobs->moved[0],
            (RecordingJobs::Move{"p_aaaaaaaaaaaaaaaa", library::PipelineStage::Thumb, 0}));
  auto no_parts = get(snapshot_with(std::nullopt, false), "");
  ASSERT_FALSE(no_parts.has_value());
  EXPECT_EQ(no_parts.error().message, "no thumbnail yet");
  // An item without parts has no job to move. The count covers both requests, so it must still be
  // the 1 from the first.
  EXPECT_EQ(jobs->moved.size(), 1u);
}

TEST_F(Thumbs, Refusals) {
  const auto path = jpeg_file(400, 300);
  const auto snap = snapshot_with(path);
  // This id is well formed but not in the snapshot; the next one already fails to parse, which
  // gives a different message.
  auto unknown = get(snap, "", {}, "i_bbbbbbbbbbbbbbbb");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "no such item");
  auto malformed = get(snap, "", {}, "item");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message, "malformed item id");
  // The snapshot keeps the size of the original JPEG. The file now has seven bytes, and the
  // mismatch gives 409 instead of bytes that do not belong to the recorded tag.
  ferrun_core::testing::write_file(path, "shorter");
  auto changed = get(snap, "");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().status, 409);
  EXPECT_EQ(changed.error().message, "the file changed on disk; the library is being refreshed");
}

}  // namespace
}  // namespace ferrun_server::api::thumbs_test
