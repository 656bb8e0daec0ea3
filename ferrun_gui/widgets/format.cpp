// The window's value formatters.
#include "ferrun_gui/widgets/format.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace ferrun_gui {

namespace {

// A calendar date whose year may be zero or negative. Month and day count from 1.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, on 400-year eras counted from
// 0000-03-01.
CivilDate civil_from_days(std::int64_t days) {
  // The shift makes years start on 1 March, which puts a leap day at the end of its year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative days are lowered first. Day -1 then falls in era
  // -1 and doe stays within 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  // The terms take out the leap days before dividing by 365, giving a year of the era in 0..399.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Any five from there, such as March to July, have 153 days, which
  // the linear formula spreads over them.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year more.
  return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds toward minus infinity, where plain division would give 0 for -1 / 1000 instead of -1. The
// divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Split {
  CivilDate date;
  std::int64_t second_of_day;
};

// Both divisions floor, so second_of_day stays in 0..86399 before 1970 too: -1 ms is second 86399
// of day -1, 1969-12-31 23:59.
Split split_instant(std::int64_t instant_ms) {
  const std::int64_t seconds = floor_div(instant_ms, 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  return {civil_from_days(days), seconds - days * 86400};
}

// The library's rows format a date or two for every title: compiled formats, written
// into the one string.
void append_date(std::string& out, const CivilDate& d) {
  // The sign is written apart so that it takes none of the four padded digits: year -5 reads
  // "-0005".
  if (d.year < 0) {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("-{:04}-{:02}-{:02}"), -d.year, d.month,
                   d.day);
  } else {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:04}-{:02}-{:02}"), d.year, d.month,
                   d.day);
  }
}

std::string date_text(const CivilDate& d) {
  std::string out;
  append_date(out, d);
  return out;
}

// Clamps instead of overflowing. Only operands of opposite sign can overflow, so the sign of b
// tells which end was passed.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string format_duration(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds) || std::isinf(*seconds) || *seconds < 0) return "-";
  const double rounded = std::round(*seconds);
  // The literal becomes 2^64 as a double, so every value that passes to the cast fits in 64 bits.
  const std::uint64_t total = rounded >= 18446744073709551615.0
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(rounded);
  // The form is chosen after rounding: 3599.6 becomes 3600 and reads "1:00:00", not "60:00".
  if (total < 3600) return fmt::format("{}:{:02}", total / 60, total % 60);
  return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

std::string format_utc_datetime(std::int64_t instant_ms) {
  const auto s = split_instant(instant_ms);
  std::string out;
  out.reserve(24);
  append_date(out, s.date);
  fmt::format_to(std::back_inserter(out), FMT_COMPILE(" {:02}:{:02} UTC"), s.second_of_day / 3600,
                 s.second_of_day / 60 % 60);
  return out;
}

std::string format_utc_date(std::int64_t instant_ms) {
  return date_text(split_instant(instant_ms).date);
}

// The first matching limit wins and the division cuts: 90,000 ms is "1 min ago". An instant less
// than a second ahead still counts as "just now", and a saturated age falls to the full date at
// either end.
std::string format_relative_time(std::int64_t now_ms, std::int64_t instant_ms) {
  const std::int64_t age = saturating_sub(now_ms, instant_ms);
  if (age <= -1000) return format_utc_datetime(instant_ms);
  if (age < 60'000) return "just now";
  if (age < 3'600'000) return fmt::format(FMT_COMPILE("{} min ago"), age / 60'000);
  if (age < 86'400'000) return fmt::format(FMT_COMPILE("{} h ago"), age / 3'600'000);
  if (age < 2'592'000'000) return fmt::format(FMT_COMPILE("{} d ago"), age / 86'400'000);
  return format_utc_datetime(instant_ms);
}

std::string format_relative_date(std::int64_t now_ms, std::int64_t instant_ms) {
  // Where the relative time falls back to the full date and time, the date alone.
  const std::int64_t age = saturating_sub(now_ms, instant_ms);
  // These bounds must match the two fallbacks in format_relative_time, or a time of day would
  // appear here.
  if (age <= -1000 || age >= 2'592'000'000) return format_utc_date(instant_ms);
  return format_relative_time(now_ms, instant_ms);
}

}  // namespace ferrun_gui
