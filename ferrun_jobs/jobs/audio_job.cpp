// The sound conversion's command and the checks of the converted file.
#include "ferrun_jobs/jobs/audio_job.hpp"

#include "ferrun_jobs/jobs/common.hpp"
#include "ferrun_jobs/jobs/conversion.hpp"

namespace ferrun_jobs::jobs {

namespace {

using ferrun_core::library::AudioAction;

// Converts the first sound track of a file into an MP4 in the cache and checks the outcome. The
// job refuses unsuitable requests first, then describes its work as a cache key, a command builder
// and a check, and hands these with the texts below to the shared conversion routine. That routine
// returns either the stored asset or a finished job result, which is passed on unchanged. The
// executor only adds its context.
constexpr ConversionTexts kAudioTexts{.target = kAudioTarget,
                                      .subject = "the converted sound",
                                      .file_subject = "the converted sound",
                                      .failed_prefix = "sound conversion failed: ",
                                      .no_place_event = "no place to write converted sound",
                                      .rejected_event = "converted sound rejected",
                                      .store_event = "could not store converted sound"};

}  // namespace

// Each argument is a separate string, so paths with spaces need no quoting. Copy would add no
// codec option and leave the choice to ffmpeg; the job turns that action away before it gets here.
std::vector<std::string> audio_ffmpeg_args(const std::filesystem::path& input,
                                           const std::filesystem::path& output, AudioAction codec) {
  std::vector<std::string> args{"-hide_banner", "-v",           "error", "-nostdin",
                                "-i",           input.native(), "-map",  "0:a:0"};
  if (codec == AudioAction::Eac3) args.insert(args.end(), {"-c:a", "eac3", "-b:a", "640k"});
  if (codec == AudioAction::Aac) args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  // The format is named outright because a temporary name ending in ".tmp" tells ffmpeg nothing.
  // Progress goes to standard output in a machine-readable form, "+faststart" puts the index at
  // the front of the file, and "-y" overwrites a leftover without asking.
  args.insert(args.end(), {"-vn", "-sn", "-dn", "-movflags", "+faststart", "-progress", "pipe:1",
                           "-nostats", "-f", "mp4", "-y", output.native()});
  return args;
}

// Context, request and progress are references used across suspensions, so the caller must keep
// them alive until the result arrives. The parameters pointer also points into the request.
asio::awaitable<JobResult> audio_job_run(const JobContext& context, const JobRequest& request,
                                         JobProgress& progress, ShutdownSignal cancel) {
  const auto* params = std::get_if<ferrun_core::library::AudioParams>(&request.payload);
  if (params == nullptr) co_return JobResult::Failed{std::string(kAudioWithoutParams)};
  if (params->codec == AudioAction::Copy)
    co_return JobResult::Failed{std::string(kNothingToConvert)};

  std::shared_ptr<FfprobeRunner> ffprobe = context.ffprobe;
  // Both callbacks capture locals of this coroutine by reference. That holds because the
  // conversion is awaited before the frame ends; they must not be kept beyond it.
  Conversion conversion{
      .key = CacheKey{.part_id = request.part_id,
                      .tag = std::string(kAudioRecipe),
                      .size = request.size,
                      .mtime_ms = request.mtime_ms,
                      .kind = CacheKind::Audio},
      .duration_sec = params->duration_sec,
      .args =
          [&](const std::filesystem::path& temp) {
            return audio_ffmpeg_args(request.path, temp, params->codec);
          },
      .check =
          [&](const std::filesystem::path& temp) -> asio::awaitable<std::optional<std::string>> {
        // An empty optional accepts the file and a text rejects it. The temporary file itself is
        // probed, and a missing audio track is reported before the durations are compared, so the
        // message names the more basic problem.
        auto probed = co_await probe_file(*ffprobe, temp);
        if (!probed) co_return "the converted sound could not be read back";
        if (probed->audio.empty()) co_return "the converted sound has no audio";
        co_return duration_mismatch(kAudioTexts.file_subject, params->duration_sec,
                                    probed->duration_sec);
      }};
  auto converted = co_await run_conversion(context, request, progress, std::move(cancel),
                                           conversion, kAudioTexts);
  if (!converted) co_return std::move(converted.error());
  // The recipe returned here is the same constant as the tag in the cache key, so the recorded
  // result and the file name agree. Change them together.
  co_return JobResult::Audio{
      ferrun_core::library::AudioOutput{std::move(*converted), std::string(kAudioRecipe)}};
}

// The context is a member lent to the run, so the executor must outlive it.
asio::awaitable<JobResult> AudioExecutor::execute(const JobRequest& request, JobProgress& progress,
                                                  ShutdownSignal cancel) {
  co_return co_await audio_job_run(context_, request, progress, std::move(cancel));
}

}  // namespace ferrun_jobs::jobs
