// A count of things under way that a task can wait to see reach zero, and that a closer
// can seal: once sealed, the moment the count is zero is reported to whoever made it so,
// under the count's own lock, so a close and the last end racing each other always leave
// exactly one of them seeing "sealed and zero".
#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

class AwaitableCount {
 public:
  void increment();
  // True when this made the count zero while it is sealed. Never goes below zero.
  bool decrement();
  // Seals the count; true when it is zero now.
  bool seal();

  std::size_t value() const;
  bool sealed() const;

  // Completes once the count is zero. The caller keeps the count alive across the wait.
  boost::asio::awaitable<void> wait_zero();

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  bool sealed_ = false;
  detail::WaiterList zero_waiters_;
};

}  // namespace ferrun_core::sync
