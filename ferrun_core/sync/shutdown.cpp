// ShutdownSignal: flag first, then the wake-all.
#include "ferrun_core/sync/shutdown.hpp"

namespace ferrun_core::sync {

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

void ShutdownSignal::trigger() const {
  if (state_->flag.exchange(true, std::memory_order_seq_cst)) return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all();
}

bool ShutdownSignal::is_triggered() const {
  return state_->flag.load(std::memory_order_seq_cst);
}

asio::awaitable<void> ShutdownSignal::wait() const {
  auto state = state_;
  co_await detail::wait_until(state->mutex, state->waiters,
                              [&] { return state->flag.load(std::memory_order_seq_cst); });
}

}  // namespace ferrun_core::sync
