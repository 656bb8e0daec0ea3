// The detect job: the frame's shape class from the video size, seven small grey frames
// decoded by ffmpeg across the file, and the content analysis's verdict on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/rules/stereo.hpp"
#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs::jobs {

inline constexpr std::string_view kDetectTarget = "ferrun_jobs::jobs::detect";
inline constexpr std::string_view kDetectWithoutParams =
    "internal error: detection without its parameters";
inline constexpr std::chrono::seconds kFrameLimit{60};

struct AnalysisSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const AnalysisSize&) const = default;
};

// 256 x 128 for 2:1, 256 x 256 for 1:1, 128 x 256 for 1:2, 512 x 128 for 4:1.
AnalysisSize analysis_size(ferrun_core::rules::AspectClass cls);

// d·k/8 for k = 1..7 when the duration is finite and above 0, else none.
std::vector<double> detect_frame_times(double duration_sec);

std::vector<std::string> detect_frame_args(const std::filesystem::path& path, double time_sec,
                                           std::uint32_t width, std::uint32_t height);

asio::awaitable<JobResult> detect_job_run(const JobContext& context, const JobRequest& request,
                                          JobProgress& progress, ShutdownSignal cancel);

class DetectExecutor final : public JobExecutor {
 public:
  explicit DetectExecutor(JobContext context) : context_(std::move(context)) {}
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

}  // namespace ferrun_jobs::jobs
