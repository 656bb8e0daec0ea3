// The thumbnail job: one JPEG frame of a title cut to one eye or turned into a flat view,
// tried at up to three positions until one is not nearly black, stored in the cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/library/view.hpp"
#include "ferrun_core/probe/records.hpp"
#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs::jobs {

inline constexpr std::string_view kThumbTarget = "ferrun_jobs::jobs::thumb";
inline constexpr std::string_view kThumbWithoutParams =
    "internal error: thumbnail without its parameters";
inline constexpr std::string_view kThumbFallback = "no picture at that position";
inline constexpr std::string_view kThumbNoPicture = "no picture could be made";
inline constexpr std::string_view kThumbNotStored =
    "the thumbnail could not be stored in the cache";
inline constexpr std::chrono::seconds kThumbRunLimit{60};
// The brightness test's picture: 32 x 18 grey pixels.
inline constexpr std::size_t kLumaBytes = 32 * 18;
// A picture at least this bright (0..255) ends the search.
inline constexpr double kBrightEnough = 8.0;

struct ThumbPlan {
  std::string filter;  // ffmpeg's video filter chain
  double seek_sec = 0.0;
  bool operator==(const ThumbPlan&) const = default;
};

ThumbPlan thumb_plan(const ferrun_core::library::StereoInfo& stereo,
                     const ferrun_core::probe::VideoInfo& video, std::optional<double> duration_sec,
                     std::uint32_t width);

// 0.1, 0.25 and 0.5 of a finite duration above 0; else 1 s, then 0 s.
std::vector<double> thumb_positions(std::optional<double> duration_sec);

std::vector<std::string> thumb_ffmpeg_args(const std::filesystem::path& input,
                                           const ThumbPlan& plan, double position_sec,
                                           const std::filesystem::path& output);
std::vector<std::string> luma_probe_args(const std::filesystem::path& picture);

asio::awaitable<JobResult> thumb_job_run(const JobContext& context, const JobRequest& request,
                                         ShutdownSignal cancel);

class ThumbExecutor final : public JobExecutor {
 public:
  explicit ThumbExecutor(JobContext context) : context_(std::move(context)) {}
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

}  // namespace ferrun_jobs::jobs
