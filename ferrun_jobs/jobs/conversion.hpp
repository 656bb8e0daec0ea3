// The course the remux and audio jobs share: admission against the cache limit, a
// temporary file of the cache, ffmpeg at below-normal priority with progress, a check of
// the finished file, and the commit; each job brings its command, its checks and its
// words.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs::jobs {

struct ConversionTexts {
  std::string_view target;          // log target
  std::string_view subject;         // "the converted video": admission and commit texts
  std::string_view file_subject;    // "the converted file": check texts
  std::string_view failed_prefix;   // before a run's summary
  std::string_view no_place_event;  // WARN when no temporary file could be reserved
  std::string_view rejected_event;  // WARN when a check failed
  std::string_view store_event;     // WARN when the commit failed
};

// The job's own checks of the finished temporary file: a reason text, or none.
using ConversionCheck =
    std::function<asio::awaitable<std::optional<std::string>>(const std::filesystem::path& temp)>;

struct Conversion {
  CacheKey key;
  std::optional<double> duration_sec;
  // The arguments for the temporary file.
  std::function<std::vector<std::string>(const std::filesystem::path& temp)> args;
  ConversionCheck check;
};

// Steps from the admission on; the result is the asset, or the job's end.
asio::awaitable<std::expected<CacheAsset, JobResult>> run_conversion(
    const JobContext& context, const JobRequest& request, JobProgress& progress,
    ShutdownSignal cancel, const Conversion& conversion, const ConversionTexts& texts);

}  // namespace ferrun_jobs::jobs
