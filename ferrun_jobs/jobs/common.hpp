// What the job bodies share: the output sink of a conversion (progress from ffmpeg's
// "-progress" lines, the newest error lines kept), the one-line summary of a tool's
// failure, reading a file back with ffprobe, and small steps that run on the blocking
// pool (file facts, cache calls).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/probe/records.hpp"
#include "ferrun_jobs/executor.hpp"
#include "ferrun_jobs/runner.hpp"

namespace ferrun_jobs::jobs {

namespace asio = boost::asio;
using ferrun_core::probe::ProbeResult;

// The newest error lines a conversion keeps.
inline constexpr std::size_t kStderrTailLines = 8;
// The most characters of a summary.
inline constexpr std::size_t kSummaryMaxChars = 200;

inline constexpr std::string_view kFfmpegNotStarted = "ffmpeg could not be started";
inline constexpr std::string_view kCacheNotWritable = "the cache folder cannot be written to";

// The OutputSink of the remux and audio runs.
class ConversionSink final : public OutputSink {
 public:
  // Progress is reported only for a duration greater than 0.
  ConversionSink(std::optional<double> duration_sec, JobProgress& progress);

  void on_stdout(std::span<const std::uint8_t> bytes) override;
  void on_stderr_line(std::string line) override;

  const std::deque<std::string>& stderr_tail() const { return stderr_tail_; }

 private:
  bool has_duration_ = false;
  double duration_us_ = 0.0;
  std::string line_;
  std::deque<std::string> stderr_tail_;  // oldest first
  JobProgress& progress_;
};

// The newest line of a failed conversion that names its cause: ffmpeg ends its report with
// trailer lines that only say that something failed ("Conversion failed!", "Error
// initializing output stream 0:1 --"), so those are passed over; the newest line when every
// line is one, empty when there is none.
std::string conversion_failure_line(const std::deque<std::string>& tail);

// The first non-blank line of `text`, with every occurrence of the paths (in their
// forward-slash and their own form, longest first) removed and quotes and punctuation
// trimmed off its ends, cut to 200 characters; `fallback` when nothing is left.
std::string error_summary(std::string_view text, std::span<const std::filesystem::path> paths,
                          std::string_view fallback);

// ffprobe's report of a file, parsed.
asio::awaitable<std::expected<ProbeResult, ferrun_core::CoreError>> probe_file(
    FfprobeRunner& runner, std::filesystem::path path);

// A floating number with exactly one decimal ("64.0").
std::string one_decimal(double value);
// The cache limit in GiB with one decimal.
std::string gib_one_decimal(std::uint64_t bytes);

// Whether a duration read back matches the source's: within 1 % and never stricter than
// a quarter second. Absent when it matches (or the source has none); otherwise the reason
// text about `subject` ("the converted file", "the converted sound").
std::optional<std::string> duration_mismatch(std::string_view subject,
                                             std::optional<double> expected,
                                             std::optional<double> probed);

// The size of a file, or none when its facts cannot be read (on the pool).
asio::awaitable<std::optional<std::uint64_t>> file_size_of(const JobContext& context,
                                                           std::filesystem::path path);

// The cache's calls, each on the pool.
asio::awaitable<std::expected<CacheReservation, ToolError>> cache_reserve(const JobContext& context,
                                                                          CacheKey key);
asio::awaitable<void> cache_remove_temp(const JobContext& context, std::filesystem::path path);
asio::awaitable<std::expected<CacheAsset, ToolError>> cache_commit(const JobContext& context,
                                                                   CacheReservation reservation);
asio::awaitable<void> cache_forget(const JobContext& context, std::filesystem::path path);

}  // namespace ferrun_jobs::jobs
