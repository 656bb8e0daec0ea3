// The windowed program's log line: the UTC time with microseconds and "Z", the level in
// five places, then the event's "target: message fields" text and a line end. No colour,
// thread or source location.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace ferrun_gui::logging {

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR" (critical events read ERROR too).
std::string_view log_level_text(spdlog::level::level_enum level);

// `unix_ns`: nanoseconds since 1970 (never negative, as the clock reads them).
std::string format_log_line(std::int64_t unix_ns, spdlog::level::level_enum level,
                            std::string_view text);

// The calendar date of a day counted from 1970-01-01: "YYYY-MM-DD".
std::string utc_date_text(std::int64_t day);

}  // namespace ferrun_gui::logging
