// StreamBuffers: one QUIC stream's bytes in both directions and their arithmetic, apart
// from the stack and the connection: the receive blocks and how a parked read is filled
// from packets and from the blocks; the send chunks with the stack's cursor and what the
// peer acknowledged. It calls nothing: the connection turns what it reports (bytes
// taken, bytes freed, chunks acknowledged) into credit, caps and reused buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include <ngtcp2/ngtcp2.h>

namespace ferrun_transport::quic {

class StreamBuffers {
 public:
  using Chunk = std::vector<std::uint8_t>;

  // --- receiving -----------------------------------------------------------------------

  // Keeps bytes no read has taken, in arrival order.
  void append_received(const std::uint8_t* data, std::size_t len);
  // The buffers of the read now parked.
  void set_read(std::vector<boost::asio::mutable_buffer> buffers) {
    read_buffers_ = std::move(buffers);
  }
  // Copies into the parked read's buffers after what they already hold; how much fitted.
  std::size_t fill_read(const std::uint8_t* data, std::size_t len);
  // Moves kept bytes into the parked read's buffers while they have room; how many.
  std::size_t fill_read_from_kept();
  // What the parked read's buffers hold, handed over: zero afterwards.
  std::size_t take_filled() { return std::exchange(read_filled_, 0); }
  std::size_t read_room() const { return boost::asio::buffer_size(read_buffers_); }
  void clear_read() { read_buffers_.clear(); }
  // Throws away the kept bytes; how many there were (their credit goes back).
  std::uint64_t drop_received();
  std::uint64_t kept() const { return rx_buffered_; }
  std::size_t kept_blocks() const { return rx_chunks_.size(); }

  // --- sending -------------------------------------------------------------------------

  // Appends a chunk after the bytes already queued; its size.
  std::size_t push(Chunk chunk) {
    const std::size_t n = chunk.size();
    tx_chunks_.push_back(std::move(chunk));
    tx_end_ += n;
    return n;
  }
  // Points `vecs` at the bytes the stack has not taken yet, from the cursor on; the
  // number of entries used and the bytes they offer.
  struct Offer {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  Offer offer(std::span<ngtcp2_vec> vecs) {
    Offer o;
    // From the cursor on: the chunks before it are all with the stack already, and a
    // window of small writes can hold hundreds of them.
    std::uint64_t off = tx_cursor_off_;
    for (std::size_t i = tx_cursor_; i < tx_chunks_.size() && o.count < vecs.size(); ++i) {
      auto& chunk = tx_chunks_[i];
      const auto skip = static_cast<std::size_t>(tx_written_ > off ? tx_written_ - off : 0);
      vecs[o.count++] = {chunk.data() + skip, chunk.size() - skip};
      o.bytes += chunk.size() - skip;
      off += chunk.size();
    }
    return o;
  }
  // The stack took `n` more bytes: the cursor moves past chunks it took whole.
  void written(std::uint64_t n) {
    tx_written_ += n;
    while (tx_cursor_ < tx_chunks_.size() &&
           tx_cursor_off_ + tx_chunks_[tx_cursor_].size() <= tx_written_) {
      tx_cursor_off_ += tx_chunks_[tx_cursor_].size();
      ++tx_cursor_;
    }
  }
  // The peer acknowledged up to offset + len; how many bytes that adds to what was
  // acknowledged before (none for a range at or below it).
  std::uint64_t acknowledged(std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t end = offset + len;
    if (end <= tx_acked_) return 0;
    const std::uint64_t fresh = end - tx_acked_;
    tx_acked_ = end;
    return fresh;
  }
  // The front chunk once it is wholly acknowledged, for reuse; none otherwise.
  std::optional<Chunk> pop_acknowledged() {
    if (tx_chunks_.empty() || tx_base_ + tx_chunks_.front().size() > tx_acked_) return {};
    tx_base_ += tx_chunks_.front().size();
    Chunk front = std::move(tx_chunks_.front());
    tx_chunks_.pop_front();
    if (tx_cursor_ > 0) {
      --tx_cursor_;
    } else {
      tx_cursor_off_ = tx_base_;
    }
    return front;
  }
  // The peer stopped the stream: nothing queued will be sent or acknowledged. The bytes
  // that were still unacknowledged.
  std::uint64_t stop();
  // We gave up the sending half: as `stop`, and nothing is left for the stack either.
  std::uint64_t abandon();

  std::uint64_t unacknowledged() const { return tx_end_ - tx_acked_; }
  bool all_written() const { return tx_written_ >= tx_end_; }
  bool all_acknowledged() const { return tx_acked_ >= tx_end_; }
  std::uint64_t written_bytes() const { return tx_written_; }
  std::uint64_t end() const { return tx_end_; }
  std::uint64_t acknowledged_bytes() const { return tx_acked_; }
  // Where the stack's next bytes come from: the chunk's index and its stream offset.
  std::size_t cursor() const { return tx_cursor_; }
  std::uint64_t cursor_offset() const { return tx_cursor_off_; }
  std::size_t queued_chunks() const { return tx_chunks_.size(); }

 private:
  // Receiving: data in arrival order.
  std::deque<Chunk> rx_chunks_;
  std::size_t rx_front_used_ = 0;
  std::size_t rx_block_ = 0;  // capacity of the newest receive block
  std::uint64_t rx_buffered_ = 0;
  std::vector<boost::asio::mutable_buffer> read_buffers_;
  std::size_t read_filled_ = 0;  // bytes already placed in read_buffers_

  // Sending: tx_chunks_ hold the bytes from tx_base_ to tx_end_; the stack has taken
  // those below tx_written_ and the peer acknowledged those below tx_acked_.
  std::deque<Chunk> tx_chunks_;
  std::uint64_t tx_base_ = 0;
  std::uint64_t tx_acked_ = 0;
  std::uint64_t tx_written_ = 0;
  std::uint64_t tx_end_ = 0;
  // The first chunk not yet wholly taken by the stack, and its offset.
  std::size_t tx_cursor_ = 0;
  std::uint64_t tx_cursor_off_ = 0;
};

}  // namespace ferrun_transport::quic
