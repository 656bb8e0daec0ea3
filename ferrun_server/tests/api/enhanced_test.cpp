// The enhanced-stream routes: the segment number, the forwarded query, the mapping of the
// live enhancer's answers, and whole requests through a server on 127.0.0.1 to the
// stand-in program, which the supervisor starts on first use.
#include <gtest/gtest.h>

#include <fstream>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/enhanced.hpp"
#include "ferrun_server/enhancer/locate.hpp"
#include "ferrun_server/tests/enhancer/helper/env_reader.hpp"
#include "ferrun_server/tests/enhancer/helper/fake_content.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::api::enhanced_test {

namespace api = ferrun_server::api;
namespace enh = ferrun_server::enhancer;
namespace http = ferrun_server::http;
namespace content = ferrun_server::testing::fake_enhancer;
namespace library = ferrun_core::library;
namespace fs = std::filesystem;
using ferrun_server::testing::AppFixture;
using ferrun_server::testing::LoopbackClient;
using ferrun_server::testing::LoopbackServer;
using ferrun_server::testing::ParsedResponse;
using ferrun_server::testing::request_text;

namespace {

// Flattens an error to one line so that a single comparison covers status, code, message and
// header, for example "503 not_ready some text [retry-after: 1]".
std::string show(const api::ApiError& e) {
  std::string out = std::to_string(e.status) + " " + std::string(api::api_error_code_text(e.code)) +
                    " " + e.message;
  // Without a header no brackets are written, so a header that is missing or unexpected also
  // breaks the comparison.
  if (e.header) out += " [" + e.header->first + ": " + e.header->second + "]";
  return out;
}

std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}

}  // namespace

// A number may have leading zeros and one lower-case ".m4s" suffix, nothing else. 4294967295 is
// the largest 32-bit value; 4294967296 has to be refused, since wrapping around would silently ask
// for segment 0.
TEST(EnhancedRoutes, SegmentNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"12", 12u},
      {"12.m4s", 12u},
      {"007", 7u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967295.m4s", 4294967295u},
      {"4294967296", {}},
      {"+12", {}},
      {"-1", {}},
      {"12.M4S", {}},
      {".m4s", {}},
      {"", {}},
      {" 12", {}},
      {"1 2", {}},
      {"12.m4s.m4s", {}},
      {"0x1", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto got = api::parse_segment_number(text);
    if (expected) {
      // Reading the value of a failed result is undefined, so this must end the test before the
      // next line dereferences it.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(show(got.error()), "400 bad_request malformed segment number");
    }
  }
}

// The function joins the path it is given with the query cut from the received target. The cut is
// at the first "?", so a later one stays part of the query, as in "a=?b/~". An empty query loses
// its "?" altogether. Blank, tab, "#", DEL and bytes above ASCII are refused, while percent
// escapes go through undecoded.
TEST(EnhancedRoutes, TheQueryIsForwardedAsReceivedOrRefused) {
  const std::string path = "/v1/enhanced/i_x/index.m3u8";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/v1/enhanced/i_x/index.m3u8", path},
      {"/v1/enhanced/i_x/index.m3u8?", path},
      {"/v1/enhanced/i_x/index.m3u8?a=1&b=%20x", path + "?a=1&b=%20x"},
      {"/v1/enhanced/i_x/index.m3u8?a=?b/~", path + "?a=?b/~"},
      {"/v1/enhanced/i_x/index.m3u8?a b", {}},
      {"/v1/enhanced/i_x/index.m3u8?a#b", {}},
      {"/v1/enhanced/i_x/index.m3u8?a\x7F", {}},
      {"/v1/enhanced/i_x/index.m3u8?\xC3\xA9", {}},
      {"/v1/enhanced/i_x/index.m3u8?a\tb", {}},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    // The path is passed separately from the target because the routes may rewrite it, as they do
    // when segment "007" is asked for upstream as "7.m4s".
    const auto got = api::enhanced_upstream_path(path, target);
    if (expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(show(got.error()), "400 bad_request malformed query string");
    }
  }
}

// Statuses 400, 404, 409 and 416 have answers of their own; the others in the table share one 503
// that asks the client to retry. That includes 201 and 204: a success status is not enough to be
// passed on.
TEST(EnhancedRoutes, TheEnhancersErrorStatusesMapOntoTheApisAnswers) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> content_range;
    std::string expected;
  };
  // Shared by the rows whose status has no meaning of its own for a client, so that the text
  // stands in one place.
  const std::string busy =
      "503 not_ready the PC's enhancer could not produce the segment in time [retry-after: 1]";
  const std::vector<Case> cases = {
      {400, {}, "400 bad_request invalid enhanced stream request"},
      {404, {}, "404 not_found no such item or segment"},
      {409, {}, "409 not_ready another enhanced stream replaced this one"},
      {416, "bytes */1234", show(api::api_range_not_satisfiable(1234))},
      {416, "bytes */ +1234 ", show(api::api_range_not_satisfiable(1234))},
      {416, {}, show(api::api_range_not_satisfiable(0))},
      {416, "bytes 0-1/1234", show(api::api_range_not_satisfiable(0))},
      {416, "bytes */", show(api::api_range_not_satisfiable(0))},
      {416, "Bytes */1234", show(api::api_range_not_satisfiable(0))},
      {416, "bytes */12x", show(api::api_range_not_satisfiable(0))},
      {100, {}, busy},
      {201, {}, busy},
      {204, {}, busy},
      {302, {}, busy},
      {401, {}, busy},
      {500, {}, busy},
      {503, {}, busy},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    // The upstream body "{}" appears in none of the expected texts: the API writes its own message
    // and drops what the enhancer said.
    enh::EnhancerResponse upstream{.status = k.status,
                                   .content_range = k.content_range,
                                   .body = std::make_shared<const std::string>("{}")};
    const auto got = api::enhanced_response_from_upstream(upstream, http::Method::Get, "video/mp4");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(show(got.error()), k.expected);
  }
  // The table above uses this constructor for its expected values, so its status, code and header
  // are pinned here separately. Otherwise a mistake in it would appear on both sides and cancel
  // out.
  EXPECT_EQ(show(api::api_range_not_satisfiable(1234)),
            "416 range_not_satisfiable " + api::api_range_not_satisfiable(1234).message +
                " [content-range: bytes */1234]");
  // The error's own text "x" must not reach the client; the fixed message replaces it.
  EXPECT_EQ(show(api::enhanced_error_from_io(
                ferrun_core::IoError::make(ferrun_core::IoKind::TimedOut, "x"))),
            "503 not_ready the PC's enhancer did not answer in time [retry-after: 1]");
}

TEST(EnhancedRoutes, PassedThroughAnswersCarryTheirHeadersInOrder) {
  const auto body = std::make_shared<const std::string>("0123456789");
  // The claimed length of 99 contradicts the ten bytes of the body on purpose. For a GET the
  // length sent has to be the body's real size, 10, or the client would wait for bytes that never
  // come.
  enh::EnhancerResponse partial{.status = 206,
                                .content_type = "video/iso.segment",
                                .content_length = "99",
                                .content_range = "bytes 0-9/100",
                                .body = body};
  auto got = api::enhanced_response_from_upstream(partial, http::Method::Get, "video/mp4");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 206);
  // The fields are compared as a vector, so their order counts as well as their values, and an
  // extra header fails the test too.
  EXPECT_EQ(got->headers.fields(),
            (std::vector<http::Headers::Field>{{"content-type", "video/iso.segment"},
                                               {"content-length", "10"},
                                               {"accept-ranges", "bytes"},
                                               {"cache-control", "no-store"},
                                               {"content-range", "bytes 0-9/100"}}));
  // std::get throws when the variant holds something else, so the kind of body is settled first.
  ASSERT_TRUE(std::holds_alternative<http::SharedBytes>(got->body));
  EXPECT_EQ(std::get<http::SharedBytes>(got->body).get(), body.get());  // no copy

  // HEAD: the enhancer's length, no body; its absence or garbage gives 0.
  const std::vector<std::pair<std::optional<std::string>, std::string>> lengths = {
      {"4096", "4096"},
      {"+4096", "4096"},
      {std::nullopt, "0"},
      {"-1", "0"},
      {"12a", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "0"}};
  // The length is parsed and written anew, not copied: "+4096" comes out as "4096". The largest
  // 64-bit number still passes, and one more overflows and gives 0.
  for (const auto& [length, expected] : lengths) {
    SCOPED_TRACE(length.value_or("<none>"));
    // The body is empty, as after a HEAD, so a non-zero length in the answer can only come from
    // the enhancer's header.
    enh::EnhancerResponse head{
        .status = 200, .content_length = length, .body = std::make_shared<const std::string>()};
    auto h = api::enhanced_response_from_upstream(head, http::Method::Head,
                                                  "application/vnd.apple.mpegurl");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(header(*h, "content-type"), "application/vnd.apple.mpegurl");  // the route's default
    EXPECT_EQ(header(*h, "content-length"), expected);
    EXPECT_EQ(header(*h, "content-range"), "<none>");
    // A HEAD answer holds no body at all, which is different from holding an empty string.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(h->body));
  }

  // A line break inside a header value would let the enhancer start a header of its own, here "x:
  // y". The whole answer is refused with a 500; the value is not cleaned up.
  enh::EnhancerResponse broken{
      .status = 200, .content_type = std::string("video/mp4\r\nx: y"), .body = body};
  auto refused = api::enhanced_response_from_upstream(broken, http::Method::Get, "video/mp4");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(show(refused.error()), "500 internal response could not be built");
}

namespace {

// A server with a library of ready items and one that is still being probed, and the
// stand-in live enhancer planted where the supervisor looks first.
struct EnhancedServer {
  // Members are initialised in the order they are declared, and the state is made from app, so app
  // has to stand above it. Moving these lines changes what is alive when.
  ferrun_core::testing::TempDir tmp;
  AppFixture app;
  std::shared_ptr<ferrun_server::api::AppState> state = app.make_state();
  std::string ready_id;
  // Optional because the server can start only after the constructor body has filled in the
  // library and the enhancer.
  std::optional<LoopbackServer> server;

  // Without an address the supervisor launches the program planted in the temporary directory.
  // With one, it is pointed at that address through the environment variable. Names in `unprobed`
  // become additional items that are not ready.
  explicit EnhancedServer(std::optional<std::string> given_addr = std::nullopt,
                          const std::vector<std::string>& unprobed = {}) {
    std::vector<ferrun_server::testing::FixtureFile> files = {{.name = "a.mp4", .planned = true},
                                                              {.name = "b.mp4", .planned = true}};
    for (const auto& name : unprobed) files.push_back({.name = name, .probed = false});
    state->library = ferrun_server::testing::library_with(app.clock, app.sink, files);
    const auto snapshot = library::library_snapshot_current(*state->library);
    for (const auto& item : snapshot->items) {
      // Keeps the first ready item of the snapshot; later ones do not replace it.
      if (item.state == ferrun_core::ItemState::Ready && ready_id.empty())
        ready_id = item.id.as_str();
    }
    // A fatal assertion returns from its function and cannot be used in a constructor, so this one
    // records the failure and goes on.
    EXPECT_FALSE(ready_id.empty());
    // The link's directory is also the path handed to the fixed environment below; the two must
    // stay the same for the program to be found.
    fs::create_symlink(FERRUN_FAKE_ENHANCER, tmp / std::string(enh::kEnhancerExeName));
    std::map<std::string, std::string, std::less<>> vars;
    // The variable is set only when an address was given, so the supervisor sees it as absent, not
    // as empty.
    if (given_addr) vars[std::string(enh::kEnhancerAddrVariable)] = *given_addr;
    auto env = ferrun_server::testing::fixed_environment(vars, tmp.path());
    state->enhancer =
        enh::enhancer_supervisor_from_env(app.blocking.get_executor(), {.env = env, .clock = {}});
    // Starting the server comes last: from here on requests can arrive, and they use the library
    // and enhancer set above.
    server.emplace(state, app);
  }
  // The server goes first, so that no request reaches a supervisor that is being stopped. Members
  // are destroyed after this body, so state and app are still alive for both calls.
  ~EnhancedServer() {
    server.reset();
    state->enhancer->stop();
  }

  // Sends one request on a connection of its own. Header lines in `extra` must each end with a
  // line break, because "Connection: close" is appended directly behind them.
  ParsedResponse ask(const std::string& method, const std::string& target,
                     const std::string& extra = "") {
    LoopbackClient client(server->port(), std::chrono::seconds(30));
    EXPECT_TRUE(client.connected);
    client.send(request_text(method, target, {}, extra + "Connection: close\r\n"));
    // The reader has to know about HEAD: such an answer may announce a content-length that no body
    // follows, and waiting for those bytes would run into the timeout.
    auto got = client.responses(1, {method == "HEAD"});
    EXPECT_EQ(got.size(), 1u) << target;
    // With no answer the failure is already recorded, and an empty response avoids calling front()
    // on an empty vector.
    return got.empty() ? ParsedResponse{} : got.front();
  }
};

std::string error_of(const ParsedResponse& r) {
  return std::to_string(r.status) + " " + r.body;
}

// Nothing is escaped here, so code and message must not contain quotes, backslashes or control
// characters.
std::string api_body(std::string_view code, std::string_view message) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" +
         std::string(message) + "\"}}";
}

}  // namespace

TEST(EnhancedRoutesThroughTheEnhancer, PlaylistInitAndSegmentsArriveByteForByte) {
  EnhancedServer s;
  const std::string base = "/v1/enhanced/" + s.ready_id;

  // Asked before any stream request, since those start the enhancer and the state would then no
  // longer be idle.
  auto status = s.ask("GET", "/v1/enhanced/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"state\":\"idle\"}");

  auto playlist = s.ask("GET", base + "/index.m3u8");
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.header("cache-control"), "no-store");
  EXPECT_EQ(playlist.header("accept-ranges"), "bytes");
  EXPECT_EQ(playlist.body, content::playlist(s.ready_id));

  auto init = s.ask("GET", base + "/init.mp4");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "video/mp4");
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the binary
  // data. The segments are handled the same way.
  EXPECT_TRUE(init.body == content::init_segment()) << "the init segment differs";

  // The last number is the largest the route accepts and shows that it survives the whole way to
  // the enhancer and back.
  for (const std::uint32_t n : {0u, 1u, 2u, 4294967295u}) {
    SCOPED_TRACE(n);
    auto seg = s.ask("GET", base + "/seg/" + std::to_string(n) + ".m4s");
    EXPECT_EQ(seg.status, 200);
    EXPECT_EQ(seg.header("content-length"), std::to_string(content::segment(n).size()));
    EXPECT_TRUE(seg.body == content::segment(n)) << "segment " << n << " differs";
  }

  // Ranges go to the init and segment routes unchanged, and the part comes back as sent.
  auto part = s.ask("GET", base + "/seg/3", "Range: bytes=100-60099\r\n");
  // Both ends of a byte range are included: 100 to 60099 is 60000 bytes, which is the length given
  // to substr.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"),
            "bytes 100-60099/" + std::to_string(content::segment(3).size()));
  EXPECT_TRUE(part.body == content::segment(3).substr(100, 60000));
  auto init_part = s.ask("GET", base + "/init.mp4", "Range: bytes=0-9\r\n");
  EXPECT_EQ(init_part.status, 206);
  EXPECT_TRUE(init_part.body == content::init_segment().substr(0, 10));

  auto head = s.ask("HEAD", base + "/index.m3u8");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(content::playlist(s.ready_id).size()));
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.body, "");
  // HEAD honours the range as well: bytes 0 to 99 give a 206 that announces 100 bytes.
  auto seg_head = s.ask("HEAD", base + "/seg/5", "Range: bytes=0-99\r\n");
  EXPECT_EQ(seg_head.status, 206);
  EXPECT_EQ(seg_head.header("content-length"), "100");
}

TEST(EnhancedRoutesThroughTheEnhancer, WhatIsForwarded) {
  EnhancedServer s;
  const std::string base = "/v1/enhanced/" + s.ready_id;
  struct Case {
    std::string method, target, extra, forwarded;
  };
  // The segment number is normalised, so "007" becomes "7.m4s". Range is forwarded for init and
  // segments but dropped for the playlist, and of two Range headers only the first goes on.
  // X-Other is dropped, and Host is set to the enhancer's.
  const std::vector<Case> cases = {
      {"GET", base + "/seg/007?echo", "",
       "GET " + base + "/seg/7.m4s?echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"GET", base + "/index.m3u8?echo&b=%20x", "Range: bytes=0-1\r\nX-Other: 1\r\n",
       "GET " + base +
           "/index.m3u8?echo&b=%20x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"GET", base + "/init.mp4?echo", "Range: bytes=0-1\r\n",
       "GET " + base +
           "/init.mp4?echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: "
           "bytes=0-1\r\n\r\n"},
      {"GET", base + "/seg/12.m4s?echo", "Range: bytes=5-\r\nRange: bytes=1-2\r\n",
       "GET " + base +
           "/seg/12.m4s?echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: "
           "bytes=5-\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto got = s.ask(k.method, k.target, k.extra);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, k.forwarded);
  }
  // No content type from the enhancer: the route's own.
  EXPECT_EQ(s.ask("GET", base + "/seg/1?notype").header("content-type"), "video/mp4");
  // The playlist has a different default from the media routes, so both are asked.
  EXPECT_EQ(s.ask("GET", base + "/index.m3u8?notype").header("content-type"),
            "application/vnd.apple.mpegurl");
}

TEST(EnhancedRoutesThroughTheEnhancer, AnswersThatAreNotPassedOn) {
  EnhancedServer s;
  const std::string base = "/v1/enhanced/" + s.ready_id;
  // A part id is well formed but of the wrong kind, so it must be refused as a malformed item id
  // and not looked up and reported as missing.
  const std::string part_id = std::string(library::library_snapshot_current(*s.state->library)
                                              ->items.begin()
                                              ->parts.front()
                                              .id.as_str());
  // An empty `expected` skips the check of status and body, and an empty `header_name` skips that
  // of the header. The two 416 rows therefore check only their content-range here.
  struct Case {
    std::string target;
    std::string expected;
    std::string header_name = {};
    std::string header_value = {};
  };
  const std::vector<Case> cases = {
      {base + "/seg/1?answer=400",
       "400 " + api_body("bad_request", "invalid enhanced stream request")},
      {base + "/seg/1?answer=404", "404 " + api_body("not_found", "no such item or segment")},
      {base + "/index.m3u8?answer=409",
       "409 " + api_body("not_ready", "another enhanced stream replaced this one")},
      {base + "/init.mp4?answer=416&total=1234", "", "content-range", "bytes */1234"},
      {base + "/init.mp4?answer=416", "", "content-range", "bytes */0"},
      {base + "/seg/1?answer=500",
       "503 " + api_body("not_ready", "the PC's enhancer could not produce the segment in time"),
       "retry-after", "1"},
      {base + "/seg/1?answer=302",
       "503 " + api_body("not_ready", "the PC's enhancer could not produce the segment in time"),
       "retry-after", "1"},
      {"/v1/enhanced/" + part_id + "/index.m3u8",
       "400 " + api_body("bad_request", "malformed item id")},
      {"/v1/enhanced/i_2222222222222222/init.mp4", "404 " + api_body("not_found", "no such item")},
      // The segment number is checked before the item is looked up.
      {"/v1/enhanced/i_2222222222222222/seg/+1",
       "400 " + api_body("bad_request", "malformed segment number")},
      {base + "/seg/12.M4S", "400 " + api_body("bad_request", "malformed segment number")},
      {base + "/index.m3u8?a%7Fb#", "400 " + api_body("bad_request", "malformed query string")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto got = s.ask("GET", k.target);
    if (!k.expected.empty()) {
      EXPECT_EQ(error_of(got), k.expected);
    }
    if (!k.header_name.empty()) {
      EXPECT_EQ(got.header(k.header_name), k.header_value);
    }
  }
  // The stand-in answers an out-of-range request with the resource's length.
  const auto size = content::init_segment().size();
  // The last byte has the number size - 1, so a range starting at size is the first one that lies
  // wholly outside.
  auto beyond = s.ask("GET", base + "/init.mp4", "Range: bytes=" + std::to_string(size) + "-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(size));
}

TEST(EnhancedRoutesThroughTheEnhancer, AnItemNotReadyIsRefusedBeforeTheEnhancerIsAsked) {
  // The empty first argument means no fixed address, so the enhancer would be available if the
  // route asked it.
  EnhancedServer s({}, {"c.mp4"});
  const auto snapshot = library::library_snapshot_current(*s.state->library);
  std::string waiting;
  for (const auto& item : snapshot->items) {
    if (item.state != ferrun_core::ItemState::Ready) waiting = item.id.as_str();
  }
  // An empty id would build a different path and test another refusal.
  ASSERT_FALSE(waiting.empty());
  // Had the request been passed on, "echo" would have brought back a 200 with its text; the 409
  // shows that it stopped before that.
  auto got = s.ask("GET", "/v1/enhanced/" + waiting + "/index.m3u8?echo");
  EXPECT_EQ(error_of(got), "409 " + api_body("not_ready", "the item is not ready to stream"));
}

TEST(EnhancedRoutesThroughTheEnhancer, NoEnhancerListening) {
  // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
  // block, which leaves a port number with nobody listening on it.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  EnhancedServer s("127.0.0.1:" + std::to_string(port));
  // With a fixed address even the status route has to reach the enhancer, so it fails like a
  // segment does and does not report "idle". The first element is written as std::string because
  // the list needs one common type.
  for (const auto& target :
       {std::string("/v1/enhanced/status"), "/v1/enhanced/" + s.ready_id + "/seg/1"}) {
    SCOPED_TRACE(target);
    auto got = s.ask("GET", target);
    // A refused connection gives the same answer as a timeout, so a client needs just one way to
    // retry.
    EXPECT_EQ(error_of(got),
              "503 " + api_body("not_ready", "the PC's enhancer did not answer in time"));
    EXPECT_EQ(got.header("retry-after"), "1");
  }
}

}  // namespace ferrun_server::api::enhanced_test
