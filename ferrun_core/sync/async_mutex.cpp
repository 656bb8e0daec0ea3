// AsyncMutex: FIFO hand-over of the lock through the waiter queue.
#include "ferrun_core/sync/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>

namespace ferrun_core::sync {

// Locking either takes a free lock at once or parks a waker and sleeps until a release wakes it as
// the new owner. Mutex, guards and waiting tasks share one state block, so it outlives the mutex
// object while any of them still needs it.
AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (state_) release(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (state_) release(*state_);
}

void AsyncMutex::release(State& state) {
  std::lock_guard lock(state.mutex);
  // The woken waiter owns the lock from here; `locked` stays set for it.
  if (!state.queue.wake_one()) state.locked = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waker> waker;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    waker = state->queue.park(ex);
  }
  try {
    co_await waker->sleep();
  } catch (...) {
    bool handed_over = false;
    {
      std::lock_guard lock(state->mutex);
      // Being off the queue means a release already chose this waiter and left the lock set for
      // it. Without passing it on below, the lock would stay taken forever.
      handed_over = !detail::WaiterList::is_parked(*waker);
      state->queue.unpark(*waker);
    }
    if (handed_over) release(*state);
    throw;
  }
  co_return Guard(state);
}

}  // namespace ferrun_core::sync
