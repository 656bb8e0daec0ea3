/*
 * Pins the arithmetic of millisecond deadlines against a manual clock, so no case waits or depends
 * on real time. One test turns a delay into an absolute deadline, the other turns a deadline back
 * into the time left. Both push values to the ends of the 64-bit range, where plain addition or
 * subtraction would overflow.
 */
#include "ferrun_core/sync/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ferrun_core/testing/manual_clock.hpp"

namespace ferrun_core::sync::deadline_test {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(Deadline, AfterAddsWholeMillisecondsAndSaturates) {
  ManualClock clock;
  clock.mono_ms = 5000;
  EXPECT_EQ(deadline_after(clock, 0ms), 5000);
  // The fraction is cut, not rounded: 1999us counts as 1 ms, giving 5001.
  EXPECT_EQ(deadline_after(clock, 1999us), 5001);
  EXPECT_EQ(deadline_after(clock, 2s), 7000);
  // A negative delay counts as zero, so the deadline is never before now.
  EXPECT_EQ(deadline_after(clock, -3s), 5000);
  EXPECT_EQ(deadline_after(clock, std::chrono::milliseconds(kMax - 10)), kMax);
  // More than 2^63 milliseconds.
  EXPECT_EQ(deadline_after(clock, std::chrono::seconds(kMax)), kMax);
  EXPECT_EQ(deadline_after(clock, std::chrono::hours::max()), kMax);
}

// The margin comes off the time left, and the result stays between zero and the cap: 2000 - 0 -
// 500 gives 1500 ms, while 2000 - 1000 - 5000 gives 0.
TEST(Deadline, Remaining) {
  struct Case {
    const char* name;
    Deadline deadline;
    std::int64_t now;
    std::chrono::milliseconds cap, margin, expect;
  };
  const Case cases[] = {
      {"passed", 1000, 4000, 3s, 0ms, 0ms},
      {"margin within", 2000, 0, 3s, 500ms, 1500ms},
      {"capped", 10000, 0, 3s, 0ms, 3s},
      {"margin larger than left", 2000, 1000, 3s, 5s, 0ms},
      {"far future", kMax, 0, std::chrono::milliseconds(kMax), 0ms,
       std::chrono::milliseconds(kMax)},
      {"far past", std::numeric_limits<std::int64_t>::min(), kMax, 3s, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    clock.mono_ms = c.now;
    EXPECT_EQ(deadline_remaining(c.deadline, clock, c.cap, c.margin), c.expect);
  }
}

}  // namespace
}  // namespace ferrun_core::sync::deadline_test
