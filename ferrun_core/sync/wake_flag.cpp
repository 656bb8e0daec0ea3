// The flag and its waiters under one mutex.
#include "ferrun_core/sync/wake_flag.hpp"

#include <utility>

namespace ferrun_core::sync {

void WakeFlag::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  waiters_.wake_all();
}

boost::asio::awaitable<void> WakeFlag::wait_and_clear() {
  co_await detail::wait_until(mutex_, waiters_, [this] { return std::exchange(set_, false); });
}

}  // namespace ferrun_core::sync
