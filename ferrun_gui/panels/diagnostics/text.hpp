// The Diagnostics page's texts, apart from its drawing: the tools' rows and where they
// were looked for, the job rows with their stage captions and pills, the queue's counts,
// the cache's fill and caption, the self-test summary's tone, and the text "Copy log"
// copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/library/job_records.hpp"
#include "ferrun_gui/compose/snapshot.hpp"
#include "ferrun_gui/widgets/theme.hpp"
#include "ferrun_jobs/cache_usage.hpp"
#include "ferrun_jobs/tools_found.hpp"

namespace ferrun_gui::panels {

struct Pill {
  std::string text;
  Tone tone = Tone::Muted;
  bool operator==(const Pill&) const = default;
};

inline constexpr std::string_view kToolsNotChecked = "Not checked yet.";
inline constexpr std::string_view kSelfTestHint =
    "Asks this PC's own server a question over the loopback address and checks the folders "
    "it writes to.";
inline constexpr std::string_view kCacheHint =
    "Converted videos and thumbnails. The oldest conversions go first when the limit is "
    "reached.";
inline constexpr std::string_view kClearCacheQuestion =
    "Delete every converted video and thumbnail?";
inline constexpr std::string_view kNothingLogged = "Nothing logged yet.";

// One row of the Tools grid: the tool's path and version when found, none when not.
struct ToolRow {
  std::string name;
  std::optional<std::string> path;
  std::string version;
  bool operator==(const ToolRow&) const = default;
};

// ffmpeg, then ffprobe.
std::vector<ToolRow> tool_rows(const ferrun_jobs::ToolsFound& tools);
// Every path looked at, in search order: ffmpeg's search, then ffprobe's.
std::vector<std::string> tools_searched(const ferrun_jobs::ToolsFound& tools);

struct JobRow {
  std::string stage;
  std::string file;
  Pill pill;
  bool operator==(const JobRow&) const = default;
};

// Running, then queued, then failed jobs, each list in its order.
std::vector<JobRow> job_rows(const ferrun_core::library::JobQueueStatus& jobs);
// "2 running, 15 queued (paused)".
std::string job_counts_text(const ferrun_core::library::JobQueueStatus& jobs);

// The bar's fill, 0 to 1 (0 without a limit).
float cache_fill(const ferrun_jobs::CacheUsage& usage);
// "1.5 GiB of 20 GiB".
std::string cache_fill_text(const ferrun_jobs::CacheUsage& usage);

// Bad when a check failed, else Good, around the summary line.
Pill selftest_summary_pill(const compose::SelfTestReport& report);
Pill check_pill(compose::CheckStatus status);

// The lines joined by "\n", without one at the end.
std::string copy_log_text(const std::vector<std::string>& lines);

}  // namespace ferrun_gui::panels
