// The upkeep's give-backs and the bursts' delays.
#include "ferrun_core/sync/memory_upkeep.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ferrun_core::sync {

MemoryUpkeep::MemoryUpkeep(boost::asio::any_io_executor timers, BlockingExecutor pool,
                           std::function<void()> give_back)
    : timers_(std::move(timers)), pool_(std::move(pool)), give_back_(std::move(give_back)) {}

void MemoryUpkeep::give_back_now() const {
  if (give_back_) give_back_();
}

void MemoryUpkeep::give_back_on_pool() const {
  boost::asio::post(pool_, [self = shared_from_this()] { self->give_back_now(); });
}

std::shared_ptr<MemoryBurst> MemoryUpkeep::burst(std::chrono::milliseconds delay) const {
  return std::make_shared<MemoryBurst>(shared_from_this(), delay);
}

MemoryBurst::MemoryBurst(std::shared_ptr<const MemoryUpkeep> upkeep,
                         std::chrono::milliseconds delay)
    : upkeep_(std::move(upkeep)), delay_(delay) {}

void MemoryBurst::ask() {
  if (scheduled_.exchange(true)) return;
  // Clears the flag however the wait ends, also when the timers' runtime goes first.
  struct Scheduled {
    std::shared_ptr<MemoryBurst> burst;
    bool ended = false;
    ~Scheduled() {
      if (!ended) burst->scheduled_ = false;
    }
  };
  auto timer = std::make_shared<boost::asio::steady_timer>(upkeep_->timers(), delay_);
  timer->async_wait([timer, scheduled = std::make_shared<Scheduled>(shared_from_this())](
                        const boost::system::error_code& ec) {
    // Asks from here on ask for the next one.
    scheduled->ended = true;
    scheduled->burst->scheduled_ = false;
    if (!ec) scheduled->burst->upkeep_->give_back_on_pool();
  });
}

}  // namespace ferrun_core::sync
