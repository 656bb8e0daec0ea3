// The request conditions on their own: HTTP-dates in their three forms and what each
// combination of conditions decides.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ferrun_server/api/conditional.hpp"

namespace ferrun_server::api::conditional_test {
namespace {

// 2026-12-17 00:00:00 UTC.
constexpr std::int64_t kNow = 1797465600;
// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::int64_t kExample = 784111777;

// Just the two-digit-year form depends on kNow. With now in 2026, "76" may mean 2076, exactly 50
// years ahead, and gives 3345062400. "77" would be 51 years ahead, so it falls back to 1977 and
// gives 220924800. The leap second 23:59:60 on 31 Dec 1998 is accepted and lands on the same
// number as midnight of 1 January 1999.
TEST(HttpDate, ThreeFormsAndRefusals) {
  struct Case {
    const char* text;
    // nullopt stands for a refused text. It differs from 0, which is the valid result for the
    // first second of 1970.
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
      // The weekday is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 31 Dec 1998 23:59:60 GMT", 915148800},
      // Two-digit years: at most 50 years ahead of now, else the century before.
      {"Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},
      {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", std::nullopt},
      {"Funday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the optionals whole checks acceptance and value at once, and a mismatch does not
    // stop the remaining rows.
    EXPECT_EQ(http_date_parse(c.text, kNow), c.seconds);
  }
}

// The resource stays the same in the table: a strong tag "v2" and, except in one row, a
// modification time half a second past a full second. What varies is the request. Fields left out
// of a row stay empty and count as no condition.
TEST(Preconditions, OrderOfEvaluation) {
  const std::string tag = "\"v2\"";
  // Modified at 08:49:37.500 on the example's day.
  const std::int64_t modified_ms = kExample * 1000 + 500;
  // HTTP-dates have no fractions, so the stored 784111777500 ms has to be compared as second
  // 784111777. That equals `same` and proceeds, while `before` is 784111776 and fails. Comparing
  // milliseconds would wrongly fail `same` too.
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* name;
    RequestConditions request;
    std::optional<std::int64_t> modified;
    Precondition want;
  };
  // Designated initializers must follow the order in which RequestConditions declares its fields,
  // so if_none_match is written ahead of if_match although it is evaluated later.
  const std::vector<Case> cases = {
      {"nothing", {}, modified_ms, Precondition::Proceed},
      {"strong match", {.if_match = {tag}}, modified_ms, Precondition::Proceed},
      {"weak request tag", {.if_match = {"W/" + tag}}, modified_ms, Precondition::Failed},
      {"star", {.if_match = {"*"}}, modified_ms, Precondition::Proceed},
      {"only empty lines are no condition",
       {.if_match = {"", "  "}},
       modified_ms,
       Precondition::Proceed},
      {"an unreadable line matches nothing",
       {.if_match = {"\"v2\"\x01"}},
       modified_ms,
       Precondition::Failed},
      {"same second", {.if_unmodified_since = {same}}, modified_ms, Precondition::Proceed},
      {"a second before", {.if_unmodified_since = {before}}, modified_ms, Precondition::Failed},
      {"no date to compare: ignored",
       {.if_unmodified_since = {before}},
       std::nullopt,
       Precondition::Proceed},
      {"If-Match replaces the date",
       {.if_match = {tag}, .if_unmodified_since = {before}},
       modified_ms,
       Precondition::Proceed},
      {"If-None-Match after them",
       {.if_none_match = {tag}, .if_match = {tag}},
       modified_ms,
       Precondition::NotModified},
      {"412 before 304",
       {.if_none_match = {tag}, .if_unmodified_since = {before}},
       modified_ms,
       Precondition::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate_preconditions(c.request, tag, c.modified), c.want);
  }
  // A weak validator never passes a strong comparison, but "*" still holds.
  EXPECT_FALSE(if_match_holds(std::vector<std::string>{"W/\"v2\""}, "W/\"v2\""));
  // The star does not compare tags, so the weak current tag is no obstacle here, unlike in the
  // line before.
  EXPECT_TRUE(if_match_holds(std::vector<std::string>{"*"}, "W/\"v2\""));
}

}  // namespace
}  // namespace ferrun_server::api::conditional_test
