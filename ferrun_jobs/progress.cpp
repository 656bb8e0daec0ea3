// The throttle of job progress reports.
#include "ferrun_jobs/progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ferrun_jobs {

// Turns a stream of fractions into rising whole percents: report() rounds down, drops what is not
// above last_percent_, then applies the interval. A null clock switches the interval off.
ThrottledProgress::ThrottledProgress(JobRequest request, std::shared_ptr<ProgressReporter> reporter,
                                     std::shared_ptr<const ferrun_core::Clock> clock,
                                     std::int64_t min_interval_ms)
    : request_(std::move(request)),
      reporter_(std::move(reporter)),
      clock_(std::move(clock)),
      min_interval_ms_(min_interval_ms) {}

void ThrottledProgress::report(float fraction) {
  // clamp would let NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(fraction)) return;
  const auto percent =
      static_cast<std::uint32_t>(std::floor(std::clamp(fraction, 0.0F, 1.0F) * 100.0F));
  std::lock_guard lock(mutex_);
  if (percent <= last_percent_) return;
  if (clock_) {
    const std::int64_t now = clock_->monotonic_ms();
    // The first report and 100 % skip the interval. A held-back percent is not recorded: after 10
    // % at 0 ms, 11 % at 200 ms is dropped, yet 11 % at 600 ms goes on.
    if (last_report_ms_ && percent <= 99) {
      const std::int64_t elapsed =
          now >= *last_report_ms_ ? now - *last_report_ms_
                                  : 0;  // the monotonic reading never goes back; saturate anyway
      if (elapsed < min_interval_ms_) return;
    }
    last_report_ms_ = now;
  }
  last_percent_ = percent;
  reporter_->progress(request_, static_cast<float>(percent) / 100.0F);
}

}  // namespace ferrun_jobs
