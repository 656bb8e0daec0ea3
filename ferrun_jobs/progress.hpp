// The progress handle a job body reports through: only rising whole percents go on, at
// most one per 500 ms, never 0 % and always 100 % when reached.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/library/job_records.hpp"

namespace ferrun_jobs {

using ferrun_core::library::JobProgress;
using ferrun_core::library::JobRequest;

// Where a job's forwarded progress goes (the queue's record of the running job, then the
// job sink).
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void progress(const JobRequest& request, float fraction) = 0;
};

class ThrottledProgress final : public JobProgress {
 public:
  static constexpr std::int64_t kMinIntervalMs = 500;

  ThrottledProgress(JobRequest request, std::shared_ptr<ProgressReporter> reporter,
                    std::shared_ptr<const ferrun_core::Clock> clock,
                    std::int64_t min_interval_ms = kMinIntervalMs);

  // Any thread; the reporter is called under this handle's lock, so reports stay in order.
  void report(float fraction) override;

 private:
  JobRequest request_;
  std::shared_ptr<ProgressReporter> reporter_;
  std::shared_ptr<const ferrun_core::Clock> clock_;
  std::int64_t min_interval_ms_;
  std::mutex mutex_;
  std::optional<std::int64_t> last_report_ms_;
  std::uint32_t last_percent_ = 0;
};

}  // namespace ferrun_jobs
