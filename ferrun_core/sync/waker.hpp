// The parking place shared by the primitives of this folder. A task parks on a Waker,
// a one-message channel: a wake that lands before the task has gone to sleep is kept,
// any thread may wake, and a parked task is cancelled like any other asio operation.
// WaiterList holds the parked Wakers of one primitive under that primitive's own mutex,
// and wait_until is the one loop that registers before it tests, so no wake is lost.
// WaiterList and wait_until are public; Waker is the folder's own.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ferrun_core::sync {

namespace asio = boost::asio;

namespace detail {

class WaiterList;

class Waker {
 public:
  explicit Waker(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  // Any thread; a second wake before the sleep is absorbed by the first.
  void wake() { channel_.try_send(boost::system::error_code{}); }

  // Completes once woken. A cancelled wait throws operation_aborted, like asio's own
  // operations, whatever the channel reports.
  asio::awaitable<void> sleep() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  friend class WaiterList;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  // Guarded by the owning primitive's mutex.
  std::list<std::shared_ptr<Waker>>::iterator position_;
  bool parked_ = false;
};

// Every call runs under the owning primitive's mutex.
class WaiterList {
 public:
  std::shared_ptr<Waker> park(asio::any_io_executor ex) {
    auto waker = std::make_shared<Waker>(std::move(ex));
    waker->position_ = list_.insert(list_.end(), waker);
    waker->parked_ = true;
    return waker;
  }

  // Drops a registration that no wake has taken yet.
  void unpark(Waker& waker) {
    if (!waker.parked_) return;
    list_.erase(waker.position_);
    waker.parked_ = false;
  }

  // False once a wake has taken the registration off the list.
  static bool is_parked(const Waker& waker) { return waker.parked_; }

  void wake_all() {
    for (auto& waker : list_) {
      waker->parked_ = false;
      waker->wake();
    }
    list_.clear();
  }

  // Wakes the longest-parked task; false when nobody is parked.
  bool wake_one() {
    if (list_.empty()) return false;
    auto waker = std::move(list_.front());
    list_.pop_front();
    waker->parked_ = false;
    waker->wake();
    return true;
  }

  bool empty() const { return list_.empty(); }

 private:
  std::list<std::shared_ptr<Waker>> list_;
};

// Parks the calling task until `ready()` holds. `ready` runs under `mutex`, which also
// guards `waiters`; whoever makes it true must wake `waiters` afterwards under the same
// mutex. The caller keeps the owner of `mutex` and `waiters` alive across the wait.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mutex, WaiterList& waiters, Ready ready) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex);
      if (ready()) co_return;
      waker = waiters.park(ex);
    }
    // Unparks however the sleep ends, also when the frame is destroyed without resuming
    // (its io_context goes first): a Waker left on the list would outlive the channel
    // service its channel belongs to.
    struct Unpark {
      std::mutex& mutex;
      WaiterList& waiters;
      Waker& waker;
      ~Unpark() {
        std::lock_guard lock(mutex);
        waiters.unpark(waker);
      }
    } unpark{mutex, waiters, *waker};
    co_await waker->sleep();
  }
}

}  // namespace detail

// For a waitable state of another module kept under its own mutex: its parked tasks, and
// the loop that parks on it (the rest of this file stays the folder's own).
using WaiterList = detail::WaiterList;
using detail::wait_until;

}  // namespace ferrun_core::sync
