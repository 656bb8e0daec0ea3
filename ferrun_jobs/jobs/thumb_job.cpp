// The thumbnail's filter chain and the search over positions: each picture is made into a
// temporary file of the cache, scored by its mean brightness, and the best one committed.
#include "ferrun_jobs/jobs/thumb_job.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "ferrun_core/log.hpp"
#include "ferrun_jobs/jobs/common.hpp"

namespace ferrun_jobs::jobs {

namespace {

using ferrun_core::Projection;
using ferrun_core::StereoLayout;

// Takes one frame at each of a few positions and keeps the brightest as the thumbnail.
// thumb_job_run builds a single filter chain, which cuts out one eye before scaling or projecting,
// then has ffmpeg write a frame into a reserved cache file and measures its mean grey level in a
// second run. At most one earlier candidate is held, and the loser of each comparison is removed.
// A bright enough frame ends the search early, and only the winner is committed. Here swapped eyes
// select the right or lower half, and layouts without two halves give no crop.
std::string_view crop_of(StereoLayout layout, bool swap_eyes) {
  switch (layout) {
    case StereoLayout::SbsHalf:
    case StereoLayout::SbsFull:
      return swap_eyes ? "crop=iw/2:ih:iw/2:0" : "crop=iw/2:ih:0:0";
    case StereoLayout::OuHalf:
    case StereoLayout::OuFull:
      return swap_eyes ? "crop=iw:ih/2:0:ih/2" : "crop=iw:ih/2:0:0";
    default:
      return "";
  }
}

// A height rounded down to an even number, never below 2.
std::uint64_t even_height(std::uint64_t h) {
  // 181 becomes 180; 0 and 1 become 0 and are then raised to 2.
  h -= h % 2;
  return h < 3 ? 2 : h;
}

// ew and eh give the shape of one eye's picture as it should be seen. They matter only for flat
// video, since the projected views have a fixed shape.
std::string view_of(const ferrun_core::library::StereoInfo& stereo, std::uint32_t ew,
                    std::uint32_t eh, std::uint32_t width) {
  const std::uint64_t w = width;
  std::string input;
  switch (stereo.projection) {
    case Projection::Equirect180:
      input = "input=he";
      break;
    case Projection::Equirect360:
      input = "input=e";
      break;
    case Projection::Fisheye: {
      const unsigned fov = stereo.fov_deg.value_or(180);
      // One angle serves both axes, and a missing one counts as 180 degrees.
      input = fmt::format("input=fisheye:ih_fov={}:iv_fov={}", fov, fov);
      break;
    }
    default:
      break;
  }
  // An input text was set only for the three projections, so an empty one means plain scaling.
  // Adding 8 rounds to the nearest height before it is made even: a width of 200 gives 1808 / 16 =
  // 113, then 112.
  if (!input.empty()) {
    // A 16:9 picture of a 90 x 58.7 degree view.
    const std::uint64_t h = even_height((w * 9 + 8) / 16);
    return fmt::format("v360={}:output=flat:h_fov=90:v_fov=58.7:w={}:h={}", input, w, h);
  }
  // Avoids a division by zero when the size is unknown, or when halving a width of 1 left nothing.
  if (ew == 0 || eh == 0) {
    ew = 16;
    eh = 9;
  }
  // Adding half the divisor rounds to nearest. For 1920 x 800 and a width of 320 this is 256960 /
  // 1920 = 133, made even as 132. The 64-bit operands keep the product from overflowing.
  const std::uint64_t q = (w * eh + ew / 2) / ew;
  const std::uint64_t h =
      q > std::numeric_limits<std::uint32_t>::max() ? std::uint64_t{4'294'967'295} : even_height(q);
  return fmt::format("scale={}:{}", w, h);
}

// Rejects an absent duration, zero, negative values, infinity and NaN, so no such value reaches
// ffmpeg as a position.
bool finite_positive(std::optional<double> d) {
  return d && std::isfinite(*d) && *d > 0.0;
}

// The best picture so far.
struct Best {
  // Names the temporary file that the job must still commit or remove.
  CacheReservation reservation;
  double score = 0.0;
};

}  // namespace

ThumbPlan thumb_plan(const ferrun_core::library::StereoInfo& stereo,
                     const ferrun_core::probe::VideoInfo& video, std::optional<double> duration_sec,
                     std::uint32_t width) {
  const std::uint32_t w = video.width;
  const std::uint32_t h = video.height;
  std::uint32_t ew = w;
  std::uint32_t eh = h;
  // Only the full layouts halve the shape. A half layout stores each eye squeezed, so its crop is
  // stretched back to the whole frame's shape: 1920 x 1080 SbsHalf and 3840 x 1080 SbsFull both
  // give 320 x 180 at width 320.
  if (stereo.layout == StereoLayout::SbsFull) ew = w / 2;
  if (stereo.layout == StereoLayout::OuFull) eh = h / 2;

  const std::string_view crop = crop_of(stereo.layout, stereo.swap_eyes);
  const std::string view = view_of(stereo, ew, eh, width);
  ThumbPlan plan;
  // The crop must come first, because the projection and the scaling expect a single eye's
  // picture.
  plan.filter = crop.empty() ? view : fmt::format("{},{}", crop, view);
  plan.seek_sec = finite_positive(duration_sec) ? 0.1 * *duration_sec : 1.0;
  return plan;
}

// A 120 s title is tried at 12, 30 and 60 s. Without a usable duration, 0 s remains as the
// fallback for a file shorter than a second.
std::vector<double> thumb_positions(std::optional<double> duration_sec) {
  if (finite_positive(duration_sec)) {
    const double d = *duration_sec;
    return {0.1 * d, 0.25 * d, 0.5 * d};
  }
  return {1.0, 0.0};
}

// "-ss" stands before "-i", so ffmpeg seeks in the input instead of decoding up to the position.
// With "-noaccurate_seek" it takes the frame at the seek point it lands on, which is quicker but
// may lie somewhat earlier. "-update 1" lets image2 write to a plain file name without a number
// pattern.
std::vector<std::string> thumb_ffmpeg_args(const std::filesystem::path& input,
                                           const ThumbPlan& plan, double position_sec,
                                           const std::filesystem::path& output) {
  return {"-hide_banner",
          "-v",
          "error",
          "-nostdin",
          "-ss",
          fmt::format("{:.3f}", position_sec),
          "-noaccurate_seek",
          "-i",
          input.native(),
          "-an",
          "-sn",
          "-dn",
          "-frames:v",
          "1",
          "-vf",
          plan.filter,
          "-q:v",
          "3",
          "-update",
          "1",
          "-f",
          "image2",
          "-y",
          output.native()};
}

// Area scaling averages the source pixels, and grey output is one byte per pixel, so the run
// yields 32 x 18 = 576 bytes. This size must change together with kLumaBytes, or the size check in
// thumb_job_run will discard the measurement.
std::vector<std::string> luma_probe_args(const std::filesystem::path& picture) {
  return {"-hide_banner",
          "-v",
          "error",
          "-nostdin",
          "-i",
          picture.native(),
          "-vf",
          "scale=32:18:flags=area,format=gray",
          "-frames:v",
          "1",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "-"};
}

asio::awaitable<JobResult> thumb_job_run(const JobContext& context, const JobRequest& request,
                                         ShutdownSignal cancel) {
  const auto* params = std::get_if<ferrun_core::library::ThumbParams>(&request.payload);
  if (params == nullptr) co_return JobResult::Failed{std::string(kThumbWithoutParams)};

  const ThumbPlan plan =
      thumb_plan(params->stereo, params->video, params->duration_sec, params->width);
  const CacheKey key{.part_id = request.part_id,
                     .tag = fmt::format("w{}", params->width),
                     .size = request.size,
                     .mtime_ms = request.mtime_ms,
                     .kind = CacheKind::Thumb};
  std::shared_ptr<FfmpegRunner> ffmpeg = context.ffmpeg;
  std::optional<Best> best;
  std::string last_failure(kThumbNoPicture);

  // Every early end removes the files the job still owns.
  auto drop_best = [&]() -> asio::awaitable<void> {
    if (best) co_await cache_remove_temp(context, best->reservation.temp_path);
    best.reset();
  };

  for (const double position : thumb_positions(params->duration_sec)) {
    auto reserved = co_await cache_reserve(context, key);
    if (!reserved) {
      ferrun_core::log::warn(kThumbTarget, "no room to write a thumbnail",
                             {{"error", reserved.error().message()}});
      last_failure = std::string(kCacheNotWritable);
      // An earlier candidate is kept, so a failed reservation fails the job only if no position
      // yields a picture.
      continue;
    }
    const CacheReservation reservation = std::move(*reserved);
    const std::filesystem::path temp = reservation.temp_path;

    const FfmpegRun run{.args = thumb_ffmpeg_args(request.path, plan, position, temp),
                        .timeout = kThumbRunLimit,
                        .low_priority = false};
    CaptureSink sink(0);
    auto outcome = co_await ffmpeg->run(run, sink, cancel);
    // The size is checked besides the exit status, because ffmpeg can succeed without writing a
    // frame, for instance when the position lies past the last one.
    const auto picture_size = co_await file_size_of(context, temp);
    const bool picture = picture_size && *picture_size != 0;

    // A tool that cannot be started would fail at the other positions too, so the search ends
    // here.
    if (!outcome &&
        (outcome.error().is<ToolError::Start>() || outcome.error().is<ToolError::NotFound>())) {
      co_await cache_remove_temp(context, temp);
      co_await drop_best();
      co_return JobResult::Failed{std::string(kFfmpegNotStarted)};
    }
    if (!outcome && outcome.error().is<ToolError::Cancelled>()) {
      co_await cache_remove_temp(context, temp);
      co_await drop_best();
      co_return JobResult::Cancelled{};
    }
    // Failures of a single position, a timeout among them, are only remembered; the next position
    // may still work.
    if (!outcome || !outcome->success || !picture) {
      std::string failure;
      if (!outcome) {
        failure = outcome.error().message();
      } else if (!sink.stderr_lines.empty()) {
        failure = sink.stderr_lines.back();
      }
      co_await cache_remove_temp(context, temp);
      const std::filesystem::path paths[] = {request.path, temp};
      last_failure = error_summary(failure, paths, kThumbFallback);
      continue;
    }

    const FfmpegRun luma_run{
        .args = luma_probe_args(temp), .timeout = kThumbRunLimit, .low_priority = false};
    CaptureSink luma(kLumaBytes);
    auto measured = co_await ffmpeg->run(luma_run, luma, cancel);
    // A picture whose brightness cannot be told is taken as it is.
    double score = std::numeric_limits<double>::max();
    // Only a complete measurement counts. A sum of 5760 over 576 bytes gives a score of 10.
    if (measured && measured->success && !luma.truncated &&
        luma.stdout_bytes.size() == kLumaBytes) {
      const auto sum =
          std::accumulate(luma.stdout_bytes.begin(), luma.stdout_bytes.end(), std::uint64_t{0});
      score = static_cast<double>(sum) / static_cast<double>(kLumaBytes);
    }

    // Must precede the comparison: a cancelled brightness run leaves the score at its maximum, and
    // the picture would win.
    if (cancel.is_triggered()) {
      co_await cache_remove_temp(context, temp);
      co_await drop_best();
      co_return JobResult::Cancelled{};
    }
    if (!best) {
      best = Best{reservation, score};
    } else if (best->score >= score) {
      co_await cache_remove_temp(context, temp);
    } else {
      co_await drop_best();
      best = Best{reservation, score};
    }
    // A mean of exactly 8 continues the search. An unmeasured picture has the maximum score and
    // ends it.
    if (score > kBrightEnough) break;
  }

  if (!best) co_return JobResult::Failed{std::move(last_failure)};
  const CacheReservation chosen = best->reservation;
  auto stored = co_await cache_commit(context, chosen);
  if (!stored) {
    ferrun_core::log::warn(kThumbTarget, "could not store a thumbnail",
                           {{"error", stored.error().message()}});
    co_return JobResult::Failed{std::string(kThumbNotStored)};
  }
  // A cancel that arrives during the commit finds the picture already stored, so the entry is
  // taken out again.
  if (cancel.is_triggered()) {
    co_await cache_forget(context, stored->path);
    co_return JobResult::Cancelled{};
  }
  co_return JobResult::Thumb{std::move(*stored)};
}

asio::awaitable<JobResult> ThumbExecutor::execute(const JobRequest& request, JobProgress&,
                                                  ShutdownSignal cancel) {
  co_return co_await thumb_job_run(context_, request, std::move(cancel));
}

}  // namespace ferrun_jobs::jobs
