// BufferPool: byte buffers kept for reuse, shared between threads. Fresh buffers of many
// kilobytes cost a page fault per page on first touch, as much as filling them did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ferrun_transport::quic {

class BufferPool {
 public:
  // Keeps at most `keep` buffers, none with more than `max_capacity` bytes.
  BufferPool(std::size_t keep, std::size_t max_capacity)
      : keep_(keep), max_capacity_(max_capacity) {}

  // A kept buffer as it was given back (its size and bytes unchanged), or an empty one.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    auto buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

  void give(std::vector<std::uint8_t> buffer) {
    if (buffer.capacity() > max_capacity_) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() < keep_) kept_.push_back(std::move(buffer));
  }

 private:
  const std::size_t keep_;
  const std::size_t max_capacity_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

}  // namespace ferrun_transport::quic
