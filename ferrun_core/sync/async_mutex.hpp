// AsyncMutex: a lock held across awaits. Waiters are served in arrival order: a release
// hands the lock straight to the longest waiter, so a newcomer never overtakes the queue.
// A waiter whose task is cancelled leaves the queue; if the lock reached it at that very
// moment, it passes the lock on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; releases it when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody queues for it.
  std::optional<Guard> try_lock();

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaiterList queue;  // woken one at a time: a wake is the hand-over
  };
  static void release(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace ferrun_core::sync
