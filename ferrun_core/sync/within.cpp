// The bounded waits, each a race of the work against one timer.
#include "ferrun_core/sync/within.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_core::sync {

using namespace asio::experimental::awaitable_operators;

// The timer lives in this coroutine's frame, so it exists for as long as the wait does. A
// cancelled wait throws instead of returning, so a sleep that loses a race never counts as elapsed
// time.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> within(asio::awaitable<void> work,
                             std::chrono::steady_clock::duration limit) {
  // The || waits for the first branch that succeeds. Work that throws does not end the race: the
  // timer still runs out and the answer is false.
  auto first = co_await (std::move(work) || sleep_for(limit));
  co_return first.index() == 0;
}

asio::awaitable<bool> drain_within(std::shared_ptr<TaskSet> tasks,
                                   std::chrono::steady_clock::duration grace) {
  if (tasks->size() == 0) co_return true;
  // The by-value shared_ptr stays in this frame and keeps the set alive while join() runs on it.
  auto joined = co_await (tasks->join() || sleep_for(grace));
  co_return joined.index() == 0;
}

}  // namespace ferrun_core::sync
