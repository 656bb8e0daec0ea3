// A broadcast channel: every receiver sees every message sent after it subscribed, in
// the order sent. The channel keeps the last `capacity` messages in a ring; senders never
// wait for slow receivers. A receiver that falls further behind loses the oldest
// messages and is told how many it missed before it gets the next one it still can.
// Sending with no receiver drops the message. The channel closes when the last sender
// goes; receivers then drain what is left and see the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

enum class RecvErrorKind : std::uint8_t {
  Empty,   // try_recv only: nothing new yet
  Lagged,  // `missed` messages were overwritten before this receiver took them
  Closed,  // every sender is gone and nothing is left
};

struct RecvError {
  RecvErrorKind kind;
  std::uint64_t missed = 0;
  bool operator==(const RecvError&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  std::mutex mutex;
  std::vector<std::optional<T>> slots;  // message n sits in slots[n % capacity]
  std::uint64_t tail = 0;               // messages sent so far
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaiterList waiters;

  // Under `mutex`: the receiver's next outcome, or none when it must wait.
  std::optional<std::expected<T, RecvError>> take(std::uint64_t& next) {
    if (next == tail) {
      if (senders == 0) return std::unexpected(RecvError{RecvErrorKind::Closed});
      return std::nullopt;
    }
    const std::uint64_t capacity = slots.size();
    if (tail - next > capacity) {
      const std::uint64_t oldest = tail - capacity;
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(RecvError{RecvErrorKind::Lagged, missed});
    }
    const auto at = next % capacity;
    ++next;
    return std::optional<std::expected<T, RecvError>>(std::in_place, std::in_place, *slots[at]);
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Copies are further senders of the same channel.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Returns how many receivers will see the message; 0 means it was dropped.
  std::size_t send(T message) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    s.slots[s.tail % s.slots.size()] = std::move(message);
    ++s.tail;
    s.waiters.wake_all();
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One task receives from a receiver at a time.
template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A message, Lagged (the next call goes on with the oldest message still kept) or
  // Closed.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto state = state_;
    std::optional<std::expected<T, RecvError>> out;
    co_await detail::wait_until(state->mutex, state->waiters, [&] {
      out = state->take(next_);
      return out.has_value();
    });
    co_return std::move(*out);
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto out = state_->take(next_);
    if (!out) return std::unexpected(RecvError{RecvErrorKind::Empty});
    return std::move(*out);
  }

  // A new receiver of the same channel that sees what is sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace ferrun_core::sync
