// until_stopped: one awaitable raced against a stop signal, written once for every task
// that waits on something while it must stay stoppable. When the stop wins, the work's
// pending wait is cancelled. A stop that is set by the time the work completes wins too,
// so a caller never goes on with a stopped task because both happened at once. Run the
// race on a strand when the work's branches may complete on different threads.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ferrun_core/sync/shutdown.hpp"

namespace ferrun_core::sync {

// The work's result, or none when the stop came first.
template <class T>
asio::awaitable<std::optional<T>> until_stopped(ShutdownSignal stop, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (stop.wait() || std::move(work));
  if (first.index() == 0 || stop.is_triggered()) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(first)));
}

// True when the work completed before the stop.
inline asio::awaitable<bool> until_stopped(ShutdownSignal stop, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (stop.wait() || std::move(work));
  co_return first.index() == 1 && !stop.is_triggered();
}

}  // namespace ferrun_core::sync
