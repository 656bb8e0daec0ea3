// The Diagnostics page's texts, apart from its drawing: the job rows with their stage
// captions and pills, the queue's counts, the cache's fill and caption, the self-test
// summary's tone, and the text "Copy log" copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/library/job_records.hpp"
#include "ferrun_gui/compose/host_records.hpp"
#include "ferrun_jobs/cache.hpp"

namespace ferrun_gui::panels {

// The tones a pill of this page takes; the page maps them onto the theme's.
enum class PillTone : std::uint8_t { Good, Info, Muted, Bad };

struct Pill {
  std::string text;
  PillTone tone = PillTone::Muted;
  bool operator==(const Pill&) const = default;
};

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
