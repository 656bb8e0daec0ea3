// Item detail, playback progress and overrides over a real connection against a built
// library: round trips, and every refusal with its status and text.
#include <gtest/gtest.h>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::api::user_data_routes_test {
namespace {

// Drives the item, progress and overrides routes through real sockets while the test body holds
// the same AppState the server answers from. Ids are read straight from that state's library
// snapshot, put into request targets, and sent with call or put_json, and the replies are compared
// as raw JSON text. The members depend on their order: app supplies the clock and sink for state,
// and server needs both, so it is built last and destroyed first. GoogleTest makes a new fixture
// for each test, so the tests share no state object or server.
struct RoutesFixture : ::testing::Test {
  testing::AppFixture app;
  // The lambda puts the two-file library in place before the next member starts the server on this
  // state. It reads app, so app must stay declared above it.
  std::shared_ptr<AppState> state = [this] {
    auto s = app.make_state();
    s->library = testing::library_with_files(app.clock, app.sink, {"a.mp4", "b.mp4"});
    return s;
  }();
  testing::LoopbackServer server{state, app};

  // Takes the snapshot that is current at the time of the call, so two calls around a change may
  // see different item orders.
  ferrun_core::library::SharedSnapshot snapshot() const {
    return ferrun_core::library::library_snapshot_current(*state->library);
  }
  // Copies the id into a string because the snapshot held by this expression may be released when
  // the function returns. The index follows the snapshot's order, and at() throws when it is out
  // of range.
  std::string item_id(std::size_t i = 0) const {
    return std::string(snapshot()->items.at(i).id.as_str());
  }
  // Looks at the first part of the item only, and throws if the item has none.
  std::string part_id(std::size_t i = 0) const {
    return std::string(snapshot()->items.at(i).parts.at(0).id.as_str());
  }

  // Opens a new connection for each request and waits for one response. The extra text is raw
  // header lines, so a caller ends each with CRLF. A wrong response count is recorded as a failure
  // with the bytes received, and an empty result becomes a default response, so callers never
  // index an empty vector.
  testing::ParsedResponse call(std::string_view method, const std::string& target,
                               std::string_view body = {}, std::string_view extra = {}) {
    testing::LoopbackClient client(server.port());
    client.send(testing::request_text(method, target, body, extra));
    auto rs = client.responses(1);
    EXPECT_EQ(rs.size(), 1u) << client.received();
    return rs.empty() ? testing::ParsedResponse{} : rs[0];
  }
  // Tests of a missing or different content type must go through call instead, since this one
  // fixes the header.
  testing::ParsedResponse put_json(const std::string& target, std::string_view body) {
    return call("PUT", target, body, "Content-Type: application/json\r\n");
  }
};

// Gives the whole error body for exact comparison. Nothing is escaped, so a code or message with a
// quote or backslash would yield invalid JSON.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         "\"}}";
}

// Ties the two routes together: an item's detail must be, byte for byte, the text that the full
// listing holds for it.
TEST_F(RoutesFixture, ItemDetailIsTheListingsElement) {
  ASSERT_EQ(snapshot()->items.size(), 2u);
  const auto body = ferrun_core::library::library_snapshot_json(*snapshot());
  ASSERT_TRUE(body.has_value());
  const std::string listing = (*body)->joined();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto r = call("GET", "/v1/items/" + item_id(i));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto at = listing.find(r.body);
    ASSERT_NE(at, std::string::npos) << r.body;
    // The neighbouring characters show that the match is a complete array element. The first item
    // follows '[' and the second a comma; the last one is followed by ']'.
    const char before = listing[at - 1];
    const char after = listing[at + r.body.size()];
    EXPECT_TRUE(before == '[' || before == ',');
    EXPECT_TRUE(after == ']' || after == ',');
  }
  struct Case {
    std::string id;
    unsigned status;
    std::string body;
  };
  // A well-formed id is "i_" and 16 lower-case base32 characters, so sixteen z's pass the syntax
  // check and end in 404. The others fail on syntax with 400: an upper-case prefix, 15 characters,
  // a 0 outside the base32 alphabet, and a part id with its own prefix.
  const Case cases[] = {
      {"i_zzzzzzzzzzzzzzzz", 404, error_body("not_found", "no such item")},
      {"I_aaaaaaaaaaaaaaaa", 400, error_body("bad_request", "malformed item id")},
      {"i_aaaaaaaaaaaaaaa", 400, error_body("bad_request", "malformed item id")},
      {"i_aaaaaaaaaaaaaaa0", 400, error_body("bad_request", "malformed item id")},
      {part_id(), 400, error_body("bad_request", "malformed item id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = call("GET", "/v1/items/" + c.id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RoutesFixture, ProgressRoundTrip) {
  EXPECT_EQ(call("GET", "/v1/progress").body, R"({"items":{}})");
  const auto target = "/v1/items/" + item_id() + "/progress";
  // The client's updated_ms of 5 and the unknown "extra" field are accepted but not kept.
  const auto stored = put_json(
      target,
      R"({"position_sec":0,"duration_sec":null,"finished":false,"updated_ms":5,"part_ids":[")" +
          part_id() + R"("],"extra":{"any":1}})");
  EXPECT_EQ(stored.status, 200u) << stored.body;
  // The position sent as 0 comes back as 0.0, and the time is the server clock's. This line reads
  // the same clock, so it must not be advanced between the request and here.
  const auto record = R"({"position_sec":0.0,"duration_sec":null,"finished":false,"updated_ms":)" +
                      std::to_string(app.clock->now_unix_ms()) + R"(,"part_ids":[")" + part_id() +
                      "\"]}";
  EXPECT_EQ(stored.body, record);
  const auto all = call("GET", "/v1/progress");
  EXPECT_EQ(all.header("content-type"), "application/json");
  EXPECT_EQ(all.body, R"({"items":{")" + item_id() + "\":" + record + "}}");

  // A refused update keeps the earlier record.
  app.clock->advance_ms(1000);
  // The part belongs to the second item. With a record already stored the answer is 200 with that
  // record, whereas ProgressRefusals gets 400 for a wrong part when nothing is stored. The clock
  // moved by 1000 ms first, so a rewrite would also show in updated_ms.
  const auto other =
      put_json(target, R"({"position_sec":9,"finished":true,"part_ids":[")" + part_id(1) + "\"]}");
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.body, record);
}

TEST_F(RoutesFixture, ProgressRefusals) {
  const auto target = "/v1/items/" + item_id() + "/progress";
  const auto p = part_id();
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string extra;
    unsigned status;
    std::string message_start;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // Each row breaks one rule and keeps the rest valid where the order of checks matters. The first
  // row's body lacks required fields too, yet gets 415, so the content type is checked before the
  // body. Unparsable JSON gives 400, JSON of the wrong shape 422, and a well-shaped record with a
  // value out of range 400 again.
  const Case cases[] = {
      {"no content type", target, R"({})", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not json", target, R"({"position_sec":)", json, 400,
       "Failed to parse the request body as JSON: "},
      {"missing finished", target, R"({"position_sec":1,"part_ids":[")" + p + "\"]}", json, 422,
       "Failed to deserialize the JSON body into the target type: missing field `finished`"},
      {"bad part id", target, R"({"position_sec":1,"finished":false,"part_ids":["p_x"]})", json,
       422,
       "Failed to deserialize the JSON body into the target type: not a valid id (expected p_<16 "
       "base32>): p_x"},
      {"malformed item", "/v1/items/i_AAAAAAAAAAAAAAAA/progress",
       R"({"position_sec":1,"finished":false,"part_ids":[")" + p + "\"]}", json, 400,
       "malformed item id"},
      {"no item", "/v1/items/i_zzzzzzzzzzzzzzzz/progress",
       R"({"position_sec":1,"finished":false,"part_ids":[")" + p + "\"]}", json, 404,
       "no such item"},
      {"negative position", target,
       R"({"position_sec":-1,"finished":false,"part_ids":[")" + p + "\"]}", json, 400,
       "position_sec must be a finite number of seconds, zero or more"},
      {"zero duration", target,
       R"({"position_sec":1,"duration_sec":0,"finished":false,"part_ids":[")" + p + "\"]}", json,
       400, "duration_sec must be a positive number of seconds or null"},
      {"no parts", target, R"({"position_sec":1,"finished":false,"part_ids":[]})", json, 400,
       "part_ids must name the parts the position refers to"},
      {"wrong part", target,
       R"({"position_sec":1,"finished":false,"part_ids":[")" + part_id(1) + "\"]}", json, 400,
       "the parts of this title changed; refresh the library and send the position again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call("PUT", c.target, c.body, c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Matches the start of the message only, because the JSON parser adds its own detail after the
    // prefix.
    EXPECT_NE(r.body.find(R"("message":")" + c.message_start), std::string::npos) << r.body;
  }
  // The rows ran against one state, so an empty map here shows that none of them left a record
  // behind.
  EXPECT_EQ(call("GET", "/v1/progress").body, R"({"items":{}})");
}

TEST_F(RoutesFixture, OverridesRoundTripShowsInTheItem) {
  const auto id = item_id();  // the new title moves the item in the listing's order
  const auto target = "/v1/items/" + id + "/overrides";
  const auto r = put_json(
      target, R"({"layout":{"sbs_half":null},"swap_eyes":false,"fov_deg":180,"title":"  My film ",)"
              R"("split":false,"force_remux":false,"projection":"EQUIRECT_180","comment":"x"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  // The stored form is normalised: the {"sbs_half":null} object becomes a plain name, the title is
  // trimmed, and the unrecognised projection becomes null. A false split or force_remux also turns
  // into null, while swap_eyes keeps its false. The "comment" field is dropped.
  const std::string want =
      R"({"layout":"sbs_half","swap_eyes":false,"projection":null,"fov_deg":180,"title":"My film","split":null,"force_remux":null})";
  EXPECT_EQ(r.body, want);
  const auto item = call("GET", "/v1/items/" + id);
  EXPECT_NE(item.body.find(R"("overrides":)" + want), std::string::npos) << item.body;
  EXPECT_NE(item.body.find(R"("title":"My film")"), std::string::npos) << item.body;

  // An all-unset record replaces it.
  const auto cleared = put_json(target, "{}");
  EXPECT_EQ(cleared.status, 200u);
  // Fields left out become null instead of keeping their earlier values, so a client must send the
  // full record on each update.
  EXPECT_EQ(
      cleared.body,
      R"({"layout":null,"swap_eyes":null,"projection":null,"fov_deg":null,"title":null,"split":null,"force_remux":null})");
}

TEST_F(RoutesFixture, OverridesRefusals) {
  const auto target = "/v1/items/" + item_id() + "/overrides";
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string message;
  };
  // The two malformed-id rows fix the order of checks: with "[]" as body the shape error wins with
  // 422, and the id is reported with 400 only when the body is good.
  const Case cases[] = {
      {"no content type", target, "{}", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text", target, "{}", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"array", target, "[]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: an overrides record is a JSON "
       "object"},
      {"string", target, R"("x")", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: an overrides record is a JSON "
       "object"},
      {"malformed id, good body", "/v1/items/i_Aaaaaaaaaaaaaaaa/overrides", "{}",
       "application/json", 400, "malformed item id"},
      {"malformed id, bad body", "/v1/items/i_Aaaaaaaaaaaaaaaa/overrides", "[]", "application/json",
       422,
       "Failed to deserialize the JSON body into the target type: an overrides record is a JSON "
       "object"},
      {"no item", "/v1/items/i_zzzzzzzzzzzzzzzz/overrides", "{}", "application/json", 404,
       "no such item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty content type sends no header at all, which is a different case from a header with
    // an unsuitable value.
    const auto extra =
        c.content_type.empty() ? std::string() : "Content-Type: " + c.content_type + "\r\n";
    const auto r = call("PUT", c.target, c.body, extra);
    EXPECT_EQ(r.status, c.status);
    // In this table 404 alone has its own code; 400, 415 and 422 share bad_request, so clients
    // must tell those apart by status.
    const auto code = c.status == 404 ? "not_found" : "bad_request";
    EXPECT_EQ(r.body, error_body(code, c.message)) << r.body;
  }
  // Syntax errors name the parser's message; a charset parameter and a +json type pass.
  const auto broken = put_json(target, R"({"layout":)");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_NE(broken.body.find("Failed to parse the request body as JSON: "), std::string::npos);
  EXPECT_EQ(call("PUT", target, "{}", "Content-Type: application/json; charset=utf-8\r\n").status,
            200u);
  // The media type is compared without regard to letter case, and the +json suffix is enough.
  EXPECT_EQ(call("PUT", target, "{}", "Content-Type: Application/Vnd.X+JSON\r\n").status, 200u);
}

TEST_F(RoutesFixture, BodyOverTheLimitIs413) {
  const auto target = "/v1/items/" + item_id() + "/overrides";
  testing::LoopbackClient client(server.port());
  // One byte past the limit, the smallest body that must be refused.
  const std::string big(http::kRequestBodyLimit + 1, ' ');
  client.send(testing::request_text("PUT", target, big, "Content-Type: application/json\r\n"));
  const auto rs = client.responses(1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 413u);
  EXPECT_EQ(rs[0].body,
            error_body("bad_request", "Failed to buffer the request body: length limit exceeded"));
  // The server announces that it closes the connection after this refusal, so a client can't send
  // its next request on it.
  EXPECT_EQ(rs[0].header("connection"), "close");
}

}  // namespace
}  // namespace ferrun_server::api::user_data_routes_test
