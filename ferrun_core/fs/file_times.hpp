// Conversion of the operating system's file times to the milliseconds since
// 1970-01-01 UTC that every record carries.
#pragma once

#include <cstdint>

namespace ferrun_core::fs {

// Seconds and nanoseconds since 1970 (nanoseconds in [0, 1e9), seconds signed) to
// milliseconds, rounded to the nearest millisecond with exact halves upward; times before
// 1970 are negative. Results beyond the 64-bit range saturate.
std::int64_t ms_from_unix_time(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace ferrun_core::fs
