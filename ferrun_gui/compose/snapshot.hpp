// What a front end draws from the backend host, complete in itself: notices for the user,
// the self-test's results and the snapshot of the whole backend. Records only: nothing
// here reaches a service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_jobs/cache_usage.hpp"
#include "ferrun_jobs/tools_found.hpp"
#include "ferrun_server/diagnostics/firewall_report.hpp"
#include "ferrun_server/server_state.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::compose {

enum class NoticeKind : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

struct Notice {
  std::string text;
  NoticeKind kind = NoticeKind::Info;
  bool operator==(const Notice&) const = default;
};

inline constexpr std::size_t kMaxNotices = 5;
inline constexpr std::string_view kSettingsNotAppliedPrefix = "The settings were not applied: ";

enum class CheckStatus : std::uint8_t { Passed = 0, Failed = 1, Skipped = 2 };

struct SelfTestCheck {
  std::string title;
  std::string detail;
  CheckStatus status = CheckStatus::Skipped;
  bool operator==(const SelfTestCheck&) const = default;
};

struct SelfTestReport {
  std::vector<SelfTestCheck> checks;
  std::int64_t ran_at_ms = 0;
  bool operator==(const SelfTestReport&) const = default;
};

using LogTail = std::shared_ptr<const std::vector<std::string>>;

// Everything a front end draws, complete in itself. The large members are shared, never
// copied: the library snapshot, the settings and the log tail.
struct HostSnapshot {
  ferrun_server::ServerStatusSnapshot server;
  ferrun_core::library::SharedSnapshot library;
  ferrun_core::settings::SettingsSnapshot settings;
  std::vector<ferrun_transport::ConnectionSnapshot> connections;
  std::vector<std::uint64_t> collapsed_connections;
  ferrun_core::library::JobQueueStatus jobs;
  std::optional<ferrun_jobs::CacheUsage> cache;
  std::vector<Notice> notices;
  std::optional<ferrun_jobs::ToolsFound> tools;
  std::optional<SelfTestReport> selftest;
  std::optional<ferrun_server::diagnostics::FirewallReport> firewall;
  LogTail log_tail;
  std::int64_t taken_ms = 0;
  bool checks_running = false;
  bool selftest_running = false;
  bool firewall_fix_running = false;
  // The system has the firewall that the check reads and the fix changes (HostConfig).
  bool firewall_fix_available = false;
};

// The server part of a snapshot without a running server: no address, nothing counted.
ferrun_server::ServerStatusSnapshot server_status_empty(ferrun_core::ServerStatus status);

}  // namespace ferrun_gui::compose

// The self-test's texts a front end shows beside its rows.
namespace ferrun_gui::selftest {

inline constexpr std::string_view kToolMissing =
    "not found: install ffmpeg or set its path in Settings";

// "2 of 10 checks failed", else "9 checks passed"; skipped rows are not counted.
std::string selftest_summary(std::span<const compose::SelfTestCheck> checks);

}  // namespace ferrun_gui::selftest
