// IntervalTicks: the schedule of a periodic timer as the pipeline uses it. The first tick
// is one period after the start; ticks missed while the owner was busy are handed out one
// after another afterwards, neither skipped nor pushed back.
#pragma once

#include <algorithm>
#include <chrono>

namespace ferrun_core::watch {

class IntervalTicks {
 public:
  using Clock = std::chrono::steady_clock;

  // A period below 1 ms is raised to 1 ms.
  IntervalTicks(Clock::time_point start, Clock::duration period)
      : period_(std::max<Clock::duration>(period, std::chrono::milliseconds(1))),
        next_(start + period_) {}

  Clock::time_point next() const { return next_; }
  Clock::duration period() const { return period_; }
  bool ready(Clock::time_point now) const { return now >= next_; }
  // Takes the due tick, if there is one.
  bool take(Clock::time_point now) {
    if (!ready(now)) return false;
    next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace ferrun_core::watch
