// ShutdownSignal: flag first, then the wake-all.
#include "ferrun_core/sync/shutdown.hpp"

#include <utility>

namespace ferrun_core::sync {

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

void ShutdownSignal::trigger() const {
  // Only the first caller gets past the exchange, so the callbacks are run through once.
  if (state_->flag.exchange(true, std::memory_order_seq_cst)) return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all();
  for (auto& callback : state_->callbacks) {
    // The entry is emptied but its node stays in the list, so the position_ its subscription holds
    // remains valid for the erase in reset().
    if (callback) std::exchange(callback, nullptr)();
  }
}

ShutdownSignal::Subscription ShutdownSignal::subscribe(std::function<void()> callback) const {
  Subscription subscription;
  {
    std::lock_guard lock(state_->mutex);
    // Tested under the lock: if the flag is still clear, trigger() has yet to take the lock and
    // will find the callback in the list.
    if (!state_->flag.load(std::memory_order_seq_cst)) {
      subscription.state_ = state_;
      subscription.position_ =
          state_->callbacks.insert(state_->callbacks.end(), std::move(callback));
      return subscription;
    }
  }
  // Runs on the subscriber's thread with the lock released; the subscription returned is empty, so
  // its reset() does nothing.
  callback();
  return subscription;
}

ShutdownSignal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), position_(other.position_) {}

ShutdownSignal::Subscription& ShutdownSignal::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    position_ = other.position_;
  }
  return *this;
}

ShutdownSignal::Subscription::~Subscription() {
  reset();
}

void ShutdownSignal::Subscription::reset() {
  if (!state_) return;
  {
    // Waits out a trigger() that is running callbacks under this lock.
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(position_);
  }
  state_.reset();
}

bool ShutdownSignal::is_triggered() const {
  return state_->flag.load(std::memory_order_seq_cst);
}

asio::awaitable<void> ShutdownSignal::wait() const {
  // The coroutine's own copy keeps the mutex and waiters alive while it is suspended.
  auto state = state_;
  co_await detail::wait_until(state->mutex, state->waiters,
                              [&] { return state->flag.load(std::memory_order_seq_cst); });
}

}  // namespace ferrun_core::sync
