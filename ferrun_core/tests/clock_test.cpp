/*
 * Checks how time points and durations become whole milliseconds or nanoseconds, with negative
 * values held at 0, and that SystemClock gives plausible readings.
 */
#include "ferrun_core/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ferrun_core::clock_test {
namespace {

using namespace std::chrono;

TEST(Clock, WallReadingsAreWholeUnitsSince1970AndZeroBefore) {
  const system_clock::time_point epoch{};
  // The added 456789 ns is less than a millisecond: the first reading drops it, the second keeps
  // it.
  const auto t = epoch + 1'700'000'000'123ms + 456789ns;
  EXPECT_EQ(unix_ms_from(t), 1'700'000'000'123);
  EXPECT_EQ(unix_ns_from(t), 1'700'000'000'123'456'789);
  EXPECT_EQ(unix_ms_from(epoch - 1ms), 0);
  EXPECT_EQ(unix_ns_from(epoch - 1ns), 0);
  EXPECT_EQ(unix_ns_from(system_clock::time_point::max()),
            duration_cast<nanoseconds>(system_clock::time_point::max().time_since_epoch()).count());
}

TEST(Clock, MonotonicReadingDropsSubMillisecondsAndNeverGoesNegative) {
  EXPECT_EQ(elapsed_ms_from(1999us), 1);
  EXPECT_EQ(elapsed_ms_from(-5ms), 0);
  SystemClock clock;
  const auto a = clock.monotonic_ms();
  const auto b = clock.monotonic_ms();
  EXPECT_GE(a, 0);
  // Equality is allowed, since both readings can fall within one millisecond.
  EXPECT_GE(b, a);
  EXPECT_GT(clock.now_unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace ferrun_core::clock_test
