// The engine's background task bodies and their start.
#include "ferrun_server/engine/tasks.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_server/engine/engine.hpp"

namespace ferrun_server::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the published state, the QUIC window warnings and the allowed folders current through
// three loops of the same shape. Each loop races its stop against a timer, watch changes or both,
// then leaves if the stop was set and does its work otherwise. What has to survive a round, the
// next due time and whether a watch is still open, lives in shared objects outside the raced
// coroutines, because the losers of a race are cancelled. The tasks are spawned together, and each
// is stored with its stop so that the shutdown can end and join it.
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// An interval whose first tick is immediate and which skips the ticks it missed.
struct Interval {
  explicit Interval(Clock::duration period) : period(period), next(Clock::now()) {}
  Clock::duration period;
  Clock::time_point next;
};

// Keeps the original rhythm after a small delay and restarts it after a long one. With a period of
// 1 s and a tick due at 10.0, waking at 10.2 sets the next to 11.0; waking at 12.5 also gives
// 11.0, which is past, so it becomes 13.5 and the missed ticks do not fire in a burst. If the race
// cancels the sleep, the wait throws before the due time moves, so the tick is still due in the
// next round.
asio::awaitable<void> next_tick(std::shared_ptr<Interval> interval) {
  co_await sleep_until(interval->next);
  interval->next += interval->period;
  const auto now = Clock::now();
  if (interval->next <= now) interval->next = now + interval->period;
}

// A watch together with the memory that it has closed. Without the flag, a closed watch would
// finish at once in every round and the loop would spin.
template <class T>
struct WatchSlot {
  ferrun_core::sync::WatchReceiver<T> receiver;
  bool open = true;
};

// The next change of a watch, or, once its sender has closed it, a wait that only the stop
// ends: a closed watch drops out of the race.
template <class T>
asio::awaitable<void> next_change(std::shared_ptr<WatchSlot<T>> slot, TaskStop stop) {
  if (slot->open) {
    auto value = co_await slot->receiver.changed();
    if (value) co_return;
    slot->open = false;
  }
  co_await stop.wait();
}

template <class T>
std::shared_ptr<WatchSlot<T>> watch_slot(ferrun_core::sync::WatchReceiver<T> receiver) {
  return std::make_shared<WatchSlot<T>>(WatchSlot<T>{std::move(receiver), true});
}

// Gives the task a set of its own, so that it can be joined separately from the others.
std::shared_ptr<ferrun_core::sync::TaskSet> spawn_one(const asio::any_io_executor& ex,
                                                      asio::awaitable<void> task) {
  auto set = std::make_shared<ferrun_core::sync::TaskSet>(ex);
  set->spawn(std::move(task));
  return set;
}

}  // namespace

// Only the Unreadable state counts as unreachable. The pairs are compared by position later, so
// the same folders in another order count as a change.
FolderAvailability folder_availability(const ferrun_core::runtime::LibraryRuntimeStatus& status) {
  FolderAvailability pairs;
  pairs.reserve(status.folders.size());
  for (const auto& folder : status.folders) {
    const bool reachable =
        !std::holds_alternative<ferrun_core::watch::FolderWatchStatus::Unreadable>(folder.state);
    pairs.emplace_back(folder.path, reachable);
  }
  return pairs;
}

// What woke the loop does not matter, since publishing reads all sources afresh. The tick is there
// for the registry's counters, for which this task has no watch.
asio::awaitable<void> engine_status_task(
    std::shared_ptr<ServerShared> shared, TaskStop stop,
    ferrun_core::sync::WatchReceiver<ferrun_core::library::SharedSnapshot> snapshots,
    ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> status,
    Clock::duration interval) {
  auto ticks = std::make_shared<Interval>(interval);
  auto snapshot_slot = watch_slot(std::move(snapshots));
  auto status_slot = watch_slot(std::move(status));
  while (!stop.is_triggered()) {
    auto woke = co_await (stop.wait() || next_tick(ticks) || next_change(snapshot_slot, stop) ||
                          next_change(status_slot, stop));
    // Index 0 is the stop, the first operand of the race. The second test is needed because
    // next_change may also end through the stop and win under another index.
    if (woke.index() == 0 || stop.is_triggered()) break;
    server_state_publish(*shared);
  }
}

asio::awaitable<void> quic_window_watchdog(
    std::shared_ptr<ferrun_transport::ConnectionRegistry> registry, TaskStop stop,
    Clock::duration interval) {
  auto ticks = std::make_shared<Interval>(interval);
  while (!stop.is_triggered()) {
    auto woke = co_await (stop.wait() || next_tick(ticks));
    if (woke.index() == 0 || stop.is_triggered()) break;
    // Rates and ratios are scaled for the log: a send rate of 2500000 becomes 2.5 and a loss ratio
    // of 0.25 becomes 25.
    for (const auto& warning : registry->sample_quic_windows()) {
      ferrun_core::log::warn(kEngineLogTarget, kQuicWindowWarning,
                             {{"connection", std::to_string(warning.connection)},
                              {"peer", ferrun_transport::peer_address_text(warning.peer)},
                              {"cwnd_bytes", std::to_string(warning.cwnd_bytes)},
                              {"tx_mbit_s", fmt::format("{}", warning.send_rate_bps / 1'000'000.0)},
                              {"loss_percent", fmt::format("{}", warning.loss_ratio * 100.0)}});
    }
  }
}

asio::awaitable<void> folder_status_task(
    std::shared_ptr<FolderResolver> resolver, TaskStop stop,
    ferrun_core::sync::WatchReceiver<ferrun_core::runtime::LibraryRuntimeStatus> status) {
  auto slot = watch_slot(std::move(status));
  // Marks the starting status as seen and keeps it as the baseline, so the folders are resolved
  // again only after a later change.
  auto kept = folder_availability(slot->receiver.borrow_and_update());
  while (!stop.is_triggered()) {
    auto woke = co_await (stop.wait() || next_change(slot, stop));
    if (woke.index() == 0 || stop.is_triggered()) break;
    auto now = folder_availability(slot->receiver.borrow());
    // The status also changes for reasons other than reachability, such as a save error, and those
    // need no new resolve.
    if (now == kept) continue;
    // Stored before the resolve, so a failed one is logged and tried again only when availability
    // next changes.
    kept = std::move(now);
    if (auto failure = co_await folder_resolver_resolve(resolver)) {
      ferrun_core::log::warn(kEngineLogTarget, *failure);
    }
  }
}

// The stop passed to a task and the one stored beside it are copies of one signal; triggering the
// stored copy ends the task.
void engine_spawn_tasks(ServerEngine& engine) {
  const auto& ex = engine.listener_config.executor;
  const auto& shared = engine.shared;
  // The library must be present here, although publishing copes without one.
  auto snapshots = ferrun_core::library::library_snapshot_subscribe(*shared->library);
  auto library_status = shared->library_status;

  TaskStop status_stop;
  engine.background_tasks.push_back(
      {status_stop, spawn_one(ex, engine_status_task(shared, status_stop, std::move(snapshots),
                                                     library_status))});
  TaskStop watchdog_stop;
  engine.background_tasks.push_back(
      {watchdog_stop, spawn_one(ex, quic_window_watchdog(shared->registry, watchdog_stop))});
  TaskStop folders_stop;
  engine.background_tasks.push_back(
      {folders_stop,
       spawn_one(ex, folder_status_task(engine.folder_resolver, folders_stop, library_status))});
}

}  // namespace ferrun_server::engine
