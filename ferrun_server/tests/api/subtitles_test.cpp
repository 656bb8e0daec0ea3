// Subtitle responses: lookup, the size limit, types, validators that follow edits, ranges.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/subtitles.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"

namespace ferrun_server::api::subtitles_test {
namespace {

namespace library = ferrun_core::library;
namespace stdfs = std::filesystem;
using ferrun_core::testing::write_file;

// snapshot() stores the part under this id and get() asks for it, so the two agree unless a test
// passes another id itself.
constexpr std::string_view kPart = "p_aaaaaaaaaaaaaaaa";

// Runs the subtitle handler against real files in a temporary directory. A test writes files under
// lib, builds a library with snapshot(), calls the handler through get() and reads the answer with
// body().
class Subtitles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Roots and stored paths are both built from the resolved base, so they share a prefix even
    // when the temporary directory is reached through a symbolic link.
    base = ferrun_core::fs::RealFileSystem().canonicalize(dir.path()).value();
    stdfs::create_directories(base / "lib");
    context.fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
    // base itself is not a root, which lets a test put an existing file next to lib and see it
    // refused.
    context.roots = std::make_shared<const ferrun_core::AllowedRoots>(
        ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"});
    context.plan_cache = ferrun_core::mp4::mp4_plan_cache_new();
  }

  // One part with the given track formats and stored paths.
  library::SharedSnapshot snapshot(const std::vector<std::string>& formats,
                                   const std::vector<stdfs::path>& paths) {
    // formats and paths may differ in length: a track beyond the end of paths exists in the part
    // but has no stored file.
    library::LibraryItem item{.id = *ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
    library::LibraryPart part{.id = *ferrun_core::PartId::parse(kPart)};
    for (std::size_t i = 0; i < formats.size(); ++i) {
      part.subtitles.push_back({static_cast<std::uint32_t>(i), std::nullopt, formats[i], ""});
    }
    library::PartServing serving;
    serving.subtitles.assign(paths.begin(), paths.end());
    // The map copies part.id, so it has to be built before the part is moved into the item below.
    std::unordered_map<ferrun_core::PartId, library::PartServing> map{{part.id, serving}};
    item.parts.push_back(std::move(part));
    std::vector<library::LibraryItem> items{std::move(item)};
    return library::library_snapshot_from_items(1, 0, std::move(items), std::move(map), {});
  }

  // The default item id is not a well-formed one, and requests still succeed with it: the part id
  // alone finds the file.
  std::expected<http::Response, ApiError> get(library::SharedSnapshot snap, std::uint32_t index,
                                              RequestConditions request = {},
                                              std::string item = "anything") {
    // Two results are nested here: the outer one is empty when the runtime gives up waiting, the
    // inner one is the handler's own answer or error. A timeout is turned into an Internal error
    // so that callers deal with one type.
    auto r = rt.block_on(get_part_subtitle(std::move(snap), context, std::move(item),
                                           std::string(kPart), index, false, std::move(request)));
    if (!r) return std::unexpected(api_error_new(ApiErrorCode::Internal, "timeout"));
    return std::move(*r);
  }

  std::string body(http::Response& response) {
    return rt.block_on(test::drain_source(test::source_of(response)))->bytes;
  }

  // Members are initialised in this order: rt needs pool, and context needs both. They are
  // destroyed in reverse, so the directory goes after the threads that may still read from it.
  ferrun_core::testing::TempDir dir;
  stdfs::path base;
  boost::asio::thread_pool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  MediaContext context{nullptr, nullptr, nullptr, {rt.executor(), pool.get_executor()}};
};

TEST_F(Subtitles, ServedWithTypeAndValidator) {
  const auto srt = base / "lib/a.en.srt";
  const auto vtt = base / "lib/a.vtt";
  write_file(srt, "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  write_file(vtt, "WEBVTT\n");
  // The format is compared with its case: "vtt" gives text/vtt, while "VTT" on the very same file
  // falls back to application/x-subrip.
  const auto snap = snapshot({"srt", "vtt", "VTT"}, {srt, vtt, vtt});
  struct Case {
    std::uint32_t index;
    std::string type;
    std::string bytes;
  };
  for (const Case& c :
       {Case{0, "application/x-subrip", ferrun_core::testing::read_file(srt)},
        Case{1, "text/vtt", "WEBVTT\n"}, Case{2, "application/x-subrip", "WEBVTT\n"}}) {
    SCOPED_TRACE(c.index);
    auto r = get(snap, c.index);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(test::header_of(*r, "content-type"), c.type);
    EXPECT_EQ(body(*r), c.bytes);
    const std::string tag = test::header_of(*r, "etag");
    const auto meta = context.fs->file_meta(c.index == 0 ? srt : vtt).value();
    // The tag is built from size, modification time in milliseconds and a hexadecimal suffix. For
    // "WEBVTT\n", seven bytes long, it begins with "sub-7-.
    const std::string prefix =
        "\"sub-" + std::to_string(meta.size) + "-" + std::to_string(meta.modified_ms) + "-";
    // Nine characters follow the prefix: eight hexadecimal digits and the closing quote.
    ASSERT_EQ(tag.size(), prefix.size() + 9);
    EXPECT_TRUE(tag.starts_with(prefix)) << tag;
    // The first character after the prefix that is not a lower-case hexadecimal digit must be the
    // last one, the closing quote.
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", prefix.size()), tag.size() - 1);
  }
}

TEST_F(Subtitles, ValidatorFollowsEdits) {
  const auto path = base / "lib/a.srt";
  write_file(path, "one");
  const auto snap = snapshot({"srt"}, {path});
  auto first = get(snap, 0);
  ASSERT_TRUE(first.has_value());
  const std::string tag = test::header_of(*first, "etag");
  // The first list of the conditions holds the If-None-Match tags, so a matching tag gives 304.
  auto again = get(snap, 0, {{tag}, {}, {}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);

  // Same size, new content: the old tag no longer matches.
  write_file(path, "two");
  // "one" and "two" are both three bytes long, so the size in the tag does not change. Setting the
  // time by hand keeps the result from depending on two quick writes landing in different
  // milliseconds.
  struct timeval times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  auto edited = get(snap, 0, {{tag}, {}, {}});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->status, 200);
  EXPECT_NE(test::header_of(*edited, "etag"), tag);
  const std::string second_tag = test::header_of(*edited, "etag");
  // Same content and size, new time: also a new tag.
  struct timeval later[2] = {{1'700'000'100, 0}, {1'700'000'100, 0}};
  // The time in the tag moves from 1700000000000 to 1700000100000 ms, which is enough for a new
  // tag although the bytes are the same.
  ASSERT_EQ(::utimes(path.c_str(), later), 0);
  auto touched = get(snap, 0, {{second_tag}, {}, {}});
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->status, 200);
}

TEST_F(Subtitles, IfMatchAndIfUnmodifiedSinceOfTheFile) {
  const auto path = base / "lib/a.srt";
  write_file(path, "one");
  struct timeval times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  // HTTP dates carry whole seconds. A time with no fraction makes the date in the table equal to
  // the file's time exactly.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  const auto snap = snapshot({"srt"}, {path});
  auto first = get(snap, 0);
  ASSERT_TRUE(first.has_value());
  const std::string tag = test::header_of(*first, "etag");
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  struct Case {
    const char* name;
    RequestConditions request;
    std::uint16_t status;
  };
  // If-Unmodified-Since passes when the file is not newer than the date, so the same second is
  // accepted and one second earlier gives 412. The other tag has the right size, 3, but a
  // different time, and must still fail If-Match.
  const std::vector<Case> cases = {
      {"its tag", {.if_match = {tag}}, 200},
      {"another tag", {.if_match = {"\"sub-3-0-00000000\""}}, 412},
      {"the second of its date", {.if_unmodified_since = {"Tue, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {"a second before", {.if_unmodified_since = {"Tue, 14 Nov 2023 22:13:19 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(snap, 0, c.request);
    // A failed precondition comes back as an ApiError and not as a response, so the 412 rows look
    // in error().
    if (c.status == 412) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, 412);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(body(*r), "one");
    }
  }
}

TEST_F(Subtitles, RangeFromMemory) {
  const auto path = base / "lib/a.srt";
  write_file(path, "0123456789");
  // The second list of the conditions holds the Range value. Both ends are inclusive: 3-5 is three
  // bytes, and the 10 in content-range is the size of the whole file.
  auto r = get(snapshot({"srt"}, {path}), 0, {{}, {"bytes=3-5"}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(test::header_of(*r, "content-range"), "bytes 3-5/10");
  EXPECT_EQ(body(*r), "345");
}

TEST_F(Subtitles, SizeLimit) {
  const auto at_limit = base / "lib/limit.srt";
  const auto over = base / "lib/over.srt";
  // The limit is inclusive: a file of exactly kSubtitleLimit bytes is served whole, and one more
  // byte is refused with 409 instead of being cut off.
  write_file(at_limit, std::string(kSubtitleLimit, 's'));
  write_file(over, std::string(kSubtitleLimit + 1, 's'));
  const auto snap = snapshot({"srt", "srt"}, {at_limit, over});
  auto ok = get(snap, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(test::header_of(*ok, "content-length"), std::to_string(kSubtitleLimit));
  EXPECT_EQ(body(*ok).size(), kSubtitleLimit);
  auto refused = get(snap, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().message, "that subtitle file is too large to serve");
}

TEST_F(Subtitles, Refusals) {
  // The file exists, so its refusal comes from where it lies and not from a missing file.
  write_file(base / "outside.srt", "x");
  const auto snap_none = snapshot({}, {});
  // Two tracks but one path: index 1 has a track without a file, index 2 has no track at all. Both
  // get the same answer.
  const auto snap_short = snapshot({"srt", "srt"}, {base / "lib/a.srt"});
  const auto snap_out = snapshot({"srt"}, {base / "outside.srt"});
  write_file(base / "lib/a.srt", "a");
  struct Case {
    std::string name;
    library::SharedSnapshot snap;
    std::uint32_t index;
    std::string part;
    std::uint16_t status;
    std::string message;
  };
  const Case cases[] = {
      {"no subtitles", snap_none, 0, std::string(kPart), 404, "no such subtitle"},
      {"index past the tracks", snap_short, 2, std::string(kPart), 404, "no such subtitle"},
      {"no stored path", snap_short, 1, std::string(kPart), 404, "no such subtitle"},
      {"outside the roots", snap_out, 0, std::string(kPart), 404, "no such file"},
      {"malformed part id", snap_short, 0, "p_x", 400, "malformed part id"},
      {"unknown part", snap_short, 0, "p_bbbbbbbbbbbbbbbb", 404, "no such part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is called directly because get() fixes the part id, which two of these rows
    // change.
    auto r = rt.block_on(get_part_subtitle(c.snap, context, "i_x", c.part, c.index, false, {}));
    // This checks that the runtime did not time out; the next line looks at the handler's own
    // result.
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().status, c.status);
    EXPECT_EQ(r->error().message, c.message);
  }
}

TEST(BytesSourceReads, BoundsAndHex) {
  // Four bytes, so a two-byte read fits at offset 2, where it ends exactly at the end, and fails
  // at 3.
  BytesSource source(std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}));
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(source.read_exact_at(2, two).has_value());
  EXPECT_EQ(hex_lower(two), "a0ff");
  EXPECT_FALSE(source.read_exact_at(3, two).has_value());
  // The largest offset plus two wraps round to 1 in 64 bits, so a bounds check that simply added
  // them would let this read through.
  EXPECT_FALSE(source.read_exact_at(~0ULL, two).has_value());
  std::array<std::uint8_t, 4> all{};
  ASSERT_TRUE(source.read_exact_at(0, all).has_value());
  // Leading zeros are kept: 0x00 and 0x0f give "000f", two digits for every byte.
  EXPECT_EQ(hex_lower(all), "000fa0ff");
}

}  // namespace
}  // namespace ferrun_server::api::subtitles_test
