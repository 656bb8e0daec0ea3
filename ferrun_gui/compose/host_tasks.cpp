// The start task, the settings applier, the event watcher and the checks refresh.
#include "ferrun_gui/compose/host_tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/settings/store.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/waker.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"
#include "ferrun_server/engine/settings_applier.hpp"

namespace ferrun_gui::compose {

namespace {

namespace asio = boost::asio;
namespace log = ferrun_core::log;
namespace settings = ferrun_core::settings;
namespace sync = ferrun_core::sync;
using ferrun_core::LibraryEvent;

std::shared_ptr<const RunningStack> make_running_stack(const HostShared& host,
                                                       ComposedBackend backend) {
  // Built while `backend` is still whole; it is moved into the stack only at the end, after the
  // controller has taken its events too.
  settings::SettingsAppliers appliers{
      ferrun_server::engine::server_settings_applier(backend.server), backend.library_runtime,
      backend.jobs};
  if (host.config.extra_appliers) {
    // The extra appliers follow the server, library and jobs, in the order the callback returns
    // them.
    for (auto& applier : host.config.extra_appliers(host.executors.pool)) {
      appliers.push_back(std::move(applier));
    }
  }
  auto store = std::make_shared<settings::JsonSettingsStore>(
      settings::settings_file_path(host.config.backend.dirs),
      std::make_shared<const ferrun_core::fs::RealFileSystem>());
  auto controller =
      settings::settings_controller_new(host.config.backend.settings, std::move(appliers),
                                        std::move(store), backend.events, host.executors.pool);
  return std::make_shared<const RunningStack>(
      RunningStack{.backend = std::move(backend),
                   .settings = std::move(controller),
                   .commands = std::make_shared<SettingsCommandChannel>()});
}

// Repaints for the watchers: at once for the first change, then at most one per pause,
// changes that come in between folded into the next.
class RepaintPacer {
 public:
  // Only a flag is set, so any number of marks before the pacer looks again lead to one repaint.
  void mark() {
    std::lock_guard lock(mutex_);
    dirty_ = true;
    waiters_.wake_all();
  }
  // Lets run() return once no change is left to draw.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    waiters_.wake_all();
  }
  // Holds the pacer for as long as it runs.
  static asio::awaitable<void> run(std::shared_ptr<RepaintPacer> self, HostHandle host) {
    // With changes at 0, 30 and 60 ms, the first is drawn at once, the pause lasts until 100 ms,
    // and one repaint then covers the other two.
    for (;;) {
      bool dirty = false;
      // The flag is taken and cleared in one step, before the repaint, so a change marked during
      // the repaint or the pause causes another round.
      co_await sync::wait_until(self->mutex_, self->waiters_, [&] {
        dirty = self->dirty_;
        self->dirty_ = false;
        return dirty || self->ended_;
      });
      // Reached without a change only after end(). If a change and the end arrive together, the
      // change is drawn first and the next round returns.
      if (!dirty) co_return;
      host_request_repaint(*host);
      asio::steady_timer pause(co_await asio::this_coro::executor, kRepaintPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::mutex mutex_;
  bool dirty_ = false;  // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  sync::WaiterList waiters_;
};

// Marks each new value of a watch until its sender goes or the watcher ends.
template <class T>
asio::awaitable<void> follow_watch(sync::WatchReceiver<T> changes,
                                   std::shared_ptr<RepaintPacer> pacer,
                                   sync::ShutdownSignal ended) {
  using namespace asio::experimental::awaitable_operators;
  // The receiver is passed by reference so that it keeps its place from one round to the next; it
  // lives in the frame of follow_watch. Each round runs on its own strand because the two waits
  // are raced.
  auto next = [](sync::WatchReceiver<T>& rx, sync::ShutdownSignal stop) -> asio::awaitable<bool> {
    auto first = co_await (rx.changed() || stop.wait());
    // Index 1 means the watcher was told to end; index 0 without a value means the sender is gone.
    // Both stop the loop, and only a real change marks the pacer.
    co_return first.index() == 0 && std::get<0>(first).has_value();
  };
  while (co_await sync::run_on_own_strand(next(changes, ended))) pacer->mark();
}

// Returns when the channel closes or the library announces its shutdown; the caller then ends the
// other watchers.
asio::awaitable<void> follow_events(HostHandle host, ferrun_core::EventReceiver events,
                                    std::shared_ptr<RepaintPacer> pacer) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == sync::RecvErrorKind::Closed) co_return;
      pacer->mark();  // lagged: what was lost is only its content
      continue;
    }
    if (std::holds_alternative<LibraryEvent::ShuttingDown>(event->value)) co_return;
    if (const auto* warning = std::get_if<LibraryEvent::Warning>(&event->value)) {
      // Stored before the mark below, so the repaint that follows already finds the notice in its
      // snapshot.
      host_push_notice(*host, Notice{.text = warning->text, .kind = NoticeKind::Error});
    }
    pacer->mark();
  }
}

// Each check has a result of its own, so one can fail and the other still be used.
struct CheckResults {
  std::expected<ferrun_jobs::ToolsFound, std::string> tools;
  std::expected<ferrun_server::diagnostics::FirewallReport, std::string> firewall;
};

asio::awaitable<std::expected<ferrun_jobs::ToolsFound, std::string>> search_tools(
    ferrun_jobs::ToolLocator locator, sync::BlockingExecutor pool) {
  // An exception becomes an error value here. If it reached the && in run_checks, it would cancel
  // the firewall check and lose its result.
  try {
    co_return co_await ferrun_jobs::tools_locate(std::move(locator), pool);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<std::expected<ferrun_server::diagnostics::FirewallReport, std::string>>
check_firewall(std::shared_ptr<ferrun_server::diagnostics::DiagnosticsProvider> provider,
               std::uint16_t port) {
  // Caught for the same reason as in search_tools: a failed firewall check must not cancel the
  // tool search.
  try {
    co_return co_await ferrun_server::diagnostics::diagnostics_firewall_check(std::move(provider),
                                                                              port);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<CheckResults> run_checks(
    ferrun_jobs::ToolLocator locator, sync::BlockingExecutor pool,
    std::shared_ptr<ferrun_server::diagnostics::DiagnosticsProvider> provider, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  // Both checks run at the same time, so the wait is that of the slower one, not the sum.
  auto [tools, firewall] = co_await (search_tools(std::move(locator), pool) &&
                                     check_firewall(std::move(provider), port));
  co_return CheckResults{std::move(tools), std::move(firewall)};
}

// Only the step from missing to found counts; a tool found both times, or one that has gone, gives
// false.
bool appeared(const ferrun_jobs::ToolLookup& before, const ferrun_jobs::ToolLookup& now) {
  return !before.found && now.found;
}

}  // namespace

asio::awaitable<void> backend_start_task(HostHandle host) {
  // The backend configuration is passed by value, so the host keeps its own copy, which
  // make_running_stack reads afterwards.
  auto composed = co_await host->config.compose(host->config.backend, host->executors.pool);
  if (!composed) {
    // Taken before the error is moved into the state below.
    const std::string text = composed.error().message();
    if (host->config.log_start_failure) {
      log::error(host->config.log_target, "the backend did not start", {{"error", text}});
    }
    host->backend_state->send(
        BackendState{BackendState::Failed{text, std::move(composed.error())}});
    host_request_repaint(*host);
    co_return;
  }
  auto stack = make_running_stack(*host, std::move(*composed));
  {
    // Filled before Running is published, so the first snapshot of a running backend shows its
    // tools and the first refresh has something to compare with.
    std::lock_guard lock(host->diagnostics_mutex);
    host->diagnostics.tools =
        ferrun_jobs::ToolsFound{.ffmpeg = stack->backend.ffmpeg, .ffprobe = stack->backend.ffprobe};
  }
  {
    // A composition the shutdown overtook is dropped like a cancelled one.
    std::lock_guard lock(host->start_mutex);
    // The check, both spawns and the publication share one hold of the mutex. A shutdown that set
    // `closing` first finds no new tasks and no stack; one that comes later finds both and stops
    // them.
    if (host->closing) co_return;
    host->tasks.spawn(settings_applier_task(host, stack), "settings applier");
    host->tasks.spawn(host_events_task(host, stack), "host events");
    host->backend_state->send(BackendState{BackendState::Running{stack}});
  }
  host_request_repaint(*host);
  // Awaited inside the start task, so aborting that task at shutdown also reaches a first check
  // still under way.
  if (host->config.refresh_checks_at_start) co_await host_refresh_checks(host);
}

asio::awaitable<void> settings_applier_task(HostHandle host,
                                            std::shared_ptr<const RunningStack> stack) {
  // The next command is taken only after the last one is finished, so each edit starts from the
  // settings its predecessor left. The loop ends when the shutdown closes the channel.
  while (auto command = co_await stack->commands->receive()) {
    const auto current = stack->settings->current();
    std::optional<std::string> refused;
    // The edit is worked out against the current settings and can be refused before anything is
    // applied. A refusal and a failed apply both end up in `refused` and are reported the same
    // way.
    auto edit = settings_command_edit(*command, *current);
    if (auto* refusal = std::get_if<SettingsEdit::Refused>(&edit.value)) {
      refused = std::move(refusal->text);
    } else if (auto* next = std::get_if<settings::Settings>(&edit.value)) {
      auto applied = co_await stack->settings->apply(std::move(*next));
      if (!applied) refused = applied.error().message();
    }
    if (refused) {
      log::warn(host->config.log_target, "a settings change was refused", {{"why", *refused}});
    }
    // Also called after success, when `refused` is empty: that removes the error of an earlier
    // command. The log line above must come first, as the text is moved away here.
    host_set_settings_error(*host, std::move(refused));
    host_request_repaint(*host);
  }
}

// Starts one watcher each for the server and the library plus the pacer they share, then follows
// the events itself. All are in host->tasks, so the shutdown can abort them together.
asio::awaitable<void> host_events_task(HostHandle host, std::shared_ptr<const RunningStack> stack) {
  auto pacer = std::make_shared<RepaintPacer>();
  const sync::ShutdownSignal ended;
  // Refers into the stack, which this coroutine's own parameter keeps alive.
  const ComposedBackend& b = stack->backend;
  host->tasks.spawn(follow_watch(b.server.state_subscribe(), pacer, ended), "server watch");
  host->tasks.spawn(
      follow_watch(ferrun_core::library::library_snapshot_subscribe(*b.library), pacer, ended),
      "library watch");
  host->tasks.spawn(RepaintPacer::run(pacer, host), "repaints");
  co_await follow_events(host, ferrun_core::subscribe(b.event_channel), pacer);
  // Once the events are over, the two watchers are told to stop, so they need not wait for their
  // senders to go; then the pacer is ended.
  ended.trigger();
  pacer->end();
}

asio::awaitable<void> host_refresh_checks(HostHandle host) {
  const auto stack = host_running(*host);
  if (!stack) co_return;
  // Claims the refresh in one atomic step: of two callers at once, the first reads false and goes
  // on, the second reads true and returns. It follows the stack check, so a return without a
  // backend leaves the flag unset.
  if (host->checks_running.exchange(true)) co_return;
  host_request_repaint(*host);

  const auto current = stack->settings->current();
  const auto status = stack->backend.server.status();
  // The port actually in use wins over the configured one: if the server listens on 9001 while the
  // settings say 9000, the rules are checked for 9001.
  const std::uint16_t port =
      status.tcp_address ? status.tcp_address->port() : current->network.port;
  auto provider = host->config.firewall ? host->config.firewall
                                        : ferrun_server::diagnostics::system_diagnostics_provider();
  // Awaited with no mutex held, so snapshots are not blocked while the checks run.
  auto results = co_await sync::run_on_own_strand(run_checks(
      ferrun_jobs::tool_locator_new(current->tools), host->executors.pool, provider, port));

  {
    // Held while host_push_notice takes notices_mutex, which is the permitted order. A check that
    // failed leaves its previous result in place.
    std::lock_guard lock(host->diagnostics_mutex);
    if (!results.tools) {
      log::warn(host->config.log_target, "looking for ffmpeg failed",
                {{"error", results.tools.error()}});
    } else {
      auto& before = host->diagnostics.tools;
      // `before` refers to the stored result, so the comparison must precede the assignment below.
      // Without an earlier result no notice is given.
      if (before && (appeared(before->ffmpeg, results.tools->ffmpeg) ||
                     appeared(before->ffprobe, results.tools->ffprobe))) {
        host_push_notice(
            *host, Notice{.text = std::string(kToolAppearedNotice), .kind = NoticeKind::Info});
      }
      before = std::move(*results.tools);
    }
    if (!results.firewall) {
      log::warn(host->config.log_target, "the firewall check failed",
                {{"error", results.firewall.error()}});
    } else {
      host->diagnostics.firewall = std::move(*results.firewall);
    }
  }
  // Cleared before the repaint, so the snapshot it leads to no longer shows the checks as running.
  host->checks_running.store(false);
  host_request_repaint(*host);
}

}  // namespace ferrun_gui::compose
