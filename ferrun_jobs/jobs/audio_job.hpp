// The audio job: the first sound stream of a file converted into an audio-only MP4 file
// of the cache, served beside the untouched video.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs::jobs {

inline constexpr std::string_view kAudioTarget = "ferrun_jobs::jobs::audio";
inline constexpr std::string_view kAudioRecipe = "aud-v1";
inline constexpr std::string_view kAudioWithoutParams =
    "internal error: audio job without its parameters";
inline constexpr std::string_view kNothingToConvert = "internal error: nothing to convert";

std::vector<std::string> audio_ffmpeg_args(const std::filesystem::path& input,
                                           const std::filesystem::path& output,
                                           ferrun_core::library::AudioAction codec);

asio::awaitable<JobResult> audio_job_run(const JobContext& context, const JobRequest& request,
                                         JobProgress& progress, ShutdownSignal cancel);

class AudioExecutor final : public JobExecutor {
 public:
  explicit AudioExecutor(JobContext context) : context_(std::move(context)) {}
  asio::awaitable<JobResult> execute(const JobRequest& request, JobProgress& progress,
                                     ShutdownSignal cancel) override;

 private:
  JobContext context_;
};

}  // namespace ferrun_jobs::jobs
