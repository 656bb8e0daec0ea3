// ShutdownSignal: the backend's one-way stop flag. Copies share one state. Triggering
// sets the flag, then wakes every task waiting at that moment; a waiter registers before
// it tests the flag, so a trigger that lands between its test and its sleep still wakes
// it. A wait dropped by its task (cancelled, say by a select) removes its registration
// and leaves the signal as it was. A watcher that must not hold a parked wait for its
// whole life (one per connection, say) subscribes a callback instead: dropping the
// subscription is not a cancellation, so nothing is thrown.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

class ShutdownSignal {
 public:
  // A fresh signal: clear, nobody waiting.
  ShutdownSignal();

  // Any thread; calling it again is harmless and wakes nobody.
  void trigger() const;
  bool is_triggered() const;
  // Completes once the flag is set; at once when it already is.
  asio::awaitable<void> wait() const;

 private:
  struct State;

 public:
  // Runs its callback once, on the triggering thread and under the signal's lock (so it
  // must not touch the signal), unless dropped first; once the destructor has returned
  // the callback neither runs nor is running. A signal already set runs it at once.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class ShutdownSignal;
    std::shared_ptr<State> state_;
    std::list<std::function<void()>>::iterator position_;
  };
  Subscription subscribe(std::function<void()> callback) const;

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mutex;
    detail::WaiterList waiters;
    std::list<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

inline ShutdownSignal shutdown_signal_new() {
  return ShutdownSignal();
}
inline void shutdown_signal_trigger(const ShutdownSignal& s) {
  s.trigger();
}
inline bool shutdown_signal_is_triggered(const ShutdownSignal& s) {
  return s.is_triggered();
}
inline asio::awaitable<void> shutdown_signal_wait(ShutdownSignal s) {
  co_await s.wait();
}

}  // namespace ferrun_core::sync
