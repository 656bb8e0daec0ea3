// Waits bounded by time: a plain timer wait to race against other waits, a piece of work
// given at most a limit, and a task set given a grace period to finish. Run a race on a
// strand when its branches may complete on different threads.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/task_set.hpp"

namespace ferrun_core::sync {

namespace asio = boost::asio;

// A timer wait on the caller's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// True when `work` ended within `limit`; a zero limit still lets work that is already done
// count. The work is cancelled when the limit wins.
asio::awaitable<bool> within(asio::awaitable<void> work, std::chrono::steady_clock::duration limit);

// Waits until every task of the set has finished, at most `grace`; true when they all did.
// An empty set answers at once, without a timer.
asio::awaitable<bool> drain_within(std::shared_ptr<TaskSet> tasks,
                                   std::chrono::steady_clock::duration grace);

}  // namespace ferrun_core::sync
