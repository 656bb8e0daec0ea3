// File responses: statuses, the header lines in their order, bodies, HEAD and errors.
#include <gtest/gtest.h>

#include <fstream>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/file_response.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"

namespace ferrun_server::api::file_response_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The pool is declared before the runtime that is built on it. Members are destroyed in reverse
// order, so the runtime goes away while its pool still exists.
class FileResponses : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  BodyRuntime runtime() { return {rt.executor(), pool.get_executor()}; }

  // Drains the whole body on the fixture's runtime and takes it out of the response, so call it
  // once per response and after the checks on status and headers. If the wait gives no result, the
  // text returned matches no expected body and the comparison fails instead of hanging.
  std::string body_of(http::Response& response) {
    auto drained = rt.block_on(test::drain_source(test::source_of(response)));
    response.body = std::monostate{};
    return drained ? drained->bytes : "<timeout>";
  }
};

// Each row is one request against an in-memory file. Headers are compared as an ordered list, so a
// line that is missing, extra or out of place fails the row.
TEST_F(FileResponses, Table) {
  struct Case {
    std::string name;
    // The file's contents, not its path.
    std::string file;
    // Filled by position: if-none-match, then range, then if-range. Empty braces leave that
    // condition out.
    RequestConditions request;
    bool head;
    std::uint16_t status;
    Headers headers;
    std::string body;
  };
  const std::string tag = "\"t1\"";
  const std::string ten = "0123456789";
  // Both ends of a range count, so 2-4 is 4 - 2 + 1 = 3 bytes. A suffix of 3 on ten bytes starts
  // at 10 - 3 = 7 and gives 7-9. HEAD keeps the length of the whole file though its body is empty,
  // while a 304 carries neither type nor length. A stale if-range drops the range and gives the
  // whole file.
  const Case cases[] = {
      {"whole",
       ten,
       {},
       false,
       200,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-type", "video/mp4"},
        {"content-length", "10"}},
       ten},
      {"range",
       ten,
       {{}, {"bytes=2-4"}, {}},
       false,
       206,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-range", "bytes 2-4/10"},
        {"content-type", "video/mp4"},
        {"content-length", "3"}},
       "234"},
      {"suffix",
       ten,
       {{}, {"bytes=-3"}, {}},
       false,
       206,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-range", "bytes 7-9/10"},
        {"content-type", "video/mp4"},
        {"content-length", "3"}},
       "789"},
      {"head whole",
       ten,
       {},
       true,
       200,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-type", "video/mp4"},
        {"content-length", "10"}},
       ""},
      {"head ignores range",
       ten,
       {{}, {"bytes=0-0"}, {}},
       true,
       200,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-type", "video/mp4"},
        {"content-length", "10"}},
       ""},
      {"if-none-match wins over range",
       ten,
       {{tag}, {"bytes=0-1"}, {}},
       false,
       304,
       {{"accept-ranges", "bytes"}, {"etag", tag}},
       ""},
      {"if-none-match star",
       ten,
       {{"*"}, {}, {}},
       true,
       304,
       {{"accept-ranges", "bytes"}, {"etag", tag}},
       ""},
      {"stale if-none-match",
       ten,
       {{"\"t0\""}, {}, {}},
       false,
       200,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-type", "video/mp4"},
        {"content-length", "10"}},
       ten},
      {"stale if-range",
       ten,
       {{}, {"bytes=0-1"}, {"\"t0\""}},
       false,
       200,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-type", "video/mp4"},
        {"content-length", "10"}},
       ten},
      {"empty file",
       "",
       {},
       false,
       200,
       {{"accept-ranges", "bytes"},
        {"etag", tag},
        {"content-type", "video/mp4"},
        {"content-length", "0"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each row starts the read count at zero. The test keeps its own pointer to ask
    // for that count later.
    auto source = std::make_shared<test::BytesFile>(c.file);
    auto response =
        file_response(runtime(), source, {tag, "video/mp4", std::nullopt}, c.head, c.request);
    // Stops the test before the response is dereferenced, since a refusal comes back as an error
    // with no response in it.
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(test::pairs_of(response->headers), c.headers);
    EXPECT_EQ(body_of(*response), c.body);
    // No body task reads anything for HEAD, 304 or an empty file.
    if (c.body.empty()) {
      // Counted after the body was drained, so reads that draining would cause are included.
      EXPECT_EQ(source->reads(), 0);
    }
  }
}

// On the two bytes "ab", the open range 1- runs to the last offset, 1, and so gives one byte, "b".
TEST_F(FileResponses, CacheControlComesAfterTheTag) {
  auto response =
      file_response(runtime(), std::make_shared<test::BytesFile>("ab"),
                    {"\"x\"", "image/jpeg", "max-age=60"}, false, {{}, {"bytes=1-"}, {}});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(test::pairs_of(response->headers), (Headers{{"accept-ranges", "bytes"},
                                                        {"etag", "\"x\""},
                                                        {"cache-control", "max-age=60"},
                                                        {"content-range", "bytes 1-1/2"},
                                                        {"content-type", "image/jpeg"},
                                                        {"content-length", "1"}}));
  EXPECT_EQ(body_of(*response), "b");
  // Built from the file's description alone, with no file or request. The type passed in does not
  // show up among the headers.
  auto not_modified = not_modified_response({"\"x\"", "image/jpeg", "max-age=60"});
  ASSERT_TRUE(not_modified.has_value());
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_EQ(
      test::pairs_of(not_modified->headers),
      (Headers{{"accept-ranges", "bytes"}, {"etag", "\"x\""}, {"cache-control", "max-age=60"}}));
}

TEST_F(FileResponses, Refusals) {
  struct Case {
    std::string name;
    std::string file;
    std::string etag;
    std::string type;
    // Empty means that the request has no range.
    std::string range;
    std::uint16_t status;
    std::string message;
    // When unset, the refusal must carry no header at all.
    std::optional<std::string> content_range;
  };
  // Five bytes end at offset 4, so a range from 5 has nothing to give, and neither has a suffix of
  // zero. An empty file has no offset 0, so even 0- is refused, though the same file without a
  // range gets a 200 in the table above. The 416 rows report the file's length after the slash.
  const Case cases[] = {
      {"start past the end", "12345", "\"a\"", "video/mp4", "bytes=5-", 416,
       "the requested range is outside the file", "bytes */5"},
      {"zero suffix", "12345", "\"a\"", "video/mp4", "bytes=-0", 416,
       "the requested range is outside the file", "bytes */5"},
      {"empty file", "", "\"a\"", "video/mp4", "bytes=0-", 416,
       "the requested range is outside the file", "bytes */0"},
      {"validator with a line feed", "1", "\"a\nb\"", "video/mp4", "", 500,
       "the file has no usable validator", std::nullopt},
      {"validator with DEL", "1", "\"a\x7f\"", "video/mp4", "", 500,
       "the file has no usable validator", std::nullopt},
      {"type with a control byte", "1", "\"a\"", "video/\x01mp4", "", 500,
       "the file has no usable type", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestConditions request;
    if (!c.range.empty()) request.range = {c.range};
    auto response = file_response(runtime(), std::make_shared<test::BytesFile>(c.file),
                                  {c.etag, c.type, std::nullopt}, false, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().status, c.status);
    EXPECT_EQ(response.error().message, c.message);
    if (c.content_range) {
      ASSERT_TRUE(response.error().header.has_value());
      EXPECT_EQ(response.error().header->first, "content-range");
      EXPECT_EQ(response.error().header->second, *c.content_range);
    } else {
      EXPECT_FALSE(response.error().header.has_value());
    }
  }
}

// Offsets that do not fit in 32 bits must survive from the range header to the read.
TEST_F(FileResponses, RangeBeyondFourGibOnASparseFile) {
  ferrun_core::testing::TempDir dir;
  const auto path = dir / "sparse.bin";
  {
    std::ofstream out(path, std::ios::binary);
    // 5 GiB is 5368709120 bytes. Writing four bytes at 5368709116 gives exactly that length, and
    // the gap before them reads as zeros. The LL suffix matters, as the shift would overflow a
    // 32-bit int. The enclosing block closes the stream, so the bytes are written out before the
    // file is opened for reading.
    out.seekp((5LL << 30) - 4);
    out.write("tail", 4);
  }
  auto file = ferrun_core::fs::RealFileSystem().open_random_access(path);
  ASSERT_TRUE(file.has_value());
  RequestConditions request;
  // The last four bytes. Cut to 32 bits, this offset would be 1073741820, which lies in the gap
  // and would give zeros instead of "tail".
  request.range = {"bytes=5368709116-"};
  auto response =
      file_response(runtime(), *file, {"\"s\"", "video/mp4", std::nullopt}, false, request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(test::header_of(*response, "content-range"), "bytes 5368709116-5368709119/5368709120");
  EXPECT_EQ(body_of(*response), "tail");
  // Starts at exactly 2^32, the first offset that needs more than 32 bits, and lies wholly in the
  // gap.
  request.range = {"bytes=4294967296-4294967299"};
  response = file_response(runtime(), *file, {"\"s\"", "video/mp4", std::nullopt}, false, request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(test::header_of(*response, "content-range"), "bytes 4294967296-4294967299/5368709120");
  // Built by count, because a literal made of NUL characters would convert to an empty string.
  EXPECT_EQ(body_of(*response), std::string(4, '\0'));
}

}  // namespace
}  // namespace ferrun_server::api::file_response_test
