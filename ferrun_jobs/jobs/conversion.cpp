// The shared course of a conversion into the cache.
#include "ferrun_jobs/jobs/conversion.hpp"

#include <fmt/format.h>

#include "ferrun_core/log.hpp"
#include "ferrun_jobs/jobs/common.hpp"

namespace ferrun_jobs::jobs {

// Takes a conversion from the size limit through reservation, ffmpeg run and checks to a stored
// asset, or ends it with the JobResult the job should return. Between the reservation and the
// commit, an early end first removes the temporary file. The cancel signal goes into the ffmpeg
// run and is looked at again before the checks, before the commit and after it, because the steps
// in between are not handed the signal.
asio::awaitable<std::expected<CacheAsset, JobResult>> run_conversion(
    const JobContext& context, const JobRequest& request, JobProgress& progress,
    ShutdownSignal cancel, const Conversion& conversion, const ConversionTexts& texts) {
  using Out = std::expected<CacheAsset, JobResult>;
  const auto fail = [](std::string text) { return Out(std::unexpect, JobResult::Failed{text}); };
  const auto cancelled = [] { return Out(std::unexpect, JobResult::Cancelled{}); };

  const std::uint64_t limit = context.cache->limit_bytes();
  // The source's size stands in for the unknown size of the result; a file exactly as large as the
  // limit is admitted.
  if (request.size > limit) {
    co_return fail(fmt::format("{} would not fit in the cache ({} GiB limit)", texts.subject,
                               gib_one_decimal(limit)));
  }

  auto reserved = co_await cache_reserve(context, conversion.key);
  if (!reserved) {
    ferrun_core::log::warn(texts.target, texts.no_place_event,
                           {{"error", reserved.error().message()}});
    co_return fail(std::string(kCacheNotWritable));
  }
  const CacheReservation reservation = std::move(*reserved);
  const std::filesystem::path temp = reservation.temp_path;

  const FfmpegRun run{.args = conversion.args(temp), .timeout = std::nullopt, .low_priority = true};
  ConversionSink sink(conversion.duration_sec, progress);
  // This copy keeps the runner alive while the coroutine is suspended in the run.
  std::shared_ptr<FfmpegRunner> ffmpeg = context.ffmpeg;
  auto outcome = co_await ffmpeg->run(run, sink, cancel);

  std::optional<std::string> failure;
  if (!outcome) {
    const ToolError& error = outcome.error();
    if (error.is<ToolError::Cancelled>()) {
      co_await cache_remove_temp(context, temp);
      co_return cancelled();
    }
    // Both ways of not getting ffmpeg running share one plain text; other tool errors bring their
    // own message.
    failure = error.is<ToolError::Start>() || error.is<ToolError::NotFound>()
                  ? std::string(kFfmpegNotStarted)
                  : error.message();
  } else if (!outcome->success) {
    // Here ffmpeg ran to its end but reported failure, so the cause has to come from its error
    // lines.
    failure = conversion_failure_line(sink.stderr_tail());
  }
  if (failure) {
    co_await cache_remove_temp(context, temp);
    // ffmpeg may name its output as well as its input, so both paths are taken out of the text.
    const std::filesystem::path paths[] = {request.path, temp};
    co_return fail(std::string(texts.failed_prefix) +
                   error_summary(*failure, paths, "ffmpeg reported an error"));
  }

  if (cancel.is_triggered()) {
    co_await cache_remove_temp(context, temp);
    co_return cancelled();
  }
  std::optional<std::string> reason;
  const auto size = co_await file_size_of(context, temp);
  // An unreadable size is treated like an empty file, and the job's own check runs only on a file
  // with content.
  if (!size || *size == 0) {
    reason = fmt::format("{} is empty", texts.file_subject);
  } else {
    reason = co_await conversion.check(temp);
  }
  if (reason) {
    ferrun_core::log::warn(texts.target, texts.rejected_event,
                           {{"file", request.file_name}, {"reason", *reason}});
    co_await cache_remove_temp(context, temp);
    co_return fail(std::move(*reason));
  }

  if (cancel.is_triggered()) {
    co_await cache_remove_temp(context, temp);
    co_return cancelled();
  }
  auto stored = co_await cache_commit(context, reservation);
  if (!stored) {
    ferrun_core::log::warn(texts.target, texts.store_event, {{"error", stored.error().message()}});
    co_return fail(fmt::format("{} could not be stored in the cache", texts.subject));
  }
  // By now the temporary file has become an asset, so undoing the work means forgetting that
  // asset.
  if (cancel.is_triggered()) {
    co_await cache_forget(context, stored->path);
    co_return cancelled();
  }
  co_return Out(std::move(*stored));
}

}  // namespace ferrun_jobs::jobs
