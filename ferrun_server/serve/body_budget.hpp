// BodyBudget: how many request-body bytes the whole server holds at once, over every
// connection and stream, and how many of them one address may hold: its share. A body is
// charged as its bytes arrive, never by what it announces, and gives its charge back when
// its read ends; so a peer that announces bodies and withholds them holds nothing, and one
// that sends them slowly spends its own share and leaves the rest to every other address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace ferrun_server::serve {

inline constexpr std::uint64_t kBodyBudgetBytes = 32 * 1024 * 1024;
// Eight addresses at their share fill the budget; each still fits two bodies at the limit.
inline constexpr std::uint64_t kBodyShareBytes = kBodyBudgetBytes / 8;

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity = kBodyBudgetBytes,
                      std::uint64_t share = kBodyShareBytes)
      : capacity_(capacity), share_(share) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One body's charge; gives its bytes back when dropped.
  class Lease {
   public:
    Lease(std::shared_ptr<BodyBudget> budget, boost::asio::ip::address ip)
        : budget_(std::move(budget)), ip_(std::move(ip)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { budget_->give_back(ip_, held_); }

    // The body now holds `total` bytes: charges what came since. False, and nothing more
    // charged, when the server or the body's address has no room for them.
    bool hold(std::uint64_t total) {
      if (total <= held_) return true;
      if (!budget_->take(ip_, total - held_)) return false;
      held_ = total;
      return true;
    }
    std::uint64_t held() const { return held_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    boost::asio::ip::address ip_;  // canonical
    std::uint64_t held_ = 0;
  };

  // Bytes not held by any body.
  std::uint64_t left() const {
    std::lock_guard lock(mutex_);
    return capacity_ - held_;
  }
  std::uint64_t held_by(const boost::asio::ip::address& ip) const {
    std::lock_guard lock(mutex_);
    const auto it = by_address_.find(ip);
    return it == by_address_.end() ? 0 : it->second;
  }

 private:
  bool take(const boost::asio::ip::address& ip, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > capacity_ - held_) return false;
    auto& mine = by_address_[ip];
    if (bytes > share_ || mine > share_ - bytes) {
      if (mine == 0) by_address_.erase(ip);
      return false;
    }
    mine += bytes;
    held_ += bytes;
    return true;
  }
  void give_back(const boost::asio::ip::address& ip, std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    const auto it = by_address_.find(ip);
    if (it != by_address_.end() && (it->second -= bytes) == 0) by_address_.erase(it);
  }

  const std::uint64_t capacity_;
  const std::uint64_t share_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::unordered_map<boost::asio::ip::address, std::uint64_t> by_address_;
};

}  // namespace ferrun_server::serve
