// The page's texts.
#include "ferrun_gui/panels/diagnostics/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ferrun_gui/compose/snapshot.hpp"
#include "ferrun_gui/records/byte_size.hpp"
#include "ferrun_jobs/stage_name.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_gui::panels {

namespace {

using ferrun_core::library::JobRecord;
using ferrun_core::library::JobRecordState;
using ferrun_core::library::PipelineStage;

// Turns the records of the host snapshot into the strings, rows and pill tones the Diagnostics
// page draws; it neither draws nor keeps anything. The tool functions read the same two lookups,
// one for what was found and one for the paths tried. job_rows flattens the queue's three lists
// and gives each job its pill through job_pill, where a running job at progress 0.42 reads "42%"
// and a failed one shows its own error, or "failed" without one.
Pill job_pill(const JobRecord& job) {
  switch (job.state) {
    case JobRecordState::Queued:
      return {"queued", Tone::Muted};
    case JobRecordState::Running:
      return {fmt::format("{:.0f}%", static_cast<double>(job.progress) * 100.0), Tone::Info};
    case JobRecordState::Failed:
      return {job.error.value_or("failed"), Tone::Bad};
  }
  return {"queued", Tone::Muted};
}

}  // namespace

std::vector<ToolRow> tool_rows(const ferrun_jobs::ToolsFound& tools) {
  std::vector<ToolRow> rows;
  for (const auto& [name, lookup] :
       {std::pair{"ffmpeg", &tools.ffmpeg}, std::pair{"ffprobe", &tools.ffprobe}}) {
    ToolRow row{name, std::nullopt, ""};
    if (lookup->found) {
      row.path = ferrun_jobs::path_text(lookup->found->path);
      row.version = lookup->found->version;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Nothing is merged here: a path tried for both tools is listed twice.
std::vector<std::string> tools_searched(const ferrun_jobs::ToolsFound& tools) {
  std::vector<std::string> out;
  for (const auto* lookup : {&tools.ffmpeg, &tools.ffprobe}) {
    for (const auto& path : lookup->tried) out.push_back(ferrun_jobs::path_text(path));
  }
  return out;
}

std::vector<JobRow> job_rows(const ferrun_core::library::JobQueueStatus& jobs) {
  std::vector<JobRow> rows;
  for (const auto* list : {&jobs.running, &jobs.queued, &jobs.failures}) {
    for (const auto& job : *list) {
      rows.push_back(
          {std::string(ferrun_jobs::stage_display_name(job.stage)), job.file_name, job_pill(job)});
    }
  }
  return rows;
}

std::string job_counts_text(const ferrun_core::library::JobQueueStatus& jobs) {
  // Running jobs are counted from the list but queued ones from queued_total, so this number need
  // not match the queued rows that job_rows makes.
  return fmt::format("{} running, {} queued{}", jobs.running.size(), jobs.queued_total,
                     jobs.paused ? " (paused)" : "");
}

float cache_fill(const ferrun_jobs::CacheUsage& usage) {
  // Leaves before the division, which would otherwise be by zero.
  if (usage.limit_bytes == 0) return 0.0F;
  const double fill =
      static_cast<double>(usage.total_bytes) / static_cast<double>(usage.limit_bytes);
  // A cache over its limit shows a full bar: 25 GiB of 20 GiB gives 1.25, clamped to 1.
  return static_cast<float>(std::clamp(fill, 0.0, 1.0));
}

std::string cache_fill_text(const ferrun_jobs::CacheUsage& usage) {
  return app::format_byte_size(usage.total_bytes) + " of " +
         app::format_byte_size(usage.limit_bytes);
}

Pill selftest_summary_pill(const compose::SelfTestReport& report) {
  // Only a failed check turns the pill Bad. Skipped checks do not, and a report without checks
  // comes out Good.
  const bool failed = std::any_of(report.checks.begin(), report.checks.end(), [](const auto& c) {
    return c.status == compose::CheckStatus::Failed;
  });
  return {selftest::selftest_summary(report.checks), failed ? Tone::Bad : Tone::Good};
}

Pill check_pill(compose::CheckStatus status) {
  switch (status) {
    case compose::CheckStatus::Passed:
      return {"pass", Tone::Good};
    case compose::CheckStatus::Failed:
      return {"fail", Tone::Bad};
    case compose::CheckStatus::Skipped:
      return {"skipped", Tone::Muted};
  }
  return {"skipped", Tone::Muted};
}

std::string copy_log_text(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes before each line but the first, so an empty log gives an empty string.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace ferrun_gui::panels
