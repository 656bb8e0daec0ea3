// A flag that any thread may set and one task waits on: the wait completes once the flag
// is set and clears it, so sets that come while nobody waits are kept as one wake-up.
#pragma once

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

class WakeFlag {
 public:
  void set();
  // The caller keeps the flag alive across the wait.
  boost::asio::awaitable<void> wait_and_clear();

 private:
  std::mutex mutex_;
  bool set_ = false;
  detail::WaiterList waiters_;
};

}  // namespace ferrun_core::sync
