// The log line's time stamp, level column and text.
#include "ferrun_gui/shell/logging/line.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::logging::line_test {
namespace {

namespace level = spdlog::level;

// Checks format_log_line, which turns nanoseconds since 1970 in UTC, a level and a text into one
// newline-ended line, and utc_date_text, which turns a count of days since 1970 into a date. Both
// are called as plain functions of their arguments, so whole strings are compared.
TEST(LogLine, StampLevelAndTextInTheirPlaces) {
  // 2025-03-01T08:15:30.000250Z
  const std::int64_t at = 1'740'816'930'000'250'999;
  struct Case {
    level::level_enum level;
    const char* line;
  };
  // The trailing 999 ns are cut, not rounded up: .000250999 prints as .000250. Level names are
  // right-aligned in five columns, and critical prints as ERROR.
  const std::vector<Case> cases = {
      {level::trace, "2025-03-01T08:15:30.000250Z TRACE t: m\n"},
      {level::debug, "2025-03-01T08:15:30.000250Z DEBUG t: m\n"},
      {level::info, "2025-03-01T08:15:30.000250Z  INFO t: m\n"},
      {level::warn, "2025-03-01T08:15:30.000250Z  WARN t: m\n"},
      {level::err, "2025-03-01T08:15:30.000250Z ERROR t: m\n"},
      {level::critical, "2025-03-01T08:15:30.000250Z ERROR t: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(at, c.level, "t: m"), c.line);
}

TEST(LogLine, DayEdgesAndDates) {
  EXPECT_EQ(format_log_line(0, level::info, "x"), "1970-01-01T00:00:00.000000Z  INFO x\n");
  // The last microsecond of a leap day, and the first of the next day.
  EXPECT_EQ(format_log_line(1'709'251'199'999'999'000, level::info, "x"),
            "2024-02-29T23:59:59.999999Z  INFO x\n");
  EXPECT_EQ(format_log_line(1'709'251'200'000'000'000, level::info, "a\nb"),
            "2024-03-01T00:00:00.000000Z  INFO a\nb\n");
  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  // 19'782 days times 86'400 s gives 1'709'164'800 s, the midnight that opens the leap day.
  EXPECT_EQ(utc_date_text(19'782), "2024-02-29");
}

}  // namespace
}  // namespace ferrun_gui::logging::line_test
