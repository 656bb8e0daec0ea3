// SystemClock and the conversions of its readings.
#include "ferrun_core/clock.hpp"

#include <limits>

namespace ferrun_core {

namespace {
using namespace std::chrono;

// Whole units of `Unit` in a non-negative duration, at most the largest signed value.
template <class Unit, class D>
std::int64_t whole_units_saturating(D d) {
  if (d < D::zero()) return 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (duration_cast<duration<long double, typename Unit::period>>(d).count() >=
      static_cast<long double>(max)) {
    return max;
  }
  return duration_cast<Unit>(d).count();
}
}  // namespace

std::int64_t unix_ms_from(system_clock::time_point t) {
  return whole_units_saturating<milliseconds>(t.time_since_epoch());
}

std::int64_t unix_ns_from(system_clock::time_point t) {
  return whole_units_saturating<nanoseconds>(t.time_since_epoch());
}

std::int64_t elapsed_ms_from(steady_clock::duration d) {
  return whole_units_saturating<milliseconds>(d);
}

std::int64_t SystemClock::now_unix_ms() const {
  return unix_ms_from(system_clock::now());
}
std::int64_t SystemClock::now_unix_ns() const {
  return unix_ns_from(system_clock::now());
}
std::int64_t SystemClock::monotonic_ms() const {
  return elapsed_ms_from(steady_clock::now() - created_);
}

}  // namespace ferrun_core
