// The read-ahead budget's accounting and its waiters.
#include "ferrun_server/serve/read_ahead_budget.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_server::serve {

namespace asio = boost::asio;

namespace {

// A wake can race the start of a wait on a multi-threaded executor: a waiter looks again
// after this at the latest.
constexpr auto kRecheck = std::chrono::milliseconds(100);

}  // namespace

// Built once, on first use, with 32 MiB in all and 32 / 4 = 8 MiB per address. It has to live in a
// shared_ptr because each lease takes shared_from_this().
std::shared_ptr<ReadAheadBudget> ReadAheadBudget::shared() {
  static const auto budget =
      std::make_shared<ReadAheadBudget>(kReadAheadBudget, kReadAheadBudget / kReadAheadShares);
  return budget;
}

ReadAheadBudget::Lease& ReadAheadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Give back what this lease holds before taking over the other's; overwritten, those bytes
    // would stay counted for good.
    release();
    budget_ = std::move(other.budget_);
    address_ = other.address_;
    bytes_ = other.bytes_;
  }
  return *this;
}

void ReadAheadBudget::Lease::release() {
  // Moving the pointer out first makes a second release, or the destructor after one, do nothing;
  // the local copy keeps the budget alive through the call.
  if (auto budget = std::move(budget_)) budget->give_back(address_, bytes_);
}

std::optional<ReadAheadBudget::Lease> ReadAheadBudget::try_take(const asio::ip::address& address,
                                                                std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  return take_locked(address, bytes);
}

std::optional<ReadAheadBudget::Lease> ReadAheadBudget::take_locked(const asio::ip::address& address,
                                                                   std::uint64_t bytes) {
  const auto key = peer_key(address);
  // A request above the share is cut to it, so 20 MiB against a share of 8 becomes a lease of 8
  // and cannot wait forever. Callers go by the lease's bytes(), not by what they asked for.
  bytes = std::min(std::max<std::uint64_t>(bytes, 1), per_address_);
  auto& mine = by_address_[key];
  if (held_ + bytes > total_ || mine + bytes > per_address_) {
    // The lookup above inserted a zero entry for a new address; drop it on refusal so that the map
    // lists only addresses holding bytes.
    if (mine == 0) by_address_.erase(key);
    return std::nullopt;
  }
  held_ += bytes;
  mine += bytes;
  return Lease(shared_from_this(), key, bytes);
}

asio::awaitable<ReadAheadBudget::Lease> ReadAheadBudget::take(asio::ip::address address,
                                                              std::uint64_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, kRecheck);
    {
      std::lock_guard lock(mutex_);
      if (auto lease = take_locked(address, bytes)) co_return std::move(*lease);
      std::erase_if(waiters_, [](const auto& waiter) { return waiter.expired(); });
      // Queued under the same lock as the failed attempt, so no give_back can fall between the two
      // and miss this waiter. The list holds weak pointers: each round's timer dies with the
      // round.
      waiters_.push_back(timer);
    }
    // Expiry and cancellation both arrive as values and both mean only "try again", not that room
    // is assured.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

void ReadAheadBudget::give_back(const asio::ip::address& address, std::uint64_t bytes) {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    if (auto it = by_address_.find(address); it != by_address_.end()) {
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) by_address_.erase(it);
    }
    // Wake every waiter, whatever its address, since the freed bytes may open the total as well as
    // one share; those who still find no room queue again.
    for (auto& waiter : waiters_) {
      if (auto timer = waiter.lock()) wake.push_back(std::move(timer));
    }
    waiters_.clear();
  }
  for (auto& timer : wake) {
    auto* raw = timer.get();
    // A timer is not thread-safe and the lease may end on another thread, so the cancel runs on
    // the timer's own executor, outside the lock. The raw pointer is needed because the capture
    // may empty `timer` before get_executor() is evaluated.
    asio::post(raw->get_executor(), [timer = std::move(timer)] { timer->cancel(); });
  }
}

std::uint64_t ReadAheadBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t ReadAheadBudget::held_by(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  // Entries are stored under peer_key, so the lookup must map the address the same way.
  const auto it = by_address_.find(peer_key(address));
  return it == by_address_.end() ? 0 : it->second;
}

asio::ip::address peer_key(const asio::ip::address& address) {
  // Without this, one client seen in both forms would get two shares.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace ferrun_server::serve
