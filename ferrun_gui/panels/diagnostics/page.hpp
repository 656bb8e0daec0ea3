// The Diagnostics page: the title row with "Check again", then in one scroll area the
// cards Tools, Windows Firewall, Problems (only when there are any), Self-test,
// Background jobs, Cache and Log. Each card is drawn by a function of its own over the
// last host snapshot, so that it can be drawn and clicked alone; none acts
// while drawn: each queues what the user asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/library/job_records.hpp"
#include "ferrun_gui/compose/snapshot.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_jobs/cache_usage.hpp"
#include "ferrun_jobs/tools_found.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

// What the page keeps between frames.
struct DiagnosticsPageState {
  // "Clear cache" was pressed and waits for its answer.
  bool confirm_clear_cache = false;
};

void diagnostics_page(const model::PageContext& page, DiagnosticsPageState& state,
                      app::Actions& out);
// An error while a tool is missing or a self-test check failed, a warning for job failures.
app::Attention diagnostics_attention(const model::PageContext& page);

// "Diagnostics" with "Check again" ("Checking..." and disabled while the checks run).
void diagnostics_title_row(bool checks_running, app::Actions& out);

void tools_card(const std::optional<ferrun_jobs::ToolsFound>& tools);
void problems_card(const std::vector<std::string>& problems);
void selftest_card(const std::optional<compose::SelfTestReport>& report, bool running,
                   app::Actions& out);
// Pause or resume, retry the failures, and one grid row per job.
void jobs_card(const ferrun_core::library::JobQueueStatus& jobs, app::Actions& out);
// The fill bar, then "Open cache folder" and "Clear cache", which asks first: the
// question stays open in `confirm_clear_cache` until one of its answers.
void cache_card(const std::optional<ferrun_jobs::CacheUsage>& cache, bool& confirm_clear_cache,
                app::Actions& out);
void log_card(const std::vector<std::string>& lines, app::Actions& out);

}  // namespace ferrun_gui::panels
