// The speed test: its generated body, its query and its answers over a real connection.
#include "ferrun_server/api/speedtest.hpp"

#include <gtest/gtest.h>

#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::api::speedtest_test {
namespace {

// The first n bytes of SplitMix64 from `seed`, least significant byte first.
std::string reference_bytes(std::uint64_t seed, std::size_t n) {
  // The seed is a by-value copy, so advancing it here does not touch the caller's value.
  std::string out;
  while (out.size() < n) {
    const auto v = splitmix64_next(seed);
    // The size check in the inner loop cuts the last 64-bit word short: for n = 7 the top byte of
    // the first word is dropped, and for n = 9 one byte of the second word is kept.
    for (int b = 0; b < 8 && out.size() < n; ++b) out += static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  return out;
}

TEST(SpeedtestBody, GeneratorMatchesThePublishedSequence) {
  // Every call advances s, so the three expectations follow on from one another and must keep this
  // order.
  std::uint64_t s = 0;
  EXPECT_EQ(splitmix64_next(s), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(splitmix64_next(s), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(splitmix64_next(s), 0x06C45D188009454Full);
}

TEST(SpeedtestBody, ChunksAreTheSequenceWhateverTheirCut) {
  // A body length and the piece sizes expected for it, in order.
  struct Case {
    std::uint64_t bytes;
    std::vector<std::size_t> chunks;
  };
  // A piece holds at most 262'144 bytes and the last one takes what is left: 600'003 - 2 * 262'144
  // = 75'715. The row one byte over the limit checks that a second piece of a single byte is
  // produced.
  const Case cases[] = {
      {1, {1}},
      {7, {7}},
      {262'144, {262'144}},
      {262'145, {262'144, 1}},
      {600'003, {262'144, 262'144, 75'715}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SpeedtestBody body(c.bytes, 42);
    EXPECT_EQ(body.size(), c.bytes);
    std::string all;
    std::vector<std::size_t> sizes;
    // An empty piece marks the end of the body. The bytes are copied into `all` before the next
    // call, so the final comparison does not depend on how long a piece stays valid.
    for (auto piece = body.next_chunk(); !piece.empty(); piece = body.next_chunk()) {
      sizes.push_back(piece.size());
      all.append(piece);
    }
    EXPECT_EQ(sizes, c.chunks);
    // Joined pieces must equal one unbroken run from the same seed, so the generator may not
    // restart or skip bytes where a piece ends.
    EXPECT_EQ(all, reference_bytes(42, c.bytes));
  }
}

TEST(SpeedtestQuery, ReaderTable) {
  struct Case {
    std::string query;
    std::expected<std::uint64_t, std::string> want;
  };
  // Values are percent-decoded before they are parsed: "%2B7" becomes "+7" and reads as 7, while a
  // bare "+" has already turned into a blank and is refused. A key without "=" counts as an empty
  // value. The last two rows sit on either side of 2^64 - 1.
  const Case cases[] = {
      {"bytes=10", 10},
      {"x=1&bytes=5&y", 5},
      {"bytes=%31%32", 12},
      {"bytes=%2B7", 7},
      {"bytes=+7",
       std::unexpected(std::string("invalid digit found in string"))},  // "+" is a blank
      {"", std::unexpected(std::string("missing field `bytes`"))},
      {"byte=1", std::unexpected(std::string("missing field `bytes`"))},
      {"bytes=1&bytes=2", std::unexpected(std::string("duplicate field `bytes`"))},
      {"bytes=-5", std::unexpected(std::string("invalid digit found in string"))},
      {"bytes=1.5", std::unexpected(std::string("invalid digit found in string"))},
      {"bytes=", std::unexpected(std::string("cannot parse integer from empty string"))},
      {"bytes", std::unexpected(std::string("cannot parse integer from empty string"))},
      {"bytes=18446744073709551615", 18446744073709551615ull},
      {"bytes=18446744073709551616",
       std::unexpected(std::string("number too large to fit in target type"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(speedtest_query_bytes(c.query), c.want);
  }
}

TEST(Speedtest, AnswersOverALoopbackConnection) {
  testing::AppFixture app;
  testing::LoopbackServer server(app.make_state(), app);
  struct Case {
    std::string query;
    unsigned status;
    std::string message;
  };
  // Two kinds of refusal meet here. The first three values parse as 64-bit numbers and fail the
  // range check of 1 to 2^30; the last two fail in the query reader, whose message gets the
  // "Failed to deserialize" prefix.
  const Case refusals[] = {
      {"bytes=0", 400, "bytes must be between 1 and 1073741824"},
      {"bytes=1073741825", 400, "bytes must be between 1 and 1073741824"},
      {"bytes=18446744073709551615", 400, "bytes must be between 1 and 1073741824"},
      {"", 400, "Failed to deserialize query string: missing field `bytes`"},
      {"bytes=-5", 400, "Failed to deserialize query string: invalid digit found in string"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.query);
    testing::LoopbackClient client(server.port());
    client.send(testing::request_text("GET", "/v1/speedtest?" + c.query));
    const auto rs = client.responses(1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, c.status);
    // The message is pasted in without JSON escaping, which holds as long as the table has no
    // quotes or backslashes; backticks need none.
    EXPECT_EQ(rs[0].body, R"({"error":{"code":"bad_request","message":")" + c.message + "\"}}");
  }

  testing::LoopbackClient client(server.port());
  // The three requests go out in one send on one connection, so the answers are matched by
  // position: rs[0] belongs to bytes=1.
  client.send(testing::request_text("GET", "/v1/speedtest?bytes=1") +
              testing::request_text("GET", "/v1/speedtest?bytes=262145") +
              testing::request_text("GET", "/v1/speedtest?bytes=262145"));
  const auto rs = client.responses(3);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].body.size(), 1u);
  EXPECT_EQ(rs[0].header("content-length"), "1");
  EXPECT_EQ(rs[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(rs[0].header("cache-control"), "no-store");
  // The length is known before the body is generated, so even a body of two pieces is sent with
  // content-length and not chunked.
  EXPECT_FALSE(rs[1].chunked);
  EXPECT_EQ(rs[1].header("content-length"), "262145");
  EXPECT_EQ(rs[1].body.size(), 262'145u);
  EXPECT_NE(rs[1].body, rs[2].body);  // every request has its own seed
}

TEST(Speedtest, LargestSizeIsServedInFull) {
  testing::AppFixture app;
  testing::LoopbackServer server(app.make_state(), app);
  testing::LoopbackClient client(server.port(), std::chrono::seconds(120));
  // "Connection: close" makes the server end the connection after the body, which the check of
  // client.closed relies on.
  client.send(
      testing::request_text("GET", "/v1/speedtest?bytes=1073741824", {}, "Connection: close\r\n"));
  const auto total = client.drain_counting(4096);
  ASSERT_TRUE(client.closed);
  const auto& got = client.received();
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.substr(0, head_end).find("content-length: 1073741824"), std::string::npos);
  // The total counts head and body together, so the head and the four bytes of its closing blank
  // line are taken off.
  EXPECT_EQ(total - head_end - 4, 1'073'741'824u);
}

}  // namespace
}  // namespace ferrun_server::api::speedtest_test
