// The value formatters' tables.
#include "ferrun_gui/widgets/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ferrun_gui::format_test {
namespace {

// Pins the byte-size, duration, UTC and relative-time formatters with tables whose inputs sit
// mostly where the text changes unit or form. Current time is an argument to the relative
// formatters, so no clock is read. Those formatters fall back to the absolute texts for old or
// future times, and their expected values are built by calling the UTC formatters, which have a
// table of their own.
TEST(FormatByteSize, ThresholdsUseTheUnroundedValue) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The raw value picks the form and rounding comes after. 102,349 bytes are 99.9502 KiB, still
  // below 100, so the decimal stays and the text is "100.0 KiB"; 102,400 are exactly 100 and lose
  // it. Likewise 1,048,575 stays in KiB although it rounds to 1024.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},
      {102'348, "99.9 KiB"},
      {102'349, "100.0 KiB"},
      {102'400, "100 KiB"},
      {1'048'575, "1024 KiB"},
      {123'456'789, "118 MiB"},
      {1'125'899'906'842'624, "1024 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatDuration, AbsentBadOrNegativeIsADashAndHalvesRoundAway) {
  struct Case {
    std::optional<double> seconds;
    const char* text;
  };
  // Rounding comes before the split into fields: 3599.5 becomes 3600 and so 1:00:00, not 59:60.
  // Negative zero is not below zero, hence no dash. The last case is capped at 2^64 - 1 seconds,
  // which is 5124095576030431 hours and 15 seconds.
  const Case cases[] = {
      {std::nullopt, "-"},
      {-1.0, "-"},
      {std::numeric_limits<double>::infinity(), "-"},
      {std::nan(""), "-"},
      {-0.0, "0:00"},
      {0.4, "0:00"},
      {0.5, "0:01"},
      {5, "0:05"},
      {59.5, "1:00"},
      {3599.4, "59:59"},
      {3599.5, "1:00:00"},
      {90'061, "25:01:01"},
      {1e300, "5124095576030431:00:15"},
  };
  for (const auto& c : cases) {
    // The -99 only labels the absent value in a failure message.
    EXPECT_EQ(format_duration(c.seconds), c.text) << (c.seconds ? *c.seconds : -99);
  }
}

TEST(FormatUtc, DatesAndTimesFloorBelowZeroAndCutSeconds) {
  struct Case {
    std::int64_t ms;
    const char* datetime;
    const char* date;
  };
  // Rounding toward zero would put -1 ms at 1970-01-01 00:00; flooring gives the last minute of
  // 1969. The 2023 case is 22:14:19.999, whose seconds are dropped.
  const Case cases[] = {
      {0, "1970-01-01 00:00 UTC", "1970-01-01"},
      {-1, "1969-12-31 23:59 UTC", "1969-12-31"},
      {-86'400'000, "1969-12-31 00:00 UTC", "1969-12-31"},
      {1'700'000'059'999, "2023-11-14 22:14 UTC", "2023-11-14"},
      {951'782'400'000, "2000-02-29 00:00 UTC", "2000-02-29"},
      {-62'135'596'800'000, "0001-01-01 00:00 UTC", "0001-01-01"},
      {253'402'300'799'999, "9999-12-31 23:59 UTC", "9999-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_datetime(c.ms), c.datetime) << c.ms;
    EXPECT_EQ(format_utc_date(c.ms), c.date) << c.ms;
  }
}

TEST(FormatRelative, AgesAndTheAbsoluteCases) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::int64_t age_ms;
    std::string time;
    std::string date;
  };
  // A time up to 999 ms ahead still reads as "just now", and from 1000 ms ahead it is absolute. At
  // the other end 2,592,000,000 ms is exactly 30 days, the first age shown as a date.
  const std::vector<Case> cases = {
      {-999, "just now", "just now"},
      {0, "just now", "just now"},
      {59'999, "just now", "just now"},
      {60'000, "1 min ago", "1 min ago"},
      {3'599'999, "59 min ago", "59 min ago"},
      {3'600'000, "1 h ago", "1 h ago"},
      {86'399'999, "23 h ago", "23 h ago"},
      {86'400'000, "1 d ago", "1 d ago"},
      {2'591'999'999, "29 d ago", "29 d ago"},
      {(29 * 24 + 23) * 3'600'000LL, "29 d ago", "29 d ago"},
      {2'592'000'000, format_utc_datetime(now - 2'592'000'000),
       format_utc_date(now - 2'592'000'000)},
      {-1000, format_utc_datetime(now + 1000), format_utc_date(now + 1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_relative_time(now, now - c.age_ms), c.time) << c.age_ms;
    EXPECT_EQ(format_relative_date(now, now - c.age_ms), c.date) << c.age_ms;
  }
}

TEST(FormatRelative, AgesSaturateAtTheLimits) {
  const auto min = std::numeric_limits<std::int64_t>::min();
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The difference of these limits does not fit in 64 signed bits, so a plain subtraction would
  // overflow, which is undefined. A saturated age still ends in the absolute form, in both
  // directions.
  EXPECT_EQ(format_relative_time(max, min), format_utc_datetime(min));
  EXPECT_EQ(format_relative_time(min, max), format_utc_datetime(max));
}

}  // namespace
}  // namespace ferrun_gui::format_test
