// BodyBudget: how many request-body bytes the whole server holds in flight at once, over
// every connection and stream. A body is charged its announced length (a chunked one the
// largest a body may be) before any of it is read, and gives the charge back when its
// read ends, so that slow or stalled senders cannot make the server hold more than this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace ferrun_server::serve {

inline constexpr std::uint64_t kBodyBudgetBytes = 32 * 1024 * 1024;

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity = kBodyBudgetBytes) : left_(capacity) {}

  // Gives its bytes back when dropped.
  class Lease {
   public:
    Lease(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        give_back();
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Lease() { give_back(); }

   private:
    void give_back() {
      if (budget_) budget_->left_.fetch_add(bytes_, std::memory_order_acq_rel);
      budget_.reset();
    }
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_;
  };

  // None when fewer than `bytes` are left.
  static std::optional<Lease> try_take(const std::shared_ptr<BodyBudget>& budget,
                                       std::uint64_t bytes) {
    auto left = budget->left_.load(std::memory_order_acquire);
    do {
      if (left < bytes) return std::nullopt;
    } while (!budget->left_.compare_exchange_weak(left, left - bytes, std::memory_order_acq_rel));
    return Lease(budget, bytes);
  }

  std::uint64_t left() const { return left_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> left_;
};

}  // namespace ferrun_server::serve
