// How a response goes on the wire, decided without a connection: the framing, the
// connection header and the length fields for each kind of request, status and body.
#include "ferrun_server/serve/response_head.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ferrun_server::serve::response_head_test {
namespace {

using http::Method;

// Each plan is given this as the current time, so the Date field is a constant the tests can
// compare; the literal in StatusLineAndDate has to change together with it.
constexpr std::int64_t kNow = 1797347953;  // Tue, 15 Dec 2026 15:19:13 GMT

// A source whose length is known up front or not at all; never read here.
struct SizedSource final : http::BodySource {
  explicit SizedSource(std::optional<std::uint64_t> n) : n(n) {}
  std::optional<std::uint64_t> size() const override { return n; }
  // The co_return is what makes this a coroutine that fits the interface. Planning is an ordinary
  // call that awaits nothing, so size() alone decides the result here.
  boost::asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    co_return "";
  }
  std::optional<std::uint64_t> n;
};

// The rows of the table name a kind rather than hold a body, so that each row gets a newly made
// one. The sizes behind the expected lengths are 3 for Bytes ("abc") and 10 for KnownSource;
// UnknownSource reports nullopt.
enum class BodyKind { Absent, Bytes, KnownSource, UnknownSource };

http::Body body_of(BodyKind kind) {
  switch (kind) {
    case BodyKind::Absent:
      return std::monostate{};
    case BodyKind::Bytes:
      return std::string("abc");
    case BodyKind::KnownSource:
      return std::make_shared<SizedSource>(10);
    case BodyKind::UnknownSource:
      return std::make_shared<SizedSource>(std::nullopt);
  }
  // Reached only by a value outside the four enumerators; without it the function could run off
  // its end with nothing to return.
  return std::monostate{};
}

// The fields are a multimap so that a field written twice stays visible: count() then gives 2,
// where a plain map would hide the second line.
struct Head {
  std::string status_line;
  std::multimap<std::string, std::string> fields;  // names lower-cased
  // With equal names this gives just one of the values, so a test that cares about doubling checks
  // fields.count() as well.
  std::optional<std::string> field(const std::string& name) const {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

// Splits a finished head into its status line and fields. "HTTP/1.1 204 No Content\r\nDate:
// x\r\n\r\n" gives the status line up to the first CRLF and one field, "date" with the value "x".
// Each field line is expected to hold ": ", since the value is taken from two characters after the
// colon.
Head parse_head(const std::string& text) {
  Head head;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a Head.
  EXPECT_TRUE(text.ends_with("\r\n\r\n")) << text;
  std::size_t at = text.find("\r\n");
  head.status_line = text.substr(0, at);
  // The += 2 steps over the CRLF that ends the status line, so the loop starts on the first field.
  for (at += 2; at < text.size();) {
    const auto end = text.find("\r\n", at);
    // A CRLF right at the start of a line is the empty line that ends the head.
    if (end == at) break;
    const auto line = text.substr(at, end - at);
    const auto colon = line.find(": ");
    std::string name = line.substr(0, colon);
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    head.fields.emplace(std::move(name), line.substr(colon + 2));
    at = end + 2;
  }
  return head;
}

constexpr std::optional<std::string_view> kNone = std::nullopt;

// Each row builds a response, plans it, and checks three things that have to agree: the plan's own
// members, the head parsed back from its text, and the response's fields afterwards. A source of
// unknown length sent to a 1.0 peer shows why they belong together: with neither a length nor
// chunks, the close marks the end, so keep-alive is refused though it was asked for.
TEST(PlanResponse, FramingConnectionAndLengthFollowTheRequestAndTheBody) {
  struct Case {
    const char* name;
    Method method;
    std::uint16_t status;
    BodyKind body;
    unsigned version;
    // What the request allows, passed in. The plan may still decide against it, which is why
    // keeps_alive below is a separate, expected value.
    bool keep_alive;
    std::vector<std::pair<std::string, std::string>> handler_fields;
    Framing framing;
    bool keeps_alive;
    // In this and the next two members, kNone says the field must be missing from the head. A kept
    // 1.1 connection has no Connection field, as staying open is that version's default; a kept
    // 1.0 connection has to say keep-alive.
    std::optional<std::string_view> connection;
    std::optional<std::string_view> content_length;
    std::optional<std::string_view> transfer_encoding;
  };
  using B = BodyKind;
  using F = Framing;
  // One case a line.
  // clang-format off
  const Case cases[] = {
      {"bytes, 1.1", Method::Get, 200, B::Bytes, 11, true, {}, F::Length, true, kNone, "3", kNone},
      {"bytes, 1.0 keeps alive when asked", Method::Get, 200, B::Bytes, 10, true, {}, F::Length, true,
       "keep-alive", "3", kNone},
      {"bytes, the request closes", Method::Get, 200, B::Bytes, 11, false, {}, F::Length, false, "close", "3",
       kNone},
      {"bytes, 1.0 closes", Method::Get, 200, B::Bytes, 10, false, {}, F::Length, false, "close", "3", kNone},
      {"no body is a zero length", Method::Get, 200, B::Absent, 11, true, {}, F::Length, true, kNone, "0", kNone},
      {"a source of known length", Method::Get, 206, B::KnownSource, 11, true, {}, F::Length, true, kNone, "10",
       kNone},
      {"unknown length, 1.1: chunked", Method::Get, 200, B::UnknownSource, 11, true, {}, F::Chunked, true, kNone,
       kNone, "chunked"},
      {"unknown length, 1.0: until the close", Method::Get, 200, B::UnknownSource, 10, true, {}, F::Close, false,
       "close", kNone, kNone},
      {"the body's length wins over the handler's", Method::Get, 200, B::Bytes, 11, true,
       {{"Content-Length", "99"}}, F::Length, true, kNone, "3", kNone},
      {"the handler's transfer coding is dropped", Method::Get, 200, B::Bytes, 11, true,
       {{"Transfer-Encoding", "gzip"}}, F::Length, true, kNone, "3", kNone},
      {"the handler closes", Method::Get, 200, B::Bytes, 11, true, {{"Connection", "keep-alive, close"}},
       F::Length, false, "close", "3", kNone},
      {"the handler's keep-alive is the server's to say", Method::Get, 200, B::Bytes, 10, false,
       {{"connection", "keep-alive"}}, F::Length, false, "close", "3", kNone},
      {"HEAD names the length a GET would send", Method::Head, 200, B::Bytes, 11, true, {}, F::None, true, kNone,
       "3", kNone},
      {"HEAD keeps the handler's length for no body", Method::Head, 200, B::Absent, 11, true,
       {{"Content-Length", "12345"}}, F::None, true, kNone, "12345", kNone},
      {"HEAD of a source of known length", Method::Head, 200, B::KnownSource, 11, true, {}, F::None, true, kNone,
       "10", kNone},
      {"HEAD of unknown length, 1.1", Method::Head, 200, B::UnknownSource, 11, true, {}, F::None, true, kNone,
       kNone, "chunked"},
      {"204 has no body and no length", Method::Get, 204, B::Bytes, 11, true, {{"Content-Length", "3"}}, F::None,
       true, kNone, kNone, kNone},
      {"304 keeps the handler's length", Method::Get, 304, B::Absent, 11, true, {{"Content-Length", "500"}},
       F::None, true, kNone, "500", kNone},
      {"1xx has no body and no length", Method::Get, 103, B::Absent, 11, true, {{"Content-Length", "0"}}, F::None,
       true, kNone, kNone, kNone},
      {"204 to a 1.0 peer", Method::Get, 204, B::Absent, 10, true, {}, F::None, true, "keep-alive", kNone, kNone},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response;
    response.status = c.status;
    for (const auto& [name, value] : c.handler_fields) response.headers.append(name, value);
    response.body = body_of(c.body);
    // Planning also edits response.headers, so the response is built anew for each row and its
    // fields are looked at again below.
    const auto plan = plan_response(response, c.method, c.version, c.keep_alive, kNow);
    EXPECT_EQ(plan.framing, c.framing);
    EXPECT_EQ(plan.keep_alive, c.keeps_alive);
    const auto head = parse_head(plan.head);
    // The count is checked beside the value because a handler's field left next to the server's
    // own would be two lines, and field() could return the right one of them.
    EXPECT_EQ(head.fields.count("connection"), c.connection ? 1u : 0u) << plan.head;
    EXPECT_EQ(head.field("connection"), c.connection);
    EXPECT_EQ(head.fields.count("content-length"), c.content_length ? 1u : 0u) << plan.head;
    EXPECT_EQ(head.field("content-length"), c.content_length);
    EXPECT_EQ(head.field("transfer-encoding"), c.transfer_encoding);
    // The response's own fields now say what is sent.
    EXPECT_EQ(response.headers.get("content-length"), c.content_length);
    EXPECT_EQ(response.headers.get("transfer-encoding"), c.transfer_encoding);
  }
}

TEST(PlanResponse, StatusLineAndDate) {
  http::Response response;
  response.status = 404;
  response.headers.append("Content-Type", "application/json");
  auto plan = plan_response(response, Method::Get, 10, true, kNow);
  auto head = parse_head(plan.head);
  EXPECT_EQ(head.status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(head.field("date"), "Tue, 15 Dec 2026 15:19:13 GMT");
  EXPECT_EQ(head.field("content-type"), "application/json");

  // A handler's own date is kept, not doubled.
  response.headers.append("Date", "Mon, 14 Dec 2026 00:00:00 GMT");
  // The same response is planned again as 1.1, which shows that the version in the status line
  // comes from the argument and not from the response.
  plan = plan_response(response, Method::Get, 11, true, kNow);
  head = parse_head(plan.head);
  EXPECT_EQ(head.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head.fields.count("date"), 1u) << plan.head;
  EXPECT_EQ(head.field("date"), "Mon, 14 Dec 2026 00:00:00 GMT");
}

// A connection hands each plan the storage of its last head: the head is the same as one
// written into fresh storage, and storage large enough is kept rather than replaced.
TEST(PlanResponse, AHeadInTheLastHeadsStorageIsWrittenAfresh) {
  // Makes an equal response on each call. Planning edits the response's fields, so reusing one
  // would compare a first plan with a second.
  const auto answer = [] {
    http::Response response;
    response.status = 206;
    response.headers.append("content-range", "bytes 0-9/100");
    response.body = std::string("0123456789");
    return response;
  };
  auto fresh_response = answer();
  const auto fresh = plan_response(fresh_response, Method::Get, 11, true, kNow);
  struct Case {
    const char* name;
    std::string room;
  };
  const Case cases[] = {
      {"empty", {}},
      {"a shorter head", "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"a longer head", "HTTP/1.1 200 OK\r\nx-long: " + std::string(600, 'z') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string room = c.room;
    // Reserved after the copy, since copying a string need not copy its capacity. 1024 bytes hold
    // the longest row, a little over 600, and the new head, and are too many for a string's inline
    // buffer, so moving the string can hand over its storage.
    room.reserve(1024);
    // Taken after the reserve, which may move the characters.
    const auto* storage = room.data();
    auto response = answer();
    const auto plan = plan_response(response, Method::Get, 11, true, kNow, std::move(room));
    EXPECT_EQ(plan.head, fresh.head);
    // The same address shows that the storage travelled through the plan; equal text alone would
    // also pass if a new string had been allocated.
    EXPECT_EQ(plan.head.data(), storage);
  }
}

}  // namespace
}  // namespace ferrun_server::serve::response_head_test
