// The detect job's frame runs, one after the other, and the verdict of the analysis.
#include "ferrun_jobs/jobs/detect_job.hpp"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "ferrun_core/log.hpp"
#include "ferrun_core/rules/content.hpp"
#include "ferrun_jobs/jobs/common.hpp"

namespace ferrun_jobs::jobs {

namespace {

namespace rules = ferrun_core::rules;
namespace json = ferrun_core::json;
using rules::AspectClass;

// The log's names of the enumerations: "equirect_180" reads "Equirect180".
std::string camel_case(std::string_view snake) {
  // An underscore is dropped and raises the next character: "not_vr_shape" becomes "NotVrShape". A
  // digit passes through toupper unchanged.
  std::string out;
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

template <class E>
std::string debug_name(E value) {
  // The enumerator's value is the index into names, so names must follow the enumerators' order,
  // starting at 0 without gaps.
  return camel_case(json::EnumInfo<E>::names[static_cast<std::size_t>(value)]);
}

// Spells an absent value "None" and a present one "Some(...)", for the whole record and for
// seam_ratio within it. The doubled braces are fmt's escape for single ones.
std::string metrics_debug(const std::optional<rules::FrameMetrics>& metrics) {
  if (!metrics) return "None";
  const auto& m = *metrics;
  return fmt::format(
      "Some(FrameMetrics {{ mean_luma: {}, pair_raw: {}, pair_tex: {}, corner_ratio: {}, "
      "corner_max: {}, edge_min: {}, seam_ratio: {} }})",
      m.mean_luma, m.pair_raw, m.pair_tex, m.corner_ratio, m.corner_max, m.edge_min,
      m.seam_ratio ? fmt::format("Some({})", *m.seam_ratio) : std::string("None"));
}

}  // namespace

AnalysisSize analysis_size(AspectClass cls) {
  switch (cls) {
    case AspectClass::Wide2x1:
      return {256, 128};
    case AspectClass::Square1x1:
      return {256, 256};
    case AspectClass::Tall1x2:
      return {128, 256};
    case AspectClass::Wide4x1:
      return {512, 128};
    case AspectClass::None:
      break;
  }
  // No class gives 0 x 0, which is no usable frame size; detect_job_run returns before asking for
  // it.
  return {};
}

std::vector<double> detect_frame_times(double duration_sec) {
  std::vector<double> times;
  // NaN and infinity are refused along with zero and negative values, so no such time reaches
  // ffmpeg's arguments.
  if (!std::isfinite(duration_sec) || duration_sec <= 0.0) return times;
  // Eighths of the duration without 0 and the end itself: 80 s gives 10, 20 and so on up to 70.
  for (int k = 1; k <= 7; ++k) times.push_back(duration_sec * k * 0.125);
  return times;
}

// Placing -ss before -i makes ffmpeg seek in the input rather than decode up to the time, and
// -noaccurate_seek accepts the frame at the seek point, so the picture may be from slightly
// earlier. Grey raw video has one byte per pixel, so a full frame is width times height bytes on
// standard output.
std::vector<std::string> detect_frame_args(const std::filesystem::path& path, double time_sec,
                                           std::uint32_t width, std::uint32_t height) {
  return {"-v",
          "error",
          "-nostdin",
          "-ss",
          fmt::format("{:.3f}", time_sec),
          "-noaccurate_seek",
          "-i",
          path.native(),
          "-an",
          "-sn",
          "-frames:v",
          "1",
          "-vf",
          fmt::format("scale={}:{}:flags=area,format=gray", width, height),
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "-"};
}

// Frames are fetched one by one and judged together at the end. A single frame that fails or times
// out does not end the job; a missing ffmpeg or a cancel does.
asio::awaitable<JobResult> detect_job_run(const JobContext& context, const JobRequest& request,
                                          JobProgress& progress, ShutdownSignal cancel) {
  const auto* params = std::get_if<ferrun_core::library::DetectParams>(&request.payload);
  if (params == nullptr) co_return JobResult::Failed{std::string(kDetectWithoutParams)};

  const AspectClass cls = rules::aspect_class(params->video.width, params->video.height);
  if (cls == AspectClass::None) {
    // Not a stereo shape: no frames, no field of view, no metrics.
    co_return JobResult::Detect{rules::Detection{.projection = ferrun_core::Projection::Unknown,
                                                 .layout = ferrun_core::StereoLayout::Unknown,
                                                 .fov_deg = std::nullopt,
                                                 .reason = rules::DetectionReason::NotVrShape,
                                                 .frames_used = 0,
                                                 .metrics = std::nullopt}};
  }
  const AnalysisSize size = analysis_size(cls);
  // The exact byte count of one grey frame, 32768 for 256 x 128; it sizes the sink and later tells
  // a complete frame from a partial one.
  const std::size_t plane = std::size_t{size.width} * size.height;
  // Empty for an unusable duration: the loop is then skipped and the analysis gets no frames.
  const auto times = detect_frame_times(params->duration_sec);

  std::shared_ptr<FfmpegRunner> ffmpeg = context.ffmpeg;
  std::vector<rules::LumaPlane> frames;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const FfmpegRun run{.args = detect_frame_args(request.path, times[i], size.width, size.height),
                        .timeout = kFrameLimit,
                        .low_priority = false};
    CaptureSink sink(plane);
    auto outcome = co_await ffmpeg->run(run, sink, cancel);
    // Stays empty unless a complete frame arrives.
    rules::LumaPlane frame;
    if (outcome) {
      // Success alone is not enough: ffmpeg can end well without writing a frame, for instance
      // when the seek lands past the last one.
      if (outcome->success && !sink.truncated && sink.stdout_bytes.size() == plane) {
        frame = std::move(sink.stdout_bytes);
      }
    } else {
      const ToolError& error = outcome.error();
      // A program that cannot be started would fail for the remaining times too, so the whole job
      // ends here.
      if (error.is<ToolError::Start>() || error.is<ToolError::NotFound>()) {
        co_return JobResult::Failed{std::string(kFfmpegNotStarted)};
      }
      if (error.is<ToolError::Cancelled>()) co_return JobResult::Cancelled{};
      // A timeout passes without a log entry; other errors are logged, and both leave an empty
      // frame.
      if (!error.is<ToolError::TimedOut>()) {
        ferrun_core::log::debug(kDetectTarget, "frame extraction failed",
                                {{"error", error.message()}});
      }
    }
    // Failed frames are added as empty planes, so frames[i] still belongs to times[i].
    frames.push_back(std::move(frame));
    // Counts attempts, not usable frames: after the third of seven it reports about 0.43, and
    // after the last 1.
    progress.report(static_cast<float>(i + 1) / static_cast<float>(times.size()));
  }

  // The log entry reads the verdict, so it has to come before the move into the result.
  rules::Detection detection = rules::content_detect_frames(cls, size.width, size.height, frames);
  ferrun_core::log::info(kDetectTarget, "content detection",
                         {{"file", request.file_name},
                          {"projection", debug_name(detection.projection)},
                          {"layout", debug_name(detection.layout)},
                          {"reason", debug_name(detection.reason)},
                          {"frames_used", std::to_string(detection.frames_used)},
                          {"metrics", metrics_debug(detection.metrics)}});
  co_return JobResult::Detect{std::move(detection)};
}

asio::awaitable<JobResult> DetectExecutor::execute(const JobRequest& request, JobProgress& progress,
                                                   ShutdownSignal cancel) {
  // Awaiting here keeps this coroutine, and the references it passes on, in place until the job
  // ends; the executor must live that long because context_ is passed by reference.
  co_return co_await detect_job_run(context_, request, progress, std::move(cancel));
}

}  // namespace ferrun_jobs::jobs
