// Saturating deadline arithmetic.
#include "ferrun_core/sync/deadline.hpp"

#include <algorithm>

#include "ferrun_core/int128.hpp"

namespace ferrun_core::sync {

namespace {
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Clamping comes before the cast, so a value outside 64 bits ends at kMin or kMax.
std::int64_t clamp_to_i64(Int128 v) {
  return static_cast<std::int64_t>(std::clamp<Int128>(v, kMin, kMax));
}
}  // namespace

Deadline deadline_after_ms(const Clock& clock, std::int64_t ms) {
  // A negative ms counts as 0, and the sum is made in 128 bits, so an ms of kMax gives kMax
  // instead of wrapping.
  return clamp_to_i64(Int128(clock.monotonic_ms()) + std::max<std::int64_t>(ms, 0));
}

std::chrono::milliseconds deadline_remaining(Deadline deadline, const Clock& clock,
                                             std::chrono::milliseconds cap,
                                             std::chrono::milliseconds margin) {
  const Int128 left = std::max<Int128>(Int128(deadline) - clock.monotonic_ms(), 0);
  // The margin comes off before the cap applies: 500 left, margin 100 and cap 300 give 300, not
  // 200.
  const Int128 after_margin = std::max<Int128>(left - std::max<Int128>(margin.count(), 0), 0);
  const Int128 capped = std::min<Int128>(after_margin, std::max<Int128>(cap.count(), 0));
  return std::chrono::milliseconds(clamp_to_i64(capped));
}

}  // namespace ferrun_core::sync
