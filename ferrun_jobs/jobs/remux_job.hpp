// The remux job: the source re-wrapped into an MP4 file of the cache that the headset can
// play (video copied, sound copied or converted as asked, the index at the front), checked
// before it is stored.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs::jobs {

inline constexpr std::string_view kRemuxTarget = "ferrun_jobs::jobs::remux";
inline constexpr std::string_view kRemuxRecipe = "rmx-v1";
inline constexpr std::string_view kRemuxWithoutParams =
    "internal error: remux without its parameters";

std::vector<std::string> remux_ffmpeg_args(const std::filesystem::path& input,
                                           const std::filesystem::path& output,
                                           const ferrun_core::library::RemuxSpec& spec);

asio::awaitable<JobResult> remux_job_run(const JobContext& context, const JobRequest& request,
                                         JobProgress& progress, ShutdownSignal cancel);

class RemuxExecutor final : public JobExecutor {
 public:
  explicit RemuxExecutor(JobContext context) : context_(std::move(context)) {}
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

}  // namespace ferrun_jobs::jobs
