// The self-test's HTTP client: the request it writes, the parser on a table of answers,
// and whole exchanges with a canned server: plain and chunked answers, a server that
// closes mid-body, one that never answers (the deadline), nothing listening, and answers
// beyond the size limit.
#include "ferrun_gui/shell/selftest/http_client.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_gui/tests/shell/selftest/canned_server.hpp"

namespace ferrun_gui::selftest::http_client_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ferrun_core::testing::ThreadedRuntime;
using testing::CannedServer;
using Result = std::expected<HttpAnswer, std::string>;

// Results are compared whole, so one EXPECT_EQ covers the status, the body and, on failure, the
// exact error text.
Result ok(std::uint16_t status, std::string body) {
  return HttpAnswer{status, std::move(body)};
}
Result err(std::string_view text) {
  return std::unexpected(std::string(text));
}

TEST(SelfTestHttpRequest, NamesTheTargetAsASocketAddressAndAsksForAPlainAnswer) {
  const tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 47800);
  // The request is compared byte for byte. It asks the server to close, because the client takes
  // the end of the connection as the end of the answer.
  EXPECT_EQ(selftest_http_request(v4, "/v1/hello"),
            "GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:47800\r\nConnection: close\r\n"
            "Accept-Encoding: identity\r\nX-Client-Name: self-test\r\n\r\n");
  // An IPv6 address has colons of its own, so it needs brackets to keep the port apart: ::1 with
  // port 47800 becomes [::1]:47800.
  const tcp::endpoint v6(asio::ip::make_address("::1"), 47800);
  EXPECT_EQ(socket_address_text(v6), "[::1]:47800");
  EXPECT_TRUE(selftest_http_request(v6, "/v1/library")
                  .starts_with("GET /v1/library HTTP/1.1\r\nHost: [::1]:47800\r\n"));
  // The deadline is printed in seconds with no needless decimals: 5 s here, but 0.3 s for the 300
  // ms used further down.
  EXPECT_EQ(http_timeout_text(kHttpDeadline), "no answer within 5 s");
}

TEST(SelfTestParseAnswer, SplitsStatusAndBodyAndDecodesChunks) {
  // Shared by the rows that differ only in their chunks. Sizes are hexadecimal, so "A" announces
  // ten bytes. 10000000000000000 is 2 to the power of 64, one more than 64 bits can hold. In
  // "2\r\nabXY1\r\nc" the parser takes "ab", skips "XY" and reads 1 as the next size, which gives
  // "abc". The row that ends straight after its zero-size line shows that the closing empty line
  // isn't required.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    Result want;
  } cases[] = {
      {"status only", "HTTP/1.1 404 Not Found\r\n\r\n", ok(404, "")},
      {"plain body, Content-Length not consulted",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", ok(200, "hello")},
      {"HTTP/1.0 and a + sign", "HTTP/1.0 +201 Created\r\n\r\nx", ok(201, "x")},
      {"chunked", chunked_head + "5\r\nhello\r\n0\r\n\r\n", ok(200, "hello")},
      {"chunked in capitals",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       ok(200, "hello")},
      {"a later coding line still counts",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       ok(200, "abc")},
      {"two chunks, extensions, spaces, +, upper-case hex, trailers ignored",
       chunked_head + " +3 ;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\njunk",
       ok(200, "abc0123456789")},
      {"the two bytes after a chunk are skipped whatever they hold",
       chunked_head + "2\r\nabXY1\r\nc\r\n0\r\n", ok(200, "abc")},
      {"no zero-size chunk", chunked_head + "5\r\nhello\r\n", err(kChunksDamaged)},
      {"empty chunked body", chunked_head, err(kChunksDamaged)},
      {"a chunk cut short", chunked_head + "9\r\nhello\r\n0\r\n\r\n", err(kChunksDamaged)},
      {"not hexadecimal", chunked_head + "5g\r\nhello\r\n0\r\n\r\n", err(kChunksDamaged)},
      {"empty size", chunked_head + "\r\nhello\r\n0\r\n\r\n", err(kChunksDamaged)},
      {"a size beyond 64 bits", chunked_head + "10000000000000000\r\nx\r\n0\r\n\r\n",
       err(kChunksDamaged)},
      {"a size line that is not UTF-8", chunked_head + "5\xff\r\nhello\r\n0\r\n\r\n",
       err(kChunksDamaged)},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", err(kNoStatus)},
      {"no version", "SMTP 200 ready\r\n\r\n", err(kNoStatus)},
      {"no status code", "HTTP/1.1\r\n\r\n", err(kNoStatus)},
      {"a status beyond 16 bits", "HTTP/1.1 65536 Big\r\n\r\n", err(kNoStatus)},
      {"a status that is not a number", "HTTP/1.1 2x0 OK\r\n\r\n", err(kNoStatus)},
      {"the highest status", "HTTP/1.1 65535 Big\r\n\r\n", ok(65535, "")},
      {"a head that is not UTF-8", "HTTP/1.1 200 OK\r\nX: \xc3\x28\r\n\r\n", err(kNoTextHead)},
      {"no empty line", "HTTP/1.1 200 OK\r\nServer: x\r\n", err(kNotHttp)},
      {"too short", "\r\n\r", err(kNotHttp)},
      {"nothing", "", err(kNotHttp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selftest_parse_answer(c.bytes), c.want);
  }
}

struct ClientFixture : ::testing::Test {
  ThreadedRuntime runtime{2};

  // The outer result says whether the call ended at all, the inner one what the client returned. A
  // call that did not end becomes an error text of its own, so the comparison fails with a
  // readable message instead of an empty result being dereferenced.
  Result get(const tcp::endpoint& address, const std::string& path, HttpLimits limits = {}) {
    auto answer = runtime.block_on(selftest_http_get(address, path, limits));
    return answer ? *answer : err("the call did not end");
  }
};

TEST_F(ClientFixture, ReadsPlainAndChunkedAnswersUntilTheServerCloses) {
  // No length is given here, so the close by the server is what ends this body.
  CannedServer plain("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"app\":1}");
  EXPECT_EQ(get(plain.endpoint(), "/v1/hello"), ok(200, "{\"app\":1}"));
  ASSERT_EQ(plain.requests().size(), 1u);
  // What arrived on the socket is the same text the request builder returns, including the port
  // the server was given.
  EXPECT_EQ(plain.requests()[0], selftest_http_request(plain.endpoint(), "/v1/hello"));

  // The chunks hold four and three bytes, {"a" and :2}, and are joined without a gap.
  CannedServer chunked(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:2}\r\n0\r\n\r\n");
  EXPECT_EQ(get(chunked.endpoint(), "/v1/library"), ok(200, "{\"a\":2}"));
}

TEST_F(ClientFixture, AServerThatStopsMidBodyLeavesWhatCameOrADamagedChunkedBody) {
  // The end of the connection is the end of the answer: a plain body is taken as it came.
  CannedServer plain("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"items\":[");
  // Ten bytes came of the hundred announced, and the answer still counts as a success. A caller
  // has to notice the broken JSON itself.
  EXPECT_EQ(get(plain.endpoint(), "/v1/library"), ok(200, "{\"items\":["));
  // The size 10 is hexadecimal, so sixteen bytes are due and ten arrive. Unlike a plain body, a
  // chunked one shows that it is incomplete.
  CannedServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"items\":[");
  EXPECT_EQ(get(chunked.endpoint(), "/v1/library"), err(kChunksDamaged));
}

TEST_F(ClientFixture, AServerThatNeverAnswersRunsIntoTheDeadline) {
  CannedServer silent("", CannedServer::Mode::Silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(silent.endpoint(), "/v1/hello", {.deadline = std::chrono::milliseconds(300)}),
            err("no answer within 0.3 s"));
  // Only a lower bound is checked, so a slow machine can't fail the test; the error text already
  // proves that the deadline ended the call.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(silent.requests().size(), 1u) << "the request was written before the wait";
}

TEST_F(ClientFixture, NothingListeningGivesTheSystemsTextAtOnce) {
  tcp::endpoint closed;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor is closed at the end of this block,
    // so nothing listens there when the request is made, and the endpoint copied out stays usable.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint();
  }
  const auto refused = get(closed, "/v1/hello");
  ASSERT_FALSE(refused);
  // The expected text is taken from the system's error code, not written out, because its wording
  // differs between platforms.
  EXPECT_EQ(refused.error(),
            asio::error::make_error_code(asio::error::connection_refused).message());
}

TEST_F(ClientFixture, AnAnswerBeyondTheLimitIsCutThere) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The real limit: everything past 64 MiB of answer is left unread.
  CannedServer large(head + std::string(kHttpMaxAnswerBytes, 'x') + "beyond");
  // 64 MiB through a sanitizer build on a busy machine can take longer than the real 5 s.
  const auto cut = get(large.endpoint(), "/v1/library", {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(cut) << cut.error();
  // The limit counts the head too. The head is 19 bytes long, so 19 bytes fewer than the limit are
  // left for the body, and the cut falls before "beyond". Being cut is not an error for a plain
  // body.
  EXPECT_EQ(cut->body.size(), kHttpMaxAnswerBytes - head.size());
  EXPECT_EQ(cut->body.find_first_not_of('x'), std::string::npos);

  // A chunked body whose zero-size chunk lies past the limit is damaged.
  CannedServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                       std::string(0x400, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(get(chunked.endpoint(), "/v1/library", {.max_bytes = 512}), err(kChunksDamaged));
  // The same bytes parse under the default limits, so it was the cut that damaged the answer
  // above.
  EXPECT_EQ(get(chunked.endpoint(), "/v1/library"), ok(200, std::string(0x400, 'y')));
}

}  // namespace
}  // namespace ferrun_gui::selftest::http_client_test
