// Formatting of the windowed program's log lines.
#include "ferrun_gui/shell/logging/line.hpp"

#include <chrono>

#include <fmt/format.h>

namespace ferrun_gui::logging {

// Turns an event's level, time and text into one log line using integer arithmetic on the time
// since 1970, without locale or time zone. The date text is also used to name the dated files.
std::string_view log_level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string utc_date_text(std::int64_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string format_log_line(std::int64_t unix_ns, spdlog::level::level_enum level,
                            std::string_view text) {
  // For 90,061,123,456,789 ns, unix_us is 90,061,123,456 and ms_of_day is 3,661,123, so
  // second_of_day is 3661: the line starts "1970-01-02T01:01:01.123456Z". Nanoseconds below a
  // microsecond are cut off, not rounded.
  const std::int64_t unix_us = unix_ns / 1000;
  const std::int64_t ms_of_day = (unix_us / 1000) % kMsPerDay;
  const std::int64_t second_of_day = ms_of_day / 1000;
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {} {}\n",
                     utc_date_text(unix_us / 1000 / kMsPerDay), second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60, unix_us % 1'000'000,
                     log_level_text(level), text);
}

}  // namespace ferrun_gui::logging
