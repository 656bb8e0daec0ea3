// The count, its seal and its waiters under one mutex.
#include "ferrun_core/sync/awaitable_count.hpp"

namespace ferrun_core::sync {

// Count and seal change under one mutex, so they are tested as a pair: with one item left, a seal
// that comes first returns false and the decrement after it returns true.
void AwaitableCount::increment() {
  std::lock_guard lock(mutex_);
  ++count_;
}

bool AwaitableCount::decrement() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
  if (count_ != 0) return false;
  // Waiters are woken at zero whether or not the count is sealed.
  zero_waiters_.wake_all();
  return sealed_;
}

bool AwaitableCount::seal() {
  std::lock_guard lock(mutex_);
  sealed_ = true;
  return count_ == 0;
}

std::size_t AwaitableCount::value() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool AwaitableCount::sealed() const {
  std::lock_guard lock(mutex_);
  return sealed_;
}

boost::asio::awaitable<void> AwaitableCount::wait_zero() {
  co_await detail::wait_until(mutex_, zero_waiters_, [this] { return count_ == 0; });
}

}  // namespace ferrun_core::sync
