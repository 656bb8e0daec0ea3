// Giving freed memory back to the system. The allocator keeps what a large passing use
// freed for reuse; whoever has just freed much asks the upkeep, and the free pages go back
// on the pool: at once, or a moment later and once for a whole burst of asks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_core::sync {

class MemoryUpkeep;

// One kind of freeing that comes in bursts. The first ask of a burst has the pages given
// back `delay` later, once; asks from then on ask for the next one.
class MemoryBurst : public std::enable_shared_from_this<MemoryBurst> {
 public:
  MemoryBurst(std::shared_ptr<const MemoryUpkeep> upkeep, std::chrono::milliseconds delay);
  void ask();

 private:
  std::shared_ptr<const MemoryUpkeep> upkeep_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> scheduled_{false};
};

class MemoryUpkeep : public std::enable_shared_from_this<MemoryUpkeep> {
 public:
  // `give_back` hands the allocator's free pages back; the delays of bursts run on
  // `timers`, the give-backs on `pool`.
  MemoryUpkeep(boost::asio::any_io_executor timers, BlockingExecutor pool,
               std::function<void()> give_back);

  // On the caller's thread, which may block: for work already on the pool.
  void give_back_now() const;
  // The give-back queued on the pool.
  void give_back_on_pool() const;
  // A burst of its own for one kind of freeing.
  std::shared_ptr<MemoryBurst> burst(std::chrono::milliseconds delay) const;

  const boost::asio::any_io_executor& timers() const { return timers_; }

 private:
  boost::asio::any_io_executor timers_;
  BlockingExecutor pool_;
  std::function<void()> give_back_;
};

}  // namespace ferrun_core::sync
