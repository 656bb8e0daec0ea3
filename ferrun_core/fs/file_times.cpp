// File time conversion.
#include "ferrun_core/fs/file_times.hpp"

#include <limits>

#include "ferrun_core/int128.hpp"

namespace ferrun_core::fs {

std::int64_t ms_from_unix_time(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr Int128 kNsPerMs = 1'000'000;
  const Int128 ns = Int128{seconds} * 1'000'000'000 + nanoseconds + kNsPerMs / 2;
  // Division toward minus infinity, so that a half below zero still rounds upward.
  Int128 ms = ns / kNsPerMs;
  if (ns % kNsPerMs < 0) --ms;
  if (ms > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (ms < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace ferrun_core::fs
