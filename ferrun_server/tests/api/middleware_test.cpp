// The client-name sanitiser, the JSON content-type test and the JSON-error rewrite.
#include "ferrun_server/api/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_server/tests/support/piece_body.hpp"

namespace ferrun_server::api::middleware_test {
namespace {

namespace asio = boost::asio;

// Spawning only queues the coroutine on this private io_context. run() then drives it on the
// calling thread until no work is left, so the future is ready when get() is reached. Calling
// get() before run() would block for good, as no other thread runs the context. An exception
// thrown in the coroutine comes out of get() and fails the test.
http::Response run_rewrite(http::Response r) {
  asio::io_context io;
  auto f = asio::co_spawn(io, json_error_rewrite(std::move(r)), asio::use_future);
  io.run();
  return f.get();
}

// A body held as anything but a std::string gives marker text, so a comparison fails with
// something readable instead of throwing on the wrong variant alternative.
std::string body_text(const http::Response& r) {
  if (auto* s = std::get_if<std::string>(&r.body)) return *s;
  return "<not owned bytes>";
}

TEST(ClientNameSanitize, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::string seventy(70, 'n');
  // Here the 64-byte cut falls just before the blank. The row of 63 letters plus " x" puts the
  // blank in 64th place, so trimming must also happen after the cut: 65 bytes become 64, then 63.
  std::string blank_after_64 = std::string(64, 'k') + " tail";
  const Case cases[] = {
      {"Vision", "Vision"},
      {"  Vision  ", "Vision"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {" \x01\x1F\x7F \xE2\x80\xAE ", std::nullopt},  // blanks, controls, RLO
      {"a\xE2\x80\xAA"
       "b\xE2\x81\xA6"
       "c\xC2\x9F"
       "d",
       "abcd"},
      {seventy, std::string(64, 'n')},
      {blank_after_64, std::string(64, 'k')},
      {std::string(63, 'k') + " x", std::string(63, 'k')},  // cut lands on the blank
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},            // invalid byte becomes U+FFFD
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},  // ideographic space is white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Both sides are optionals, so a name with nothing left must give nullopt and not an empty
    // string.
    EXPECT_EQ(client_name_sanitize(c.in), c.out);
  }
}

TEST(ContentTypeIsJson, Table) {
  struct Case {
    std::optional<std::string> value;
    bool json;
  };
  // The match is case-sensitive and starts at the first byte. A matching prefix is not enough when
  // the value holds the control byte \x01, though a tab is accepted.
  const Case cases[] = {
      {"application/json", true},      {"application/json; charset=utf-8", true},
      {"application/jsonx", true},  // only the prefix is looked at
      {"Application/JSON", false},     {"application/jso", false},
      {"text/plain", false},           {std::nullopt, false},
      {"application/json\x01", false}, {"application/json;\tx", true},
      {" application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    http::Headers h;
    // Without a value the header is left out altogether, which tests a missing field rather than
    // an empty one.
    if (c.value) h.append("Content-Type", *c.value);
    EXPECT_EQ(content_type_is_json(h), c.json);
  }
}

using testing::PieceBody;

TEST(JsonErrorRewrite, PlainErrorsBecomeJsonKeepingStatusAndHeaders) {
  auto r = http::bytes_response(405, "text/plain", "");
  r.headers.set("allow", "GET,HEAD");
  r.headers.append("x-extra", "1");
  // This length describes the old empty body and would be wrong for the JSON that replaces it, so
  // the rewrite must drop it.
  r.headers.append("content-length", "0");
  const auto out = run_rewrite(std::move(r));
  EXPECT_EQ(out.status, 405);
  EXPECT_EQ(out.headers.get("allow"), "GET,HEAD");
  EXPECT_EQ(out.headers.get("x-extra"), "1");
  EXPECT_FALSE(out.headers.contains("content-length"));
  // The JSON type first, then the inner answer's fields in their order.
  ASSERT_EQ(out.headers.fields().size(), 3u);
  EXPECT_EQ(out.headers.fields()[0], (http::Headers::Field{"content-type", "application/json"}));
  EXPECT_EQ(out.headers.fields()[1].name, "allow");
  EXPECT_EQ(out.headers.fields()[2].name, "x-extra");
  // The empty body offers no message, so the reason phrase of the status stands in.
  EXPECT_EQ(body_text(out), R"({"error":{"code":"bad_request","message":"Method Not Allowed"}})");
}

TEST(JsonErrorRewrite, BodyLimitAndSources) {
  struct Case {
    const char* name;
    std::uint16_t status;
    http::Body body;
    std::string message;
  };
  // A body of 4096 bytes is still used, with its message cut to 200 characters. At 5000 bytes,
  // whether held whole or streamed as 5 pieces of 1000, the text is dropped entirely and the
  // reason phrase is used.
  Case cases[] = {
      {"5000 plain bytes", 400, std::string(5000, 'x'), "Bad Request"},
      {"4096 bytes kept", 400, std::string(4096, 'y'), std::string(200, 'y')},
      {"shared bytes", 404, std::make_shared<const std::string>("gone"), "gone"},
      {"no body", 502, std::monostate{}, "Bad Gateway"},
      {"source within limit", 500, std::make_shared<PieceBody>("ab", 3), "ababab"},
      {"source over limit", 500, std::make_shared<PieceBody>(std::string(1000, 'z'), 5),
       "Internal Server Error"},
      {"invalid utf-8", 400, std::string("x\xFFy"), "x\xEF\xBF\xBDy"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r;
    r.status = c.status;
    r.body = std::move(c.body);
    const auto out = run_rewrite(std::move(r));
    EXPECT_EQ(out.status, c.status);
    // The closing quote makes the match exact: a message of 4096 letters would otherwise pass for
    // the expected 200.
    EXPECT_NE(body_text(out).find("\"message\":\"" + c.message + "\""), std::string::npos)
        << body_text(out);
  }
}

TEST(JsonErrorRewrite, JsonAndSuccessAnswersAreNotRead) {
  // The first three statuses are not errors, and the 400 already carries JSON, so all four must
  // pass through.
  for (std::uint16_t status : {200, 206, 304, 400}) {
    SCOPED_TRACE(status);
    auto source = std::make_shared<PieceBody>("data", 1);
    http::Response r;
    r.status = status;
    if (status == 400) r.headers.set("content-type", "application/json; charset=utf-8");
    // The response gets a copy of the shared pointer, so the test can still look at the read
    // counter after the response is moved away.
    r.body = source;
    const auto out = run_rewrite(std::move(r));
    EXPECT_EQ(out.status, status);
    EXPECT_EQ(source->reads, 0);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<http::BodySource>>(out.body));
  }
}

}  // namespace
}  // namespace ferrun_server::api::middleware_test
