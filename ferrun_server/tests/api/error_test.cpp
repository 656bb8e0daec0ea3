// The API error constructors, the JSON error body and the rewrite of plain error answers.
#include "ferrun_server/api/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferrun_server::api::error_test {
namespace {

// The body becomes the message after control characters are turned into blanks, the ends trimmed
// and the rest cut to 200 characters. If nothing is left, the status's reason phrase is used, and
// "request failed" when it has none. In the table 403 and 404 have codes of their own, other 4xx
// give BadRequest and 5xx give Internal.
TEST(ApiErrorFromStatus, CodeAndMessageTable) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ApiErrorCode code;
    std::string message;
  };
  const std::string two_hundred_a(200, 'a');
  // The literals are split after their hex escapes because such an escape takes in all hex digits
  // that follow, and "bad" begins with three. In the last row two of 250 letters are replaced by
  // one two-byte character, leaving 249 characters; the cut keeps that one and 199 letters, 201
  // bytes in all.
  const Case cases[] = {
      {500, "", ApiErrorCode::Internal, "Internal Server Error"},
      {418, std::string(300, 'a'), ApiErrorCode::BadRequest, two_hundred_a},
      {400,
       "\x01"
       "bad\nvalue ",
       ApiErrorCode::BadRequest, "bad value"},
      {405, "", ApiErrorCode::BadRequest, "Method Not Allowed"},
      {403, "nope", ApiErrorCode::Forbidden, "nope"},
      {404, "  \t ", ApiErrorCode::NotFound, "Not Found"},
      {503, "busy", ApiErrorCode::Internal, "busy"},
      {599, "", ApiErrorCode::Internal, "request failed"},  // no reason phrase
      {413, "", ApiErrorCode::BadRequest, "Payload Too Large"},
      {431, "", ApiErrorCode::BadRequest, "Request Header Fields Too Large"},
      // C1 controls become blanks; 200 characters, not bytes.
      {400,
       "a\xC2\x85"
       "b",
       ApiErrorCode::BadRequest, "a b"},
      {400, std::string(250, 'x').replace(0, 2, "\xC3\xA9"), ApiErrorCode::BadRequest,
       "\xC3\xA9" + std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    // Twenty bytes are enough to tell the rows apart without printing the long bodies.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 20));
    const auto e = api_error_from_status(c.status, c.body);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // Even a 503 gets no retry-after this way; that header comes with api_error_unavailable.
    EXPECT_FALSE(e.header.has_value());
  }
}

TEST(ApiError, ConstructorsCarryTheirStatusCodeAndHeader) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    std::string code;
    std::optional<std::pair<std::string, std::string>> header;
  };
  // The code alone does not fix the status: "not_ready" is 409 from api_error_new but 503 with
  // retry-after from api_error_unavailable. The last row is the largest 64-bit length, which must
  // be printed unsigned.
  const Case cases[] = {
      {api_error_new(ApiErrorCode::NotReady, "wait"), 409, "not_ready", std::nullopt},
      {api_error_new(ApiErrorCode::BadRequest, "x"), 400, "bad_request", std::nullopt},
      {api_error_new(ApiErrorCode::RangeNotSatisfiable, "x"), 416, "range_not_satisfiable",
       std::nullopt},
      {api_error_new(ApiErrorCode::Internal, "x"), 500, "internal", std::nullopt},
      {api_error_forbidden("x"), 403, "forbidden", std::nullopt},
      {api_error_not_found("x"), 404, "not_found", std::nullopt},
      {api_error_unavailable("x"), 503, "not_ready",
       std::pair<std::string, std::string>{"retry-after", "1"}},
      {api_range_not_satisfiable(0), 416, "range_not_satisfiable",
       std::pair<std::string, std::string>{"content-range", "bytes */0"}},
      {api_range_not_satisfiable(18446744073709551615ull), 416, "range_not_satisfiable",
       std::pair<std::string, std::string>{"content-range", "bytes */18446744073709551615"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.status, c.status);
    EXPECT_EQ(api_error_code_text(c.error.code), c.code);
    EXPECT_EQ(c.error.header, c.header);
    const auto r = api_error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // A row without a header is checked on the error itself above, not again on the response.
    if (c.header) {
      EXPECT_EQ(r.headers.get(c.header->first), c.header->second);
    }
  }
  EXPECT_EQ(api_range_not_satisfiable(5).message, "the requested range is outside the file");
}

TEST(ApiError, BodyIsCompactJsonWithEscaping) {
  EXPECT_EQ(api_error_body(api_error_not_found("no such endpoint")),
            R"({"error":{"code":"not_found","message":"no such endpoint"}})");
  // The newline in the message must appear as a backslash and an "n". The raw string on the right
  // holds these two characters, not a line break.
  EXPECT_EQ(api_error_body(api_error_new(ApiErrorCode::BadRequest, "a \"b\"\n")),
            R"({"error":{"code":"bad_request","message":"a \"b\"\n"}})");
  const auto r = api_error_response(api_error_forbidden("x"));
  EXPECT_EQ(std::get<std::string>(r.body), R"({"error":{"code":"forbidden","message":"x"}})");
}

TEST(ApiError, FromCoreHidesTheErrorText) {
  using ferrun_core::CoreError;
  // Not implemented is the one case here where text from the core error reaches the client: the
  // name of the owner. The status is 501, though the code stays Internal.
  const auto unimplemented = api_error_from_core(CoreError(CoreError::Unimplemented{"thumbnails"}));
  EXPECT_EQ(unimplemented.status, 501);
  EXPECT_EQ(unimplemented.code, ApiErrorCode::Internal);
  EXPECT_EQ(unimplemented.message, "not implemented yet (owner: thumbnails)");

  // A path that is not allowed is answered like a file that does not exist, so the client cannot
  // tell the two apart.
  const auto outside = api_error_from_core(CoreError::path_not_allowed());
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.message, "no such file");

  // The detail given to the error must not show up; the client gets a fixed text.
  const auto other = api_error_from_core(CoreError::state("secret detail"));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.code, ApiErrorCode::Internal);
  EXPECT_EQ(other.message, "internal error");
}

// Neither id belongs to a library; the right form is enough. That form is the prefix and 16
// characters, lower-case letters or digits such as 2 to 7.
TEST(ApiError, IdParamsCheckTheFormOnly) {
  EXPECT_TRUE(item_id_param("i_abcdefghijklmnop").has_value());
  EXPECT_TRUE(part_id_param("p_234567abcdefghij").has_value());
  // Each row breaks the form in one respect: empty, too short, the part prefix, a capital prefix,
  // a capital letter, the digit 1, or one character too many.
  const char* bad_items[] = {"",
                             "i_abc",
                             "p_abcdefghijklmnop",
                             "I_abcdefghijklmnop",
                             "i_abcdefghijklmnoP",
                             "i_abcdefghijklmno1",
                             "i_abcdefghijklmnopq"};
  for (const char* t : bad_items) {
    SCOPED_TRACE(t);
    const auto r = item_id_param(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "malformed item id");
  }
  // A valid item id is refused as a part id, so the two kinds cannot be swapped.
  const auto p = part_id_param("i_abcdefghijklmnop");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "malformed part id");
}

}  // namespace
}  // namespace ferrun_server::api::error_test
