// ReadAheadBudget: the bytes of file answers read into memory but not yet handed to a
// peer's transport, across the server, and each peer address's share of them. A writer
// takes a lease for each piece before reading it and lets it go once the piece is
// written; when the server's budget or its address's share is taken it waits. The share
// keeps room for others: one address whose streams never drain holds its share at most,
// and a client from another address is still served.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ferrun_server::serve {

inline constexpr std::uint64_t kReadAheadBudget = 32ull * 1024 * 1024;
// At most this part of the budget for one address.
inline constexpr std::uint64_t kReadAheadShares = 4;

class ReadAheadBudget : public std::enable_shared_from_this<ReadAheadBudget> {
 public:
  ReadAheadBudget(std::uint64_t total, std::uint64_t per_address)
      : total_(total), per_address_(std::min(per_address, total)) {}

  // The one the server's answers share.
  static std::shared_ptr<ReadAheadBudget> shared();

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<ReadAheadBudget> budget, boost::asio::ip::address address,
          std::uint64_t bytes)
        : budget_(std::move(budget)), address_(address), bytes_(bytes) {}
    Lease(Lease&& other) noexcept
        : budget_(std::move(other.budget_)), address_(other.address_), bytes_(other.bytes_) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();
    std::uint64_t bytes() const { return budget_ ? bytes_ : 0; }

   private:
    std::shared_ptr<ReadAheadBudget> budget_;
    boost::asio::ip::address address_;
    std::uint64_t bytes_ = 0;
  };

  // A lease of `bytes` (cut to the per-address share) for `address`, or none now.
  std::optional<Lease> try_take(const boost::asio::ip::address& address, std::uint64_t bytes);
  // As try_take, waiting for room on the caller's executor.
  boost::asio::awaitable<Lease> take(boost::asio::ip::address address, std::uint64_t bytes);

  std::uint64_t held() const;
  std::uint64_t held_by(const boost::asio::ip::address& address) const;
  std::uint64_t per_address() const { return per_address_; }

 private:
  std::optional<Lease> take_locked(const boost::asio::ip::address& address, std::uint64_t bytes);
  void give_back(const boost::asio::ip::address& address, std::uint64_t bytes);

  const std::uint64_t total_;
  const std::uint64_t per_address_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::map<boost::asio::ip::address, std::uint64_t> by_address_;
  std::list<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

// An address as one peer: an IPv4-mapped IPv6 address is its IPv4 address.
boost::asio::ip::address peer_key(const boost::asio::ip::address& address);

}  // namespace ferrun_server::serve
