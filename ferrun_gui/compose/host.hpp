// The backend host: the one way both programs run the backend. It composes the backend in
// a task of its own (so that its caller never waits for the server), publishes the state
// as Starting, Running or Failed, and once running owns the settings controller with its
// appliers, the settings-command channel with the one task that applies the commands in
// order, the event watcher and the checks of ffmpeg, ffprobe and the firewall. Front ends
// read complete snapshots, send commands, and are told of changes through the repaint
// callback; the shutdown runs once, however many callers ask for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/settings/controller.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/host_records.hpp"
#include "ferrun_gui/compose/host_runtime.hpp"
#include "ferrun_gui/compose/settings_command.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"

namespace ferrun_gui::compose {

inline constexpr std::string_view kGuiHostLogTarget = "ferrun_gui::host";
inline constexpr std::string_view kCliHostLogTarget = "ferrun_cli::host";
inline constexpr std::string_view kToolAppearedNotice =
    "A tool that was missing (ffmpeg or ffprobe) was found. Save its path in Settings (or "
    "restart the app) so that background jobs use it.";
inline constexpr std::chrono::milliseconds kRepaintPause{100};
inline constexpr std::chrono::milliseconds kRuntimeShutdownLimit{1'000};

// Asks the front end to draw again soon; any thread, never blocks.
using RepaintFn = std::function<void()>;
using ComposeFn =
    std::function<boost::asio::awaitable<std::expected<ComposedBackend, ComposeError>>(
        BackendConfig, ferrun_core::sync::BlockingExecutor)>;

struct HostExecutors {
  boost::asio::any_io_executor runtime;
  ferrun_core::sync::BlockingExecutor pool;
};

struct HostConfig {
  // The folders, the loaded settings, the device name and the listening address.
  BackendConfig backend;
  RepaintFn repaint;
  // Appended to the controller's "server", "library" and "jobs" (the window's "autostart").
  std::function<ferrun_core::settings::SettingsAppliers(ferrun_core::sync::BlockingExecutor)>
      extra_appliers;
  // The log lines a snapshot shows; none without it.
  std::function<LogTail()> log_tail;
  // Where the firewall check reads the rules; the system's when none.
  std::shared_ptr<ferrun_server::diagnostics::DiagnosticsProvider> firewall;
  // Whether this system has the firewall that the check reads and the fix changes. Linux has
  // none, so the window offers no fix there; a test feeding canned rules may set it.
  bool system_firewall = false;
  // The console shows no checks, so it spends no child processes on them.
  bool refresh_checks_at_start = true;
  // The console's failure line already says why the start failed.
  bool log_start_failure = true;
  std::string log_target = std::string(kGuiHostLogTarget);
  // compose_backend; a bench or test may wrap it.
  ComposeFn compose;
};

// What the host's tasks, its snapshots and the session handler share.
struct HostShared {
  HostConfig config;
  HostExecutors executors;
  std::shared_ptr<const ferrun_core::Clock> clock;
  ferrun_core::settings::SettingsSnapshot initial_settings;
  std::shared_ptr<ferrun_core::sync::WatchChannel<BackendState>> backend_state;

  std::mutex notices_mutex;
  std::vector<Notice> notices;  // oldest first, at most kMaxNotices

  std::mutex settings_error_mutex;
  std::optional<std::string> settings_error;

  std::mutex diagnostics_mutex;  // taken before notices_mutex when both are
  HostDiagnostics diagnostics;

  // The start task; `closing` keeps a composition that ends during the shutdown from
  // being published.
  std::mutex start_mutex;
  bool closing = false;  // guarded by start_mutex
  ferrun_core::sync::TaskSet start_task;
  // The applier, the event watchers and spawned checks.
  ferrun_core::sync::TaskSet tasks;

  std::mutex shutdown_mutex;
  bool shutdown_started = false;               // guarded by shutdown_mutex
  std::optional<ComposeError> shutdown_error;  // guarded by shutdown_mutex
  ferrun_core::sync::ShutdownSignal shutdown_done;

  std::atomic<bool> checks_running{false};
  std::atomic<bool> selftest_running{false};
  std::atomic<bool> firewall_fix_running{false};
  std::atomic<bool> window_visible{true};

  HostShared(HostConfig config, HostExecutors executors);
};

using HostHandle = std::shared_ptr<HostShared>;

// Starts the composition on `executors` and returns at once with the state Starting.
HostHandle host_launch(HostConfig config, HostExecutors executors);

BackendState host_state(const HostShared& host);
// The running stack, or none while starting or after a failed start.
std::shared_ptr<const RunningStack> host_running(const HostShared& host);
// Completes once the state is no longer Starting.
boost::asio::awaitable<BackendState> host_started(HostHandle host);

HostSnapshot host_snapshot(HostShared& host);

// Drops a repeat of the last notice; the oldest goes when the list is full. No repaint.
void host_push_notice(HostShared& host, Notice notice);
void host_set_settings_error(HostShared& host, std::optional<std::string> text);
// Every notice and the settings error go; a repaint is asked for.
void host_dismiss_notices(HostShared& host);
// Calls the repaint callback while the window is visible.
void host_request_repaint(HostShared& host);
// False when no backend runs or its applier has ended; the command is then dropped.
bool host_send_settings(HostShared& host, SettingsCommand command);

// The tool search and the firewall check, at once; a refresh asked for while one runs
// returns at once. No effect unless the backend runs.
boost::asio::awaitable<void> host_refresh_checks(HostHandle host);

// The one shutdown: aborts a start still under way, stops a running backend in order
// and ends the host's tasks. A second caller waits for the first and does nothing more.
boost::asio::awaitable<void> host_shutdown_once(HostHandle host);
// The first failing stage of the backend's stop, once the shutdown has run.
std::optional<ComposeError> host_shutdown_error(HostShared& host);
// The same from a thread that is not one of the runtime's: blocks until it is done.
void host_shutdown_once_blocking(const HostHandle& host);

// A host with its runtime: owned (the window: the drop shuts the backend down, then the
// runtime within kRuntimeShutdownLimit) or borrowed (the console, whose command awaits
// host_shutdown_once itself).
class BackendHost {
 public:
  BackendHost(HostConfig config, std::unique_ptr<HostRuntime> runtime);
  BackendHost(HostConfig config, HostExecutors borrowed);
  ~BackendHost();
  BackendHost(const BackendHost&) = delete;
  BackendHost& operator=(const BackendHost&) = delete;

  const HostHandle& shared() const { return shared_; }
  HostSnapshot snapshot() const { return host_snapshot(*shared_); }
  BackendState state() const { return host_state(*shared_); }

 private:
  std::unique_ptr<HostRuntime> runtime_;
  HostHandle shared_;
};

}  // namespace ferrun_gui::compose
