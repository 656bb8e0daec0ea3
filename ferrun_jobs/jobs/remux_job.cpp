// The remux command and the checks of the re-wrapped file: its first video sample entry
// (tag and parameter sets) and ffprobe's view of it.
#include "ferrun_jobs/jobs/remux_job.hpp"

#include <fmt/format.h>

#include "ferrun_core/mp4/config.hpp"
#include "ferrun_jobs/jobs/common.hpp"
#include "ferrun_jobs/jobs/conversion.hpp"

namespace ferrun_jobs::jobs {

namespace {

using ferrun_core::library::AudioAction;

// Copies a source's video stream into an MP4 file with ffmpeg and accepts the result only after
// two separate reads of it. remux_job_run packs the cache key, the argument builder and the check
// into a Conversion and hands it to run_conversion together with these texts. The check looks at
// the sample entry first, on the blocking pool, and then asks ffprobe about the video and the
// duration. In both steps a string is the reason to reject the file, and an empty optional means
// nothing was found wrong.
constexpr ConversionTexts kRemuxTexts{.target = kRemuxTarget,
                                      .subject = "the converted video",
                                      .file_subject = "the converted file",
                                      .failed_prefix = "conversion failed: ",
                                      .no_place_event = "no place to write a converted video",
                                      .rejected_event = "converted file rejected",
                                      .store_event = "could not store a converted video"};

// The first video sample entry of the finished file, read on the pool.
asio::awaitable<std::optional<std::string>> entry_check(const JobContext& context,
                                                        const std::filesystem::path& temp,
                                                        const std::optional<std::string>& tag) {
  using EntryInfo = ferrun_core::fs::IoResult<ferrun_core::mp4::VideoEntryInfo>;
  const auto& fs = *context.fs;
  // The references held here must outlive the pool work, so this frame has to stay suspended on
  // it.
  auto work = [&fs, &temp]() -> EntryInfo {
    auto file = fs.open_random_access(temp);
    if (!file) return std::unexpected(file.error());
    return ferrun_core::mp4::mp4_video_entry_info(**file, ferrun_core::mp4::kMp4Limits);
  };
  // Declared outside the try block so that the result survives it. It has two layers: the optional
  // is filled once the pool work returns, and the IoResult inside tells whether the file could be
  // read.
  std::optional<EntryInfo> info;
  try {
    info.emplace(co_await ferrun_core::sync::run_blocking(context.pool, work));
  } catch (const std::exception&) {
    co_return "internal error while checking the converted file";
  }
  if (!*info) co_return "the converted file could not be checked";
  const auto& entry = **info;
  // This test comes first because without a video entry the messages below would name the wrong
  // cause.
  if (entry.codec_tag.empty()) co_return "the converted file has no video";
  if (!entry.has_parameter_sets) {
    co_return "the converted video lacks the codec configuration the headset needs";
  }
  // Compared only when a tag was asked for. With hvc1 wanted and hev1 found, the reason reads
  // "labelled hev1 instead of hvc1".
  if (tag && *tag != entry.codec_tag) {
    co_return fmt::format("the converted video is labelled {} instead of {}", entry.codec_tag,
                          *tag);
  }
  co_return std::nullopt;
}

}  // namespace

// Maps and codec options are added in the same order, so output track k comes from source audio
// stream k. With audio {Copy, Aac} the maps are 0:a:0 and 0:a:1, followed by "-c:a:0 copy" and
// "-c:a:1 aac -b:a:1 192k".
std::vector<std::string> remux_ffmpeg_args(const std::filesystem::path& input,
                                           const std::filesystem::path& output,
                                           const ferrun_core::library::RemuxSpec& spec) {
  // The capital V leaves out attached pictures, so cover art is not taken for the film.
  std::vector<std::string> args{"-hide_banner", "-v",           "error", "-nostdin",
                                "-i",           input.native(), "-map",  "0:V:0"};
  const std::size_t n = spec.audio.size();
  for (std::size_t k = 0; k < n; ++k) {
    args.push_back("-map");
    args.push_back(fmt::format("0:a:{}", k));
  }
  args.insert(args.end(), {"-c:v", "copy"});
  // Retagging and the bitstream filter both work on copied packets, so neither forces the video to
  // be decoded.
  if (spec.video_tag) args.insert(args.end(), {"-tag:v", *spec.video_tag});
  if (spec.annex_b) args.insert(args.end(), {"-bsf:v", "hevc_mp4toannexb"});
  for (std::size_t k = 0; k < n; ++k) {
    args.push_back(fmt::format("-c:a:{}", k));
    switch (spec.audio[k]) {
      case AudioAction::Copy:
        args.push_back("copy");
        break;
      case AudioAction::Eac3:
        // The bitrate carries the track index too; without it the value would apply to the other
        // audio tracks as well.
        args.insert(args.end(), {"eac3", fmt::format("-b:a:{}", k), "640k"});
        break;
      case AudioAction::Aac:
        args.insert(args.end(), {"aac", fmt::format("-b:a:{}", k), "192k"});
        break;
    }
  }
  args.insert(args.end(), {"-sn", "-dn", "-map_metadata", "0"});
  // ffmpeg moves the index to the front in a second pass, after the media data has been written.
  if (spec.faststart) args.insert(args.end(), {"-movflags", "+faststart"});
  // Progress goes to standard output as key=value lines. The format is named, so it does not
  // depend on the output file's extension.
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", "-f", "mp4", "-y", output.native()});
  return args;
}

asio::awaitable<JobResult> remux_job_run(const JobContext& context, const JobRequest& request,
                                         JobProgress& progress, ShutdownSignal cancel) {
  const auto* params = std::get_if<ferrun_core::library::RemuxParams>(&request.payload);
  if (params == nullptr) co_return JobResult::Failed{std::string(kRemuxWithoutParams)};

  std::shared_ptr<FfprobeRunner> ffprobe = context.ffprobe;
  // The lambdas refer to this frame's locals and parameters, so the conversion must not be used
  // after run_conversion has finished.
  Conversion conversion{
      .key = CacheKey{.part_id = request.part_id,
                      .tag = std::string(kRemuxRecipe),
                      .size = request.size,
                      .mtime_ms = request.mtime_ms,
                      .kind = CacheKind::Remux},
      .duration_sec = params->duration_sec,
      .args =
          [&](const std::filesystem::path& temp) {
            return remux_ffmpeg_args(request.path, temp, params->spec);
          },
      .check =
          [&](const std::filesystem::path& temp) -> asio::awaitable<std::optional<std::string>> {
        // The in-process check goes first, so a wrong tag or missing parameter sets are reported
        // without starting ffprobe.
        if (auto reason = co_await entry_check(context, temp, params->spec.video_tag)) {
          co_return reason;
        }
        auto probed = co_await probe_file(*ffprobe, temp);
        if (!probed) co_return "the converted file could not be read back";
        if (!probed->video) co_return "the converted file has no video";
        // The last word belongs to the duration: a file cut short can still have a valid entry and
        // a readable video stream.
        co_return duration_mismatch(kRemuxTexts.file_subject, params->duration_sec,
                                    probed->duration_sec);
      }};
  auto converted = co_await run_conversion(context, request, progress, std::move(cancel),
                                           conversion, kRemuxTexts);
  // The error is already a complete JobResult, so it is passed on unchanged.
  if (!converted) co_return std::move(converted.error());
  co_return JobResult::Remux{
      ferrun_core::library::RemuxOutput{std::move(*converted), std::string(kRemuxRecipe)}};
}

asio::awaitable<JobResult> RemuxExecutor::execute(const JobRequest& request, JobProgress& progress,
                                                  ShutdownSignal cancel) {
  co_return co_await remux_job_run(context_, request, progress, std::move(cancel));
}

}  // namespace ferrun_jobs::jobs
