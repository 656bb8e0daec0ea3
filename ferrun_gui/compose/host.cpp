// The backend host's state, snapshots, notices and one-time shutdown.
#include "ferrun_gui/compose/host.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_gui/compose/host_tasks.hpp"
#include "ferrun_gui/compose/shutdown.hpp"

namespace ferrun_gui::compose {

namespace {

namespace asio = boost::asio;
namespace log = ferrun_core::log;

// An abort reaches a task on its own strand later; the task is given that long to end, so
// that nothing it waits on outlives the runtime.
constexpr std::chrono::milliseconds kAbortedTaskWait{1'000};

// Waits until the chosen task set has ended or `limit` has passed, whichever comes first. The
// caller is not told which, so it must cope with tasks that are still running.
asio::awaitable<void> join_within(HostHandle host, bool start_task,
                                  std::chrono::milliseconds limit) {
  // Everything comes in as a parameter and is kept in the coroutine's frame; the handle held there
  // keeps the task set alive during the wait.
  auto race = [](HostHandle h, bool start, std::chrono::milliseconds l) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, l);
    auto& set = start ? h->start_task : h->tasks;
    // The first side to succeed ends the wait and cancels the other, so a set that ends early does
    // not sit out the timer.
    co_await (set.join() || timer.async_wait(asio::use_awaitable));
  };
  // The two sides of the race share cancellation state, and the runtime may have several workers;
  // one strand keeps them from running at the same time.
  co_await ferrun_core::sync::run_on_own_strand(race(std::move(host), start_task, limit));
}

}  // namespace

// Only the status is set; the other fields keep their defaults, for a host whose server is not
// running.
ferrun_server::ServerStatusSnapshot server_status_empty(ferrun_core::ServerStatus status) {
  ferrun_server::ServerStatusSnapshot empty;
  empty.status = std::move(status);
  return empty;
}

// The initialisers read the members `config` and `executors`, not the moved-from parameters, so
// both must stay declared before the members built from them.
HostShared::HostShared(HostConfig cfg, HostExecutors ex)
    : config(std::move(cfg)),
      executors(std::move(ex)),
      clock(std::make_shared<const ferrun_core::SystemClock>()),
      initial_settings(
          std::make_shared<const ferrun_core::settings::Settings>(config.backend.settings)),
      backend_state(std::make_shared<ferrun_core::sync::WatchChannel<BackendState>>(
          BackendState{BackendState::Starting{}})),
      start_task(executors.runtime),
      tasks(executors.runtime) {
  // An empty std::function would throw when the start task calls it, so the default goes in before
  // any task exists.
  if (!config.compose) config.compose = compose_backend;
}

// The spawn cannot move into the constructor: the task needs a shared handle, which exists only
// once make_shared has returned.
HostHandle host_launch(HostConfig config, HostExecutors executors) {
  auto host = std::make_shared<HostShared>(std::move(config), std::move(executors));
  host->start_task.spawn(backend_start_task(host), "backend start");
  return host;
}

BackendState host_state(const HostShared& host) {
  return host.backend_state->borrow();
}

// The returned pointer shares ownership, so the stack stays valid for the caller even if the state
// changes afterwards.
std::shared_ptr<const RunningStack> host_running(const HostShared& host) {
  return host.backend_state->read([](const BackendState& s) -> std::shared_ptr<const RunningStack> {
    if (const auto* running = std::get_if<BackendState::Running>(&s.value)) return running->stack;
    return nullptr;
  });
}

asio::awaitable<BackendState> host_started(HostHandle host) {
  // Subscribed before the first look at the state, so a change between that look and the wait is
  // not missed.
  auto changes = host->backend_state->subscribe();
  for (;;) {
    BackendState now = host->backend_state->borrow();
    if (!std::holds_alternative<BackendState::Starting>(now.value)) co_return now;
    // When no further change can come, the last state is returned as it is.
    if (!co_await changes.changed()) co_return host->backend_state->borrow();
  }
}

// The state is copied once and decides all backend fields. The mutexes are taken one after
// another, never nested, so the parts may stem from slightly different moments.
HostSnapshot host_snapshot(HostShared& host) {
  const BackendState state = host.backend_state->borrow();
  HostSnapshot snap;
  {
    std::lock_guard lock(host.diagnostics_mutex);
    snap.tools = host.diagnostics.tools;
    snap.selftest = host.diagnostics.selftest;
    snap.firewall = host.diagnostics.firewall;
  }
  snap.taken_ms = host.clock->now_unix_ms();
  // Defaults for a host without a backend. The visit below replaces only the status for Starting
  // and Failed, but also the library and settings for Running.
  snap.server = server_status_empty(ferrun_core::ServerStatus::Stopped{});
  snap.library = ferrun_core::library::library_snapshot_empty(0, 0);
  snap.settings = host.initial_settings;
  {
    std::lock_guard lock(host.notices_mutex);
    snap.notices = host.notices;
  }
  {
    // The settings error is kept outside the notice list and appended last, so it never pushes out
    // a notice; a snapshot can hold kMaxNotices + 1 entries.
    std::lock_guard lock(host.settings_error_mutex);
    if (host.settings_error) {
      snap.notices.push_back(
          Notice{.text = std::string(kSettingsNotAppliedPrefix) + *host.settings_error,
                 .kind = NoticeKind::Error});
    }
  }
  snap.log_tail = host.config.log_tail ? host.config.log_tail() : nullptr;
  // Front ends get an empty list rather than a null pointer, both without a callback and when it
  // returns null.
  if (!snap.log_tail) snap.log_tail = std::make_shared<const std::vector<std::string>>();
  snap.checks_running = host.checks_running.load();
  snap.selftest_running = host.selftest_running.load();
  snap.firewall_fix_running = host.firewall_fix_running.load();
  snap.firewall_fix_available = host.config.system_firewall;

  std::visit(ferrun_core::Overloaded{
                 [&](const BackendState::Starting&) {
                   snap.server.status = ferrun_core::ServerStatus::Starting{};
                 },
                 [&](const BackendState::Failed& failed) {
                   snap.server.status = ferrun_core::ServerStatus::failed(failed.text);
                 },
                 [&](const BackendState::Running& running) {
                   // The reference stays valid because `state` holds the stack until the function
                   // returns.
                   const ComposedBackend& b = running.stack->backend;
                   snap.server = b.server.status();
                   snap.library = ferrun_core::library::library_snapshot_current(*b.library);
                   snap.connections = b.server.connections();
                   snap.jobs = b.jobs->queue()->status();
                   snap.settings = running.stack->settings->current();
                   snap.cache = b.cache->usage();
                   for (const auto& collapse : b.server.window_collapses()) {
                     snap.collapsed_connections.push_back(collapse.connection);
                   }
                 },
             },
             state.value);
  return snap;
}

void host_push_notice(HostShared& host, Notice notice) {
  std::lock_guard lock(host.notices_mutex);
  // Only the newest entry is compared: A, A is kept as one notice, but A, B, A as three.
  if (!host.notices.empty() && host.notices.back() == notice) return;
  if (host.notices.size() >= kMaxNotices) host.notices.erase(host.notices.begin());
  host.notices.push_back(std::move(notice));
}

// Passing no text clears the error; the applier does so after a change that went through.
void host_set_settings_error(HostShared& host, std::optional<std::string> text) {
  std::lock_guard lock(host.settings_error_mutex);
  host.settings_error = std::move(text);
}

void host_dismiss_notices(HostShared& host) {
  {
    std::lock_guard lock(host.notices_mutex);
    host.notices.clear();
  }
  host_set_settings_error(host, std::nullopt);
  host_request_repaint(host);
}

void host_request_repaint(HostShared& host) {
  // A request made while the window is hidden is dropped, not remembered.
  if (host.window_visible.load() && host.config.repaint) host.config.repaint();
}

bool host_send_settings(HostShared& host, SettingsCommand command) {
  const auto stack = host_running(host);
  return stack && stack->commands->send(std::move(command));
}

asio::awaitable<void> host_shutdown_once(HostHandle host) {
  {
    // A unique_lock, because it must be released before the co_await: the first caller may need
    // this mutex to store its error, and the coroutine may resume on another thread.
    std::unique_lock lock(host->shutdown_mutex);
    if (host->shutdown_started) {
      lock.unlock();
      co_await host->shutdown_done.wait();
      co_return;
    }
    host->shutdown_started = true;
  }
  {
    // The start task checks `closing` under this same mutex before it publishes. Either Running is
    // already published and host_running finds it below, or it never will be.
    std::lock_guard lock(host->start_mutex);
    host->closing = true;
  }
  host->start_task.abort_all();
  co_await join_within(host, true, kAbortedTaskWait);
  if (const auto stack = host_running(*host)) {
    // The backend stops while the host's tasks still run, so the event watcher can follow it to
    // the end. A failure is recorded, and the remaining steps still run.
    auto stopped = co_await backend_shutdown(stack->backend);
    if (!stopped) {
      log::warn(host->config.log_target, "the shutdown did not finish cleanly",
                {{"error", stopped.error().message()}});
      std::lock_guard lock(host->shutdown_mutex);
      host->shutdown_error = std::move(stopped.error());
    }
    stack->commands->close();
  }
  // Whatever has not ended by itself after the backend's stop is aborted here.
  host->tasks.abort_all();
  co_await join_within(host, false, kAbortedTaskWait);
  // Triggered last, so the callers waiting above return only after every step is done.
  host->shutdown_done.trigger();
}

std::optional<ComposeError> host_shutdown_error(HostShared& host) {
  std::lock_guard lock(host.shutdown_mutex);
  return host.shutdown_error;
}

void host_shutdown_once_blocking(const HostHandle& host) {
  auto done = asio::co_spawn(host->executors.runtime, host_shutdown_once(host), asio::use_future);
  try {
    // Rethrows what the coroutine threw; it is logged here because the destructor calls this
    // function and must not throw.
    done.get();
  } catch (const std::exception& e) {
    log::warn(host->config.log_target, "the shutdown did not finish cleanly",
              {{"error", e.what()}});
  }
}

// runtime_ is declared before shared_, so it exists when its executors are taken and is destroyed
// after the handle.
BackendHost::BackendHost(HostConfig config, std::unique_ptr<HostRuntime> runtime)
    : runtime_(std::move(runtime)),
      shared_(host_launch(std::move(config), HostExecutors{.runtime = runtime_->executor(),
                                                           .pool = runtime_->pool()})) {}

// runtime_ stays null, which tells the destructor to leave the shutdown to the lender of the
// executors.
BackendHost::BackendHost(HostConfig config, HostExecutors borrowed)
    : shared_(host_launch(std::move(config), std::move(borrowed))) {}

BackendHost::~BackendHost() {
  if (!runtime_) return;
  // The shutdown coroutine needs the runtime's workers, so it must finish before they are stopped.
  host_shutdown_once_blocking(shared_);
  if (!runtime_->shutdown(kRuntimeShutdownLimit)) {
    log::warn(shared_->config.log_target, "blocking work was still running at exit");
  }
}

}  // namespace ferrun_gui::compose
