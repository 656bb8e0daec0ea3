// The window's values as text: sizes, durations, instants and ages, in one compact
// English form on every page. Pure: no locale, no clock (the caller passes "now").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ferrun_gui/records/byte_size.hpp"

namespace ferrun_gui {

using app::format_byte_size;

// "-" when absent, not a number, infinite or negative; else "M:SS" under an hour and
// "H:MM:SS" from an hour on, the seconds rounded half away from zero.
std::string format_duration(std::optional<double> seconds);

// "YYYY-MM-DD HH:MM UTC" of Unix milliseconds; seconds are cut, never rounded.
std::string format_utc_datetime(std::int64_t instant_ms);
// "YYYY-MM-DD" of Unix milliseconds.
std::string format_utc_date(std::int64_t instant_ms);

// "just now", "N min ago", "N h ago", "N d ago", or the date and time of the instant when
// it lies 30 days or more back or a second or more ahead.
std::string format_relative_time(std::int64_t now_ms, std::int64_t instant_ms);
// The same with the date alone in place of the date and time.
std::string format_relative_date(std::int64_t now_ms, std::int64_t instant_ms);

}  // namespace ferrun_gui
