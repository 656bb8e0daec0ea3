// Deadlines on the Clock's monotonic line, for code that must finish within a budget.
// A deadline is signed milliseconds; every sum and difference saturates instead of
// wrapping, and durations count in whole milliseconds (sub-millisecond parts dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "ferrun_core/clock.hpp"

namespace ferrun_core::sync {

using Deadline = std::int64_t;

// Whole milliseconds of a duration: 0 when negative, at most the largest signed value.
template <class Rep, class Period>
std::int64_t whole_ms_saturating(std::chrono::duration<Rep, Period> d) {
  using namespace std::chrono;
  if (d <= d.zero()) return 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (duration_cast<duration<long double, std::milli>>(d).count() >=
      static_cast<long double>(max)) {
    return max;
  }
  return duration_cast<milliseconds>(d).count();
}

Deadline deadline_after_ms(const Clock& clock, std::int64_t ms);

template <class Rep, class Period>
Deadline deadline_after(const Clock& clock, std::chrono::duration<Rep, Period> d) {
  return deadline_after_ms(clock, whole_ms_saturating(d));
}

// The time left until the deadline (zero once it has passed), less the margin (zero when
// the margin is larger), at most the cap.
std::chrono::milliseconds deadline_remaining(Deadline deadline, const Clock& clock,
                                             std::chrono::milliseconds cap,
                                             std::chrono::milliseconds margin);

}  // namespace ferrun_core::sync
