// The UDP socket under QUIC: binding with the requested buffer sizes read back, and
// batched datagram I/O (recvmmsg; sendmsg with UDP GSO, or sendmmsg where the kernel
// has no segmentation offload).
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ferrun_core/io_error.hpp"

namespace ferrun_transport::quic {

namespace asio = boost::asio;

struct UdpBinding {
  asio::ip::udp::socket socket;
  std::uint64_t requested_bytes = 0;
  // Sizes as the operating system reports them after the request.
  std::uint64_t recv_bytes = 0;
  std::uint64_t send_bytes = 0;
};

std::expected<UdpBinding, ferrun_core::IoError> udp_socket_bind(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address,
    std::uint64_t buffer_bytes);

// Whether the kernel granted less than asked. Linux doubles a buffer size when it is set
// (room for its own bookkeeping) and reports the doubled figure, so a report is halved
// before it is compared with the request.
bool udp_buffers_smaller_than_requested(std::uint64_t requested, std::uint64_t recv_reported,
                                        std::uint64_t send_reported);

// One receive batch: fixed slots that recvmmsg fills in one call.
class UdpReceiveBatch {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kSlotBytes = 2048;

  UdpReceiveBatch();
  // Reads as many datagrams as are waiting (at most kSlots); the count, or -errno.
  int receive(int fd);
  std::size_t size() const { return count_; }
  std::span<std::uint8_t> datagram(std::size_t i) {
    return {storage_.data() + i * kSlotBytes, lengths_[i]};
  }
  const sockaddr* from(std::size_t i) const {
    return reinterpret_cast<const sockaddr*>(&addrs_[i]);
  }
  socklen_t from_len(std::size_t i) const { return addr_lens_[i]; }

 private:
  std::vector<std::uint8_t> storage_;
  std::array<sockaddr_storage, kSlots> addrs_{};
  std::array<socklen_t, kSlots> addr_lens_{};
  std::array<std::size_t, kSlots> lengths_{};
  std::size_t count_ = 0;
};

// Sends runs of equal-sized packets in one system call.
class UdpSender {
 public:
  explicit UdpSender(int fd);
  // Sends `data`, made of packets of `segment` bytes (the last may be shorter), to one
  // destination. 0 when all went, EAGAIN when the socket buffer is full (nothing or a
  // prefix went: `sent` tells how many bytes), or another errno (the packets are lost,
  // which QUIC recovers from).
  int send(const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
           std::size_t segment, std::size_t& sent);
  bool gso() const { return gso_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::atomic<bool> gso_;  // cleared once the kernel refuses segmentation
};

}  // namespace ferrun_transport::quic
