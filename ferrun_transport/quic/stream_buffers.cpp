// StreamBuffers: the receive blocks, the read filling and the ways queued bytes are
// given up.
#include "ferrun_transport/quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace ferrun_transport::quic {
namespace {

constexpr std::size_t kRxBlockMin = 4096;
constexpr std::size_t kRxBlockMax = 64 * 1024;

}  // namespace

// Packets are gathered into blocks: one allocation per packet cost more than the rest
// of the receive path. Blocks grow from small (a request) to kRxBlockMax (a long upload).
void StreamBuffers::append_received(const std::uint8_t* data, std::size_t len) {
  if (rx_chunks_.empty() || rx_chunks_.back().capacity() - rx_chunks_.back().size() < len) {
    rx_block_ = std::clamp<std::size_t>(rx_block_ * 2, kRxBlockMin, kRxBlockMax);
    Chunk block;
    block.reserve(std::max(len, rx_block_));
    rx_chunks_.push_back(std::move(block));
  }
  auto& back = rx_chunks_.back();
  back.insert(back.end(), data, data + len);
  rx_buffered_ += len;
}

std::size_t StreamBuffers::fill_read(const std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  std::size_t skip = read_filled_;
  for (const auto& b : read_buffers_) {
    if (done == len) break;
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    const std::size_t n = std::min(b.size() - skip, len - done);
    std::memcpy(static_cast<std::uint8_t*>(b.data()) + skip, data + done, n);
    done += n;
    skip = 0;
  }
  read_filled_ += done;
  return done;
}

std::size_t StreamBuffers::fill_read_from_kept() {
  std::size_t from_blocks = 0;
  while (!rx_chunks_.empty()) {
    auto& front = rx_chunks_.front();
    const std::size_t n = fill_read(front.data() + rx_front_used_, front.size() - rx_front_used_);
    if (n == 0) break;  // the read is full, or only the emptied last block is left
    from_blocks += n;
    rx_front_used_ += n;
    if (rx_front_used_ == front.size()) {
      // The last block is kept, emptied, for the packets still to come.
      if (rx_chunks_.size() == 1) {
        front.clear();
      } else {
        rx_chunks_.pop_front();
      }
      rx_front_used_ = 0;
    }
  }
  rx_buffered_ -= from_blocks;
  return from_blocks;
}

std::uint64_t StreamBuffers::drop_received() {
  const auto dropped = rx_buffered_;
  rx_chunks_.clear();
  rx_buffered_ = 0;
  rx_front_used_ = 0;
  return dropped;
}

std::uint64_t StreamBuffers::stop() {
  const auto unacked = unacknowledged();
  tx_acked_ = tx_end_;
  tx_chunks_.clear();
  tx_base_ = tx_cursor_off_ = tx_end_;
  tx_cursor_ = 0;
  return unacked;
}

std::uint64_t StreamBuffers::abandon() {
  const auto unacked = stop();
  tx_written_ = tx_end_;
  return unacked;
}

}  // namespace ferrun_transport::quic
