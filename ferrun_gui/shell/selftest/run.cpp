// The run's gathering, its rows in order, and the store.
#include "ferrun_gui/shell/selftest/run.hpp"

#include "ferrun_gui/shell/selftest/checks.hpp"

namespace ferrun_gui::selftest {

// Takes a picture of the host and the running stack, turns it into report rows one check after
// another, then publishes the report under the diagnostics mutex and asks for a repaint. The rows
// keep the order in which they are pushed, because each awaited check finishes before the next one
// starts.
boost::asio::awaitable<void> selftest_run(compose::HostHandle host,
                                          std::shared_ptr<const compose::RunningStack> stack,
                                          HttpLimits limits) {
  std::optional<ferrun_jobs::ToolsFound> tools;
  std::optional<ferrun_server::diagnostics::FirewallReport> firewall;
  {
    // The lock's scope ends before the first co_await: a coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(host->diagnostics_mutex);
    tools = host->diagnostics.tools;
    firewall = host->diagnostics.firewall;
  }
  const auto status = stack->backend.server.status();
  const auto settings = stack->settings->current();
  const auto data_dir = host->config.backend.dirs.data_dir;
  const auto cache_dir = stack->backend.cache->dir_current();

  SelfTestReport report;
  report.ran_at_ms = host->clock->now_unix_ms();
  auto& rows = report.checks;
  for (auto& row : selftest_server_checks(status, *settings)) rows.push_back(std::move(row));
  auto http_rows = co_await selftest_http_checks(status.tcp_address, limits);
  for (auto& row : http_rows) rows.push_back(std::move(row));
  rows.push_back(selftest_folders_check(status));
  rows.push_back(
      co_await selftest_folder_writable("Data folder is writable", data_dir, host->executors.pool));
  rows.push_back(co_await selftest_folder_writable("Cache folder is writable", cache_dir,
                                                   host->executors.pool));
  std::optional<ferrun_jobs::ToolLookup> ffmpeg;
  std::optional<ferrun_jobs::ToolLookup> ffprobe;
  // Without a tool lookup both optionals stay empty, and the two rows are pushed all the same.
  if (tools) {
    ffmpeg = tools->ffmpeg;
    ffprobe = tools->ffprobe;
  }
  rows.push_back(selftest_tool_check("ffmpeg", ffmpeg));
  rows.push_back(selftest_tool_check("ffprobe", ffprobe));
  rows.push_back(selftest_firewall_check(firewall));

  {
    std::lock_guard lock(host->diagnostics_mutex);
    host->diagnostics.selftest = std::move(report);
  }
  // Cleared after the store, so whoever then claims a new run finds this report already in place.
  host->selftest_running.store(false);
  compose::host_request_repaint(*host);
}

}  // namespace ferrun_gui::selftest
