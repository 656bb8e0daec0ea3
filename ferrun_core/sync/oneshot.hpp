// A one-shot reply slot: one sender hands one value to one receiver. A sender dropped
// without sending closes the slot, and the receiver learns that instead of a value.
// Replies that carry nothing use std::monostate.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

// The sender went away without sending.
struct OneshotClosed {
  bool operator==(const OneshotClosed&) const = default;
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  WaiterList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // False when the receiver is gone or a value was sent already.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  // True once the receiver is gone: the reply would be dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    const bool delivered = value.has_value() && !state->receiver_gone;
    if (delivered) state->value = std::move(value);
    state->waiters.wake_all();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  // The value, or OneshotClosed when the sender went without one. Taken once.
  asio::awaitable<std::expected<T, OneshotClosed>> receive() {
    auto state = state_;
    co_await detail::wait_until(state->mutex, state->waiters, [&] { return state->sender_done; });
    co_return take(*state);
  }

  // None while the sender has neither sent nor gone.
  std::optional<std::expected<T, OneshotClosed>> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_done) return std::nullopt;
    return take_locked(*state_);
  }

 private:
  static std::expected<T, OneshotClosed> take(detail::OneshotState<T>& state) {
    std::lock_guard lock(state.mutex);
    return take_locked(state);
  }
  static std::expected<T, OneshotClosed> take_locked(detail::OneshotState<T>& state) {
    if (!state.value) return std::unexpected(OneshotClosed{});
    auto out = std::move(*state.value);
    state.value.reset();
    return out;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace ferrun_core::sync
