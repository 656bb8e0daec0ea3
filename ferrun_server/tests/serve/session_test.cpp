// Requests driven through the connection serving and the API router over an in-memory
// stream: routing, the JSON error answers, the filter, client names, and the HTTP/1.1
// rules (pipelining, close, HEAD, 100-continue, oversized headers, body framing), and
// bodies read by their routes under the body time-out and budget.
#include "ferrun_server/serve/http_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/tests/support/http_parse.hpp"
#include "ferrun_server/tests/support/piece_body.hpp"
#include "ferrun_server/tests/support/raised_exceptions.hpp"

namespace ferrun_server::serve::session_test {
namespace {

namespace asio = boost::asio;
using TestStream = boost::beast::test::stream;
using testing::parse_responses;
using testing::ParsedResponse;

// Members are initialised from top to bottom, and the order matters: the state is made from app
// and the router from the state. A test either calls exchange(), which runs a whole session over
// an in-memory stream, or spawns a session with serve_until_ended() and runs io itself. Both leave
// the session's result in end.
struct SessionFixture : ::testing::Test {
  testing::AppFixture app;
  std::shared_ptr<api::AppState> state = app.make_state();
  api::Router router = api::api_router(state);
  asio::io_context io;
  ferrun_core::sync::ShutdownSignal stop;
  // Overwritten by each session that exchange_on() or serve_until_ended() runs, so a test has to
  // read it before it starts the next one.
  SessionEnd end;
  std::size_t read_size = 0;  // the most one read of exchange_on's server side takes; 0: all

  // Registers a peer at the given address, which is what the local network filter judges. A test
  // that reads the connection's counters afterwards keeps the registration in a variable of its
  // own and uses exchange_on().
  ferrun_transport::ConnectionRegistration connect(const char* peer) {
    return app.registry->register_connection(
        ferrun_transport::TransportKind::Tcp,
        ferrun_transport::PeerAddress(asio::ip::make_address(peer), 40000), nullptr);
  }

  // Sends `input`, closes the client's side and returns everything the server wrote.
  std::string exchange(std::string_view input, const char* peer = "127.0.0.1",
                       SessionOptions options = {}) {
    auto reg = connect(peer);
    return exchange_on(reg.context(), input, options);
  }

  std::string exchange_on(const ferrun_transport::ConnectionContext& ctx, std::string_view input,
                          SessionOptions options = {}) {
    // Shared because the session takes the stream as a shared_ptr, while this function goes on
    // using it to set up the input.
    auto server = std::make_shared<TestStream>(io);
    TestStream client(io);
    server->connect(client);
    if (read_size > 0) server->read_size(read_size);
    // The input lies in the server's read buffer before the session starts, so several requests in
    // it arrive pipelined.
    server->append(input);
    // Closed before anything runs: the server still reads the whole input and then meets the end
    // of the stream. Without this, a kept-alive session would go on waiting for another request.
    // What the server writes can still be read from client afterwards.
    client.close();
    asio::co_spawn(io, serve_http_session(server, router, ctx, stop, options),
                   [this](std::exception_ptr e, SessionEnd result) {
                     // Rethrown inside the handler, an exception from the session leaves io.run()
                     // and fails the test instead of being lost.
                     if (e) std::rethrow_exception(e);
                     end = result;
                   });
    io.run();
    // An io_context that has run out of work stays stopped, and a later run() would return at
    // once. Tests call exchange() in loops, so it is made ready again here.
    io.restart();
    return std::string(client.str());
  }

  // Serves `stream` on the fixture's runtime; `ended` turns true with the session's end.
  template <class Stream>
  void serve_until_ended(std::shared_ptr<Stream> stream,
                         const ferrun_transport::ConnectionContext& ctx, SessionOptions options,
                         bool& ended) {
    // This only queues the session; nothing happens until the caller runs io. The handler writes
    // to ended by reference, so the caller's variable has to live until the session is over.
    asio::co_spawn(io, serve_http_session(std::move(stream), router, ctx, stop, options),
                   [this, &ended](std::exception_ptr e, SessionEnd result) {
                     if (e) std::rethrow_exception(e);
                     ended = true;
                     end = result;
                   });
  }

  // For input that should get exactly one answer. When there is none, a default ParsedResponse is
  // returned, so the caller's own checks fail instead of indexing an empty vector.
  ParsedResponse one(std::string_view input, const char* peer = "127.0.0.1") {
    const auto raw = exchange(input, peer);
    auto rs = parse_responses(raw);
    EXPECT_EQ(rs.size(), 1u) << raw;
    return rs.empty() ? ParsedResponse{} : rs[0];
  }
};

// The extra text goes in front of the empty line that ends the header, so it has to be whole field
// lines, each with its own CRLF. The Host line is there because a 1.1 request without one is
// answered with 400.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// A path that matches no route is a 404 without Allow, and a trailing slash or an extra segment is
// enough to miss. A known path with the wrong method is a 405 that lists the methods it takes.
// Bodies are compared as whole strings, so adding a feature to the hello answer means changing its
// row.
TEST_F(SessionFixture, RoutingAnswersTable) {
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {get("/v1/nope"), 404, R"({"error":{"code":"not_found","message":"no such endpoint"}})",
       "<absent>"},
      {get("/v1/library/"), 404, R"({"error":{"code":"not_found","message":"no such endpoint"}})",
       "<absent>"},
      {get("/"), 404, R"({"error":{"code":"not_found","message":"no such endpoint"}})", "<absent>"},
      {get("/v1/items/i_aaaaaaaaaaaaaaaa/extra"), 404,
       R"({"error":{"code":"not_found","message":"no such endpoint"}})", "<absent>"},
      {"POST /v1/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       R"({"error":{"code":"bad_request","message":"Method Not Allowed"}})", "GET,HEAD"},
      {"DELETE /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       R"({"error":{"code":"bad_request","message":"Method Not Allowed"}})", "PUT"},
      {get("/v1/hello"), 200,
       R"({"protocol":1,"app":"Quorvel Server","version":"0.1.0","server_id":"0a1b2c3d","name":"test-pc",)"
       R"("os":"windows","transports":{"tcp":47800,"quic":null,"alpn":"vorivoz/1"},"features":["sse",)"
       R"("progress_sync","overrides","remux","patched_serving","projections","force_remux","audio_only"],)"
       R"("library":{"short_clip_under_sec":150},"recommend":{"streams":4,"range_mib":8}})",
       "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = one(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("allow"), c.allow);
    // Only its presence is checked, as the row has no fixed time to compare with.
    EXPECT_NE(r.header("date"), "<absent>");
  }
}

// The subtitle index has to read as a u32: 4294967296 is 2^32, one more than fits, and a sign,
// letters or an exponent are refused as well. The two items targets fail earlier, in
// percent-decoding: ZZ is not hexadecimal, and FF decodes to a byte that cannot occur in UTF-8.
TEST_F(SessionFixture, BadPathParametersAreBadRequests) {
  const char* targets[] = {
      "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/subtitles/abc",
      "/v1/items/x/parts/y/subtitles/-1",
      "/v1/items/x/parts/y/subtitles/4294967296",
      "/v1/items/x/parts/y/subtitles/1e3",
      "/v1/items/%ZZ",
      "/v1/items/%FF",  // not UTF-8 once decoded
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    const auto r = one(get(t));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_NE(r.body.find(R"("code":"bad_request")"), std::string::npos) << r.body;
  }
  // A number that reads as u32 passes the router and reaches the subtitle route, which
  // knows no such part.
  state->library = ferrun_core::library::library_handle_new(
      ferrun_core::library::fixture::test_state(), app.clock, nullptr);
  // 4294967295 is 2^32 - 1, the largest index accepted. A 404 here instead of a 400 shows that the
  // number was read and the lookup made.
  EXPECT_EQ(one(get("/v1/items/x/parts/p_aaaaaaaaaaaaaaaa/subtitles/4294967295")).status, 404u);
}

TEST_F(SessionFixture, HeadIsAnsweredWithoutBody) {
  const auto raw = exchange("HEAD /v1/nope HTTP/1.1\r\nHost: x\r\n\r\n" + get("/v1/nope"));
  // The flags tell the parser which answers belong to HEAD requests. The first has a
  // Content-Length but no bytes after it; without the flag, the parser would take the second
  // answer for its body.
  const auto rs = parse_responses(raw, {true, false});
  ASSERT_EQ(rs.size(), 2u) << raw;
  EXPECT_EQ(rs[0].status, 404u);
  // The length that HEAD reports is compared with the size of the body that GET really sent for
  // the same target.
  EXPECT_EQ(rs[0].header("content-length"), std::to_string(rs[1].body.size()));
  EXPECT_TRUE(rs[0].body.empty());
  EXPECT_EQ(rs[1].status, 404u);  // the second answer starts right after the first head
}

TEST_F(SessionFixture, LocalNetworkFilter) {
  struct Case {
    const char* peer;
    bool local_only;
    unsigned status;
  };
  const Case cases[] = {
      {"192.168.1.20", true, 404}, {"::ffff:10.0.0.5", true, 404},
      {"fe80::1", true, 404},      {"8.8.8.8", true, 403},
      {"172.32.0.1", true, 403},   {"100.128.0.1", true, 403},
      {"2001:db8::1", true, 403},  {"::", true, 403},
      {"8.8.8.8", false, 404},     {"2001:db8::1", false, 404},
  };
  // The registry's total runs on through the whole table, so the expected count does too and ends
  // at 5.
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.local_only ? " local only" : " open"));
    app.set_local_only(c.local_only);
    const auto r = one(get("/v1/nope", "x-client-name: probe\r\n"), c.peer);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      ++refused;
      EXPECT_EQ(
          r.body,
          R"({"error":{"code":"forbidden","message":"this server only accepts connections from the local network"}})");
    }
    // Checked after the admitted peers as well, which shows that an answer from the router does
    // not raise the total.
    EXPECT_EQ(app.registry->totals().refused, refused);
  }
}

// The test does not set local_only, so it rests on the value the fixture starts with. The filter
// has to answer before the request is counted and its x-client-name recorded.
TEST_F(SessionFixture, RefusedRequestIsNeitherCountedNorNamed) {
  auto reg = connect("8.8.8.8");
  exchange_on(reg.context(), get("/v1/nope", "x-client-name: far away\r\n"));
  EXPECT_EQ(reg.context().shared->requests.load(), 0u);
  EXPECT_FALSE(reg.context().shared->client_name().has_value());
}

// The first name is stored without the blanks around it. The second request's value has nothing
// left to show as a name, and the third has no such field; neither replaces the stored name, but
// both are counted.
TEST_F(SessionFixture, ClientNameIsRecordedAndEveryRequestCounted) {
  auto reg = connect("10.0.0.7");
  const auto raw =
      exchange_on(reg.context(), get("/v1/nope", "x-client-name:  Vision Pro \r\n") +
                                     get("/v1/nope", "x-client-name: \t\xE2\x80\xAE\xC2\x9F \r\n") +
                                     get("/v1/nope"));
  EXPECT_EQ(parse_responses(raw).size(), 3u);
  EXPECT_EQ(reg.context().shared->requests.load(), 3u);
  EXPECT_EQ(reg.context().shared->client_name(), "Vision Pro");
}

// The four answers have four different statuses, so a swapped or missing one shows. The POST has
// neither a length nor a coding and thus no body, and the next request starts right after its
// header.
TEST_F(SessionFixture, PipelinedRequestsAreAnsweredInOrder) {
  const auto raw = exchange(get("/v1/nope") + "POST /v1/hello HTTP/1.1\r\nHost: x\r\n\r\n" +
                            get("/v1/hello") + get("/v1/items/x/parts/y/subtitles/z"));
  const auto rs = parse_responses(raw);
  ASSERT_EQ(rs.size(), 4u) << raw;
  EXPECT_EQ(rs[0].status, 404u);
  EXPECT_EQ(rs[1].status, 405u);
  EXPECT_EQ(rs[2].status, 200u);
  EXPECT_EQ(rs[3].status, 400u);
  // The client left between two requests, not inside one, which counts as a clean end.
  EXPECT_TRUE(end.ok()) << end.text();
}

// The fields of one request are its own: a header too large for the connection's block of
// field storage, a small one after it, and one without Host (refused) find none of the
// earlier requests' fields.
TEST_F(SessionFixture, KeptAliveRequestsReadOnlyTheirOwnFieldsWhateverTheirSize) {
  // The 120 lines come to 9010 bytes: 74 each for one-digit numbers, 75 for two digits and 76 for
  // three.
  std::string filler;
  for (int i = 0; i < 120; ++i)
    filler += "x-filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  auto reg = connect("10.0.0.9");
  // The name comes after the filler in the first request and before it in the third, so it has to
  // be found at either end of a large header. The fourth request omits Host; if the third's field
  // were still visible, it would be answered with 404 instead of 400.
  const auto raw = exchange_on(
      reg.context(), get("/v1/nope", filler + "x-client-name: first\r\n") + get("/v1/nope") +
                         get("/v1/nope", "x-client-name: third\r\n" + filler) +
                         "GET /v1/nope HTTP/1.1\r\nx-client-name: fourth\r\n\r\n");
  const auto rs = parse_responses(raw);
  ASSERT_EQ(rs.size(), 4u) << raw;
  EXPECT_EQ(rs[0].status, 404u);
  EXPECT_EQ(rs[1].status, 404u);
  EXPECT_EQ(rs[2].status, 404u);
  EXPECT_EQ(rs[3].status, 400u);  // no Host of its own
  // The second request has no name to store, and the refused fourth does not get to store its own.
  EXPECT_EQ(reg.context().shared->client_name(), "third");
}

TEST_F(SessionFixture, ConnectionCloseAndHttp10EndTheConnection) {
  struct Case {
    std::string first;
    std::string connection_header;
  };
  const Case cases[] = {
      {get("/v1/nope", "Connection: close\r\n"), "close"},
      {get("/v1/nope", "Connection: keep-alive, Close\r\n"), "close"},
      {"GET /v1/nope HTTP/1.0\r\n\r\n", "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A second, valid request follows each first one. It would get an answer if the connection
    // were kept.
    const auto raw = exchange(c.first + get("/v1/nope"));
    std::string rest;
    const auto rs = parse_responses(raw, {}, &rest);
    ASSERT_EQ(rs.size(), 1u) << raw;  // the second request is never read
    EXPECT_EQ(rs[0].header("connection"), c.connection_header);
    // rest takes the bytes after the last whole answer, so even the beginning of a second answer
    // would be noticed.
    EXPECT_TRUE(rest.empty());
  }
  // HTTP/1.0 asking to stay: kept, and said so.
  const auto raw =
      exchange("GET /v1/nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/v1/nope"));
  const auto rs = parse_responses(raw);
  ASSERT_EQ(rs.size(), 2u) << raw;
  EXPECT_EQ(rs[0].header("connection"), "keep-alive");
  // The answer repeats the request's 1.0, though the next request on the same connection is 1.1.
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 404 Not Found\r\n"));
}

// The oversized rows carry 71680 bytes in one place: in a field they give 431, in the target 414.
// Where a bad request ends cannot be relied on, so the valid request sent after it must get no
// answer.
TEST_F(SessionFixture, MalformedAndOversizedRequestsGetAStatusAndClose) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"oversized header",
       "GET /v1/nope HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      {"oversized target", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"no host", "GET /v1/nope HTTP/1.1\r\n\r\n", 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad content-length", "PUT /v1/progress HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(c.request + get("/v1/nope"));
    const auto rs = parse_responses(raw);
    // The raw text is cut to 300 characters to keep the failure message readable.
    ASSERT_EQ(rs.size(), 1u) << raw.substr(0, 300);
    EXPECT_EQ(rs[0].status, c.status);
    EXPECT_EQ(rs[0].header("content-type"), "application/json");
    EXPECT_EQ(rs[0].header("connection"), "close");
  }
}

// Framing two parties could read two ways is refused and the connection closed, so that
// nothing after it is taken for a request; the forms the message syntax allows are served.
TEST_F(SessionFixture, FramingFollowsTheMessageSyntax) {
  // statuses has one entry for each expected answer, so its size also says how many of the
  // requests may be served. closes is about the last of those answers.
  struct Case {
    const char* name;
    std::string input;
    std::vector<unsigned> statuses;
    bool closes;
  };
  // Sent right behind the doubtful framing. Were any of it taken for a request, hello would answer
  // 200 and the number of answers would be one too many.
  const std::string smuggled = get("/v1/hello");
  // This and put end without the empty line, so that each row can add its own framing fields and
  // finish the header.
  const std::string post = "POST /v1/hello HTTP/1.1\r\nHost: x\r\n";
  const std::string put =
      "PUT /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/json\r\n";
  // In the chunked PUT, two chunks of one byte make "{}", which the route reads and refuses with
  // 422 for its missing members; the next request is then found after the last chunk. The final
  // row is the opposite: the 405 leaves the five bytes of "hello" unread, so the connection
  // closes. An absolute target without a path counts as the root, which has no route.
  const Case cases[] = {
      {"a coding after chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       {400},
       true},
      {"no chunked coding", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, {400}, true},
      {"chunked beside a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       {400},
       true},
      {"a length beside chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400},
       true},
      {"a length beside another coding",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + smuggled,
       {400},
       true},
      {"chunked in HTTP/1.0",
       "POST /v1/hello HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: "
       "keep-alive\r\n\r\n0\r\n\r\n" +
           smuggled,
       {400},
       true},
      {"two Host lines",
       "GET /v1/hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled,
       {400},
       true},
      {"a target over the header limit",
       "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
       {414},
       true},
      {"absolute form",
       "GET http://x:47800/v1/hello HTTP/1.1\r\nHost: x\r\n\r\n" + get("/v1/nope"),
       {200, 404},
       false},
      {"absolute form, no path",
       "GET HTTP://x?a=1 HTTP/1.1\r\nHost: x\r\n\r\n" + get("/v1/hello"),
       {404, 200},
       false},
      {"empty lines before request lines",
       "\r\n" + get("/v1/hello") + "\r\n\n" + get("/v1/nope"),
       {200, 404},
       false},
      {"a later HTTP/1 minor version",
       "GET /v1/hello HTTP/1.2\r\nHost: x\r\n\r\n" + get("/v1/nope"),
       {200, 404},
       false},
      {"a chunked body its route reads",
       put + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n" + get("/v1/nope"),
       {422, 404},
       false},
      {"a body its route does not read",
       post + "Content-Length: 5\r\n\r\nhello" + smuggled,
       {405},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(c.input);
    const auto rs = parse_responses(raw);
    ASSERT_EQ(rs.size(), c.statuses.size()) << raw.substr(0, 400);
    for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].status, c.statuses[i]) << i;
    // The first answer says 1.1 both for the refused 1.0 request and for the 1.2 one.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 ")) << raw.substr(0, 40);
    // A connection that stays open is recognised by the missing field, as it is the default in
    // 1.1.
    EXPECT_EQ(rs.back().header("connection"), c.closes ? "close" : "<absent>");
  }
}

// The input stops inside a field name. That is an error for the session, but one that
// is_client_gone() tells apart from the others.
TEST_F(SessionFixture, ClientLeavingMidRequestIsClientGone) {
  exchange("GET /v1/nope HTTP/1.1\r\nHost: x\r\nX-Half");
  EXPECT_FALSE(end.ok());
  EXPECT_TRUE(is_client_gone(end)) << end.text();
  exchange("");  // closed before any byte: a clean end
  EXPECT_TRUE(end.ok()) << end.text();
}

// Heads that arrive a few bytes at a time are read as heads that arrive whole: empty lines
// before a request line, a line and a header cut anywhere, pipelined requests, and a peer
// that leaves inside a line or a header.
TEST_F(SessionFixture, HeadsArrivingInPiecesAreReadAsWholeOnes) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<unsigned> statuses;
    bool clean_end;
  };
  const Case cases[] = {
      {"pipelined after empty lines",
       "\r\n\n" + get("/v1/hello") + get("/v1/nope"),
       {200, 404},
       true},
      {"a later minor version", "GET /v1/hello HTTP/1.3\r\nHost: x\r\n\r\n", {200}, true},
      {"gone inside a request line", get("/v1/hello") + "GET /v1/hel", {200}, false},
      {"gone inside a header",
       get("/v1/nope") + "GET /v1/hello HTTP/1.1\r\nHost: x\r\nX-A",
       {404},
       false},
      {"an oversized line", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", {414}, false},
      {"an oversized header",
       get("/v1/hello", "X-Big: " + std::string(3000, 'b') + "\r\n"),
       {431},
       false},
  };
  // The lower limit puts the rows of 3000 characters over it while the others stay under it. The
  // oversized line also lacks a Host, and its 414 shows that the size is judged first.
  SessionOptions options;
  options.header_limit = 2048;
  // Pieces of one byte cut between any two characters, including the CR and LF of a line end; 3
  // and 40 move the cuts to other places.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{40}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // The previous round left its piece size here, and the reference run has to read without a
      // limit.
      read_size = 0;
      const auto whole = exchange(c.input, "127.0.0.1", options);
      // Saved now because the next exchange() overwrites end.
      const auto whole_end = end.text();
      read_size = piece;
      const auto pieces = exchange(c.input, "127.0.0.1", options);
      const auto rs = parse_responses(pieces);
      ASSERT_EQ(rs.size(), c.statuses.size()) << pieces.substr(0, 400);
      for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].status, c.statuses[i]) << i;
      EXPECT_EQ(end.ok(), c.clean_end) << end.text();
      // The way the session ends must not depend on how the bytes were cut, down to the error's
      // text.
      EXPECT_EQ(end.text(), whole_end);
      EXPECT_EQ(parse_responses(whole).size(), rs.size());
    }
  }
}

TEST_F(SessionFixture, ContinueIsSentBeforeTheBodyIsRead) {
  auto reg = connect("127.0.0.1");
  auto server = std::make_shared<TestStream>(io);
  TestStream client(io);
  server->connect(client);
  std::string seen;
  // Detached drops the session's result, so end stays untouched here and the test judges by the
  // bytes the client receives.
  asio::co_spawn(io, serve_http_session(server, router, reg.context(), stop, SessionOptions{}),
                 asio::detached);
  // The lambda captures locals by reference. This holds because io.run() below finishes the
  // coroutine before they go out of scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::string head =
            "PUT /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
        // "HTTP/1.1 100 Continue" is 21 characters, and two CRLFs make 25. async_read waits for
        // exactly that many and leaves later bytes in the stream.
        std::string interim(25, '\0');
        co_await asio::async_read(client, asio::buffer(interim), asio::use_awaitable);
        seen = interim;
        // The body is sent only once the interim answer is in. A server that read the body first
        // would wait for the client while the client waited for it.
        co_await asio::async_write(client, asio::buffer(std::string_view("{}")),
                                   asio::use_awaitable);
        // Ends the input, so the kept-alive session finishes.
        client.close();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, "HTTP/1.1 100 Continue\r\n\r\n");
  // The interim answer has already been read out of the stream, so str() now holds just the final
  // one.
  const auto rs = parse_responses(client.str());
  ASSERT_EQ(rs.size(), 1u) << client.str();
  EXPECT_EQ(rs[0].status, 422u);  // the progress route read the whole body: "{}" lacks its members
}

// A body announced at the limit of which one byte comes, over a real socket pair, served
// as a TCP connection and as a QUIC stream is. The filter answers a refused peer at once,
// however long the body time-out; a local peer's route waits for the body until the
// time-out; with the budget spent, the route is told at once. The connection closes
// after each answer, and the body's charge on the budget is given back.
TEST_F(SessionFixture, BodiesAreReadByTheirRouteAfterTheFilterOnAClock) {
  using namespace std::chrono_literals;
  using Socket = asio::local::stream_protocol::socket;
  // The one-hour rows must be answered without the time-out playing any part, since the run below
  // lasts ten seconds at most. The 100ms rows are the ones where the time-out itself produces the
  // answer.
  struct Case {
    const char* name;
    const char* peer;
    bool quic_stream;
    std::chrono::steady_clock::duration body_timeout;
    std::uint64_t budget;
    unsigned status;
  };
  const Case cases[] = {
      {"refused, TCP", "8.8.8.8", false, 1h, kBodyBudgetBytes, 403},
      {"refused, QUIC stream", "8.8.8.8", true, 1h, kBodyBudgetBytes, 403},
      {"local, TCP", "192.168.1.20", false, 100ms, kBodyBudgetBytes, 408},
      {"local, QUIC stream", "192.168.1.20", true, 100ms, kBodyBudgetBytes, 408},
      {"local, budget spent", "192.168.1.20", false, 1h, 0, 503},
  };
  app.set_local_only(true);
  // Announces the largest body allowed and sends a single "{" of it, so a route that reads the
  // body is left waiting for the rest.
  const std::string head =
      "PUT /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: " +
      std::to_string(http::kRequestBodyLimit) + "\r\n\r\n{";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = connect(c.peer);
    Socket server_side(io);
    Socket client(io);
    asio::local::connect_pair(server_side, client);
    auto server = std::make_shared<Socket>(std::move(server_side));
    SessionOptions options;
    // The TCP rows allow keep-alive and count each request as a stream; the QUIC rows turn both
    // off. The TCP rows still have to close, because the rest of the announced body never came.
    options.keep_alive = !c.quic_stream;
    options.request_is_stream = !c.quic_stream;
    options.body_read_timeout = c.body_timeout;
    // Each row has its own budget, so what is left at the end can be compared with what it started
    // with.
    options.body_budget = std::make_shared<BodyBudget>(c.budget);
    bool ended = false;
    serve_until_ended(std::move(server), reg.context(), options, ended);
    std::string got;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
          std::array<char, 4096> buf;
          for (;;) {
            // With as_tuple the server's close arrives as an error code and not as an exception,
            // so the loop can end and set closed.
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf),
                                                           asio::as_tuple(asio::use_awaitable));
            got.append(buf.data(), n);
            if (ec) break;
          }
          closed = true;
        },
        asio::detached);
    // run_for rather than run: a session that never ended would hang the test, while this turns it
    // into a failed assertion.
    io.run_for(10s);  // the client never closes its side: only the server can end this
    io.restart();
    ASSERT_TRUE(ended && closed) << got;
    const auto rs = parse_responses(got);
    ASSERT_EQ(rs.size(), 1u) << got;
    EXPECT_EQ(rs[0].status, c.status);
    EXPECT_EQ(rs[0].header("connection"), "close");
    // The full amount is back, whether the body was refused, timed out or never granted. In the
    // last row that amount is 0.
    EXPECT_EQ(options.body_budget->left(), c.budget);
  }
}

// The announced length alone is enough to refuse, as not one byte of the body is sent. An interim
// answer would have invited the client to send what the server will not take, so the first thing
// out must be the final answer.
TEST_F(SessionFixture, BodyOverTheLimitIsRefusedWithoutContinue) {
  const auto raw = exchange(
      "PUT /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_FALSE(raw.starts_with("HTTP/1.1 100")) << raw;
  const auto rs = parse_responses(raw);
  ASSERT_EQ(rs.size(), 1u) << raw;
  EXPECT_EQ(rs[0].header("connection"), "close");
}

// With request_is_stream set, two requests on one connection count as two streams, and each is
// closed again once it is answered. The connection's own counters and the registry's totals have
// to agree, so the registration is kept alive while both are read.
TEST_F(SessionFixture, EveryRequestIsOneStreamWhenAskedTo) {
  auto reg = connect("127.0.0.1");
  SessionOptions tcp;
  tcp.request_is_stream = true;
  exchange_on(reg.context(), get("/v1/nope") + get("/v1/nope"), tcp);
  EXPECT_EQ(reg.context().shared->streams_total.load(), 2u);
  EXPECT_EQ(reg.context().shared->open_streams.load(), 0u);
  EXPECT_EQ(reg.context().shared->streams_failed.load(), 0u);
  EXPECT_EQ(app.registry->totals().streams_total, 2u);
  EXPECT_EQ(app.registry->totals().open_streams, 0u);
}

using testing::PieceBody;

TEST_F(SessionFixture, BodySourcesAreFramedByWhatIsKnown) {
  // Keeps a reference to each body in the order the handlers ran, so the tests can look at a
  // body's counters after its response is gone. Index 2 is the one made for the HEAD request.
  std::vector<std::shared_ptr<PieceBody>> made;
  api::Router custom(state);
  custom.route(http::Method::Get, "/sized",
               [&](api::HandlerContext) -> asio::awaitable<api::HandlerResult> {
                 http::Response r;
                 // "abc" three times with its size known: 9 bytes, sent under a length. The other
                 // route gives "xy" twice without a size, which makes chunks in 1.1 and a close in
                 // 1.0.
                 r.body = made.emplace_back(std::make_shared<PieceBody>("abc", 3, true));
                 co_return r;
               });
  custom.route(http::Method::Get, "/unsized",
               [&](api::HandlerContext) -> asio::awaitable<api::HandlerResult> {
                 http::Response r;
                 r.body = made.emplace_back(std::make_shared<PieceBody>("xy", 2, false));
                 co_return r;
               });
  router = custom;
  // The HTTP/1.0 request has to come last, because its body ends with the connection and nothing
  // could follow it.
  const auto raw =
      exchange(get("/sized") + get("/unsized") + "HEAD /sized HTTP/1.1\r\nHost: x\r\n\r\n" +
               "GET /unsized HTTP/1.0\r\n\r\n");
  const auto rs = parse_responses(raw, {false, false, true, false});
  ASSERT_EQ(rs.size(), 4u) << raw;
  EXPECT_EQ(rs[0].body, "abcabcabc");
  EXPECT_EQ(rs[0].header("content-length"), "9");
  EXPECT_FALSE(rs[0].chunked);
  EXPECT_EQ(rs[1].body, "xyxy");
  EXPECT_TRUE(rs[1].chunked);
  EXPECT_EQ(rs[1].header("content-length"), "<absent>");
  EXPECT_EQ(rs[2].header("content-length"), "9");
  EXPECT_EQ(made[2]->reads, 0);   // HEAD never reads the body
  EXPECT_EQ(rs[3].body, "xyxy");  // HTTP/1.0: until the connection closes
  EXPECT_EQ(rs[3].header("connection"), "close");
}

// More pieces than one write gathers, of every small length: the bytes arrive whole and in
// order under their length, and the answer after them is framed where it should be.
TEST_F(SessionFixture, SharedPiecesAreSentWholeAcrossGatheredWrites) {
  // Built from 300 pieces that differ, so a lost, doubled or swapped one changes the text;
  // expected collects the same bytes in one plain string.
  auto text = std::make_shared<ferrun_core::PiecedText>();
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Piece i is i % 7 letters followed by the number i. For i = 8 that is one letter, the ninth
    // of the alphabet, and the number: "i8". For multiples of 7 it is the number alone.
    std::string piece(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
    piece += std::to_string(i);
    expected += piece;
    // Every third piece is handed over as a string of its own, and the others as views with an
    // owner, so both kinds are mixed in one write.
    if (i % 3 == 0) {
      text->append_owned(std::move(piece));
    } else {
      // The view has to be taken from *owner after the move, as piece is no longer usable. The
      // shared owner goes with the view because this local one ends with the loop's round.
      auto owner = std::make_shared<const std::string>(std::move(piece));
      text->append(*owner, owner);
    }
  }
  const http::SharedPieces body = std::move(text);
  api::Router custom(state);
  custom.route(http::Method::Get, "/pieces",
               [&](api::HandlerContext) -> asio::awaitable<api::HandlerResult> {
                 http::Response r;
                 // Copies the handle and not the text, so all three requests are answered from the
                 // same pieces.
                 r.body = body;
                 co_return r;
               });
  router = custom;
  // The HEAD stands between the two GETs: a body wrongly sent for it, or a first body that is too
  // long or too short, would spoil the answers after it.
  const auto raw =
      exchange(get("/pieces") + "HEAD /pieces HTTP/1.1\r\nHost: x\r\n\r\n" + get("/pieces"));
  const auto rs = parse_responses(raw, {false, true, false});
  ASSERT_EQ(rs.size(), 3u) << raw;
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_EQ(rs[i].body, expected);
    EXPECT_EQ(rs[i].header("content-length"), std::to_string(expected.size()));
    EXPECT_FALSE(rs[i].chunked);
  }
  EXPECT_EQ(rs[1].header("content-length"), std::to_string(expected.size()));
  EXPECT_TRUE(rs[1].body.empty());
}

// The stop cuts a body still on its way: the connection ends at once, unanswered, and the
// session ends without an error of its own.
TEST_F(SessionFixture, StopCutsABodyStillArriving) {
  using Socket = asio::local::stream_protocol::socket;
  auto reg = connect("127.0.0.1");
  Socket server_side(io);
  Socket client(io);
  asio::local::connect_pair(server_side, client);
  auto server = std::make_shared<Socket>(std::move(server_side));
  bool ended = false;
  serve_until_ended(std::move(server), reg.context(), SessionOptions{}, ended);
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Announces 100 bytes and sends one, so the body can never be complete and the route is
        // still reading when the stop comes.
        const std::string head =
            "PUT /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/json\r\nContent-Length: 100\r\n"
            "Expect: 100-continue\r\n\r\n{";
        co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
        std::array<char, 4096> buf;
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
          got.append(buf.data(), n);
          // The body is being read once "100 Continue" is out.
          if (got.find("\r\n\r\n") != std::string::npos) stop.trigger();
          // The loop goes on after the stop until the server closes, so anything the server still
          // wrote would end up in got.
          if (ec) break;
        }
      },
      asio::detached);
  // There is no time limit here: the client does not close first, so run() returns because the
  // stop ended the session.
  io.run();
  ASSERT_TRUE(ended);
  // Nothing follows the interim answer, not even an error status for the unfinished request.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(end.ok()) << end.text();
}

// A kept-alive connection's requests raise no exception: not the time-out's wait and not
// the stop's, which are cut only when they are due, nor anything else on the way. The
// session runs as the listener runs it, in a task that can be aborted.
TEST_F(SessionFixture, KeptAlivePingsRaiseNoException) {
  using Socket = asio::local::stream_protocol::socket;
  constexpr int kPings = 1'000;
  // The counter is tried out first with one deliberate throw. If it did not work, before and after
  // would be equal anyway and the test would prove nothing.
  const auto counted = testing::raised_exceptions();
  try {
    throw std::runtime_error("counted");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(testing::raised_exceptions(), counted + 1);  // the count sees a throw

  auto reg = connect("127.0.0.1");
  Socket server_side(io);
  Socket client(io);
  asio::local::connect_pair(server_side, client);
  auto server = std::make_shared<Socket>(std::move(server_side));
  ferrun_core::sync::TaskSet tasks(io.get_executor());
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's own frame. Captures would live in the temporary lambda, which is gone by the time
  // the coroutine resumes.
  tasks.spawn([](std::shared_ptr<Socket> stream, api::Router r,
                 ferrun_transport::ConnectionContext ctx, ferrun_core::sync::ShutdownSignal s,
                 SessionEnd& out) -> asio::awaitable<void> {
    out = co_await serve_http_session(std::move(stream), std::move(r), std::move(ctx), std::move(s),
                                      SessionOptions{});
  }(server, router, reg.context(), stop, end));
  // Gives up the test's handle, so it does not keep the server's socket open once the session is
  // done with it.
  server.reset();
  int answered = 0;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        namespace bhttp = boost::beast::http;
        const std::string ping = get("/v1/ping");
        // Kept outside the loop because a read may take in more than one answer, and what is left
        // over belongs to the next.
        boost::beast::flat_buffer buffer;
        // The first exchange may set up what later ones reuse; the count starts after it.
        for (int i = 0; i <= kPings; ++i) {
          // Round 0 is the warm-up, so the count covers rounds 1 to 1000, while answered also
          // includes round 0 and should reach 1001.
          if (i == 1) before = testing::raised_exceptions();
          // The client's own calls report errors as values too; an exception of theirs would
          // otherwise be mixed up with the session's.
          auto [wec, wn] = co_await asio::async_write(client, asio::buffer(ping),
                                                      asio::as_tuple(asio::use_awaitable));
          bhttp::response<bhttp::string_body> answer;
          auto [rec, rn] = co_await bhttp::async_read(client, buffer, answer,
                                                      asio::as_tuple(asio::use_awaitable));
          // Any departure from a kept-alive 204 stops the loop, and answered then falls short of
          // the expected number.
          if (wec || rec || answer.result_int() != 204 || !answer.keep_alive()) break;
          ++answered;
        }
        // Read before the shutdown, so the end of the connection is not part of what is measured.
        after = testing::raised_exceptions();
        // Closes just the sending direction. The server sees the end of input between two requests
        // and finishes cleanly, which lets io.run() return.
        client.shutdown(Socket::shutdown_send);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answered, kPings + 1);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(end.ok()) << end.text();
}

}  // namespace
}  // namespace ferrun_server::serve::session_test
