// WatchChannel<T>: the latest value of something, a version that grows with every
// publication, and an async wait for the next change. Readers copy the value under a
// short read lock (T is usually a shared_ptr to an immutable snapshot); publishers replace
// it whole under the write lock, so a value is never mixed from two publications.
// A WatchReceiver remembers the version it last took: changed() hands out each newer
// value once, coalescing publications that came in between, and never wakes without a
// new version. send_if_changed publishes only a value that differs from the current one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

template <class T>
class WatchReceiver;

// Made with std::make_shared; the channel is the publishing side.
template <class T>
class WatchChannel : public std::enable_shared_from_this<WatchChannel<T>> {
 public:
  explicit WatchChannel(T initial) : value_(std::move(initial)) {}
  WatchChannel(const WatchChannel&) = delete;
  WatchChannel& operator=(const WatchChannel&) = delete;

  T borrow() const {
    std::shared_lock lock(value_mutex_);
    return value_;
  }

  // Runs `f` on the current value under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(value_mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  void send(T value) { (void)replace(std::move(value)); }

  // Publishes and returns the value it replaced.
  T replace(T value) {
    {
      std::unique_lock lock(value_mutex_);
      std::swap(value_, value);
      version_.fetch_add(1, std::memory_order_acq_rel);
    }
    wake_receivers();
    return value;
  }

  // Publishes only when the value differs from the current one; true when it did.
  bool send_if_changed(T value) {
    return send_if_modified([&](T& current) {
      if (current == value) return false;
      current = std::move(value);
      return true;
    });
  }

  // `modify` edits the value in place under the write lock and says whether it changed
  // anything; only then is the change published.
  template <class F>
  bool send_if_modified(F&& modify) {
    {
      std::unique_lock lock(value_mutex_);
      if (!std::forward<F>(modify)(value_)) return false;
      version_.fetch_add(1, std::memory_order_acq_rel);
    }
    wake_receivers();
    return true;
  }

  // After closing, receivers take what is left unseen and then learn the end.
  void close() {
    std::lock_guard lock(wait_mutex_);
    closed_ = true;
    waiters_.wake_all();
  }

  bool is_closed() const {
    std::lock_guard lock(wait_mutex_);
    return closed_;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() { return WatchReceiver<T>(this->shared_from_this(), version()); }

 private:
  friend class WatchReceiver<T>;

  void wake_receivers() {
    std::lock_guard lock(wait_mutex_);
    waiters_.wake_all();
  }

  // The value together with the version it was published as.
  std::pair<T, std::uint64_t> take() const {
    std::shared_lock lock(value_mutex_);
    return {value_, version_.load(std::memory_order_acquire)};
  }

  mutable std::shared_mutex value_mutex_;
  T value_;
  std::atomic<std::uint64_t> version_{0};

  mutable std::mutex wait_mutex_;
  bool closed_ = false;  // guarded by wait_mutex_
  detail::WaiterList waiters_;
};

// Copies track their versions apart. One task awaits a receiver at a time.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<WatchChannel<T>> channel, std::uint64_t seen)
      : channel_(std::move(channel)), seen_(seen) {}

  T borrow() const { return channel_->borrow(); }

  // The current value, which counts as seen from now on.
  T borrow_and_update() {
    auto [value, version] = channel_->take();
    seen_ = version;
    return std::move(value);
  }

  bool has_changed() const { return channel_->version() != seen_; }
  std::uint64_t seen_version() const { return seen_; }

  // The next value newer than the one last taken, or none once the channel is closed
  // and nothing new is left.
  asio::awaitable<std::optional<T>> changed() {
    auto channel = channel_;
    const auto seen = seen_;
    co_await detail::wait_until(channel->wait_mutex_, channel->waiters_,
                                [&] { return channel->version() != seen || channel->closed_; });
    if (channel->version() == seen) co_return std::nullopt;
    auto [value, version] = channel->take();
    seen_ = version;
    co_return std::optional<T>(std::move(value));
  }

 private:
  std::shared_ptr<WatchChannel<T>> channel_;
  std::uint64_t seen_;
};

}  // namespace ferrun_core::sync
